// Misuse of the widget base, the scene manager and the animated images that halts the device
// (run by crash_test.cpp in child processes).
#include "anim_image.h"
#include "anim_title_card.h"
#include "crash_cases.h"
#include "scene_manager.h"
#include "widget.h"

#include <storage.h>
#include <zelk/core/record.h>

namespace {

Widget* a_widget() {
    static uint8_t frame[72 * 16 * 3];
    lv_init();
    lv_display_t* d = lv_display_create(72, 16);
    lv_display_set_buffers(d, frame, nullptr, sizeof frame, LV_DISPLAY_RENDER_MODE_DIRECT);
    return widget_alloc(reinterpret_cast<Widget*>(lv_display_get_screen_active(d)));
}

const Scene kScene = {nullptr, nullptr, nullptr, 0};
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
CRASH_CASE(widget_scrollbar_mode_above_auto, InTask) { widget_set_scrollbar_mode(a_widget(), WidgetScrollBarModeCount); }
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
