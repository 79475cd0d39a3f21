// The Progress scene: after an interval of an Interval run has ended, the
// count of work (or rest) intervals done and the run's bars, the one just
// done growing in, the status lights still showing it. Two seconds later,
// or on Start, the Next scene; Back (or a return to start from outside)
// goes back to Start and leaves the interval paused for the next Start.
#include "kivo_scenes.h"
#include "helpers/animate_pos.h"
#include "helpers/run_later.h"
#include "widgets/progress_counter.h"
#include "widgets/progress_view.h"

#include <kivo_timer_api.h>

namespace {

struct KivoSceneProgressData {
    ProgressCounter* front_progress_counter;  // NULL when nothing is done to count
    ProgressView* front_progress_view;
    RunLater* run_later;
};

constexpr uint32_t kNextDelayMs = 2000;
constexpr int32_t kCounterY = 3;
constexpr int32_t kViewSlideFromY = -6;
constexpr uint32_t kViewSlideMs = 300;

KivoSceneProgressData* data_of(KivoApp* app) {
    return static_cast<KivoSceneProgressData*>(
        scene_manager_get_scene_data(app->scene_manager, KivoAppSceneIdProgress));
}

void go_to_next(KivoApp* app, KivoTransitionType transition) {
    kivo_prepare_transition(app, transition);
    scene_manager_next_scene(app->scene_manager, KivoAppSceneIdNext);
}

void next_later(void* context) { go_to_next(static_cast<KivoApp*>(context), KivoTransitionTypeAutomatic); }

void on_enter(void* context) {
    auto* app = static_cast<KivoApp*>(context);
    KivoSceneProgressData* data = data_of(app);

    const KivoTimerState coming = kivo_timer_get_state(app->kivo_timer);
    KivoTimerCycles cycles;
    kivo_timer_get_cycles(app->kivo_timer, &cycles);
    // The lights stay on the interval just done.
    kivo_set_status_lights(app, coming == KivoTimerStateWork ? KivoStatusLightsTypeRest : KivoStatusLightsTypeWork);
    // Counts from a rewritten settings file or a snapshot may leave nothing
    // to count (done 0, or cycles out of range): then there is no counter.
    uint32_t done = 0, total = 0;
    const bool counted = kivo_progress_counter_values(coming, &cycles, &done, &total);

    gui_lock(app->gui);
    gui_layer_add_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), kivo_scene_start_input_callback, app);
    if(counted) {
        data->front_progress_counter = progress_counter_alloc(app->front_window);
        Widget* counter = progress_counter_get_base(data->front_progress_counter);
        widget_set_align(counter, AlignTopMid);
        widget_set_pos_y(counter, kCounterY);
        progress_counter_set_values(data->front_progress_counter, done, total);
    }
    data->front_progress_view = progress_view_alloc(app->front_window);
    Widget* view = progress_view_get_base(data->front_progress_view);
    widget_set_align(view, AlignBottomMid);
    progress_view_set_progress(data->front_progress_view, int32_t(cycles.current_idx) - 1, cycles.total_count, false);
    animate_pos_y(&view->base, kViewSlideFromY, 0, kViewSlideMs);
    kivo_scene_log_entered("Progress");
    gui_unlock(app->gui);

    data->run_later = run_later(app->event_loop, next_later, app, kNextDelayMs);
    kivo_start_transition(app);
}

bool on_event(const SceneManagerEvent* event, void* context) {
    auto* app = static_cast<KivoApp*>(context);
    if(event->type == SceneManagerEventTypeBack ||
       (event->type == SceneManagerEventTypeCustom && event->event == KivoCustomEventReturnToStart)) {
        // The timer stays as it is: paused, for the next Start to resume.
        kivo_prepare_transition(app, KivoTransitionTypeDefault);
        kivo_scene_return_to_start(app);
        return true;
    }
    if(event->type == SceneManagerEventTypeCustom && event->event == KivoCustomEventStartShortPressed) {
        go_to_next(app, KivoTransitionTypeSkip);
    }
    return true;
}

void on_exit(void* context) {
    auto* app = static_cast<KivoApp*>(context);
    KivoSceneProgressData* data = data_of(app);
    run_later_cancel(data->run_later);
    kivo_set_status_lights(app, KivoStatusLightsTypeOff);
    gui_lock(app->gui);
    gui_layer_remove_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), kivo_scene_start_input_callback);
    if(data->front_progress_counter) progress_counter_free(data->front_progress_counter);
    progress_view_free(data->front_progress_view);
    gui_unlock(app->gui);
    *data = {};
}

}  // namespace

const Scene kivo_scene_progress = {on_enter, on_exit, on_event, sizeof(KivoSceneProgressData)};
