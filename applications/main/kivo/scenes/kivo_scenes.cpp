/*
 * Defines the scene table, which scene ids index directly, so a row left out would shift the later
 * scenes and leave a null at the end, along with helpers the scenes share for logging, returning
 * to Start and handling its key.
 */
#include "kivo_scenes.h"

#include <zelk/core/log.h>

// clang-format off
const SceneArray kivo_scenes[KivoAppSceneIdMax] = {
    &kivo_scene_start,       // KivoAppSceneIdStart
    &kivo_scene_overview,    // KivoAppSceneIdOverview
    &kivo_scene_timer,       // KivoAppSceneIdTimer
    &kivo_scene_next,        // KivoAppSceneIdNext
    &kivo_scene_progress,    // KivoAppSceneIdProgress
    &kivo_scene_ending,      // KivoAppSceneIdEnding
    &kivo_scene_finish,      // KivoAppSceneIdFinish
    &kivo_scene_setup,       // KivoAppSceneIdSetup
    &kivo_scene_setup_timer, // KivoAppSceneIdSetupTimer
    &kivo_scene_setup_theme, // KivoAppSceneIdSetupTheme
    &kivo_scene_show_timer,  // KivoAppSceneIdShowTimer
};
// clang-format on

void kivo_scene_log_entered(const char* scene_name) { ZELK_LOG_I(KIVO_APP_TAG, "Scene %s entered", scene_name); }

void kivo_scene_return_to_start(KivoApp* app) {
    if(!kivo_return_to_start_scene(app)) kivo_exit(app);
}

bool kivo_scene_start_input_callback(const InputEvent* event, void* context) {
    // Press and Release of the same push return false here, so it queues one event, not three.
    if(event->type != InputTypeShort || event->key != InputKeyStart) return false;
    // A full queue drops this event, yet the press still counts as taken.
    kivo_send_custom_event(static_cast<KivoApp*>(context), KivoCustomEventStartShortPressed);
    return true;
}
