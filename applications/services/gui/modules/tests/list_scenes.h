// The scenes of the list widgets' golden frames, built on a display's root: drawn by the library
// alone (list_golden_test.cpp) and through the GUI service onto the panel models
// (list_panels_test.cpp). They use the two icons of list_icons.h, which each test puts in place.
#pragma once

#include "dialog.h"
#include "list_icons.h"
#include "menu.h"
#include "nav_bar.h"
#include "submenu.h"
#include "var_item_list.h"

inline bool list_scene_press(Widget* w, InputKey k) {
    const InputEvent e = {k, InputTypeShort, 0, 0};
    return widget_input(w, &e);
}

struct ListScene {
    const char* name;
    void (*build)(Widget* root);
    // A text that runs by on the front on purpose: a row's label longer than the room its
    // editor leaves it (NULL for none).
    const char* front_runs_by = nullptr;
};

inline VarItemList* settings_list(Widget* root) {
    static const char* kModes[] = {"Calm", "Loud"};
    VarItemList* list = var_item_list_alloc(root);
    var_item_list_add_spinbox(list, "Volume", "%", 0, 100, 10, nullptr, nullptr);
    var_item_set_value(var_item_list_add_timebox(list, "Focus", 5, 120, 5, nullptr, nullptr), 25);
    var_item_set_value(var_item_list_add_selector(list, "Mode", nullptr, kModes, 2, nullptr, nullptr), 1);
    var_item_list_add_switch(list, "Beep", nullptr, nullptr);
    return list;
}

inline const ListScene kListScenes[] = {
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
         list_scene_press(submenu_get_base(submenu), InputKeyUp);
     }},
    // The volume at its minimum greys out its left arrow, the switch at Off likewise.
    {"var_item_list_view", [](Widget* root) { settings_list(root); }},
    // Editing the volume at its maximum: the editor is drawn as focused, its right arrow greyed.
    // On the front "Volume" runs by beside the wide "100 %".
    {"var_item_list_edit",
     [](Widget* root) {
         VarItemList* list = settings_list(root);
         Widget* w = var_item_list_get_base(list);
         list_scene_press(w, InputKeyOk);
         for(int i = 0; i < 10; i++) list_scene_press(w, InputKeyUp);
     },
     "Volume"},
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
         // The matrix has room for a short trail only: the bar does not shorten one.
         nav_bar_push_location(bar, front ? "Apps" : "Settings");
         nav_bar_push_location(bar, front ? "Run" : "Sound");
     }},
};
