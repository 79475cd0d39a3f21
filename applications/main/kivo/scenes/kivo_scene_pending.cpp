// PLACEHOLDERS for scenes still being built: Ending, Finish
// and SetupTheme. Each logs its entry, says it is a placeholder and returns
// to Start (ending the application when Start is not on the stack). Whoever
// builds one of them deletes its definition here.
#include "kivo_scenes.h"

#include <zelk/core/log.h>

namespace {

template <const char* Name>
void pending_on_enter(void* context) {
    auto* app = static_cast<KivoApp*>(context);
    kivo_scene_log_entered(Name);
    ZELK_LOG_W(KIVO_APP_TAG, "Scene %s is a placeholder for a scene still being built: returning to Start", Name);
    kivo_send_custom_event(app, KivoCustomEventReturnToStart);
}

void pending_on_exit(void*) {}

// Consumes every event; the return to Start that on_enter queued leaves.
bool pending_on_event(const SceneManagerEvent* event, void* context) {
    auto* app = static_cast<KivoApp*>(context);
    if(event->type == SceneManagerEventTypeCustom && event->event == KivoCustomEventReturnToStart) {
        kivo_scene_return_to_start(app);
    }
    return true;
}

constexpr char kEnding[] = "Ending";
constexpr char kFinish[] = "Finish";
constexpr char kSetupTheme[] = "SetupTheme";

}  // namespace

// Placeholder for a scene still being built.
const Scene kivo_scene_ending = {pending_on_enter<kEnding>, pending_on_exit, pending_on_event, 0};
// Placeholder for a scene still being built.
const Scene kivo_scene_finish = {pending_on_enter<kFinish>, pending_on_exit, pending_on_event, 0};
// Placeholder for a scene still being built.
const Scene kivo_scene_setup_theme = {pending_on_enter<kSetupTheme>, pending_on_exit, pending_on_event, 0};
