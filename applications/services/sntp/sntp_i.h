// Inside the time-sync service: the service record, the requests callers
// put on its queue, the settings tables and the synchronisation worker.
#pragma once

#include "sntp.h"

#include <toolbox/setting_provider.h>

#include <zelk/core/event_flag.h>
#include <zelk/core/api_lock.h>
#include <zelk/core/event_loop.h>
#include <zelk/core/event_loop_timer.h>
#include <zelk/core/message_queue.h>

#define SNTP_SETTINGS_PATH "/data/settings.json"
#define SNTP_SETTINGS_VERSION 1

typedef enum {
    SntpStateBoot = 0,
    SntpStateInSync = 1,
    SntpStateRetry = 2,
} SntpState;

typedef enum {
    SntpMessageTypeGetSettings = 0,
    SntpMessageTypeSetSettings = 1,
    SntpMessageTypeGetLocalTimestamp = 2,
    SntpMessageTypeGetLocalTimestampMs = 3,
} SntpMessageType;

// Lives on the caller's stack; the service unlocks `lock` once it has
// handled it.
typedef struct {
    SntpMessageType type;
    ZelkApiLock lock;
    bool* is_success;  // or NULL
    union {
        SntpSettings* settings;            // GetSettings: filled
        const SntpSettings* new_settings;  // SetSettings
        int64_t* timestamp;                // GetLocalTimestamp(Ms): filled
    };
} SntpMessage;

typedef enum {
    SntpCustomEventUpdateSuccess = (1u << 0),
    SntpCustomEventUpdateFailure = (1u << 1),
} SntpCustomEvent;

typedef enum {
    SntpTimeUpdateStatusNone = 0,
    SntpTimeUpdateStatusOk = 1,
    SntpTimeUpdateStatusError = 2,
    SntpTimeUpdateStatusTimeout = 3,
} TimeUpdateStatus;

// Called on the worker thread once a synchronisation has ended.
typedef void (*SntpTimeUpdateCallback)(Sntp* sntp, bool is_success);

struct Sntp {
    ZelkEventLoop* event_loop;
    ZelkEventLoopTimer* timer;        // one-shot: the next synchronisation
    ZelkMessageQueue* message_queue;  // 4 SntpMessage
    SntpSettings settings;
    SntpState state;
    bool is_time_update_ongoing;
    // Kernel ticks per second of the settings' delays: 1000 on the device;
    // tests run the schedule faster.
    uint32_t ticks_per_second;
};

// The settings structure: six members in this order, at the document's top.
typedef enum {
    SntpSettingV1IdxIsEnabled = 0,
    SntpSettingV1IdxServerAddress = 1,
    SntpSettingV1IdxTimezoneOffset = 2,
    SntpSettingV1IdxBootDelay = 3,
    SntpSettingV1IdxBackgroundSyncInterval = 4,
    SntpSettingV1IdxRetrySyncInterval = 5,
    SntpSettingV1IdxCount = 6,
} SntpSettingV1Idx;

extern const SettingProviderSetting sntp_v1_settings[SntpSettingV1IdxCount];
extern const SettingProviderSetting sntp_v1_settings_root;

bool timezone_offset_is_valid(const SettingProviderSetting* setting, int value);
bool boot_delay_is_valid(const SettingProviderSetting* setting, int value);
bool background_sync_interval_is_valid(const SettingProviderSetting* setting, int value);
bool retry_sync_interval_is_valid(const SettingProviderSetting* setting, int value);

// Through a provider opened and closed at once, on the calling thread (whose
// application id decides where "/data" leads). Load always fills `settings`
// (defaults for what is missing or refused); store is false when a value was
// refused or the file was not written.
void sntp_settings_load(SntpSettings* settings);
bool sntp_settings_store(const SntpSettings* settings);

// The service without its thread: made on the calling thread, which then
// runs `event_loop`. Loads the settings and, when enabled, plans the first
// synchronisation after the boot delay. Free only after stopping the loop
// with no synchronisation running.
Sntp* sntp_alloc(uint32_t ticks_per_second);
void sntp_free(Sntp* sntp);

// Starts one synchronisation in its own thread.
void sntp_time_update_run(Sntp* sntp, SntpTimeUpdateCallback callback);

// Sets the clock to `utc_ms` (from the server) and logs the exact time and
// how far the clock moved. False, with the clock untouched, for a time the
// clock cannot hold (before 2000 or after 2099).
bool sntp_time_update_set_rtc(int64_t utc_ms);
