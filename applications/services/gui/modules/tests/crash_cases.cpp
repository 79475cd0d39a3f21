// Misuse of the widget base, the scene manager and the animated images that halts the device
// (run by crash_test.cpp in child processes).
#include "anim_image.h"
#include "anim_title_card.h"
#include "crash_cases.h"
#include "dialog.h"
#include "flex_box.h"
#include "flex_layout.h"
#include "menu.h"
#include "nav_bar.h"
#include "submenu.h"
#include "var_item_list.h"
#include "scene_manager.h"
#include "widget.h"

#include <storage.h>
#include <zelk/core/record.h>

namespace {

// Holds one small misuse per CRASH_CASE, each run by name from crash_test.cpp in a process of its
// own. The earlier calls in a body are valid setup, and the last one is meant to halt the device.
// Widget cases take their parent from a_widget(), which brings up LVGL with a 72 x 16 display and
// puts a widget on its active screen; scene manager cases share a table of two empty scenes. When
// adding a case, keep every argument but one valid, so that the halt can only come from the rule
// its name states.
Widget* a_widget() {
    // Static because the display keeps using the buffer after this function returns. One whole
    // frame at three bytes a pixel takes 72 * 16 * 3 = 3456 bytes, and direct mode needs room for
    // the whole frame.
    static uint8_t frame[72 * 16 * 3];
    lv_init();
    lv_display_t* d = lv_display_create(72, 16);
    lv_display_set_buffers(d, frame, nullptr, sizeof frame, LV_DISPLAY_RENDER_MODE_DIRECT);
    return widget_alloc(reinterpret_cast<Widget*>(lv_display_get_screen_active(d)));
}

const Scene kScene = {nullptr, nullptr, nullptr, 0};
// Two entries make 0 and 1 the valid scene ids, so the cases below pass 2 (the first id past the
// table) and 5. Both entries may share one scene because it has no handlers.
const SceneArray kScenes[] = {&kScene, &kScene};

}  // namespace

CRASH_CASE(widget_alloc_without_parent, InTask) { widget_alloc(nullptr); }
CRASH_CASE(widget_helper_on_null, InTask) { widget_set_visible(nullptr, true); }
CRASH_CASE(widget_input_on_null, InTask) {
    const InputEvent e = {InputKeyOk, InputTypeShort, 0, 0};
    widget_input(nullptr, &e);
}
CRASH_CASE(widget_align_above_center, InTask) { widget_set_align(a_widget(), AlignMax); }
CRASH_CASE(widget_align_bitmask_above_center, InTask) { widget_align_to_bitmask(AlignMax); }
CRASH_CASE(widget_scrollbar_mode_above_auto, InTask) {
    widget_set_scrollbar_mode(a_widget(), WidgetScrollBarModeCount);
}
CRASH_CASE(widget_blend_mode_above_difference, InTask) { widget_set_blend_mode(a_widget(), WidgetBlendModesCount); }

CRASH_CASE(scene_manager_without_table, InTask) { scene_manager_alloc(nullptr, 1, nullptr); }
CRASH_CASE(scene_manager_without_scenes, InTask) { scene_manager_alloc(kScenes, 0, nullptr); }
CRASH_CASE(scene_manager_null, InTask) { scene_manager_previous_scene(nullptr); }
CRASH_CASE(scene_manager_next_unknown_scene, InTask) {
    scene_manager_next_scene(scene_manager_alloc(kScenes, 2, nullptr), 2);
}
CRASH_CASE(scene_manager_search_unknown_scene, InTask) {
    scene_manager_search_and_switch_to_previous_scene(scene_manager_alloc(kScenes, 2, nullptr), 5);
}
CRASH_CASE(scene_manager_current_id_of_empty_stack, InTask) {
    scene_manager_get_current_scene_id(scene_manager_alloc(kScenes, 2, nullptr));
}
// Scene 1 is entered on top of scene 0, so 0 is a known scene that was entered but is no longer
// the current one. Asking for its data must halt even though the id itself is in range.
CRASH_CASE(scene_manager_data_of_scene_not_shown, InTask) {
    SceneManager* m = scene_manager_alloc(kScenes, 2, nullptr);
    scene_manager_next_scene(m, 0);
    scene_manager_next_scene(m, 1);
    scene_manager_get_scene_data(m, 0);
}

CRASH_CASE(anim_image_null, InTask) { anim_image_start(nullptr); }
CRASH_CASE(anim_image_range_ending_before_it_begins, InTask) {
    // An image without a file: the range is checked before anything that needs one. Handles are
    // made without a service call, so a stand-in record serves.
    zelk_record_init();
    static int no_service;
    zelk_record_create(RECORD_STORAGE, &no_service);
    anim_image_set_range(anim_image_alloc(a_widget()), 5, 4, false, false);
}
CRASH_CASE(anim_title_card_null, InTask) { anim_title_card_set_title(nullptr, "x"); }

