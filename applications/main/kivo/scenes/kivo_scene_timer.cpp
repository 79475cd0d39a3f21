// The Timer scene: the running interval on both displays. The timer
// service's hub events arrive on the service thread and are copied into the
// scene's data under the scene lock, with a mark of each kind that came;
// the application thread, woken without a queue that could drop the run's
// last events (kivo_wake_for_timer_events), handles the marked kinds from
// that copy.
#include "kivo_scenes.h"
#include "widgets/pause_overlay.h"
#include "widgets/timer_card.h"
#include "widgets/timer_indicator.h"
#include "widgets/timer_label.h"

#include <kivo_timer_api.h>

#include <zelk/core/check.h>
#include <zelk/core/log.h>
#include <zelk/core/mutex.h>

#include <cstring>

namespace {

constexpr int32_t kTimeStepMn = 5;
// Label tweaks of a custom theme (seconds of the interval).
constexpr uint32_t kLabelShowAfterS = 15;
constexpr uint32_t kLabelHideAfterS = 20;
constexpr uint32_t kLabelAlwaysShownS = 3;
constexpr uint32_t kTimeChangeShowS = 3;

constexpr const char* kCountdownTickSound = "/ext/apps_assets/kivo/sounds/countdown_tick.snd";
constexpr const char* kCountdownFinishSound = "/ext/apps_assets/kivo/sounds/countdown_finish.snd";

struct TimerSceneData {
    KivoApp* app;
    TimerIndicator* timer_indicator;
    TimerLabel* timer_label;
    PauseOverlay* pause_overlay;
    ZelkPubSub* timer_pubsub;
    ZelkPubSubSubscription* timer_sub;
    TimerIndicatorPreset custom_preset;
    // Held only for copies of the fields below it, which the hub callback
    // writes on the timer service's thread.
    ZelkMutex* lock;
    KivoTimerMode timer_mode;
    KivoTimerMode prev_timer_mode;
    KivoTimerTime timer_time;
    KivoTimerState timer_state;
    bool is_paused;
    bool is_force_ended;
    uint32_t pending;  // event_bit() of each kind of timer event not yet handled
    // Application thread only.
    uint32_t prev_label_show_time;
    bool is_custom_theme;
    const TimerIndicatorPreset* indicator_preset;  // the last one set, NULL before the first
    // The state and pause the status lights and the switch were last set
    // for; has_status is false before the first.
    bool has_status;
    KivoTimerState status_state;
    bool status_paused;
};

// What the application thread works from: one consistent copy.
struct TimerView {
    KivoTimerMode mode;
    KivoTimerMode prev_mode;
    KivoTimerTime time;
    KivoTimerState state;
    bool is_paused;
    bool is_force_ended;
};

TimerSceneData* scene_data(KivoApp* app) {
    return static_cast<TimerSceneData*>(scene_manager_get_scene_data(app->scene_manager, KivoAppSceneIdTimer));
}

TimerView read_view(TimerSceneData* data) {
    zelk_mutex_acquire(data->lock, ZelkWaitForever);
    const TimerView view = {data->timer_mode,  data->prev_timer_mode, data->timer_time,
                            data->timer_state, data->is_paused,       data->is_force_ended};
    zelk_mutex_release(data->lock);
    return view;
}

bool has_label_tweaks(const TimerSceneData* data, const TimerView& view) {
    return data->is_custom_theme && view.state == KivoTimerStateWork;
}

// The kinds of timer events in the order they are handled when several
// came at once: the run's mode and state first, so that the time and the
// interval's end are taken in the state they belong to, and the end last,
// since it may leave the scene.
constexpr KivoCustomEvent kTimerEventOrder[] = {KivoCustomEventTimerModeChanged, KivoCustomEventTimerStateChanged,
                                                KivoCustomEventTimerPaused, KivoCustomEventTimerTick,
                                                KivoCustomEventTimerIntervalEnded};

uint32_t event_bit(uint32_t custom_event) { return 1u << (custom_event - KivoCustomEventTimerTick); }

// On the timer service's thread, under the hub's mutex: copy, mark, wake.
void hub_callback(const void* message, void* context) {
    auto* data = static_cast<TimerSceneData*>(context);
    const auto* event = static_cast<const KivoTimerEvent*>(message);
    uint32_t custom_event;
    zelk_mutex_acquire(data->lock, ZelkWaitForever);
    switch(event->type) {
    case KivoTimerEventTypeTick:
        data->timer_time = event->time;
        custom_event = KivoCustomEventTimerTick;
        break;
    case KivoTimerEventTypeModeChanged:
        data->prev_timer_mode = data->timer_mode;
        data->timer_mode = event->mode;
        custom_event = KivoCustomEventTimerModeChanged;
        break;
    case KivoTimerEventTypeStateChanged:
        data->timer_state = event->state;
        custom_event = KivoCustomEventTimerStateChanged;
        break;
    case KivoTimerEventTypeIntervalEnded:
        data->is_force_ended = event->is_force_ended;
        custom_event = KivoCustomEventTimerIntervalEnded;
        break;
    case KivoTimerEventTypeTimerPaused:
        data->is_paused = event->timer_paused.is_paused;
        custom_event = KivoCustomEventTimerPaused;
        break;
    default:
        // UserInteracted, and anything newer, is not the screen's business.
        zelk_mutex_release(data->lock);
        return;
    }
    data->pending |= event_bit(custom_event);
    zelk_mutex_release(data->lock);
    kivo_wake_for_timer_events(data->app);
}

uint32_t take_pending(TimerSceneData* data) {
    zelk_mutex_acquire(data->lock, ZelkWaitForever);
    const uint32_t pending = data->pending;
    data->pending = 0;
    zelk_mutex_release(data->lock);
    return pending;
}

// On the GUI thread under the GUI lock: Short presses only, queued without
// waiting.
bool input_callback(const InputEvent* event, void* context) {
    auto* app = static_cast<KivoApp*>(context);
    if(event->type != InputTypeShort) return false;
    uint32_t custom_event;
    switch(event->key) {
    case InputKeyUp: custom_event = KivoCustomEventTimeIncrement; break;
    case InputKeyDown: custom_event = KivoCustomEventTimeDecrement; break;
    case InputKeyOk: custom_event = KivoCustomEventTimerSkip; break;
    case InputKeyStart: custom_event = KivoCustomEventStartShortPressed; break;
    default: return false;
    }
    kivo_send_custom_event(app, custom_event);
    return true;
}

void apply_theme(TimerSceneData* data) {
    KivoApp* app = data->app;
    data->is_custom_theme = !kivo_theme_is_default(app->theme);
    if(!data->is_custom_theme) return;
    KivoThemeInfo info;
    kivo_theme_get_info(app->theme, &info);
    std::memset(&data->custom_preset, 0, sizeof(data->custom_preset));
    switch(info.bg_type) {
    case KivoThemeFileTypeImage: data->custom_preset.foreground_config.image_path = info.bg_path; break;
    case KivoThemeFileTypeAnimImage: data->custom_preset.background_config.anim_path = info.bg_path; break;
    case KivoThemeFileTypeLottieAnim: data->custom_preset.progress_config.lottie_path = info.bg_path; break;
    default: zelk_crash("Invalid KivoThemeFileType value");
    }
}

// The lights and the switch follow the state and the pause; told the same
// again (a state and a pause event of one change, a snapshot applied anew)
// they are left alone.
void update_lights(TimerSceneData* data, const TimerView& view) {
    if(data->has_status && data->status_state == view.state && data->status_paused == view.is_paused) return;
    data->has_status = true;
    data->status_state = view.state;
    data->status_paused = view.is_paused;
    kivo_apply_timer_status(data->app, view.state, view.is_paused);
}

void update_tick(TimerSceneData* data, const TimerView& view) {
    KivoApp* app = data->app;
    const uint32_t elapsed = view.time.elapsed_s;
    const uint32_t remain = view.time.remain_s;
    gui_lock(app->gui);
    timer_indicator_set_progress(data->timer_indicator, kivo_interval_progress(&view.time));
    timer_label_set_time(data->timer_label, remain);
    timer_card_set_time(app->timer_card, remain);
    if(has_label_tweaks(data, view)) {
        if(elapsed == data->prev_label_show_time + kLabelShowAfterS || remain <= kLabelAlwaysShownS) {
            timer_label_show(data->timer_label, true);
        } else if(elapsed == data->prev_label_show_time + kLabelHideAfterS || elapsed == data->prev_label_show_time) {
            timer_label_hide(data->timer_label, true);
            data->prev_label_show_time = elapsed;
        }
    }
    gui_unlock(app->gui);
    // An Infinite timer counts nothing down.
    if(view.mode == KivoTimerModeInfinite) return;
    if(remain >= 1 && remain <= 3) {
        audio_play_file(app->audio, kCountdownTickSound);
    } else if(remain == 0) {
        audio_play_file(app->audio, kCountdownFinishSound);
    }
}

void update_mode(TimerSceneData* data, const TimerView& view) {
    if(view.mode >= KivoTimerModeMax) return;
    KivoApp* app = data->app;
    const bool counts_down = view.mode != KivoTimerModeInfinite;
    gui_lock(app->gui);
    if(counts_down) {
        timer_label_show(data->timer_label, false);
    } else {
        timer_label_hide(data->timer_label, false);
    }
    timer_card_show_time(app->timer_card, counts_down);
    gui_unlock(app->gui);
}

const TimerIndicatorPreset* indicator_preset(const TimerSceneData* data, const TimerView& view) {
    switch(view.state) {
    case KivoTimerStateWork:
        if(data->is_custom_theme) return &data->custom_preset;
        if(view.mode == KivoTimerModeInfinite) return &kivo_timer_indicator_presets[KivoTimerIndicatorTypeWorkBig];
        return &kivo_timer_indicator_presets[KivoTimerIndicatorTypeWork];
    case KivoTimerStateRest: return &kivo_timer_indicator_presets[KivoTimerIndicatorTypeRest];
    default: return nullptr;
    }
}

const TimerIndicatorTransition* indicator_transition(const TimerSceneData* data, const TimerView& view) {
    const bool counts_down = view.mode == KivoTimerModeSimple || view.mode == KivoTimerModeInterval;
    if(view.state == KivoTimerStateWork && !data->is_custom_theme && counts_down &&
       view.prev_mode == KivoTimerModeInfinite) {
        return &kivo_timer_indicator_transitions[KivoTimerIndicatorTransitionTypeInfToSimple];
    }
    return nullptr;
}

void update_state(TimerSceneData* data, const TimerView& view) {
    KivoApp* app = data->app;
    data->prev_label_show_time = 0;
    const TimerIndicatorPreset* preset = indicator_preset(data, view);
    gui_lock(app->gui);
    const TimerIndicatorTransition* transition = indicator_transition(data, view);
    // The same state again (a snapshot applied anew) keeps the indicator
    // that shows it: setting its preset would load its animations afresh.
    if(preset && (preset != data->indicator_preset || transition)) {
        timer_indicator_set_preset(data->timer_indicator, preset, transition);
        data->indicator_preset = preset;
    }
    if(view.state == KivoTimerStateWork || view.state == KivoTimerStateRest) {
        timer_label_set_preset(data->timer_label,
                               &kivo_timer_label_presets[view.state == KivoTimerStateWork ? KivoTimerLabelTypeWork
                                                                                          : KivoTimerLabelTypeRest]);
    }
    if(has_label_tweaks(data, view)) {
        timer_label_enable_background(data->timer_label, true);
        timer_label_hide(data->timer_label, false);
    } else {
        timer_label_enable_background(data->timer_label, false);
        // An Infinite timer has no time left to show: the mode hid the label.
        if(view.mode != KivoTimerModeInfinite) timer_label_show(data->timer_label, false);
    }
    gui_unlock(app->gui);
    update_lights(data, view);
}

void update_paused(TimerSceneData* data, const TimerView& view) {
    KivoApp* app = data->app;
    gui_lock(app->gui);
    pause_overlay_show(data->pause_overlay, view.is_paused);
    timer_card_show_header(app->timer_card, !view.is_paused);
    timer_indicator_enable_animations(data->timer_indicator);
    gui_unlock(app->gui);
    update_lights(data, view);
}

void on_interval_ended(TimerSceneData* data, const TimerView& view) {
    KivoApp* app = data->app;
    KivoTransitionType transition = KivoTransitionTypeWorkDone;
    if(view.is_force_ended) {
        transition = KivoTransitionTypeSkip;
    } else if(view.state == KivoTimerStateRest) {
        transition = KivoTransitionTypeRestDone;
    }
    kivo_prepare_transition(app, transition);
    // The state is that of the last StateChanged: an interval that ends and
    // waits publishes none, so it is still the one that ended.
    KivoAppSceneId next = KivoAppSceneIdFinish;
    if(view.mode == KivoTimerModeInterval) {
        next = view.state != KivoTimerStateIdle ? KivoAppSceneIdProgress : KivoAppSceneIdEnding;
    }
    scene_manager_next_scene(app->scene_manager, next);
}

void change_time(TimerSceneData* data, const TimerView& view, int32_t time_mn) {
    KivoApp* app = data->app;
    if(has_label_tweaks(data, view)) {
        gui_lock(app->gui);
        timer_label_show(data->timer_label, true);
        gui_unlock(app->gui);
    }
    kivo_timer_add_time(app->kivo_timer, time_mn);
    data->prev_label_show_time = view.time.elapsed_s + kTimeChangeShowS;
}

void return_to_start(KivoApp* app, KivoTransitionType transition) {
    kivo_prepare_transition(app, transition);
    kivo_scene_return_to_start(app);
}

// A timer that runs already: its events may have been published before the
// subscription, so its state is read from the service.
void take_running_timer(TimerSceneData* data) {
    KivoApp* app = data->app;
    KivoTimerSnapshot snapshot;
    KivoTimerTime time;
    kivo_timer_get_snapshot(app->kivo_timer, &snapshot);
    kivo_timer_get_time(app->kivo_timer, &time);
    KivoTimerMode mode = KivoTimerModeMax;
    KivoTimerState state = KivoTimerStateWork;
    bool is_paused = false;
    switch(snapshot.type) {
    case KivoTimerSnapshotTypeNotStarted: state = KivoTimerStateIdle; break;
    case KivoTimerSnapshotTypeInfinite:
        mode = KivoTimerModeInfinite;
        is_paused = snapshot.infinite.common.is_paused;
        break;
    case KivoTimerSnapshotTypeSimple:
        mode = KivoTimerModeSimple;
        is_paused = snapshot.simple.common.is_paused;
        break;
    case KivoTimerSnapshotTypeInterval:
        mode = KivoTimerModeInterval;
        is_paused = snapshot.interval.common.is_paused;
        if(snapshot.interval.state.index % 2 == 1) state = KivoTimerStateRest;
        break;
    default: zelk_crash("Invalid KivoTimerSnapshotType value");
    }
    zelk_mutex_acquire(data->lock, ZelkWaitForever);
    data->prev_timer_mode = data->timer_mode;
    data->timer_mode = mode;
    data->timer_state = state;
    data->is_paused = is_paused;
    data->timer_time = time;
    zelk_mutex_release(data->lock);
    const TimerView view = read_view(data);
    update_mode(data, view);
    update_state(data, view);
    update_tick(data, view);
    update_paused(data, view);
}

void on_enter(void* context) {
    auto* app = static_cast<KivoApp*>(context);
    if(app->timer_found_running) {
        app->timer_found_running = false;
    } else {
        app->timer_shown = true;
    }
    TimerSceneData* data = scene_data(app);
    data->app = app;
    data->lock = zelk_mutex_alloc(ZelkMutexTypeNormal);
    apply_theme(data);
    data->indicator_preset = nullptr;
    data->has_status = false;

    gui_lock(app->gui);
    gui_layer_add_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), input_callback, app);
    data->timer_indicator = timer_indicator_alloc(app->front_window);
    data->timer_label = timer_label_alloc(app->front_window);
    widget_set_align(timer_label_get_base(data->timer_label), AlignRightMid);
    data->pause_overlay = pause_overlay_alloc(app->front_window);
    widget_set_visible(timer_card_get_base(app->timer_card), true);
    timer_card_show_header(app->timer_card, true);
    kivo_scene_log_entered("Timer");
    gui_unlock(app->gui);

    data->timer_mode = KivoTimerModeMax;
    data->prev_timer_mode = KivoTimerModeMax;
    data->pending = 0;
    data->timer_pubsub = kivo_timer_get_pubsub(app->kivo_timer);
    data->timer_sub = zelk_pubsub_subscribe(data->timer_pubsub, hub_callback, data);

    if(app->show_timer_requested) {
        take_running_timer(data);
    } else {
        // The first interval from Idle, or the one waiting after Progress
        // and Next.
        kivo_timer_start(app->kivo_timer);
    }
    kivo_start_transition(app);
}

