// The desktop: which application runs. Switch positions and start requests
// arrive on its queues, application ends through the exit semaphore; all of
// its state lives on "DesktopSrv".
#include "desktop_i.h"

#include <zelk/core/check.h>
#include <zelk/core/log.h>

#include <array>
#include <cstdlib>
#include <new>

namespace {

constexpr uint32_t kInputQueueSize = 8;
constexpr uint32_t kStartQueueSize = 3;
// Quiet time after the last switch change before its application is asked
// for, and time the cover gets to fade in before an application is replaced.
constexpr uint32_t kSwitchDebounceMs = 100;
constexpr uint32_t kStartDelayMs = 100;
constexpr uint32_t kReplaceAttempts = 2;
// Custom event bit: a switch position is waiting in overflow_pos.
constexpr uint32_t kDesktopEventSwitchOverflow = 1u << 0;

constexpr const char* kPowerOnAppName = "Power On";

struct DesktopApp {
    const char* name;
    const char* args;  // NULL: none
};

// Indexed by InputSwitchPosition.
constexpr std::array<DesktopApp, InputSwitchPositionMAX> desktop_default_apps = {{
    {"kivo", nullptr},
    {"kivo", "custom"},
    {"soft_off", nullptr},
    {"apps_menu", nullptr},
    {"settings_menu", nullptr},
}};

DesktopStartRequest* request_alloc(const char* name, const char* args) {
    auto* request = static_cast<DesktopStartRequest*>(malloc(sizeof(DesktopStartRequest)));
    request->name = zelk_string_alloc_set_str(name);
    request->args = zelk_string_alloc_set_str(args ? args : "");
    return request;
}

void request_free(DesktopStartRequest* request) {
    if(!request) return;
    zelk_string_free(request->name);
    zelk_string_free(request->args);
    free(request);
}

void set_current_request(Desktop* desktop, DesktopStartRequest* request) {
    request_free(desktop->current_request);
    desktop->current_request = request;
}

DesktopStartRequest* position_request(uint8_t position) {
    const DesktopApp& app = desktop_default_apps[position];
    return request_alloc(app.name, app.args);
}

bool position_known(uint8_t position) { return position < InputSwitchPositionMAX; }

// A request the desktop makes for itself is never lost to a full queue: it
// waits beside the queue and is taken after the requests already in it.
void queue_own_request(Desktop* desktop, DesktopStartRequest* request) {
    if(zelk_message_queue_put(desktop->start_queue, &request, 0) == ZelkStatusOk) return;
    ZELK_LOG_W(DESKTOP_TAG, "Start queue full, '%s' starts after the queued requests",
               zelk_string_get_cstr(request->name));
    // Of two such requests the newer wins, as in the queue.
    request_free(desktop->deferred_request);
    desktop->deferred_request = request;
    desktop->deferred_after = zelk_message_queue_get_count(desktop->start_queue);
}

DesktopOverlayTransitionType transition_type(const Desktop* desktop) {
    return desktop->switch_direction == DesktopSwitchDirectionDown ? DesktopOverlayTransitionTypeDown
                                                                   : DesktopOverlayTransitionTypeUp;
}

bool desktop_should_handle_switch_start(Desktop* desktop) {
    if(desktop_overlay_show_requested(desktop->overlay)) return false;
    ZelkString* name = zelk_string_alloc();
    const bool power_on =
        loader_get_application_name(desktop->loader, name) && zelk_string_equal_str(name, kPowerOnAppName);
    zelk_string_free(name);
    return !power_on;
}

void desktop_handle_switch_start(Desktop* desktop) {
    ZELK_LOG_D(DESKTOP_TAG, "Switch interaction started");
    desktop_overlay_show(desktop->overlay, transition_type(desktop));
    loader_send_signal(desktop->loader, ZelkSignalAboutToExit, nullptr);
}

void desktop_start_current_app(Desktop* desktop) {
    DesktopStartRequest* request = desktop->current_request;
    zelk_assert(request && !zelk_string_empty(request->name));
    const char* name = zelk_string_get_cstr(request->name);
    const bool has_args = !zelk_string_empty(request->args);
    if(has_args) {
        ZELK_LOG_D(DESKTOP_TAG, "Starting application '%s' with args '%s'", name, zelk_string_get_cstr(request->args));
    } else {
        ZELK_LOG_D(DESKTOP_TAG, "Starting application '%s' with no args", name);
    }
    const LoaderStatus status = loader_start(
        desktop->loader, name, has_args ? zelk_string_get_cstr(request->args) : nullptr, desktop->error_message);
    if(status == LoaderStatusOk) {
        ZELK_LOG_D(DESKTOP_TAG, "Switch interaction finished");
        desktop_overlay_hide(desktop->overlay, desktop->switch_pos == InputSwitchPositionOff
                                                   ? DesktopOverlayTransitionTypeNone
                                                   : transition_type(desktop));
    } else {
        const char* text = zelk_string_get_cstr(desktop->error_message);
        ZELK_LOG_D(DESKTOP_TAG, "Error starting app: %s", text);
        // The cover stays until "message" has started.
        queue_own_request(desktop, request_alloc("message", text));
    }
}

void desktop_do_replace_current_app(Desktop* desktop) {
    for(uint32_t attempt = 0; attempt < kReplaceAttempts; ++attempt) {
        switch(loader_stop(desktop->loader)) {
        case LoaderStatusOk:
            // Told to exit; its end comes back through the exit semaphore.
            return;
        case LoaderStatusErrorAppNotRunning:
            desktop_start_current_app(desktop);
            if(position_known(desktop->switch_pos)) set_current_request(desktop, position_request(desktop->switch_pos));
            return;
        case LoaderStatusErrorNoSignalHandler: ZELK_LOG_W(DESKTOP_TAG, "no signal handler installed"); break;
        default: zelk_crash("Unexpected loader status");
        }
    }
    // The application cannot be stopped and keeps running: the request is
    // dropped, and the cover goes so that the application stays visible and
    // later switches can begin transitions again.
    desktop_overlay_hide(desktop->overlay, DesktopOverlayTransitionTypeNone);
    if(position_known(desktop->switch_pos)) set_current_request(desktop, position_request(desktop->switch_pos));
}

void desktop_take_position(Desktop* desktop, uint8_t position) {
    desktop->switch_direction = position > desktop->switch_pos ? DesktopSwitchDirectionDown : DesktopSwitchDirectionUp;
    if(desktop_should_handle_switch_start(desktop)) desktop_handle_switch_start(desktop);
    desktop->switch_pos = position;
    ZELK_LOG_D(DESKTOP_TAG, "Switch position updated");
}

// The queue first, then a position that overflowed it (always the newest).
void desktop_take_positions(Desktop* desktop) {
    bool taken = false;
    uint8_t position;
    while(zelk_message_queue_get(desktop->input_queue, &position, 0) == ZelkStatusOk) {
        desktop_take_position(desktop, position);
        taken = true;
    }
    position = desktop->overflow_pos.exchange(kDesktopNoPosition);
    if(position != kDesktopNoPosition) {
        desktop_take_position(desktop, position);
        taken = true;
    }
    if(taken) zelk_event_loop_timer_start(desktop->switch_timer, kSwitchDebounceMs);
}

// Callbacks --------------------------------------------------------------------

// On the input service's thread, with the state's lock held: never waits.
void desktop_switch_state_callback(const void* value, void* context) {
    auto* desktop = static_cast<Desktop*>(context);
    if(desktop->pin_current_app.load()) return;
    const uint8_t position = *static_cast<const uint8_t*>(value);
    if(desktop->overflow_pos.load() != kDesktopNoPosition ||
       zelk_message_queue_put(desktop->input_queue, &position, 0) != ZelkStatusOk) {
        desktop->overflow_pos.store(position);
        zelk_event_loop_set_custom_event(desktop->event_loop, kDesktopEventSwitchOverflow);
    }
}

// On the loader's thread. At most one stop is outstanding: a second one waits
// here until the desktop has handled the first.
void desktop_loader_callback(const void* message, void* context) {
    auto* desktop = static_cast<Desktop*>(context);
    if(static_cast<const LoaderEvent*>(message)->type != LoaderEventTypeApplicationStopped) return;
    zelk_check(zelk_semaphore_acquire(desktop->exit_semaphore, ZelkWaitForever) == ZelkStatusOk);
}

void desktop_input_queue_callback(void* object, void* context) {
    (void)object;
    desktop_take_positions(static_cast<Desktop*>(context));
}

void desktop_custom_event_callback(uint32_t events, void* context) {
    if(events & kDesktopEventSwitchOverflow) desktop_take_positions(static_cast<Desktop*>(context));
}

void desktop_switch_timer_callback(void* context) {
    auto* desktop = static_cast<Desktop*>(context);
    if(position_known(desktop->switch_pos)) queue_own_request(desktop, position_request(desktop->switch_pos));
}

void desktop_start_queue_callback(void* object, void* context) {
    (void)object;
    auto* desktop = static_cast<Desktop*>(context);
    bool taken = false;
    uint32_t count = 0;
    DesktopStartRequest* request;
    while(zelk_message_queue_get(desktop->start_queue, &request, 0) == ZelkStatusOk) {
        set_current_request(desktop, request);
        taken = true;
        if(desktop->deferred_request && ++count >= desktop->deferred_after) {
            set_current_request(desktop, desktop->deferred_request);
            desktop->deferred_request = nullptr;
        }
    }
    if(desktop->deferred_request) {
        set_current_request(desktop, desktop->deferred_request);
        desktop->deferred_request = nullptr;
        taken = true;
    }
    if(!taken) return;
    if(desktop_should_handle_switch_start(desktop)) {
        desktop_handle_switch_start(desktop);
        zelk_event_loop_timer_start(desktop->start_timer, kStartDelayMs);
    } else {
        // A start still waiting out its delay (the restart after an end) is
        // overtaken by this one: it would replace what starts now.
        zelk_event_loop_timer_stop(desktop->start_timer);
        desktop_do_replace_current_app(desktop);
    }
}

void desktop_start_timer_callback(void* context) { desktop_do_replace_current_app(static_cast<Desktop*>(context)); }

void desktop_exit_semaphore_callback(void* object, void* context) {
    (void)object;
    auto* desktop = static_cast<Desktop*>(context);
    if(desktop_should_handle_switch_start(desktop)) {
        // Ended by itself: show the transition, then start the position's
        // application.
        desktop_handle_switch_start(desktop);
        zelk_event_loop_timer_start(desktop->start_timer, kStartDelayMs);
    } else {
        // Stopped for a replacement: the waiting request starts now.
        desktop_do_replace_current_app(desktop);
    }
    zelk_check(zelk_semaphore_release(desktop->exit_semaphore) == ZelkStatusOk);
}

}  // namespace

