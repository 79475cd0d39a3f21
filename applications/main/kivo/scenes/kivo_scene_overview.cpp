// The Overview scene: before an Interval run, its work and rest lengths over
// an animation for 2.25 s (Start skips the wait), then the Timer scene.
#include "kivo_scenes.h"
#include "helpers/run_later.h"
#include "widgets/overview_label.h"

#include <anim_image.h>
#include <kivo_timer_api.h>

namespace {

constexpr uint32_t kOverviewMs = 2250;
constexpr const char* kBgAnimPath = "/ext/apps_assets/kivo/animations/overview_72x16.anim";

// The widgets are made and freed under the GUI lock; run_later is the pending wait on the
// application's event loop, handled outside that lock.
struct OverviewSceneData {
    AnimImage* front_bg_anim;
    OverviewLabel* front_overview_label;
    RunLater* run_later;
};

OverviewSceneData* scene_data(KivoApp* app) {
    return static_cast<OverviewSceneData*>(scene_manager_get_scene_data(app->scene_manager, KivoAppSceneIdOverview));
}

// Shared by the elapsed wait and the Start button, which differ just in the transition. It has to
// be prepared before the switch, since entering a scene starts it.
void go_to_timer(KivoApp* app, KivoTransitionType transition) {
    kivo_prepare_transition(app, transition);
    scene_manager_next_scene(app->scene_manager, KivoAppSceneIdTimer);
}

void overview_elapsed(void* context) { go_to_timer(static_cast<KivoApp*>(context), KivoTransitionTypeAutomatic); }

void on_enter(void* context) {
    auto* app = static_cast<KivoApp*>(context);
    OverviewSceneData* data = scene_data(app);
    KivoTimerConfig config;
    kivo_timer_get_config(app->kivo_timer, &config);

    gui_lock(app->gui);
    gui_layer_add_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), kivo_scene_start_input_callback, app);
    data->front_bg_anim = anim_image_alloc(app->front_window);
    anim_image_set_source(data->front_bg_anim, kBgAnimPath);
    // Plays once; the scene's length comes from kOverviewMs, not from the end of the animation.
    anim_image_set_loop(data->front_bg_anim, false);
    // Made after the background so that it lies on top of it.
    data->front_overview_label = overview_label_alloc(app->front_window);
    overview_label_set_intervals(data->front_overview_label, config.work_time_mn, config.rest_time_mn);
    kivo_scene_log_entered("Overview");
    gui_unlock(app->gui);

    // The wait begins once the screen is built. Its callback receives the app and not the scene
    // data, which on_exit clears.
    data->run_later = run_later(app->event_loop, overview_elapsed, app, kOverviewMs);
    kivo_start_transition(app);
}

bool on_event(const SceneManagerEvent* event, void* context) {
    auto* app = static_cast<KivoApp*>(context);
    if(event->type == SceneManagerEventTypeBack) {
        kivo_prepare_transition(app, KivoTransitionTypeDefault);
        return false;  // the scene manager steps back to Start
    }
    // Ticks are left unhandled, while custom events are reported as handled even when neither
    // branch below matches.
    if(event->type != SceneManagerEventTypeCustom) return false;
    if(event->event == KivoCustomEventStartShortPressed) {
        go_to_timer(app, KivoTransitionTypeSkip);
    } else if(event->event == KivoCustomEventReturnToStart) {
        // A return asked for from outside uses the automatic transition, unlike Back, which uses
        // the default one.
        kivo_prepare_transition(app, KivoTransitionTypeAutomatic);
        kivo_scene_return_to_start(app);
    }
    return true;
}

void on_exit(void* context) {
    auto* app = static_cast<KivoApp*>(context);
    OverviewSceneData* data = scene_data(app);
    // Without this, leaving early by Start or Back would let the wait run out later and push the
    // Timer scene over whatever is showing. It also runs after the wait has elapsed, with the
    // handle still set.
    run_later_cancel(data->run_later);
    gui_lock(app->gui);
    gui_layer_remove_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), kivo_scene_start_input_callback);
    overview_label_free(data->front_overview_label);
    anim_image_free(data->front_bg_anim);
    gui_unlock(app->gui);
    *data = {};
}

}  // namespace

// The size tells the scene manager how much data to hold for the scene; scene_data casts that
// block back to its type.
const Scene kivo_scene_overview = {on_enter, on_exit, on_event, sizeof(OverviewSceneData)};
