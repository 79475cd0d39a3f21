// The focus-timer application's scenes: one constant Scene per screen and the
// table of them in KivoAppSceneId order, which the scene manager runs over.
#pragma once

#include <scene_manager.h>

#include "kivo_app_i.h"

extern const Scene kivo_scene_start;
extern const Scene kivo_scene_overview;
extern const Scene kivo_scene_timer;
extern const Scene kivo_scene_next;
extern const Scene kivo_scene_progress;
extern const Scene kivo_scene_ending;
extern const Scene kivo_scene_finish;
extern const Scene kivo_scene_setup;
extern const Scene kivo_scene_setup_timer;
extern const Scene kivo_scene_setup_theme;
extern const Scene kivo_scene_show_timer;

extern const SceneArray kivo_scenes[KivoAppSceneIdMax];

// The line every scene's on_enter logs at Info under the application's tag,
// "Scene <name> entered" (e.g. "Scene Timer entered"), once the scene's
// widgets and input callbacks are in place and while it still holds the GUI
// lock: a key that follows the line reaches the scene, and no frame of the
// scene is drawn before it. Tests on a running device follow the scenes by it.
void kivo_scene_log_entered(const char* scene_name);
// Searches back on the scene stack to Start; without Start on the stack
// (started for a timer from outside) the application ends.
void kivo_scene_return_to_start(KivoApp* app);
// The input callback of the scenes whose only key is Start: on the GUI
// thread, under the GUI lock, a Short press of Start is queued as
// KivoCustomEventStartShortPressed to the application (context).
bool kivo_scene_start_input_callback(const InputEvent* event, void* context);
