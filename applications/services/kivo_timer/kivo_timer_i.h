// Inside the focus-timer service: its requests, its instance, and the two
// seams through which it reaches parts outside it (the RTC, and the
// desktop's and the focus-timer application's calls). Only the service,
// its API and its tests include this header.
#pragma once

#include "kivo_timer.h"

#include <zelk/core/api_lock.h>
#include <zelk/core/event_flag.h>
#include <zelk/core/event_loop.h>
#include <zelk/core/event_loop_timer.h>
#include <zelk/core/message_queue.h>
#include <zelk/core/pubsub.h>

typedef enum : uint8_t {
    KivoTimerMessageTypeStart = 0,
    KivoTimerMessageTypeStop = 1,
    KivoTimerMessageTypeGetConfig = 2,
    KivoTimerMessageTypeSetConfig = 3,
    KivoTimerMessageTypeGetState = 4,
    KivoTimerMessageTypeGetTime = 5,
    KivoTimerMessageTypeGetCycles = 6,
    KivoTimerMessageTypeAddTime = 7,
    KivoTimerMessageTypeToggle = 8,
    KivoTimerMessageTypeSkip = 9,
    KivoTimerMessageTypeGetSnapshot = 10,
    KivoTimerMessageTypeSetSnapshot = 11,
    KivoTimerMessageTypeSetProfile = 12,
    KivoTimerMessageTypeMax = 13,
} KivoTimerMessageType;

typedef union {
    KivoTimerState* state;
    KivoTimerTime* time;
    KivoTimerCycles* cycles;
    KivoTimerConfig* config;
    const KivoTimerConfig* config_c;
    int32_t add_time_mn;
    KivoTimerSnapshot* snapshot;
    const KivoTimerSnapshot* snapshot_c;
    KivoTimerProfileId profile_id;
} KivoTimerMessageData;

// 12 bytes on the device (32-bit pointers); the queue uses sizeof.
typedef struct {
    KivoTimerMessageType type;
    KivoTimerMessageData data;
    ZelkApiLock lock;
} KivoTimerMessage;

#define KIVO_TIMER_POLL_PERIOD_MS 33u
#define KIVO_TIMER_DEBOUNCE_MS 1000u

// Wake-up counters of the service's loop callbacks (for the benchmark).
typedef struct {
    uint32_t poll_callbacks;
    uint32_t debounce_callbacks;
    uint32_t queue_callbacks;
} KivoTimerWakeups;

struct KivoTimer {
    ZelkEventLoop* event_loop;
    ZelkEventLoopTimer* poll_timer;        // periodic, 33 ms, only while counting
    ZelkEventLoopTimer* debounce_timer;    // once, 1000 ms, user interaction
    ZelkEventLoopTimer* show_retry_timer;  // once, asks the desktop again
    uint32_t show_retries;                 // of the current request to show the timer
    ZelkMessageQueue* message_queue;       // 1 x KivoTimerMessage
    ZelkPubSub* event_pubsub;              // KivoTimerEvent
    int64_t prev_tick_timestamp_ms;        // reference whole seconds count from
    uint32_t current_interval_index;       // 0 = first work, odd = rest
    KivoTimerConfig config;                // of the current profile
    KivoTimerTime time;                    // of the current interval
    KivoTimerMode mode;                    // in force (config's mode taken at Start)
    KivoTimerState state;
    KivoTimerProfileId profile_id;
    KivoTimerSnapshot user_snapshot;  // taken at the last user action
    bool timer_running;               // the clock counts (false: paused or stopped)
    KivoTimerWakeups wakeups;
};

typedef void (*KivoTimerMessageHandler)(KivoTimer* instance, KivoTimerMessageData data);

// Allocates the service and creates the record "kivo_timer" last. The
// calling thread owns the service's loop.
KivoTimer* kivo_timer_alloc();
// Test and benchmark teardown, on the owner thread with the loop stopped:
// destroys the record (no holder may be left) and frees everything.
void kivo_timer_free(KivoTimer* instance);

// Counts the running timer up to `now_ms` (RTC epoch milliseconds); the
// poll timer calls it with the RTC's time.
void kivo_timer_update(KivoTimer* instance, int64_t now_ms);

void kivo_timer_message_queue_callback(void* object, void* context);
void kivo_timer_poll_timer_callback(void* context);
void kivo_timer_debounce_timer_callback(void* context);
void kivo_timer_show_retry_timer_callback(void* context);

// Wall clock ------------------------------------------------------------------
// The RTC's epoch milliseconds (UTC). The service reads the time through
// this one pointer so that tests can move it; NULL restores the default.
typedef int64_t (*KivoTimerClock)(void* context);
void kivo_timer_set_clock(KivoTimerClock clock, void* context);
int64_t kivo_timer_clock_now_ms();

// Calls to the desktop and to the focus-timer application ----------------
// The service finds them through their records ("desktop", "kivo_app") and
// calls them through this record, never waiting for the application:
//   - show_timer(kivo_app): kivo_show_timer, posted without waiting;
//   - request_exit(kivo_app): kivo_request_exit, posted without waiting;
//   - desktop_replace_current_app(desktop, name, args): queues the switch
//     without waiting, false while the desktop's queue is full.
typedef struct {
    void (*show_timer)(void* kivo_app);
    void (*request_exit)(void* kivo_app);
    bool (*desktop_replace_current_app)(void* desktop, const char* name, const char* args);
} KivoTimerAppLink;
// NULL: no link; show and exit requests are then skipped with a warning.
void kivo_timer_set_app_link(const KivoTimerAppLink* link);