// Public calls ---------------------------------------------------------------------

bool desktop_replace_current_app(Desktop* desktop, const char* name, const char* args) {
    zelk_check(desktop && name);
    DesktopStartRequest* request = request_alloc(name, args);
    if(zelk_message_queue_put(desktop->start_queue, &request, 0) == ZelkStatusOk) return true;
    request_free(request);
    return false;
}

void desktop_pin_current_app(Desktop* desktop, bool pin) {
    zelk_check(desktop);
    desktop->pin_current_app.store(pin);
}

// Internals ----------------------------------------------------------------------

Desktop* desktop_alloc_with(Loader* loader, DesktopOverlay* overlay) {
    zelk_check(loader && overlay);
    auto* desktop = new(malloc(sizeof(Desktop))) Desktop{};
    desktop->event_loop = zelk_event_loop_alloc();
    desktop->exit_semaphore = zelk_semaphore_alloc(1, 1);
    desktop->input_queue = zelk_message_queue_alloc(kInputQueueSize, sizeof(uint8_t));
    desktop->start_queue = zelk_message_queue_alloc(kStartQueueSize, sizeof(DesktopStartRequest*));
    desktop->switch_timer = zelk_event_loop_timer_alloc(desktop->event_loop, desktop_switch_timer_callback,
                                                        ZelkEventLoopTimerTypeOnce, desktop);
    desktop->start_timer = zelk_event_loop_timer_alloc(desktop->event_loop, desktop_start_timer_callback,
                                                       ZelkEventLoopTimerTypeOnce, desktop);
    desktop->error_message = zelk_string_alloc();
    desktop->loader = loader;
    desktop->overlay = overlay;
    desktop->switch_pos = InputSwitchPositionKivo;
    desktop->switch_direction = DesktopSwitchDirectionUp;
    desktop->overflow_pos = kDesktopNoPosition;

    zelk_event_loop_subscribe_message_queue(desktop->event_loop, desktop->input_queue, ZelkEventLoopEventIn,
                                            desktop_input_queue_callback, desktop);
    zelk_event_loop_subscribe_message_queue(desktop->event_loop, desktop->start_queue, ZelkEventLoopEventIn,
                                            desktop_start_queue_callback, desktop);
    // Out holds while the semaphore is not full: a stop has been taken.
    zelk_event_loop_subscribe_semaphore(desktop->event_loop, desktop->exit_semaphore, ZelkEventLoopEventOut,
                                        desktop_exit_semaphore_callback, desktop);
    zelk_event_loop_set_custom_event_callback(desktop->event_loop, desktop_custom_event_callback, desktop);
    desktop->loader_subscription = zelk_pubsub_subscribe(loader_get_pubsub(loader), desktop_loader_callback, desktop);

    desktop->current_request = request_alloc("power_on", nullptr);
    if(!loader_is_locked(loader)) desktop_start_current_app(desktop);
    return desktop;
}

