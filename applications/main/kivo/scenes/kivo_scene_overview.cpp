// The Overview scene. Being built: until it is, it logs its entry and consumes
// every event.
#include "kivo_scenes.h"

namespace {

void on_enter(void*) { kivo_scene_log_entered("Overview"); }

void on_exit(void*) {}

bool on_event(const SceneManagerEvent*, void*) { return true; }

}  // namespace

const Scene kivo_scene_overview = {on_enter, on_exit, on_event, 0};