CRASH_CASE(menu_item_without_label, InTask) {
    menu_add_item(menu_alloc(a_widget()), nullptr, nullptr, "/i.bin", 0, nullptr, nullptr);
}
CRASH_CASE(menu_item_without_icon, InTask) {
    menu_add_item(menu_alloc(a_widget()), "Row", nullptr, nullptr, 0, nullptr, nullptr);
}
// With one row the only valid index is 0, so 1 is the first index past the end.
CRASH_CASE(menu_select_past_the_last_row, InTask) {
    Menu* m = menu_alloc(a_widget());
    menu_add_item(m, "Row", nullptr, "/i.bin", 0, nullptr, nullptr);
    menu_set_selected_item_index(m, 1);
}
CRASH_CASE(submenu_item_without_label, InTask) {
    submenu_add_item(submenu_alloc(a_widget()), nullptr, 0, nullptr, nullptr);
}
CRASH_CASE(var_item_without_label, InTask) {
    var_item_list_add_switch(var_item_list_alloc(a_widget()), nullptr, nullptr, nullptr);
}
CRASH_CASE(var_item_selector_without_table, InTask) {
    var_item_list_add_selector(var_item_list_alloc(a_widget()), "Level", nullptr, nullptr, 2, nullptr, nullptr);
}
// The table is a real array so that the count of 0 is the only fault; the case above does the
// reverse, with no table and a count of 2.
CRASH_CASE(var_item_selector_without_choices, InTask) {
    const char* none[] = {"x"};
    var_item_list_add_selector(var_item_list_alloc(a_widget()), "Level", nullptr, none, 0, nullptr, nullptr);
}
// The selector is built with a valid table first, because the check under test is the one made
// when the table is replaced later.
CRASH_CASE(var_item_key_value_without_table, InTask) {
    const VarItemKeyValue kv[] = {{"a", 1}};
    VarItem* i = var_item_list_add_selector_key_value(var_item_list_alloc(a_widget()), "Level", nullptr, kv, 1, nullptr,
                                                      nullptr);
    var_item_set_value_key_value(i, nullptr, 1);
}
CRASH_CASE(var_item_list_null, InTask) {
    var_item_list_add_spinbox(nullptr, "Count", nullptr, 0, 1, 1, nullptr, nullptr);
}
CRASH_CASE(var_item_value_of_null, InTask) { var_item_get_value(nullptr); }
CRASH_CASE(var_item_range_reversed, InTask) {
    var_item_list_add_spinbox(var_item_list_alloc(a_widget()), "Count", nullptr, 5, 4, 1, nullptr, nullptr);
}
// Steps of 15 from 0 reach 90 and then 105, so they never land on 100: 100 % 15 leaves 10.
CRASH_CASE(var_item_range_not_whole_steps, InTask) {
    var_item_list_add_timebox(var_item_list_alloc(a_widget()), "Focus", 0, 100, 15, nullptr, nullptr);
}
// A remainder by 0 is undefined in C, so a step of 0 has to be caught before the range is divided
// by it.
CRASH_CASE(var_item_step_zero_over_a_range, InTask) {
    var_item_list_add_spinbox(var_item_list_alloc(a_widget()), "Count", nullptr, 0, 10, 0, nullptr, nullptr);
}
// 10 % -2 is 0, so a test of the remainder alone would let this step through; its sign has to be
// checked as well.
CRASH_CASE(var_item_negative_step, InTask) {
    var_item_list_add_spinbox(var_item_list_alloc(a_widget()), "Count", nullptr, 0, 10, -2, nullptr, nullptr);
}
// Options count from 0, so 2 is the third one.
CRASH_CASE(dialog_select_third_option, InTask) { dialog_select_option(dialog_alloc(a_widget()), 2); }
CRASH_CASE(dialog_text_null, InTask) { dialog_set_text(dialog_alloc(a_widget()), nullptr); }
// The first pop takes back the one location pushed and is valid; the second finds nothing left and
// must halt.
CRASH_CASE(nav_bar_pop_empty, InTask) {
    NavBar* bar = nav_bar_alloc(a_widget());
    nav_bar_push_location(bar, "Settings");
    nav_bar_pop_location(bar);
    nav_bar_pop_location(bar);
}
CRASH_CASE(flex_box_flow_above_column, InTask) { flex_box_set_flow(flex_box_alloc(a_widget()), FlexBoxFlowMax); }
// No flow was set since the alloc, and the alignment values are valid, so only the order of calls
// is wrong.
CRASH_CASE(flex_box_align_before_flow, InTask) {
    flex_box_set_align(flex_box_alloc(a_widget()), FlexBoxAlignStart, FlexBoxAlignStart);
}
CRASH_CASE(flex_box_spacing_before_flow, InTask) { flex_box_set_spacing(flex_box_alloc(a_widget()), 2); }
// The flow is set first, or the halt would come from the missing flow as in the two cases above
// and not from the alignment value.
CRASH_CASE(flex_box_align_above_center, InTask) {
    FlexBox* box = flex_box_alloc(a_widget());
    flex_box_set_flow(box, FlexBoxFlowRow);
    flex_box_set_align(box, FlexBoxAlignStart, FlexBoxAlignMax);
}
CRASH_CASE(flex_layout_type_above_column, InTask) { flex_layout_alloc(a_widget(), FlexLayoutTypeMax); }
