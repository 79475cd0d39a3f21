// The ShowTimer scene: the way to the Timer scene for a timer that runs
// already (started from outside, or shown again). It only passes through.
#include "kivo_scenes.h"

namespace {

void on_enter(void* context) {
    auto* app = static_cast<KivoApp*>(context);
    kivo_scene_log_entered("ShowTimer");
    kivo_prepare_transition(app, KivoTransitionTypeAutomatic);
    if(scene_manager_search_and_switch_to_previous_scene(app->scene_manager, KivoAppSceneIdTimer)) return;
    kivo_show_timer_card(app);
    scene_manager_replace_current_scene(app->scene_manager, KivoAppSceneIdTimer);
}

void on_exit(void*) {}

bool on_event(const SceneManagerEvent*, void*) { return true; }

}  // namespace

const Scene kivo_scene_show_timer = {on_enter, on_exit, on_event, 0};
