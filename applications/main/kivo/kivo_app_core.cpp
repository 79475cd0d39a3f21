// The application's queues and the helpers its scenes call: the API that
// other threads post to, custom events, scene moves, status lights, the
// Matter switch, the timer's pause and the settings with the theme.
#include "kivo_app_i.h"

#include <kivo_timer_api.h>

#include <zelk/core/check.h>
#include <zelk/core/log.h>

#define TAG KIVO_APP_TAG

namespace {

bool on_app_thread(const KivoApp* app) { return zelk_thread_get_current() == app->thread; }

// The event loop's custom bit of kivo_wake_for_timer_events.
constexpr uint32_t kTimerEventsBit = 1u << 0;

void custom_events_callback(uint32_t events, void* context) {
    auto* app = static_cast<KivoApp*>(context);
    if(events & kTimerEventsBit) scene_manager_handle_custom_event(app->scene_manager, KivoCustomEventTimerEvents);
}

void post_api_message(KivoApp* app, KivoApiMessageType type) {
    zelk_check(app);
    const KivoApiMessage message = {type, nullptr};
    // The caller (the timer service) never waits for the application: a
    // request that finds the queue full is dropped.
    zelk_message_queue_put(app->api_queue, &message, 0);
}

}  // namespace

void kivo_show_timer(KivoApp* app) { post_api_message(app, KivoApiMessageTypeShowTimer); }

void kivo_request_exit(KivoApp* app) { post_api_message(app, KivoApiMessageTypeRequestExit); }

void kivo_queues_alloc(KivoApp* app, const SceneArray* scenes) {
    zelk_check(app);
    app->thread = zelk_thread_get_current();
    app->event_loop = zelk_event_loop_alloc();
    app->input_queue = zelk_message_queue_alloc(KIVO_APP_INPUT_QUEUE_SIZE, sizeof(InputEvent));
    app->event_queue = zelk_message_queue_alloc(KIVO_APP_EVENT_QUEUE_SIZE, sizeof(uint32_t));
    app->api_queue = zelk_message_queue_alloc(KIVO_APP_API_QUEUE_SIZE, sizeof(KivoApiMessage));
    app->scene_manager = scene_manager_alloc(scenes, KivoAppSceneIdMax, app);
    zelk_event_loop_subscribe_message_queue(app->event_loop, app->input_queue, ZelkEventLoopEventIn,
                                            kivo_input_queue_callback, app);
    zelk_event_loop_subscribe_message_queue(app->event_loop, app->event_queue, ZelkEventLoopEventIn,
                                            kivo_event_queue_callback, app);
    zelk_event_loop_subscribe_message_queue(app->event_loop, app->api_queue, ZelkEventLoopEventIn,
                                            kivo_api_queue_callback, app);
    zelk_event_loop_set_custom_event_callback(app->event_loop, custom_events_callback, app);
}

void kivo_queues_free(KivoApp* app) {
    zelk_check(app);
    // Exits the current scene while the queues still exist: a scene's exit
    // may still send to them. The application frees it earlier, before the
    // window tree that the scenes' widgets hang on.
    if(app->scene_manager) scene_manager_free(app->scene_manager);
    app->scene_manager = nullptr;
    zelk_event_loop_unsubscribe(app->event_loop, app->input_queue);
    zelk_event_loop_unsubscribe(app->event_loop, app->event_queue);
    zelk_event_loop_unsubscribe(app->event_loop, app->api_queue);
    zelk_message_queue_free(app->input_queue);
    zelk_message_queue_free(app->event_queue);
    zelk_message_queue_free(app->api_queue);
    zelk_event_loop_free(app->event_loop);
}

void kivo_api_queue_callback(void* queue, void* context) {
    auto* app = static_cast<KivoApp*>(context);
    KivoApiMessage message;
    while(zelk_message_queue_get(static_cast<ZelkMessageQueue*>(queue), &message, 0) == ZelkStatusOk) {
        switch(message.type) {
        case KivoApiMessageTypeShowTimer:
            if(scene_manager_get_current_scene_id(app->scene_manager) != KivoAppSceneIdTimer) {
                kivo_go_to_show_timer_scene(app);
            }
            break;
        case KivoApiMessageTypeRequestExit:
            if(app->run_mode == KivoAppRunModeTimer) {
                kivo_exit(app);
            } else {
                kivo_send_custom_event(app, KivoCustomEventReturnToStart);
            }
            break;
        default: zelk_crash("Invalid KivoApiMessageType value");
        }
        zelk_api_lock_unlock(message.lock);
    }
}

void kivo_event_queue_callback(void* queue, void* context) {
    auto* app = static_cast<KivoApp*>(context);
    uint32_t event;
    while(zelk_message_queue_get(static_cast<ZelkMessageQueue*>(queue), &event, 0) == ZelkStatusOk) {
        scene_manager_handle_custom_event(app->scene_manager, event);
    }
}

void kivo_input_queue_callback(void* queue, void* context) {
    auto* app = static_cast<KivoApp*>(context);
    InputEvent event;
    while(zelk_message_queue_get(static_cast<ZelkMessageQueue*>(queue), &event, 0) == ZelkStatusOk) {
        // Only Short presses of Back are queued. A Back that empties the
        // scene stack ends the application.
        if(!scene_manager_handle_back_event(app->scene_manager)) kivo_exit(app);
    }
}

