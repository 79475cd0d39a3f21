// Focus-timer service: one service thread "KivoTimer" that owns the timer of
// work and rest intervals, counts it down against the RTC, moves it from
// interval to interval and publishes what happens on its hub.
//
// Threading rules:
//   - every field of the instance lives on the service thread; other threads
//     drive the timer through kivo_timer_api.h (blocking requests) and listen
//     on the hub returned by kivo_timer_get_pubsub;
//   - hub callbacks run on the service thread under the hub's mutex: they
//     copy the event and post it to their own thread without waiting, and
//     never call the API (it would wait for itself);
//   - the name getters are pure and may be called anywhere; a value outside
//     their table is a crash.
#pragma once

#include <cstdint>

#include <zelk/core/pubsub.h>

#define RECORD_KIVO_TIMER "kivo_timer"

typedef enum : uint8_t {
    KivoTimerModeInfinite = 0,
    KivoTimerModeSimple = 1,
    KivoTimerModeInterval = 2,
    KivoTimerModeMax = 3,
} KivoTimerMode;

typedef enum : uint8_t {
    KivoTimerStateIdle = 0,
    KivoTimerStateWork = 1,
    KivoTimerStateRest = 2,
    KivoTimerStateMax = 3,
} KivoTimerState;

typedef enum : uint8_t {
    KivoTimerProfileIdKivo = 0,
    KivoTimerProfileIdCustom = 1,
    KivoTimerProfileIdMax = 2,
} KivoTimerProfileId;

typedef enum : uint8_t {
    KivoTimerEventTypeTick = 0,
    KivoTimerEventTypeModeChanged = 1,
    KivoTimerEventTypeStateChanged = 2,
    KivoTimerEventTypeIntervalEnded = 3,
    KivoTimerEventTypeTimerPaused = 4,
    KivoTimerEventTypeUserInteracted = 5,
    KivoTimerEventTypeMax = 6,
} KivoTimerEventType;

typedef enum : uint8_t {
    KivoTimerSnapshotTypeNotStarted = 0,
    KivoTimerSnapshotTypeInfinite = 1,
    KivoTimerSnapshotTypeSimple = 2,
    KivoTimerSnapshotTypeInterval = 3,
    KivoTimerSnapshotTypeMax = 4,
} KivoTimerSnapshotType;

// Configuration of one profile; minutes throughout.
typedef struct {
    KivoTimerMode mode;     // mode taken by the next Start
    uint32_t time_mn;       // Simple timer length
    uint32_t work_time_mn;  // Interval mode work length
    uint32_t rest_time_mn;
    uint32_t cycle_count;   // work intervals in Interval mode
    bool enable_intervals;  // set by an applied Interval snapshot; not stored
    bool enable_autostart;  // run straight on into the next interval
    bool enable_demo_mode;  // count down in large steps
} KivoTimerConfig;

// Seconds elapsed and remaining in the current interval.
typedef struct {
    uint32_t elapsed_s;
    uint32_t remain_s;
} KivoTimerTime;

typedef struct {
    uint32_t current_idx;  // 0 = first work interval, odd = rest
    uint32_t total_count;  // configured cycle count
} KivoTimerCycles;

#define KIVO_TIMER_CARD_ID_LENGTH 36

typedef struct {
    char card_id[KIVO_TIMER_CARD_ID_LENGTH + 1];
    bool is_paused;
} KivoTimerSnapshotCommon;

typedef struct {
    KivoTimerSnapshotCommon common;
} KivoTimerSnapshotInfinite;

typedef struct {
    KivoTimerSnapshotCommon common;
    uint32_t time_left_ms;
} KivoTimerSnapshotSimple;

typedef struct {
    uint32_t index;          // current interval index
    uint32_t time_total_ms;  // length of the current interval
    uint32_t time_left_ms;
} KivoTimerIntervalState;

typedef struct {
    uint32_t work_time_ms;
    uint32_t rest_time_ms;
    uint32_t cycles_count;
    bool is_autostart_enabled;
} KivoTimerIntervalSettings;

typedef struct {
    KivoTimerSnapshotCommon common;
    KivoTimerIntervalState state;
    KivoTimerIntervalSettings settings;
} KivoTimerSnapshotInterval;

// The timer's state with a wall-clock stamp; its JSON form is in
// kivo_timer_snapshot.h.
typedef struct {
    KivoTimerSnapshotType type;  // NotStarted while Idle, else the mode
    int64_t timestamp_ms;        // Unix epoch milliseconds (UTC)
    union {
        KivoTimerSnapshotInfinite infinite;
        KivoTimerSnapshotSimple simple;
        KivoTimerSnapshotInterval interval;
    };
} KivoTimerSnapshot;

typedef struct {
    bool is_paused;
} KivoTimerEventTimerPaused;

typedef struct {
    KivoTimerSnapshot snapshot;
} KivoTimerEventUserInteracted;

// What the hub carries. Built zero-filled before the payload is written.
typedef struct {
    KivoTimerEventType type;
    union {
        KivoTimerTime time;                            // Tick
        KivoTimerMode mode;                            // ModeChanged
        KivoTimerState state;                          // StateChanged
        bool is_force_ended;                           // IntervalEnded
        KivoTimerEventTimerPaused timer_paused;        // TimerPaused
        KivoTimerEventUserInteracted user_interacted;  // UserInteracted
    };
} KivoTimerEvent;

typedef struct KivoTimer KivoTimer;

// Service entry (start-up table): allocates the service and runs its loop
// for ever.
int32_t kivo_timer_srv(void* context);

// The service's hub of KivoTimerEvent; read directly, no request.
ZelkPubSub* kivo_timer_get_pubsub(KivoTimer* instance);

// "Idle", "Work", "Rest".
const char* kivo_timer_get_state_name(KivoTimerState state);
// "Off" (Infinite), "Simple", "Interval".
const char* kivo_timer_get_mode_name(KivoTimerMode mode);
// The three mode names, indexed by KivoTimerMode.
const char* const* kivo_timer_get_mode_names();
