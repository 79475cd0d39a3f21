// The Ending scene, after the last interval of an Interval run: the summary
// of the run's cycles slides in and lights up, then the ending animation
// plays once and leads on to Finish. Start skips to Finish; Back returns to
// Start.
#include "kivo_scenes.h"
#include "helpers/animate_pos.h"
#include "widgets/summary_view.h"

#include <anim_image.h>
#include <kivo_timer_api.h>

namespace {

constexpr const char* kEndingAnimPath = "/ext/apps_assets/kivo/animations/kivo_ending_72x16.anim";
constexpr int32_t kSummarySlideFrom = -6;
constexpr uint32_t kSummarySlideMs = 500;

struct KivoSceneEndingData {
    SummaryView* front_summary;
    AnimImage* front_anim;
    KivoApp* app;  // for the GUI thread's callbacks, which must not ask the scene manager
};

KivoSceneEndingData* scene_data(KivoApp* app) {
    return static_cast<KivoSceneEndingData*>(scene_manager_get_scene_data(app->scene_manager, KivoAppSceneIdEnding));
}

// The summary is complete: the ending animation plays over it. On the GUI
// thread, under the GUI lock (the scene's data, not the scene manager).
void summary_completed(void* context) {
    auto* data = static_cast<KivoSceneEndingData*>(context);
    AnimImage* anim = data->front_anim;
    // Without its file the animation would never complete: go on at once.
    if(anim_image_get_frame_count(anim) == 0) {
        kivo_send_custom_event(data->app, KivoCustomEventAnimationCompleted);
        return;
    }
    widget_set_visible(anim_image_get_base(anim), true);
    anim_image_rewind(anim);
    anim_image_start(anim);
}

void anim_completed(AnimImage*, void* context) {
    kivo_send_custom_event(static_cast<KivoApp*>(context), KivoCustomEventAnimationCompleted);
}

void on_enter(void* context) {
    auto* app = static_cast<KivoApp*>(context);
    KivoSceneEndingData* data = scene_data(app);
    data->app = app;
    KivoTimerConfig config;
    kivo_timer_get_config(app->kivo_timer, &config);

    gui_lock(app->gui);
    gui_layer_add_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), kivo_scene_start_input_callback, app);
    data->front_summary = summary_view_alloc(app->front_window);
    Widget* summary = summary_view_get_base(data->front_summary);
    widget_set_align(summary, AlignCenter);
    summary_view_set_completed_callback(data->front_summary, summary_completed, data);
    summary_view_set_cycles_count(data->front_summary, config.cycle_count);
    animate_pos_y(&summary->base, kSummarySlideFrom, 0, kSummarySlideMs);

    // Above the summary, hidden and still until the summary is complete.
    data->front_anim = anim_image_alloc(app->front_window);
    anim_image_set_source(data->front_anim, kEndingAnimPath);
    anim_image_set_loop(data->front_anim, false);
    anim_image_stop(data->front_anim);
    anim_image_set_completed_callback(data->front_anim, anim_completed, app);
    widget_set_visible(anim_image_get_base(data->front_anim), false);
    kivo_scene_log_entered("Ending");
    gui_unlock(app->gui);

    // The screen comes out from under the transition the Timer scene prepared.
    kivo_start_transition(app);
}

void return_to_start(KivoApp* app) {
    kivo_prepare_transition(app, KivoTransitionTypeDefault);
    kivo_scene_return_to_start(app);
}

bool on_event(const SceneManagerEvent* event, void* context) {
    auto* app = static_cast<KivoApp*>(context);
    if(event->type == SceneManagerEventTypeBack) {
        return_to_start(app);
        return true;
    }
    if(event->type != SceneManagerEventTypeCustom) return false;
    switch(event->event) {
    case KivoCustomEventStartShortPressed:
        kivo_prepare_transition(app, KivoTransitionTypeSkip);
        scene_manager_next_scene(app->scene_manager, KivoAppSceneIdFinish);
        break;
    case KivoCustomEventAnimationCompleted:
        kivo_prepare_transition(app, KivoTransitionTypeEnding);
        scene_manager_next_scene(app->scene_manager, KivoAppSceneIdFinish);
        break;
    case KivoCustomEventReturnToStart: return_to_start(app); break;
    default: break;
    }
    return true;
}

void on_exit(void* context) {
    auto* app = static_cast<KivoApp*>(context);
    KivoSceneEndingData* data = scene_data(app);
    gui_lock(app->gui);
    gui_layer_remove_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), kivo_scene_start_input_callback);
    anim_image_free(data->front_anim);
    summary_view_free(data->front_summary);
    gui_unlock(app->gui);
    *data = {};
}

}  // namespace

const Scene kivo_scene_ending = {on_enter, on_exit, on_event, sizeof(KivoSceneEndingData)};
