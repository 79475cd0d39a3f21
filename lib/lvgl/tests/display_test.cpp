// Displays: sizes, formats and buffers, the layers, the invalid-area list, and the refresh cycle
// (layout, draw walk per area, one flush per area, REFR_READY on every run). No pixels.
#include <algorithm>

#include "lv_test_env.h"

namespace {

// Drives two displays through object changes and direct invalidations, then compares the pending
// areas or what a refresh did with fixed coordinates. The flush and draw callbacks are plain
// functions without access to the fixture, so they record into the file-level vectors, which every
// SetUp empties. A test reads the pending list before it refreshes, because a refresh uses the
// list up, and reads the recorded flushes and draw calls afterwards.
struct Flush {
    lv_display_t* disp;
    lv_area_t area;
    uint8_t* px;
};
std::vector<Flush> flushes;
std::vector<std::string> trace;

// Stores the area by value, so the record does not depend on the pointer after the callback
// returns. There is no transfer to wait for, so the flush is reported ready at once.
void record_flush(lv_display_t* d, const lv_area_t* a, uint8_t* px) {
    flushes.push_back({d, *a, px});
    lv_display_flush_ready(d);
}

class DisplayTest : public LvTest {
protected:
    void SetUp() override {
        LvTest::SetUp();
        flushes.clear();
        trace.clear();
        lv_display_set_flush_cb(front, record_flush);
        lv_display_set_flush_cb(back, record_flush);
        // Start from a clean picture: the first refresh draws everything once.
        lv_display_refr_now(front);
        lv_display_refr_now(back);
        // Drops the flushes of the two initial refreshes, so that a test counts from zero.
        flushes.clear();
    }
    // Takes the area by value so that a test can pass a temporary, whose address the library call
    // needs.
    static void invalidate(lv_display_t* d, lv_area_t a) { lv_display_invalidate_area(d, &a); }
    // Copies the pending areas in list order and leaves the list as it is.
    std::vector<lv_area_t> invalid(lv_display_t* d) {
        std::vector<lv_area_t> v;
        for (uint32_t i = 0; i < lv_display_get_invalid_area_count(d); i++) v.push_back(*lv_display_get_invalid_area(d, i));
        return v;
    }
};

// The strides are the bare row sizes in bytes: 72 pixels of 3 bytes make 216, and 160 pixels of 1
// byte make 160.
TEST_F(DisplayTest, TwoDisplaysWithTheirSizesFormatsAndFrameBuffers) {
    struct {
        lv_display_t* d;
        int32_t w, h;
        lv_color_format_t cf;
        uint32_t stride;
        void* buf;
    } rows[] = {{front, 72, 16, LV_COLOR_FORMAT_RGB888, 216, front_buf}, {back, 160, 80, LV_COLOR_FORMAT_L8, 160, back_buf}};
    for (const auto& r : rows) {
        EXPECT_EQ(lv_display_get_horizontal_resolution(r.d), r.w);
        EXPECT_EQ(lv_display_get_vertical_resolution(r.d), r.h);
        EXPECT_EQ(lv_display_get_color_format(r.d), r.cf);
        lv_draw_buf_t* buf = lv_display_get_buf_active(r.d);
        ASSERT_NE(buf, nullptr);
        EXPECT_EQ(buf->data, r.buf);
        EXPECT_EQ(buf->header.stride, r.stride);
        EXPECT_EQ(buf->header.w, uint32_t(r.w));
        EXPECT_EQ(buf->header.cf, uint32_t(r.cf));
        // The bottom layer, the active screen and the two upper layers are all roots: each fills
        // its display and has no parent, yet still knows its display.
        lv_obj_t* roots[] = {lv_display_get_layer_bottom(r.d), lv_display_get_screen_active(r.d), lv_display_get_layer_top(r.d),
                             lv_display_get_layer_sys(r.d)};
        for (lv_obj_t* root : roots) {
            EXPECT_EQ(lv_obj_get_display(root), r.d);
            EXPECT_EQ(lv_obj_get_width(root), r.w);
            EXPECT_EQ(lv_obj_get_height(root), r.h);
            EXPECT_EQ(lv_obj_get_parent(root), nullptr);
        }
    }
    EXPECT_EQ(lv_display_get_default(), front);
    EXPECT_EQ(lv_screen_active(), lv_display_get_screen_active(front));
    lv_display_set_user_data(back, &rows);
    EXPECT_EQ(lv_display_get_user_data(back), &rows);
}

TEST_F(DisplayTest, RefreshRunsEvery16MsAndSendsRefrReadyEachTimeChangedOrNot) {
    // Static, so that the lambda can count without a capture, which a plain function pointer could
    // not carry. It outlives the test, hence the explicit reset.
    static int ready;
    ready = 0;
    lv_display_add_event_cb(
        front, [](lv_event_t*) { ready++; }, LV_EVENT_REFR_READY, &ready);
    // 160 ms at one refresh per 16 ms gives the 10 events expected below.
    run_for(160);
    EXPECT_EQ(ready, 10);
    EXPECT_TRUE(flushes.empty());  // nothing invalid: no flush
    lv_obj_t* o = lv_obj_create(lv_display_get_screen_active(front));
    lv_obj_set_size(o, 4, 4);
    // No layout call is made here: the new object is laid out, drawn and flushed within this one
    // refresh.
    run_for(16);  // one more refresh
    EXPECT_EQ(ready, 11);
    ASSERT_EQ(flushes.size(), 1u);
    EXPECT_EQ(flushes[0].disp, front);
    // Areas include their last pixel, so a 4 by 4 object at the origin ends at 3,3.
    EXPECT_EQ(flushes[0].area, area(0, 0, 3, 3));
    EXPECT_EQ(flushes[0].px, front_buf);  // the frame buffer's start, whatever the area
}

// The first two objects overlap between 5,5 and 9,9 and become their bounding box 0,0 to 14,14.
// The other two touch nothing and stay separate, so four objects give three flushes.
TEST_F(DisplayTest, OneFlushPerMergedArea) {
    lv_obj_t* scr = lv_display_get_screen_active(back);
    struct {
        lv_area_t a;
    } objs[] = {{area(0, 0, 9, 9)}, {area(5, 5, 14, 14)}, {area(50, 50, 59, 59)}, {area(100, 0, 109, 9)}};
    for (const auto& o : objs) {
        lv_obj_t* obj = lv_obj_create(scr);
        lv_obj_set_pos(obj, o.a.x1, o.a.y1);
        lv_obj_set_size(obj, 10, 10);
    }
    // Brings positions and sizes up to date, so that the list read next holds the objects' final
    // places.
    lv_obj_update_layout(scr);
    std::vector<lv_area_t> expected = {area(0, 0, 14, 14), area(50, 50, 59, 59), area(100, 0, 109, 9)};
    std::vector<lv_area_t> got = invalid(back);
    ASSERT_EQ(got.size(), 3u);
    // Looks each area up instead of comparing lists, so the order of the pending areas is left
    // open.
    for (const lv_area_t& e : expected) EXPECT_NE(std::find(got.begin(), got.end(), e), got.end()) << e;
    lv_display_refr_now(back);
    EXPECT_EQ(flushes.size(), 3u);
    EXPECT_EQ(lv_display_get_invalid_area_count(back), 0u);
}

// The first two areas leave columns 5 to 9 free between them. The third covers columns 3 to 11, so
// it overlaps both and all three become one box, 0,0 to 14,4.
TEST_F(DisplayTest, InvalidAreasMergeTransitivelyAndOverflowToTheWholeDisplay) {
    invalidate(back, area(0, 0, 4, 4));
    invalidate(back, area(10, 0, 14, 4));
    invalidate(back, area(3, 2, 11, 3));  // bridges both
    EXPECT_EQ(invalid(back), std::vector<lv_area_t>{area(0, 0, 14, 4)});
    invalidate(back, area(150, 70, 300, 300));  // clipped to the display
    EXPECT_EQ(invalid(back).back(), area(150, 70, 159, 79));
    for (int i = 0; i < 40; i++) {
        // The x values are 0, 2, up to 78, with an empty column between neighbours, so no two
        // merge and the list has to overflow.
        lv_area_t a = {i * 2, 20, i * 2, 20};  // 1-px areas that do not touch
        lv_display_invalidate_area(back, &a);
    }
    EXPECT_EQ(invalid(back), std::vector<lv_area_t>{area(0, 0, 159, 79)});
}

// The cases form one sequence: each starts from the position, scroll and translation the previous
// ones left, so reordering or removing one changes the areas expected later.
TEST_F(DisplayTest, ObjectChangesInvalidateTheirOldAndNewAreasClippedByAncestors) {
    lv_obj_t* box = lv_obj_create(lv_display_get_screen_active(back));
    lv_obj_set_pos(box, 10, 10);
    lv_obj_set_size(box, 20, 20);
    lv_obj_t* child = lv_obj_create(box);
    // Relative to the box, so on the display the child spans 25,25 to 34,34, of which the box
    // shows 25,25 to 29,29.
    lv_obj_set_pos(child, 15, 15);
    lv_obj_set_size(child, 10, 10);  // sticks out of the box
    lv_display_refr_now(back);
    flushes.clear();

    struct {
        const char* name;
        void (*change)(lv_obj_t* box, lv_obj_t* child);
        // In display coordinates, in no particular order. For the child's translation: the scroll
        // has put it at rows 5 to 14 and the box's translation at columns 40 to 49, so 40,10 to
        // 49,14 is visible. Moving it up by 10 takes it out of the box, so its new place adds no
        // area.
        std::vector<lv_area_t> areas;
    } cases[] = {
        {"style change", [](lv_obj_t*, lv_obj_t* c) { lv_obj_set_style_bg_opa(c, LV_OPA_COVER, 0); }, {area(25, 25, 29, 29)}},
        {"move: old and new, each clipped",
         [](lv_obj_t*, lv_obj_t* c) { lv_obj_set_pos(c, 0, 0); },
         {area(25, 25, 29, 29), area(10, 10, 19, 19)}},
        {"hide", [](lv_obj_t*, lv_obj_t* c) { lv_obj_add_flag(c, LV_OBJ_FLAG_HIDDEN); }, {area(10, 10, 19, 19)}},
        {"a hidden object's changes draw nothing", [](lv_obj_t*, lv_obj_t* c) { lv_obj_set_style_bg_opa(c, 10, 0); }, {}},
        {"show", [](lv_obj_t*, lv_obj_t* c) { lv_obj_remove_flag(c, LV_OBJ_FLAG_HIDDEN); }, {area(10, 10, 19, 19)}},
        {"scroll", [](lv_obj_t* b, lv_obj_t*) { lv_obj_scroll_by(b, 0, -5, LV_ANIM_OFF); }, {area(10, 10, 29, 29)}},
        // Translation moves the drawing only, so both where it was drawn and where it now is.
        {"translate: old and new",
         [](lv_obj_t* b, lv_obj_t*) { lv_obj_set_style_translate_x(b, 30, 0); },
         {area(10, 10, 29, 29), area(40, 10, 59, 29)}},
        {"translate a child of a translated box: within the box's drawn area",
         [](lv_obj_t*, lv_obj_t* c) { lv_obj_set_style_translate_y(c, -10, 0); },
         {area(40, 10, 49, 14)}},
        {"translate back",
         [](lv_obj_t* b, lv_obj_t* c) {
             // Both translations end in one step, and the child's areas lie within the old and new
             // areas of the box, so only two are expected.
             lv_obj_set_style_translate_x(b, 0, 0);
             lv_obj_set_style_translate_y(c, 0, 0);
         },
         {area(40, 10, 59, 29), area(10, 10, 29, 29)}},
        {"delete", [](lv_obj_t*, lv_obj_t* c) { lv_obj_delete(c); }, {area(10, 10, 19, 14)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.change(box, child);
        lv_obj_update_layout(box);
        std::vector<lv_area_t> got = invalid(back);
        // The count catches surplus areas, which the lookups below would miss, and is the whole
        // check for the case that expects none.
        EXPECT_EQ(got.size(), c.areas.size());
        for (const lv_area_t& e : c.areas) EXPECT_NE(std::find(got.begin(), got.end(), e), got.end()) << e;
        // Empties the list, so that the next case sees only its own areas.
        lv_display_refr_now(back);
    }
}

TEST_F(DisplayTest, OnlyTheActiveScreenAndTheLayersInvalidate) {
    // Created without a parent, so it is a screen, but it is not loaded yet and changes on it
    // leave the list empty.
    lv_obj_t* other = lv_obj_create(nullptr);  // a second screen of the default display
    lv_obj_t* o = lv_obj_create(other);
    lv_obj_set_size(o, 5, 5);
    lv_obj_update_layout(o);
    EXPECT_EQ(lv_display_get_invalid_area_count(front), 0u);
    lv_obj_t* sys = lv_obj_create(lv_display_get_layer_sys(front));
    lv_obj_set_size(sys, 5, 5);
    lv_obj_update_layout(sys);
    EXPECT_EQ(lv_display_get_invalid_area_count(front), 1u);
    lv_screen_load(other);
    // Loading a screen invalidates the whole display, and that area absorbs the one pending from
    // the system layer.
    EXPECT_EQ(invalid(front), std::vector<lv_area_t>{area(0, 0, 71, 15)});
}

// The renderer's hook: a class whose draw handlers record what they are asked to draw.
void draw_event(const lv_obj_class_t* c, lv_event_t* e) {
    // The base class handles the event first; the recording only adds to it.
    lv_obj_event_base(c, e);
    lv_event_code_t code = lv_event_get_code(e);
    if (code != LV_EVENT_DRAW_MAIN && code != LV_EVENT_DRAW_POST) return;
    lv_layer_t* layer = lv_event_get_layer(e);
    // A failed ASSERT returns from this handler only, and the test itself goes on.
    ASSERT_NE(layer, nullptr);
    // Drawing goes straight into the display's active buffer, not into a separate one for the
    // layer.
    EXPECT_EQ(layer->draw_buf, lv_display_get_buf_active(layer->disp));
    const lv_area_t& clip = layer->_clip_area;
    // Records the event, the object's name and the clip. The name comes from the user data, so
    // every object of this class needs a string there before it is drawn.
    trace.push_back(std::string(code == LV_EVENT_DRAW_MAIN ? "main " : "post ") +
                    static_cast<const char*>(lv_obj_get_user_data(lv_event_get_current_target_obj(e))) + " " + std::to_string(clip.x1) +
                    "," + std::to_string(clip.y1) + "-" + std::to_string(clip.x2) + "," + std::to_string(clip.y2));
}
const lv_obj_class_t drawn_class = {&lv_obj_class, nullptr, nullptr, draw_event, "drawn", 0, 0, 0, 0, 0, 0};

TEST_F(DisplayTest, EachAreaDrawsTheLayersInOrderClippedToEveryAncestor) {
    // Creates an object of the recording class in two steps, construction and then initialisation,
    // and names it for the trace.
    auto make = [](lv_obj_t* parent, const char* name, int32_t x, int32_t y, int32_t w, int32_t h) {
        lv_obj_t* o = lv_obj_class_create_obj(&drawn_class, parent);
        lv_obj_class_init_obj(o);
        lv_obj_set_user_data(o, const_cast<char*>(name));
        lv_obj_set_pos(o, x, y);
        lv_obj_set_size(o, w, h);
        return o;
    };
    lv_obj_t* bottom = make(lv_display_get_layer_bottom(front), "bottom", 0, 0, 72, 16);
    lv_obj_t* box = make(lv_display_get_screen_active(front), "box", 10, 2, 20, 10);
    // From column 25 it would reach 34, hence the clip 25,2 to 29,5 in the trace.
    make(box, "child0", 15, 0, 10, 4);  // clipped by the box at x = 29
    make(box, "child1", 0, 0, 2, 2);
    // Kept out of the trace by its flag alone: it has the same place and size as child1, which is
    // drawn.
    lv_obj_t* hidden = make(box, "hidden", 0, 0, 2, 2);
    lv_obj_add_flag(hidden, LV_OBJ_FLAG_HIDDEN);
    make(lv_display_get_layer_top(front), "top", 60, 0, 4, 4);
    make(lv_display_get_layer_sys(front), "sys", 68, 12, 4, 4);
    (void)bottom;
    lv_obj_update_layout(box);
    trace.clear();
    // A null area stands for the whole display.
    lv_display_invalidate_area(front, nullptr);
    lv_display_refr_now(front);
    // The roots follow from bottom to system layer. Within a tree an object's main event comes
    // first, then its children in creation order, then its post event, so the box encloses both
    // children. The screen is not of the recording class and leaves no line.
    EXPECT_EQ(trace,
              (std::vector<std::string>{"main bottom 0,0-71,15", "post bottom 0,0-71,15", "main box 10,2-29,11", "main child0 25,2-29,5",
                                        "post child0 25,2-29,5", "main child1 10,2-11,3", "post child1 10,2-11,3", "post box 10,2-29,11",
                                        "main top 60,0-63,3", "post top 60,0-63,3", "main sys 68,12-71,15", "post sys 68,12-71,15"}));
    ASSERT_EQ(flushes.size(), 1u);

    // A small area draws only what it touches, clipped to it.
    trace.clear();
    // Makes flushes[0] below the flush of this second refresh.
    flushes.clear();
    // Two pixels inside the bottom object, the box and child0. child1 ends at column 11, and the
    // top and system objects start at columns 60 and 68, so none of these gets a draw event.
    lv_area_t small = {26, 3, 27, 3};
    lv_display_invalidate_area(front, &small);
    lv_display_refr_now(front);
    EXPECT_EQ(trace, (std::vector<std::string>{"main bottom 26,3-27,3", "post bottom 26,3-27,3", "main box 26,3-27,3",
                                               "main child0 26,3-27,3", "post child0 26,3-27,3", "post box 26,3-27,3"}));
    EXPECT_EQ(flushes[0].area, small);
}

}  // namespace
