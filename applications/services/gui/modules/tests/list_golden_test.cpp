// Golden frames of the list, dialog and layout widgets on both displays, as their themes draw
// them: the reference PNGs in golden/ were looked at by eye when they were made.
#include <set>

#include "dialog.h"
#include "golden.h"
#include "list_test_env.h"
#include "menu.h"
#include "nav_bar.h"
#include "submenu.h"
#include "var_item_list.h"

namespace {

struct Scene {
    const char* name;
    void (*build)(Widget* root);
};

VarItemList* settings_list(Widget* root) {
    static const char* kModes[] = {"Calm", "Loud"};
    VarItemList* list = var_item_list_alloc(root);
    var_item_list_add_spinbox(list, "Volume", "%", 0, 100, 10, nullptr, nullptr);
    var_item_set_value(var_item_list_add_timebox(list, "Focus", 5, 120, 5, nullptr, nullptr), 25);
    var_item_set_value(var_item_list_add_selector(list, "Mode", nullptr, kModes, 2, nullptr, nullptr), 1);
    var_item_list_add_switch(list, "Beep", nullptr, nullptr);
    return list;
}

const Scene kScenes[] = {
    {"menu",
     [](Widget* root) {
         Menu* menu = menu_alloc(root);
         menu_add_item(menu, "Wi-Fi", "Home", kIconA, 0, nullptr, nullptr);
         menu_add_item(menu, "Sound", "", kIconB, 1, nullptr, nullptr);
         menu_add_item(menu, "Timer", nullptr, kIconA, 2, nullptr, nullptr);
         menu_set_selected_item_index(menu, 1);
     }},
    {"submenu",
     [](Widget* root) {
         Submenu* submenu = submenu_alloc(root);
         submenu_add_item(submenu, "Start", 0, nullptr, nullptr);
         submenu_add_item(submenu, "Pause", 1, nullptr, nullptr);
         submenu_add_item(submenu, "Reset", 2, nullptr, nullptr);
         press(submenu_get_base(submenu), InputKeyUp);
     }},
    // The volume at its minimum greys out its left arrow, the switch at Off likewise.
    {"var_item_list_view", [](Widget* root) { settings_list(root); }},
    // Editing the volume at its maximum: the editor is drawn as focused, its right arrow greyed.
    {"var_item_list_edit",
     [](Widget* root) {
         VarItemList* list = settings_list(root);
         Widget* w = var_item_list_get_base(list);
         press(w, InputKeyOk);
         for(int i = 0; i < 10; i++) press(w, InputKeyUp);
     }},
    // The back has room for a sentence; the front for a word and its second line.
    {"dialog",
     [](Widget* root) {
         const bool front = lv_display_get_vertical_resolution(lv_obj_get_display(&root->base)) == 16;
         Dialog* dialog = dialog_alloc(root);
         dialog_set_text(dialog, front ? "Stop?" : "Reset timer?");
         dialog_set_text_sub(dialog, front ? "Timer" : "Progress is lost");
         dialog_set_options(dialog, "No", "Yes");
         dialog_select_option(dialog, 1);
     }},
    {"nav_bar",
     [](Widget* root) {
         const bool front = lv_display_get_vertical_resolution(lv_obj_get_display(&root->base)) == 16;
         NavBar* bar = nav_bar_alloc(root);
         nav_bar_set_header_image(bar, kIconB);
         if(!front) nav_bar_set_header_text(bar, "Kivo");
         nav_bar_push_location(bar, front ? "Apps" : "Settings");
         nav_bar_push_location(bar, front ? "Clock" : "Sound");
     }},
};

TEST_F(ListTest, GoldenFramesOfEachWidgetOnBothDisplays) {
    for(const Scene& s : kScenes) {
        for(lv_display_t* disp : {front, back}) {
            const std::string name = std::string(disp == front ? "front_" : "back_") + s.name;
            SCOPED_TRACE(name);
            Widget* root = disp == front ? front_root() : back_root();
            s.build(root);
            lv_display_refr_now(disp);
            EXPECT_EQ(golden_check_in(LIST_GOLDEN_DIR, name.c_str(), disp), "");
            lv_obj_clean(&root->base);
        }
    }
}

// On the back OLED a menu's focused row is inverted (white, radius 4, black text) while the
// others keep grey text; a var item being edited shows its editor inverted and its row not.
TEST_F(ListTest, BackThemeInvertsTheFocusedRowAndTheEditedEditor) {
    auto lit = [this](lv_obj_t* o) {  // the grey levels drawn inside the object
        std::set<uint8_t> v;
        lv_area_t a;
        lv_obj_get_coords(o, &a);
        for(int y = a.y1; y <= a.y2; y++)
            for(int x = a.x1; x <= a.x2; x++) v.insert(back_buf[y * 160 + x]);
        return v;
    };
    Menu* menu = menu_alloc(back_root());
    widget_set_size(menu_get_base(menu), 100, 52);
    widget_set_pos(menu_get_base(menu), 0, 0);
    for(const char* name : {"Wi-Fi", "Matter", "Account"}) menu_add_item(menu, name, nullptr, kIconA, 0, nullptr, nullptr);
    menu_set_selected_item_index(menu, 1);
    VarItemList* list = var_item_list_alloc(back_root());
    widget_set_size(var_item_list_get_base(list), 100, 26);
    widget_set_pos(var_item_list_get_base(list), 0, 54);
    var_item_list_add_switch(list, "Beep", nullptr, nullptr);
    press(var_item_list_get_base(list), InputKeyOk);
    lv_display_refr_now(back);

    lv_obj_t* rows = &menu_get_base(menu)->base;
    const std::set<uint8_t> grey{0x00, 0xAA};
    // The icons are recoloured grey, or black on the inverted row.
    EXPECT_EQ(lit(lv_obj_get_child(rows, 0)), grey);
    EXPECT_EQ(lit(lv_obj_get_child(rows, 2)), grey);
    lv_obj_t* focused = lv_obj_get_child(rows, 1);
    EXPECT_EQ(lit(focused), (std::set<uint8_t>{0x00, 0xFF})) << "white background, black text";
    lv_area_t f;
    lv_obj_get_coords(focused, &f);
    EXPECT_EQ(back_buf[f.y1 * 160 + f.x1], 0x00) << "a rounded corner shows the black menu";
    EXPECT_EQ(back_buf[(f.y1 + 4) * 160 + f.x1], 0xFF);

    lv_obj_t* row = lv_obj_get_child(&var_item_list_get_base(list)->base, 0);
    lv_area_t e, r;
    lv_obj_get_coords(lv_obj_get_child(row, 2), &e);
    lv_obj_get_coords(row, &r);
    EXPECT_EQ(back_buf[(e.y1 + 4) * 160 + e.x1 + 1], 0xFF) << "the editor is inverted";
    EXPECT_EQ(back_buf[(r.y1 + 4) * 160 + r.x1 + 1], 0x00) << "its row is not";
    EXPECT_EQ(golden_check_in(LIST_GOLDEN_DIR, "back_theme_list_rows", back), "");
}

}  // namespace
