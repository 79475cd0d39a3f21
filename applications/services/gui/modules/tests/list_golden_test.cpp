// Golden frames of the list, dialog and layout widgets on both displays, as their themes draw
// them: the reference PNGs in golden/ were looked at by eye when they were made.
#include <set>

#include "golden.h"
#include "list_scenes.h"
#include "list_test_env.h"
#include "menu.h"
#include "var_item_list.h"

namespace {

TEST_F(ListTest, GoldenFramesOfEachWidgetOnBothDisplays) {
    for(const ListScene& s : kListScenes) {
        for(lv_display_t* disp : {front, back}) {
            const std::string name = std::string(disp == front ? "front_" : "back_") + s.name;
            SCOPED_TRACE(name);
            Widget* root = disp == front ? front_root() : back_root();
            s.build(root);
            lv_display_refr_now(disp);
            const GoldenOnPurpose runs_by =
                disp == front && s.front_runs_by ? GoldenOnPurpose{s.front_runs_by} : GoldenOnPurpose{};
            EXPECT_EQ(golden_check_in(LIST_GOLDEN_DIR, name.c_str(), disp, runs_by), "");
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
    for(const char* name : {"Wi-Fi", "Matter", "Account"})
        menu_add_item(menu, name, nullptr, kIconA, 0, nullptr, nullptr);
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
