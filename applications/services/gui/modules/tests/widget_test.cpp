// The widget base on the library's two displays: the class, placement, and the delivery of key
// events through a tree of widgets as the GUI service starts it for each child of a layer root.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lv_test_env.h"
#include "widget.h"

namespace {

// The active screens of both displays serve as parents for the widgets under test; the casts let
// them be passed where a Widget is expected.
class WidgetTest : public LvTest {
protected:
    Widget* front_root() { return reinterpret_cast<Widget*>(lv_display_get_screen_active(front)); }
    Widget* back_root() { return reinterpret_cast<Widget*>(lv_display_get_screen_active(back)); }
};

// A short press unless another type is given; the two remaining fields are not used by these tests
// and stay 0.
InputEvent key(InputKey k, InputType type = InputTypeShort) { return InputEvent{k, type, 0, 0}; }

TEST_F(WidgetTest, ClassFillsItsParentWithoutScrollbarsAndIsTheBaseOfDerivedClasses) {
    EXPECT_STREQ(widget_lvgl_class.name, "widget");
    EXPECT_EQ(widget_lvgl_class.base_class, &lv_obj_class);
    // The library allocates an object by its class's instance_size. A smaller number would leave
    // the fields behind the base object outside the allocation.
    EXPECT_EQ(widget_lvgl_class.instance_size, sizeof(Widget));
    EXPECT_EQ(widget_lvgl_class.editable, LV_OBJ_CLASS_EDITABLE_FALSE);
    EXPECT_EQ(widget_lvgl_class.group_def, LV_OBJ_CLASS_GROUP_DEF_FALSE);
    EXPECT_EQ(widget_lvgl_class.theme_inheritable, LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);

    Widget* box = widget_alloc(back_root());
    widget_set_size(box, 40, 20);
    // No size is set on the inner widget, so the 40 by 20 measured below comes from the class
    // default of filling the parent.
    Widget* inner = widget_alloc(box);
    // The library computes positions and sizes lazily, so the layout must be updated before they
    // are read.
    lv_obj_update_layout(&box->base);
    EXPECT_EQ(widget_get_width(inner), 40);
    EXPECT_EQ(widget_get_height(inner), 20);
    EXPECT_EQ(lv_obj_get_scrollbar_mode(&inner->base), LV_SCROLLBAR_MODE_OFF);
    EXPECT_EQ(inner->input_feed_callback, nullptr);
    // Index -1 is the last child, which is the newest one.
    EXPECT_EQ(lv_obj_get_child(&box->base, -1), &inner->base);

    // A module's class derived from "widget", created by the module convention.
    // clang-format off
    static const lv_obj_class_t derived = {&widget_lvgl_class, nullptr, nullptr, nullptr, "widget-test", 0, 0,
                                           LV_OBJ_CLASS_EDITABLE_FALSE, LV_OBJ_CLASS_GROUP_DEF_FALSE,
                                           sizeof(Widget) + 8, LV_OBJ_CLASS_THEME_INHERITABLE_FALSE};
    // clang-format on
    lv_obj_t* module = widget_create_object(&derived, box);
    // A derived class counts as a widget because the check follows the base classes; a plain
    // library object does not.
    EXPECT_TRUE(widget_is_widget(module));
    EXPECT_FALSE(widget_is_widget(lv_obj_create(&box->base)));
    EXPECT_EQ(lv_obj_get_scrollbar_mode(module), LV_SCROLLBAR_MODE_OFF);

    // Freeing the box also deletes everything below it, including the module and the plain object,
    // so the screen is left without children.
    widget_free(box);
    EXPECT_EQ(lv_obj_get_child_count(&back_root()->base), 0u);
}

TEST_F(WidgetTest, AlignmentsPlaceTheWidgetAndMapToTheirBitmask) {
    struct Case {
        Align align;
        // One bit for the column (1 left, 2 middle, 4 right) plus one for the row (8 top, 16
        // middle, 32 bottom). AlignBottomRight is 32 + 4 = 36, and AlignDefault equals the top
        // left, 8 + 1 = 9.
        uint32_t bits;
        // The free space is 72 - 10 = 62 across and 16 - 4 = 12 down, so a centred widget sits at
        // half of each, 31 and 6.
        int32_t x, y;  // a 10 x 4 widget on the 72 x 16 front
    };
    // clang-format off
    const Case cases[] = {
        {AlignDefault, 9, 0, 0},      {AlignTopLeft, 9, 0, 0},       {AlignTopMid, 10, 31, 0},
        {AlignTopRight, 12, 62, 0},   {AlignBottomLeft, 33, 0, 12},  {AlignBottomMid, 34, 31, 12},
        {AlignBottomRight, 36, 62, 12}, {AlignLeftMid, 17, 0, 6},    {AlignRightMid, 20, 62, 6},
        {AlignCenter, 18, 31, 6},
    };
    // clang-format on
    for(const Case& c : cases) {
        SCOPED_TRACE(int(c.align));
        EXPECT_EQ(uint32_t(widget_align_to_bitmask(c.align)), c.bits);
        Widget* w = widget_alloc(front_root());
        widget_set_size(w, 10, 4);
        widget_set_align(w, c.align);
        lv_obj_update_layout(&w->base);
        EXPECT_EQ(lv_obj_get_x(&w->base), c.x);
        EXPECT_EQ(lv_obj_get_y(&w->base), c.y);
        // The position is an offset from the aligned place and not from the parent's corner, so a
        // centred widget goes from 31, 6 to 32, 5.
        widget_set_pos(w, 1, -1);
        lv_obj_update_layout(&w->base);
        EXPECT_EQ(lv_obj_get_x(&w->base), c.x + 1);
        EXPECT_EQ(lv_obj_get_y(&w->base), c.y - 1);
        widget_free(w);
    }
}

TEST_F(WidgetTest, BackgroundColourTakesItsChannelsAndAlphaAsOpacity) {
    Widget* w = widget_alloc(front_root());
    // Two pixels at the top left corner are enough, since only the first pixel of the frame is
    // read.
    widget_set_size(w, 2, 1);
    widget_set_background_color(w, Color{0x10, 0x20, 0x30, 0xFF});  // b, g, r, a
    widget_set_padding(w, 1, 2, 3, 4);
    // The frame buffer changes only when the display is refreshed, so the library has to run
    // before its bytes are read.
    run_for(32);
    EXPECT_EQ(front_buf[0], 0x10);  // frame bytes: blue, green, red
    EXPECT_EQ(front_buf[1], 0x20);
    EXPECT_EQ(front_buf[2], 0x30);
    EXPECT_EQ(lv_obj_get_style_pad_left(&w->base, LV_PART_MAIN), 1);
    EXPECT_EQ(lv_obj_get_style_pad_right(&w->base, LV_PART_MAIN), 2);
    EXPECT_EQ(lv_obj_get_style_pad_top(&w->base, LV_PART_MAIN), 3);
    EXPECT_EQ(lv_obj_get_style_pad_bottom(&w->base, LV_PART_MAIN), 4);

    // White with alpha 0: if the alpha were ignored, the first byte would read 0xFF instead of
    // black.
    widget_set_background_color(w, Color{0xFF, 0xFF, 0xFF, 0});
    run_for(32);
    EXPECT_EQ(front_buf[0], 0);  // transparent: nothing drawn over black

    widget_set_blend_mode(w, WidgetBlendModeDifference);
    EXPECT_EQ(lv_obj_get_style_blend_mode(&w->base, LV_PART_MAIN), LV_BLEND_MODE_DIFFERENCE);
    widget_set_visible(w, false);
    EXPECT_FALSE(widget_is_visible(w));
    EXPECT_TRUE(lv_obj_has_flag(&w->base, LV_OBJ_FLAG_HIDDEN));
    widget_set_ignore_layout(w, true);
    EXPECT_TRUE(lv_obj_has_flag(&w->base, LV_OBJ_FLAG_IGNORE_LAYOUT));
    widget_set_width_content(w);
    widget_set_height_content(w);
    // The style holds the special value for content sizing and not a number of pixels; the real
    // size is worked out by the layout.
    EXPECT_EQ(lv_obj_get_style_width(&w->base, LV_PART_MAIN), LV_SIZE_CONTENT);
    EXPECT_EQ(lv_obj_get_style_height(&w->base, LV_PART_MAIN), LV_SIZE_CONTENT);
}

// Input delivery through this tree, built under a parent widget P on the front:
//   C0 (own handler), C1 (hidden, own handler, child C1a), C2 (own handler, child C2a),
//   C3 (no handler, child C3a with a handler), L (a plain library object, child La).
// Every handler notes its widget's name; each case says which handlers consume.
std::vector<std::string>* g_trace;
// The handler is a plain function without a context argument, so the case's consumers and trace
// reach it through globals.
std::vector<std::string> g_consumers;

// Notes the call first and then decides, so a handler that consumes is in the trace as well. The
// name comes from the user data, which must be set before any input is delivered, as a null
// pointer cannot become a string.
bool note(Widget* w, const InputEvent*) {
    const std::string name = static_cast<const char*>(lv_obj_get_user_data(&w->base));
    g_trace->push_back(name);
    for(const std::string& c : g_consumers)
        if(c == name) return true;
    return false;
}

TEST_F(WidgetTest, InputReachesVisibleWidgetsInChildOrderUntilAHandlerConsumesIt) {
    struct Case {
        const char* what;
        bool parent_has_handler;
        bool parent_hidden;
        std::vector<std::string> consumers;
        std::vector<std::string> trace;
        bool consumed;
    };
    // C2 as consumer shows the rule: its child C2a is skipped, but the sibling branch with C3a
    // still gets the event, and the result is true. C1, C1a and La appear in no trace.
    const Case cases[] = {
        {"nobody consumes", false, false, {}, {"C0", "C2", "C2a", "C3a"}, false},
        {"a handler that consumes hides the event from its children", false, false, {"C2"}, {"C0", "C2", "C3a"}, true},
        {"siblings after a consuming one still get it", false, false, {"C0"}, {"C0", "C2", "C2a", "C3a"}, true},
        {"a grandchild consumes", false, false, {"C3a"}, {"C0", "C2", "C2a", "C3a"}, true},
        {"the parent's own handler consumes first", true, false, {"P"}, {"P"}, true},
        {"the parent's handler declines", true, false, {"C2a"}, {"P", "C0", "C2", "C2a", "C3a"}, true},
        {"a hidden parent hides it from all descendants", true, true, {"P", "C0"}, {}, false},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> trace;
        // Points to a vector that lives for one case only, so it is set again in every round
        // before input is sent.
        g_trace = &trace;
        g_consumers = c.consumers;
        // Builds one widget of the tree. The names are string literals, so storing the bare
        // pointer is enough; the const_cast is there only because user data is a non-const
        // pointer, and nothing writes through it.
        auto named = [](Widget* parent, const char* name, bool handler) {
            Widget* w = widget_alloc(parent);
            lv_obj_set_user_data(&w->base, const_cast<char*>(name));
            if(handler) widget_set_input_feed_callback(w, note);
            return w;
        };
        Widget* p = named(front_root(), "P", c.parent_has_handler);
        named(p, "C0", true);
        Widget* c1 = named(p, "C1", true);
        // C1a is not hidden itself. It stays out of the traces because delivery does not enter its
        // hidden parent.
        named(c1, "C1a", true);
        widget_set_visible(c1, false);
        named(named(p, "C2", true), "C2a", true);
        named(named(p, "C3", false), "C3a", true);
        lv_obj_t* plain = lv_obj_create(&p->base);
        // La has a handler and is visible, but its parent is a plain library object, and delivery
        // does not go through objects that are not widgets. The cast only serves to create La
        // below it.
        named(reinterpret_cast<Widget*>(plain), "La", true);
        widget_set_visible(p, !c.parent_hidden);

        const InputEvent e = key(InputKeyOk);
        // The result covers the whole tree: true as soon as one handler consumed the event, at
        // whatever depth.
        EXPECT_EQ(widget_input(p, &e), c.consumed);
        EXPECT_EQ(trace, c.trace);
        // Takes the whole tree down, so the next case starts with an empty screen.
        widget_free(p);
    }
}

TEST_F(WidgetTest, ScrollableWidgetsScrollByAnEighthOfTheirDisplayAndStopAtTheEdge) {
    struct Case {
        const char* display;
        int32_t step;
    };
    for(const Case& c : {Case{"back", 10}, Case{"front", 2}}) {
        SCOPED_TRACE(c.display);
        const bool on_back = std::string(c.display) == "back";
        Widget* w = widget_alloc(on_back ? back_root() : front_root());
        // The widget's own height differs from its display's, so a step taken from the widget
        // would show: an eighth of 8 is 1, while the front's 16 rows give 2.
        const int32_t height = on_back ? 40 : 8;
        widget_set_size(w, 40, height);
        lv_obj_t* content = lv_obj_create(&w->base);
        // Leaves exactly three steps to scroll, 30 pixels on the back and 6 on the front.
        lv_obj_set_size(content, 40, height + 3 * c.step);  // three steps taller
        widget_set_scrollbar_mode(w, WidgetScrollBarModeOn);
        lv_obj_update_layout(&w->base);

        const InputEvent up = key(InputKeyUp), down = key(InputKeyDown);
        // The fourth press would go past the end. The offset stays at three steps, yet the key is
        // still consumed.
        for(int32_t n = 1; n <= 4; n++) {
            EXPECT_TRUE(widget_input(w, &up)) << n;
            EXPECT_EQ(lv_obj_get_scroll_y(&w->base), std::min(n, 3) * c.step) << n;
        }
        // Up raised the offset and Down lowers it, here from three steps to two.
        EXPECT_TRUE(widget_input(w, &down));
        EXPECT_EQ(lv_obj_get_scroll_y(&w->base), 2 * c.step);

        // Only short presses of Up and Down scroll; the rest passes on.
        for(const InputEvent& e : {key(InputKeyUp, InputTypeLong), key(InputKeyUp, InputTypePress),
                                   key(InputKeyDown, InputTypeRepeat), key(InputKeyOk), key(InputKeyLeft)}) {
            EXPECT_FALSE(widget_input(w, &e));
            EXPECT_EQ(lv_obj_get_scroll_y(&w->base), 2 * c.step);
        }
        // Switching the scrollbar off ends the scrolling by keys as well: Up is no longer
        // consumed, and the offset reached so far is kept.
        widget_set_scrollbar_mode(w, WidgetScrollBarModeOff);
        EXPECT_FALSE(widget_input(w, &up));
        EXPECT_EQ(lv_obj_get_scroll_y(&w->base), 2 * c.step);
        widget_free(w);
    }
}

TEST_F(WidgetTest, AChildThatConsumesAKeyKeepsItsScrollableParentStill) {
    Widget* w = widget_alloc(back_root());
    widget_set_size(w, 40, 40);
    // Auto makes the widget scroll by keys just as On does.
    widget_set_scrollbar_mode(w, WidgetScrollBarModeAuto);
    Widget* child = widget_alloc(w);
    // Twice the parent's height, so there are 40 pixels to scroll and an offset of 0 after Up
    // cannot be explained by a lack of room.
    widget_set_size(child, 40, 80);
    lv_obj_update_layout(&w->base);
    widget_set_input_feed_callback(child, [](Widget*, const InputEvent* e) { return e->key == InputKeyUp; });

    const InputEvent up = key(InputKeyUp), down = key(InputKeyDown);
    // Children are asked before the widget scrolls itself. The child takes Up, so the call returns
    // true and the parent does not move.
    EXPECT_TRUE(widget_input(w, &up));
    EXPECT_EQ(lv_obj_get_scroll_y(&w->base), 0);
    // Down is left by the child; the parent scrolls towards the start, already there.
    EXPECT_TRUE(widget_input(w, &down));
    // Down was consumed by the parent although its offset could not change, the same as at the
    // other end.
    EXPECT_EQ(lv_obj_get_scroll_y(&w->base), 0);
    widget_free(w);
}

}  // namespace