bool on_event(const SceneManagerEvent* event, void* context);

// Every kind of timer event that came since the last pass, once each, from
// the newest copy: what a burst of them said last is what the screen shows.
void handle_timer_events(KivoApp* app, TimerSceneData* data) {
    const uint32_t pending = take_pending(data);
    for(const KivoCustomEvent kind : kTimerEventOrder) {
        if(!(pending & event_bit(kind))) continue;
        const SceneManagerEvent one = {SceneManagerEventTypeCustom, kind};
        on_event(&one, app);
        if(scene_manager_get_current_scene_id(app->scene_manager) != KivoAppSceneIdTimer) return;
    }
}

bool on_event(const SceneManagerEvent* event, void* context) {
    auto* app = static_cast<KivoApp*>(context);
    TimerSceneData* data = scene_data(app);
    if(event->type == SceneManagerEventTypeCustom && event->event == KivoCustomEventTimerEvents) {
        handle_timer_events(app, data);
        return true;
    }
    const TimerView view = read_view(data);
    if(event->type == SceneManagerEventTypeBack) {
        if(view.is_paused) {
            kivo_toggle_timer(app);
        } else {
            kivo_timer_stop(app->kivo_timer);
            return_to_start(app, KivoTransitionTypeDefault);
        }
        return true;
    }
    if(event->type != SceneManagerEventTypeCustom) return false;
    switch(event->event) {
    case KivoCustomEventTimerTick: update_tick(data, view); break;
    case KivoCustomEventTimerModeChanged: update_mode(data, view); break;
    case KivoCustomEventTimerStateChanged: update_state(data, view); break;
    case KivoCustomEventTimerIntervalEnded: on_interval_ended(data, view); break;
    case KivoCustomEventTimerPaused: update_paused(data, view); break;
    case KivoCustomEventTimerSkip:
        if(view.mode == KivoTimerModeInterval && !view.is_paused) {
            kivo_prepare_transition(app, KivoTransitionTypeSkip);
            kivo_start_transition(app);
            kivo_timer_skip(app->kivo_timer);
        }
        break;
    case KivoCustomEventTimeIncrement: change_time(data, view, kTimeStepMn); break;
    case KivoCustomEventTimeDecrement: change_time(data, view, -kTimeStepMn); break;
    // Pauses or resumes; while Idle there is nothing to toggle.
    case KivoCustomEventStartShortPressed: kivo_toggle_timer(app); break;
    case KivoCustomEventReturnToStart: return_to_start(app, KivoTransitionTypeAutomatic); break;
    default: break;
    }
    return true;
}

void on_exit(void* context) {
    auto* app = static_cast<KivoApp*>(context);
    TimerSceneData* data = scene_data(app);
    app->show_timer_requested = false;
    kivo_set_status_lights(app, KivoStatusLightsTypeOff);
    kivo_set_matter(app, false);
    // After this no hub callback runs: the lock and the widgets can go.
    zelk_pubsub_unsubscribe(data->timer_pubsub, data->timer_sub);
    data->timer_sub = nullptr;
    data->is_force_ended = false;
    data->is_paused = false;

    gui_lock(app->gui);
    gui_layer_remove_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), input_callback);
    timer_card_show_header(app->timer_card, false);
    timer_card_show_time(app->timer_card, false);
    timer_indicator_free(data->timer_indicator);
    timer_label_free(data->timer_label);
    pause_overlay_free(data->pause_overlay);
    gui_unlock(app->gui);
    data->timer_indicator = nullptr;
    data->timer_label = nullptr;
    data->pause_overlay = nullptr;
    zelk_mutex_free(data->lock);
    data->lock = nullptr;
}

}  // namespace

const Scene kivo_scene_timer = {on_enter, on_exit, on_event, sizeof(TimerSceneData)};
