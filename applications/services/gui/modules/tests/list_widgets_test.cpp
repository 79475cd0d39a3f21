// The menu, the submenu and the dialog: their keys, rows and focus states on both displays.
#include <functional>
#include <tuple>
#include <utility>

#include "dialog.h"
#include "list_test_env.h"
#include "menu.h"
#include "submenu.h"

namespace {

using Calls = std::vector<std::pair<uint32_t, void*>>;

// One of the three choosers with three rows (the dialog has two), reached only as a user does:
// keys in, callbacks out, and the focused row read from the object tree.
struct Chooser {
    const char* name;
    // The number of rows make() creates; the tests derive the last row and the expected indexes
    // from it.
    uint32_t rows;
    // Builds the chooser under parent and returns its base widget. Every choice is appended to
    // calls as the index and the context it was given, so calls has to outlive the widget.
    std::function<Widget*(Widget* parent, Calls* calls)> make;
};

// clang-format off
const Chooser kChoosers[] = {
    {"menu", 3,
     [](Widget* parent, Calls* calls) {
         Menu* m = menu_alloc(parent);
         // The indexes start at 10, so that a callback handing out the row's position instead of
         // its given index would be noticed. The lambda captures nothing and finds the list of
         // calls through its context.
         for(uint32_t i = 0; i < 3; i++)
             menu_add_item(m, "Row", nullptr, kIconA, 10 + i,
                           [](uint32_t index, void* ctx) { static_cast<Calls*>(ctx)->push_back({index, ctx}); }, calls);
         return menu_get_base(m);
     }},
    {"submenu", 3,
     [](Widget* parent, Calls* calls) {
         Submenu* s = submenu_alloc(parent);
         for(uint32_t i = 0; i < 3; i++)
             submenu_add_item(s, "Row", 10 + i,
                              [](uint32_t index, void* ctx) { static_cast<Calls*>(ctx)->push_back({index, ctx}); }, calls);
         return submenu_get_base(s);
     }},
    {"dialog", 2,
     [](Widget* parent, Calls* calls) {
         Dialog* d = dialog_alloc(parent);
         dialog_set_options(d, "Yes", "No");
         // The dialog reports an option number, 0 or 1. Adding 10 brings it in line with the menu
         // and submenu indexes, so one expectation fits all three.
         dialog_set_calback(d, [](uint8_t option, void* ctx) { static_cast<Calls*>(ctx)->push_back({10u + option, ctx}); },
                            calls);
         return dialog_get_base(d);
     }},
};
// clang-format on

// The rows of a chooser: the menu's and submenu's children, the dialog's options.
lv_obj_t* rows_parent(Widget* w) {
    // The dialog is told apart by its LVGL class name. Its child 0 holds the texts and child 1 the
    // options, while the rows of the other two hang directly below the widget.
    const bool dialog = std::string(lv_obj_get_class(&w->base)->name) == "widget-dialog";
    return dialog ? lv_obj_get_child(&w->base, 1) : &w->base;
}
// Returns the position of the focused row, or -1 if none has the focus. The loop runs on after a
// match so that a second focused row fails the test.
int focused_row(Widget* w) {
    lv_obj_t* p = rows_parent(w);
    int found = -1;
    for(uint32_t i = 0; i < lv_obj_get_child_count(p); i++) {
        if(lv_obj_has_state(lv_obj_get_child(p, int32_t(i)), LV_STATE_FOCUSED)) {
            EXPECT_EQ(found, -1) << "one row focused at a time";
            found = int(i);
        }
    }
    return found;
}

// The same key sequence runs for each chooser on each display. It goes past both ends to show that
// the focus stops there, then chooses on the last row and on the one before it.
TEST_F(ListTest, UpGoesToTheNextRowDownToThePreviousNothingWrapsOkAndStartChoose) {
    for(const Chooser& c : kChoosers) {
        for(Widget* root : roots()) {
            SCOPED_TRACE(std::string(c.name) + (root == front_root() ? " front" : " back"));
            // The callbacks hold the address of this list, so it is declared before the widget is
            // made and the widget is freed before the list goes out of scope.
            Calls calls;
            Widget* w = c.make(root, &calls);
            EXPECT_EQ(focused_row(w), 0) << "the first row takes the focus";
            EXPECT_TRUE(press(w, InputKeyDown)) << "Down on the first row is consumed";
            EXPECT_EQ(focused_row(w), 0);
            // Starts from row 0, where the Down above left the focus, and ends on the last row.
            for(uint32_t i = 1; i < c.rows; i++) {
                EXPECT_TRUE(press(w, InputKeyUp));
                EXPECT_EQ(focused_row(w), int(i));
            }
            EXPECT_TRUE(press(w, InputKeyUp)) << "Up on the last row is consumed";
            EXPECT_EQ(focused_row(w), int(c.rows - 1));
            EXPECT_TRUE(press(w, InputKeyOk));
            EXPECT_TRUE(press(w, InputKeyDown));
            EXPECT_TRUE(press(w, InputKeyStart));
            // With three rows, Ok on row 2 gives 12, and after one Down Start on row 1 gives 11;
            // the dialog with two gives 11 and 10. Comparing the second member checks that the
            // context arrives unchanged.
            EXPECT_EQ(calls, (Calls{{10 + c.rows - 1, &calls}, {10 + c.rows - 2, &calls}}));
            // Keys the chooser has no use for must be reported as not consumed.
            for(InputKey k : {InputKeyRight, InputKeyLeft, InputKeyBack}) EXPECT_FALSE(press(w, k)) << k;
            // Only short presses act. The other event types are refused even for keys that
            // otherwise work, and the two checks after the loop confirm that they neither moved
            // the focus nor called back.
            for(InputType t : {InputTypePress, InputTypeRelease, InputTypeLong, InputTypeRepeat}) {
                EXPECT_FALSE(press(w, InputKeyUp, t)) << t;
                EXPECT_FALSE(press(w, InputKeyOk, t)) << t;
            }
            EXPECT_EQ(focused_row(w), int(c.rows - 2));
            EXPECT_EQ(calls.size(), 2u);
            // Empties the root for the next chooser, which would otherwise share it with this one.
            widget_free(w);
        }
    }
}

// Covers three cases: lists with no rows, rows whose callback is null, and a dialog that was given
// neither options nor a callback. The keys are consumed in each of them.
TEST_F(ListTest, ListsWithoutRowsOrCallbacksChooseNothing) {
    Menu* menu = menu_alloc(back_root());
    Submenu* submenu = submenu_alloc(back_root());
    EXPECT_EQ(menu_get_selected_item_index(menu), 0u) << "no row: the row count";
    for(Widget* w : {menu_get_base(menu), submenu_get_base(submenu)}) {
        EXPECT_TRUE(press(w, InputKeyOk));
        EXPECT_TRUE(press(w, InputKeyUp));
    }
    menu_add_item(menu, "Plain", nullptr, kIconA, 0, nullptr, nullptr);
    submenu_add_item(submenu, "Plain", 0, nullptr, nullptr);
    Dialog* dialog = dialog_alloc(front_root());
    for(Widget* w : {menu_get_base(menu), submenu_get_base(submenu), dialog_get_base(dialog)})
        EXPECT_TRUE(press(w, InputKeyOk)) << "a row without a callback still consumes Ok";
}

TEST_F(ListTest, MenuRowsShowTheirSubLabelAndArrowAndLightThemWhenFocused) {
    Menu* menu = menu_alloc(back_root());
    menu_add_item(menu, "Wi-Fi", nullptr, kIconA, 0, nullptr, nullptr);
    // An empty sub-label differs from a null one: both show no text, but only the empty one gives
    // the row its arrow.
    menu_add_item(menu, "Sound", "", kIconB, 1, nullptr, nullptr);
    menu_add_item(menu, "Timer", "25 min", kIconA, 2, nullptr, nullptr);
    struct Row {
        const char* label;
        const char* sub_label;
        const char* arrow;
    };
    // The expected texts as read back from the labels, where a null sub-label has become an empty
    // string.
    const Row rows[] = {{"Wi-Fi", "", ""}, {"Sound", "", ">"}, {"Timer", "25 min", ">"}};
    lv_obj_t* obj = &menu_get_base(menu)->base;
    ASSERT_EQ(lv_obj_get_child_count(obj), 3u);
    for(uint32_t i = 0; i < 3; i++) {
        // The children of a row have a fixed order: icon, label, sub-label, arrow. The indexes 0
        // to 3 below rely on it.
        lv_obj_t* row = lv_obj_get_child(obj, int32_t(i));
        EXPECT_STREQ(lv_obj_get_class(row)->name, "menu-item");
        EXPECT_STREQ(lv_obj_get_class(lv_obj_get_child(row, 0))->name, "menu-icon");
        EXPECT_EQ(text_of(lv_obj_get_child(row, 1)), rows[i].label);
        EXPECT_EQ(text_of(lv_obj_get_child(row, 2)), rows[i].sub_label);
        EXPECT_EQ(text_of(lv_obj_get_child(row, 3)), rows[i].arrow);
        EXPECT_EQ(lv_label_get_long_mode(lv_obj_get_child(row, 2)), LV_LABEL_LONG_MODE_CLIP);
        EXPECT_FALSE(lv_obj_has_flag(row, LV_OBJ_FLAG_SCROLLABLE));
        // This flag makes LVGL scroll a row into view when it receives the focus.
        EXPECT_TRUE(lv_obj_has_flag(row, LV_OBJ_FLAG_SCROLL_ON_FOCUS));
    }
    lv_obj_t* timer = lv_obj_get_child(obj, 2);
    // Tells for each of a row's four children whether it carries the focused state, in child
    // order.
    auto lit = [&](lv_obj_t* row) {
        std::vector<bool> s;
        for(uint32_t i = 0; i < 4; i++)
            s.push_back(lv_obj_has_state(lv_obj_get_child(row, int32_t(i)), LV_STATE_FOCUSED));
        return s;
    };
    EXPECT_EQ(lit(timer), (std::vector<bool>{false, false, false, false}));
    menu_set_selected_item_index(menu, 2);
    EXPECT_EQ(menu_get_selected_item_index(menu), 2u);
    // The focus has to be passed on to the children because LVGL styles each object by its own
    // state. The label is left out on purpose.
    EXPECT_EQ(lit(timer), (std::vector<bool>{true, false, true, true})) << "icon, sub-label and arrow; not the label";
    EXPECT_EQ(lit(lv_obj_get_child(obj, 0)), (std::vector<bool>{false, false, false, false}));
}

// The back menu does not snap: choosing a row scrolls the menu to the row's top at once. The front
// one snaps the focused row to the middle, also the first and the last row.
TEST_F(ListTest, MenusScrollTheChosenRowIntoViewWithoutAnimation) {
    Menu* back_menu = menu_alloc(back_root());
    Menu* front_menu = menu_alloc(front_root());
    const char* names[] = {"One", "Two", "Three", "Four", "Five", "Six", "Seven", "Eight"};
    for(uint32_t i = 0; i < 8; i++) {
        menu_add_item(back_menu, names[i], nullptr, kIconA, i, nullptr, nullptr);
        menu_add_item(front_menu, names[i], nullptr, kIconA, i, nullptr, nullptr);
    }
    lv_obj_t* b = &menu_get_base(back_menu)->base;
    // Positions are computed lazily, so the layout has to be brought up to date before the row's y
    // means anything.
    lv_obj_update_layout(b);
    const int32_t row5_y = lv_obj_get_y(lv_obj_get_child(b, 5));
    menu_set_selected_item_index(back_menu, 5);
    // Scroll offset plus what is left below is the furthest the menu can scroll. The row's top is
    // reached unless the list ends first, in which case the offset stops at that limit.
    EXPECT_EQ(lv_obj_get_scroll_y(b), std::min(row5_y, lv_obj_get_scroll_y(b) + lv_obj_get_scroll_bottom(b)));
    EXPECT_GT(lv_obj_get_scroll_y(b), 0);
    EXPECT_EQ(lv_anim_count_running(), 0u);

    lv_obj_t* f = &menu_get_base(front_menu)->base;
    // The middle of 16 rows lies between 7 and 8, and the integer division may give either: a row
    // from 0 to 15 gives 7, one from 1 to 15 gives 8. The layout is updated first, since the
    // coordinates are read right after a change.
    auto centred = [&](uint32_t i) {
        lv_obj_update_layout(f);
        lv_area_t r;
        lv_obj_get_coords(lv_obj_get_child(f, int32_t(i)), &r);
        return (r.y1 + r.y2) / 2 == 7 || (r.y1 + r.y2) / 2 == 8;
    };
    // The first row is centred without any key or selection.
    EXPECT_TRUE(centred(0));
    press(menu_get_base(front_menu), InputKeyUp);
    EXPECT_EQ(lv_anim_count_running(), 0u) << "the scroll is not animated";
    EXPECT_TRUE(centred(1));
    menu_set_selected_item_index(front_menu, 7);
    EXPECT_TRUE(centred(7));
}

TEST_F(ListTest, SubmenuCursorFollowsTheFocus) {
    Submenu* submenu = submenu_alloc(front_root());
    submenu_add_item(submenu, "Start", 0, nullptr, nullptr);
    submenu_add_item(submenu, "Stop", 1, nullptr, nullptr);
    lv_obj_t* obj = &submenu_get_base(submenu)->base;
    // Each submenu row holds its cursor as child 0 and its label as child 1.
    lv_obj_t* cursor0 = lv_obj_get_child(lv_obj_get_child(obj, 0), 0);
    lv_obj_t* cursor1 = lv_obj_get_child(lv_obj_get_child(obj, 1), 0);
    EXPECT_EQ(text_of(cursor0), "▹");
    EXPECT_STREQ(lv_obj_get_class(cursor0)->name, "submenu-cursor");
    // One line on the matrix, where a second would leave the row; the back wraps.
    EXPECT_EQ(lv_label_get_long_mode(lv_obj_get_child(lv_obj_get_child(obj, 0), 1)),
              LV_LABEL_LONG_MODE_SCROLL_CIRCULAR);
    Submenu* back_submenu = submenu_alloc(back_root());
    submenu_add_item(back_submenu, "Start", 0, nullptr, nullptr);
    lv_obj_t* back_row = lv_obj_get_child(&submenu_get_base(back_submenu)->base, 0);
    EXPECT_EQ(lv_label_get_long_mode(lv_obj_get_child(back_row, 1)), LV_LABEL_LONG_MODE_WRAP);
    // The first row has the focus from the start, and its cursor carries the state along with it.
    EXPECT_TRUE(lv_obj_has_state(cursor0, LV_STATE_FOCUSED));
    press(submenu_get_base(submenu), InputKeyUp);
    EXPECT_FALSE(lv_obj_has_state(cursor0, LV_STATE_FOCUSED));
    EXPECT_TRUE(lv_obj_has_state(cursor1, LV_STATE_FOCUSED));
}

TEST_F(ListTest, DialogTextsOptionsAndColours) {
    Dialog* dialog = dialog_alloc(back_root());
    lv_obj_t* obj = &dialog_get_base(dialog)->base;
    // The dialog has two containers: child 0 with the main and the second text, child 1 with the
    // options.
    lv_obj_t* text_cont = lv_obj_get_child(obj, 0);
    lv_obj_t* main_text = lv_obj_get_child(text_cont, 0);
    lv_obj_t* sub_text = lv_obj_get_child(text_cont, 1);
    EXPECT_STREQ(lv_obj_get_class(main_text)->name, "dialog-text");
    EXPECT_STREQ(lv_obj_get_class(sub_text)->name, "dialog-text-sub");
    EXPECT_TRUE(lv_obj_has_flag(sub_text, LV_OBJ_FLAG_HIDDEN)) << "the second line starts hidden";
    EXPECT_EQ(lv_obj_get_style_max_height(sub_text, LV_PART_MAIN), 10) << "one line of the back's normal font";
    dialog_set_text(dialog, "Reset all settings?");
    dialog_set_text_sub(dialog, "This cannot be undone");
    EXPECT_EQ(text_of(main_text), "Reset all settings?");
    EXPECT_EQ(text_of(sub_text), "This cannot be undone");
    EXPECT_FALSE(lv_obj_has_flag(sub_text, LV_OBJ_FLAG_HIDDEN));
    // A null second text hides the line again, so a dialog can go back to a single text.
    dialog_set_text_sub(dialog, nullptr);
    EXPECT_TRUE(lv_obj_has_flag(sub_text, LV_OBJ_FLAG_HIDDEN));

    dialog_set_options(dialog, "Cancel", "Reset");
    lv_obj_t* options = lv_obj_get_child(obj, 1);
    lv_obj_t* opt[2] = {lv_obj_get_child(options, 0), lv_obj_get_child(options, 1)};
    for(int i = 0; i < 2; i++) {
        EXPECT_STREQ(lv_obj_get_class(opt[i])->name, "dialog-option");
        EXPECT_STREQ(lv_obj_get_class(lv_obj_get_child(opt[i], 0))->name, "dialog-cursor");
        EXPECT_EQ(text_of(lv_obj_get_child(opt[i], 0)), "▶");
        EXPECT_EQ(text_of(lv_obj_get_child(opt[i], 1)), i == 0 ? "Cancel" : "Reset");
    }
    // The first colour belongs to option 0 and the second to option 1, here green and red.
    dialog_set_option_colors(dialog, color_hex_to_rgb(0x00FF00), color_hex_to_rgb(0xFF0000));
    dialog_select_option(dialog, 1);
    // Within an option, child 0 is the cursor and child 1 the label; both take the focused state
    // when the option is selected.
    lv_obj_t* label1 = lv_obj_get_child(opt[1], 1);
    EXPECT_TRUE(lv_obj_has_state(label1, LV_STATE_FOCUSED));
    EXPECT_TRUE(lv_obj_has_state(lv_obj_get_child(opt[1], 0), LV_STATE_FOCUSED));
    EXPECT_FALSE(lv_obj_has_state(lv_obj_get_child(opt[0], 1), LV_STATE_FOCUSED));
    // LVGL resolves a style for the object's current state, so the colour is read only after the
    // option was selected.
    lv_color_t c = lv_obj_get_style_text_color(label1, LV_PART_MAIN);
    EXPECT_EQ((std::tuple{c.red, c.green, c.blue}), (std::tuple{uint8_t(0xFF), uint8_t(0), uint8_t(0)}));
    lv_color_t arrow = lv_obj_get_style_text_color(lv_obj_get_child(opt[1], 0), LV_PART_MAIN);
    EXPECT_EQ(arrow.red, 0xFF);
    lv_color_t unfocused = lv_obj_get_style_text_color(lv_obj_get_child(opt[0], 1), LV_PART_MAIN);
    // Option 0 was given green at 0xFF; reading 0xAA shows that its label still has the theme's
    // grey.
    EXPECT_EQ(unfocused.green, 0xAA) << "the colour holds only while focused";
}

// The front lays the texts beside the options: the texts take what the options leave, so both
// options stay on the 72 columns.
TEST_F(ListTest, FrontDialogKeepsItsOptionsOnTheDisplay) {
    Dialog* dialog = dialog_alloc(front_root());
    dialog_set_text(dialog, "Stop?");
    dialog_set_options(dialog, "No", "Yes");
    lv_obj_t* obj = &dialog_get_base(dialog)->base;
    lv_obj_update_layout(obj);
    lv_area_t texts, options;
    lv_obj_get_coords(lv_obj_get_child(obj, 0), &texts);
    lv_obj_get_coords(lv_obj_get_child(obj, 1), &options);
    EXPECT_EQ(texts.x1, 0);
    // Areas include their last pixel, so 71 is the last of the 72 columns.
    EXPECT_EQ(options.x2, 71);
    // The options start in the column right after the texts: no overlap and no gap.
    EXPECT_EQ(texts.x2 + 1, options.x1);
    // Rules out an options area squeezed to nothing, which could still meet the edge checks above.
    EXPECT_GT(lv_area_get_width(&options), 0);
}

}  // namespace