void desktop_follow_switch(Desktop* desktop, ZelkState* switch_state) {
    zelk_check(desktop && switch_state && !desktop->switch_state);
    desktop->switch_state = switch_state;
    // Calls back at once with the current value, so the first position is
    // queued before the loop runs.
    desktop->switch_subscription = zelk_state_subscribe(switch_state, desktop_switch_state_callback, desktop);
}

void desktop_free(Desktop* desktop) {
    zelk_check(desktop);
    if(desktop->switch_subscription) zelk_state_unsubscribe(desktop->switch_subscription);
    zelk_event_loop_unsubscribe(desktop->event_loop, desktop->input_queue);
    zelk_event_loop_unsubscribe(desktop->event_loop, desktop->start_queue);
    zelk_event_loop_unsubscribe(desktop->event_loop, desktop->exit_semaphore);
    // A stop the loop did not handle would keep the loader waiting in its
    // hub callback, and the unsubscription below waiting for the loader.
    if(zelk_semaphore_get_count(desktop->exit_semaphore) == 0) zelk_semaphore_release(desktop->exit_semaphore);
    zelk_pubsub_unsubscribe(loader_get_pubsub(desktop->loader), desktop->loader_subscription);
    zelk_event_loop_timer_free(desktop->switch_timer);
    zelk_event_loop_timer_free(desktop->start_timer);
    zelk_event_loop_free(desktop->event_loop);
    DesktopStartRequest* request;
    while(zelk_message_queue_get(desktop->start_queue, &request, 0) == ZelkStatusOk) request_free(request);
    request_free(desktop->deferred_request);
    request_free(desktop->current_request);
    zelk_message_queue_free(desktop->start_queue);
    zelk_message_queue_free(desktop->input_queue);
    zelk_semaphore_free(desktop->exit_semaphore);
    zelk_string_free(desktop->error_message);
    desktop->~Desktop();
    free(desktop);
}