namespace {

// The events the application thread sent while the queue was full: after
// what the queue holds, in the order they were sent.
void deliver_overflow(void* context) {
    auto* app = static_cast<KivoApp*>(context);
    kivo_event_queue_callback(app->event_queue, app);
    for(uint32_t i = 0; i < app->event_overflow_count; ++i) {
        scene_manager_handle_custom_event(app->scene_manager, app->event_overflow[i]);
    }
    app->event_overflow_count = 0;
}

}  // namespace

bool kivo_gui_input_callback(const InputEvent* event, void* context) {
    auto* app = static_cast<KivoApp*>(context);
    if(event->key != InputKeyBack || event->type != InputTypeShort) return false;
    zelk_message_queue_put(app->input_queue, event, 0);
    return true;
}

void kivo_send_custom_event(KivoApp* app, uint32_t event) {
    zelk_check(app);
    if(!on_app_thread(app)) {
        zelk_message_queue_put(app->event_queue, &event, 0);
        return;
    }
    // The application thread is the queue's only reader: waiting here for
    // room would wait for ever. An event that finds the queue full (of
    // events other threads sent) is kept and handed to the scene manager on
    // a later pass of the loop, after those.
    if(app->event_overflow_count == 0 && zelk_message_queue_put(app->event_queue, &event, 0) == ZelkStatusOk) return;
    zelk_check(app->event_overflow_count < KIVO_APP_EVENT_QUEUE_SIZE);
    if(app->event_overflow_count == 0) zelk_event_loop_pend_callback(app->event_loop, deliver_overflow, app);
    app->event_overflow[app->event_overflow_count++] = event;
}

void kivo_wake_for_timer_events(KivoApp* app) {
    zelk_check(app);
    zelk_event_loop_set_custom_event(app->event_loop, kTimerEventsBit);
}

void kivo_set_status_lights(KivoApp* app, KivoStatusLightsType type) {
    zelk_check(app);
    zelk_check(type < KivoStatusLightsTypeMax);
    status_lights_run_preset(app->status_lights, kivo_status_lights[type].preset, kivo_status_lights[type].color);
}

void kivo_set_matter(KivoApp* app, bool state) {
    zelk_check(app);
    matter_set_switch_state(app->matter, state);
}

void kivo_apply_timer_status(KivoApp* app, KivoTimerState state, bool is_paused) {
    zelk_check(app);
    KivoStatusLightsType lights;
    if(kivo_status_lights_for_timer(state, is_paused, &lights)) kivo_set_status_lights(app, lights);
    kivo_set_matter(app, kivo_matter_is_working(state, is_paused));
}

void kivo_go_to_show_timer_scene(KivoApp* app) {
    zelk_check(app);
    app->show_timer_requested = true;
    scene_manager_next_scene(app->scene_manager, KivoAppSceneIdShowTimer);
}

void kivo_go_to_initial_scene(KivoApp* app) {
    zelk_check(app);
    if(app->run_mode == KivoAppRunModeTimer) {
        kivo_go_to_show_timer_scene(app);
    } else {
        scene_manager_next_scene(app->scene_manager, KivoAppSceneIdStart);
    }
}

bool kivo_return_to_start_scene(KivoApp* app) {
    zelk_check(app);
    return scene_manager_search_and_switch_to_previous_scene(app->scene_manager, KivoAppSceneIdStart);
}

void kivo_exit(KivoApp* app) {
    zelk_check(app);
    zelk_event_loop_stop(app->event_loop);
}

const KivoAppGlobalPreset* kivo_get_global_preset(const KivoApp* app) {
    zelk_check(app);
    zelk_check(app->global_preset_id < KivoAppGlobalPresetIdMax);
    return &kivo_app_global_presets[app->global_preset_id];
}

void kivo_toggle_timer(KivoApp* app) {
    zelk_check(app);
    if(kivo_timer_get_state(app->kivo_timer) == KivoTimerStateIdle) return;
    kivo_timer_toggle(app->kivo_timer);
}

void kivo_load_settings(KivoApp* app) {
    zelk_check(app);
    const KivoAppGlobalPreset* preset = kivo_get_global_preset(app);
    if(!kivo_settings_load(&app->settings, preset->settings_profile_id)) {
        ZELK_LOG_W(TAG, "Loading default settings");
        kivo_settings_set_default(&app->settings, preset->settings_profile_id);
        if(!kivo_settings_save(&app->settings, preset->settings_profile_id)) {
            ZELK_LOG_E(TAG, "Failed to save settings: %s", kivo_settings_path(preset->settings_profile_id));
        }
    }
    if(!kivo_theme_read(app->theme, app->settings.theme_name)) {
        ZELK_LOG_W(TAG, "Setting default theme");
        kivo_theme_set_default(app->theme);
    }
    if(app->run_mode == KivoAppRunModeNormal) kivo_timer_set_profile(app->kivo_timer, preset->timer_profile_id);
}

bool kivo_save_settings(KivoApp* app) {
    zelk_check(app);
    return kivo_settings_save(&app->settings, kivo_get_global_preset(app)->settings_profile_id);
}
