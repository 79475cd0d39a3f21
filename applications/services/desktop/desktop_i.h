// The desktop's internals, for its service entry and its tests.
#pragma once

#include "desktop.h"
#include "desktop_overlay.h"

#include <input.h>
#include <loader.h>

#include <zelk/core/event_loop.h>
#include <zelk/core/event_loop_timer.h>
#include <zelk/core/message_queue.h>
#include <zelk/core/pubsub.h>
#include <zelk/core/semaphore.h>
#include <zelk/core/state.h>
#include <zelk/core/zelk_string.h>

#include <atomic>
#include <cstdint>

#define DESKTOP_TAG "Desktop"

typedef struct {
    ZelkString* name;
    ZelkString* args;  // empty: no argument
} DesktopStartRequest;

typedef enum : uint8_t {
    DesktopSwitchDirectionUp = 0,
    DesktopSwitchDirectionDown = 1,  // towards a higher position number
} DesktopSwitchDirection;

struct Desktop {
    ZelkEventLoop* event_loop;
    // Full at rest; the loader's hub callback takes it for each stopped
    // application and the desktop gives it back once it has handled that.
    ZelkSemaphore* exit_semaphore;
    ZelkMessageQueue* input_queue;  // 8 switch positions
    ZelkMessageQueue* start_queue;  // 3 DesktopStartRequest*, owned by whoever takes them out
    ZelkEventLoopTimer* switch_timer;
    ZelkEventLoopTimer* start_timer;
    ZelkString* error_message;  // the loader's result text
    Loader* loader;
    DesktopOverlay* overlay;
    DesktopStartRequest* current_request;  // what starts next
    uint8_t switch_pos;                    // last position taken from input_queue
    DesktopSwitchDirection switch_direction;
    std::atomic<bool> pin_current_app;

    // The switch-state callback never waits: a position that finds
    // input_queue full (or finds one already waiting here) is kept here, the
    // newest winning, and taken after the queue. kDesktopNoPosition: none.
    std::atomic<uint8_t> overflow_pos;
    // A request the desktop queued for itself that found start_queue full
    // (the "message" after a failed start, a position's application): it is
    // taken after the requests that were queued before it.
    DesktopStartRequest* deferred_request;
    uint32_t deferred_after;

    ZelkPubSubSubscription* loader_subscription;
    ZelkState* switch_state;
    ZelkStateSub* switch_subscription;
};

inline constexpr uint8_t kDesktopNoPosition = 0xFF;

// The start up to the first application: the loop, queues, timers, the
// loader hub, and "power_on" when nothing runs. On the thread that will run
// the loop.
Desktop* desktop_alloc_with(Loader* loader, DesktopOverlay* overlay);
// Then the switch-position state (its current value is queued at once).
void desktop_follow_switch(Desktop* desktop, ZelkState* switch_state);
// Owner thread, loop stopped. The overlay and the loader stay the caller's.
void desktop_free(Desktop* desktop);

// The service entry (start-up table row "DesktopSrv").
int32_t desktop_srv(void* context);
