// Inside the updater service: the record, the messages callers put on its
// queue, the settings, the update check and the pure rules the service and
// its tests share.
#pragma once

#include "updater.h"

#include <power.h>
#include <storage.h>

#include <zelk/core/event_flag.h>
#include <zelk/core/event_loop.h>
#include <zelk/core/event_loop_timer.h>
#include <zelk/core/message_queue.h>
#include <zelk/core/mutex.h>
#include <zelk/core/semaphore.h>

#include <cstddef>
#include <cstdint>

typedef struct FetchLoader FetchLoader;
typedef struct PipeSide PipeSide;

#define UPDATER_SETTINGS_PATH "/data/settings.json"
#define UPDATER_SETTINGS_VERSION 1
#define UPDATER_CHECK_URL_SIZE 256
#define UPDATER_CHECK_CHANNEL_SIZE 64
#define UPDATER_DEFAULT_CHECK_URL "https://updates.kivo.example/kivobox-firmware/directory.json"

inline constexpr uint32_t kUpdaterAutoupdatePeriodMs = 300000;

typedef struct {
    char check_url[UPDATER_CHECK_URL_SIZE];
    char check_channel_id[UPDATER_CHECK_CHANNEL_SIZE];
    int check_startup_interval;  // ms, 60000 to 1200000
    int check_interval;          // ms, 3600000 to 72000000
    bool autoupdate_enabled;
    int autoupdate_interval_start;  // minutes after local midnight, 0 to 1439
    int autoupdate_interval_end;    // minutes after local midnight, 0 to 1439
} UpdaterSettingsV1;
typedef UpdaterSettingsV1 UpdaterSettings;

// Defaults for what is missing or out of range; the file is never written.
void updater_settings_load(UpdaterSettings* settings);

typedef enum {
    MessageTypeSessionStart = 0,
    MessageTypeSessionStop = 1,
    MessageTypeDownload = 2,
    MessageTypeVerifyBundleSha = 3,
    MessageTypeUnpack = 4,
    MessageTypeInstallationPrepare = 5,
    MessageTypeInstallationApply = 6,
    MessageTypeCheckForUpdate = 7,
    MessageTypeCount = 8,
} MessageType;

// The texts are heap copies that the service frees once handled.
typedef struct {
    union {
        struct {
            char* url;
            char* path;
        } as_download;
        struct {
            char* tar_path;
            char* sha;
        } as_verify_bundle_sha;
        struct {
            char* tar_path;
            char* staging_path;
            ZelkString* manifest_path;  // the caller's, or NULL
        } as_unpack;
        struct {
            char* manifest_path;
        } as_installation_prepare;
    };
    ZelkEventFlag* api_lock;       // set to bit 1 once handled, or NULL
    UpdaterStatus* result_status;  // or NULL
    MessageType type;
} UpdaterMessage;

typedef struct {
    bool is_abort_request;
    UpdaterStatus status;
} DownloadQueueMessage;

// What a directory names for this device: the texts of a check's result.
typedef UpdateCheckInfo UpdateParserMetadata;

// 64 lower-case hexadecimal digits.
bool update_parser_sha256_is_valid(const char* text);
// The directory's text: the last version of channel `channel_id` that has a
// file for `target` ("m<N>") of type "update_tgz" with a well-formed SHA-256
// (a file whose checksum could not be checked is never offered). True when
// one matched.
bool update_parser_metadata_parse_text(const char* text, size_t size, const char* channel_id, const char* target,
                                       UpdateParserMetadata* metadata);
// The same from a file, for the device's hardware target.
bool update_parser_metadata_parse(const char* path, const char* channel_id, UpdateParserMetadata* metadata);

// The update checker: one check at a time in the thread "UpdateChecker".
typedef struct UpdateChecker UpdateChecker;
// Called on the thread reaper once the check's thread has ended; the texts
// are valid during the call only.
typedef void (*UpdateCheckerDoneCallback)(bool is_success, const UpdateParserMetadata* metadata, void* context);
UpdateChecker* update_checker_alloc();
void update_checker_set_done_callback(UpdateChecker* checker, UpdateCheckerDoneCallback callback, void* context);
// False when a check is running.
bool update_checker_run(UpdateChecker* checker, const char* url, const char* channel_id);

// The autoupdate window: [start, end) in minutes after midnight, across
// midnight when start > end.
bool updater_autoupdate_window_admits(int start, int end, int minutes);
// The allowance rule from its inputs.
UpdaterStatus updater_allowance_from(uint8_t charge_percent, bool debug_flag, bool usb_connected);

// True when the RPS radio-stack image at `rps_path` must be flashed: its
// version differs from the running one, or either cannot be read.
bool updater_nwp_session_is_current_version(const char* rps_path);

typedef enum {
    UpdaterCustomEventCheckSuccess = (1u << 0),
    UpdaterCustomEventCheckFailure = (1u << 1),
} UpdaterCustomEvent;

struct Updater {
    Storage* storage;
    Power* power;
    ZelkEventLoop* event_loop;
    ZelkMessageQueue* message_queue;  // 8 UpdaterMessage
    UpdaterSettings settings;
    ZelkSemaphore* update_lock;  // count 1: the update session
    ZelkState* update_state;     // UpdaterUpdateState
    FetchLoader* download_loader;
    ZelkMessageQueue* download_queue;  // 1 DownloadQueueMessage
    UpdateChecker* update_checker;
    ZelkState* check_state;  // UpdaterCheckState
    ZelkEventLoopTimer* check_timer;
    uint32_t check_timer_interval;  // ms of the last start
    ZelkMutex* check_info_mutex;
    ZelkString* check_version;
    ZelkString* check_url;
    ZelkString* check_id;
    ZelkString* check_sha256;
    ZelkString* check_changelog;
    ZelkString* install_url;
    ZelkString* install_sha256;
    bool install_is_autoupdate;
    ZelkEventLoopTimer* autoupdate_timer;
    ZelkSemaphore* autoupdate_semaphore;
};

Updater* updater_alloc();

// The session lock without the allowance, for install_from_url_internal.
UpdaterStatus install_from_url_internal(Updater* updater, const char* url, const char* sha256, bool is_autoupdate);

// The command "update".
void update_cli_command(PipeSide* pipe, ZelkString* args, void* context);
