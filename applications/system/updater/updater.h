// The updater service ("UpdaterSvc", record "updater"): checks the update
// server's directory for a newer bundle, downloads a bundle, verifies its
// SHA-256, unpacks it into the staging folder, writes the session and pointer
// files the update stage reads, and applies it (boot mode Update and a
// reset). It can also install on its own inside a nightly time window.
//
// Every action runs on the service thread, one at a time, inside an update
// session that one client holds (updater_session_start .. _stop). Calling a
// session call without a session, or with a NULL record or a NULL required
// argument, is a crash. Progress is published in two observable states whose
// subscribers run on the thread that changes them (the service thread, or
// the thread reaper for the check's result).
//
// Settings: the "updater" application's "/data/settings.json" (version 1),
// read once at start and never written.
#pragma once

#include <zelk/core/state.h>
#include <zelk/core/zelk_string.h>

#include <cstdint>

#define RECORD_UPDATER "updater"

#define UPDATER_DETAIL_SIZE 128

#define UPDATER_DEFAULT_BUNDLE_PATH "/ext/update/bundle.tar"
#define UPDATER_DEFAULT_STAGING_PATH "/ext/update/staging"
#define UPDATER_DEFAULT_MANIFEST_PATH "/ext/update/staging/update.json"
#define UPDATER_DIRECTORY_PATH "/ext/update/directory.json"
#define UPDATER_SESSION_PATH "/ext/.update_session.json"

typedef enum : uint8_t {
    UpdaterStatusOk = 0,
    UpdaterStatusBatteryLow = 1,
    UpdaterStatusBusy = 2,
    UpdaterStatusDownloadFailure = 3,
    UpdaterStatusDownloadAbort = 4,
    UpdaterStatusShaMismatch = 5,
    UpdaterStatusUnpackCreateStagingDirectoryFailure = 6,
    UpdaterStatusUnpackArchiveOpenFailure = 7,
    UpdaterStatusUnpackArchiveUnpackFailure = 8,
    UpdaterStatusInstallationPrepareManifestNotFound = 9,
    UpdaterStatusInstallationPrepareManifestInvalid = 10,
    UpdaterStatusInstallationPrepareSessionConfigSetupFailure = 11,
    UpdaterStatusInstallationPreparePointerSetupFailure = 12,
    UpdaterStatusUnknownFailure = 13,
} UpdaterStatus;

typedef enum : uint8_t {
    UpdaterUpdateActionDownload = 0,
    UpdaterUpdateActionShaVerification = 1,
    UpdaterUpdateActionUnpack = 2,
    UpdaterUpdateActionInstallationPrepare = 3,
    UpdaterUpdateActionInstallationApply = 4,
    UpdaterUpdateActionNone = 5,
} UpdaterUpdateAction;

typedef enum : uint8_t {
    UpdaterUpdateEventSessionStart = 0,
    UpdaterUpdateEventSessionStop = 1,
    UpdaterUpdateEventActionBegin = 2,
    UpdaterUpdateEventActionDone = 3,
    UpdaterUpdateEventDetailChange = 4,
    UpdaterUpdateEventActionProgress = 5,
    UpdaterUpdateEventNone = 6,
} UpdaterUpdateEvent;

typedef enum : uint8_t {
    UpdaterCheckResultAvailable = 0,
    UpdaterCheckResultNotAvailable = 1,
    UpdaterCheckResultFailure = 2,
    UpdaterCheckResultNone = 3,
} UpdaterCheckResult;

typedef enum : uint8_t {
    UpdaterCheckEventStart = 0,
    UpdaterCheckEventStop = 1,
    UpdaterCheckEventNone = 2,
} UpdaterCheckEvent;

// The value of the update state (updater_get_update_state). `as_download` is
// meaningful with event ActionProgress of action Download.
typedef struct {
    struct {
        uint32_t total_size;
        uint32_t received_size;
        uint32_t speed_bytes_per_sec;
    } as_download;
    UpdaterUpdateEvent event;
    UpdaterUpdateAction action;
    UpdaterStatus status;
    char detail[UPDATER_DETAIL_SIZE];  // NUL-terminated
} UpdaterUpdateState;

// The value of the check state (updater_get_check_state).
typedef struct {
    UpdaterCheckResult result;
    UpdaterCheckEvent event;
} UpdaterCheckState;

// The last successful check's texts; each member that is not NULL receives
// its copy (updater_get_check_info).
typedef struct {
    ZelkString* version;
    ZelkString* url;
    ZelkString* id;
    ZelkString* sha256;
    ZelkString* changelog;
} UpdateCheckInfo;

typedef struct Updater Updater;

// The service entry (row "UpdaterSvc" of the start-up table); never returns.
int32_t updater_srv(void* context);

// The allowance, then the session lock without waiting: UpdaterStatusOk and
// the session is held, or the allowance's status, or UpdaterStatusBusy.
UpdaterStatus updater_session_start(Updater* updater);
void updater_session_stop(Updater* updater);

// Session calls. With `do_wait` false the message is only sent and the
// result is UpdaterStatusOk; with true the call waits for the action.
// `path` NULL: UPDATER_DEFAULT_BUNDLE_PATH.
UpdaterStatus updater_download(Updater* updater, const char* url, const char* path, bool do_wait);
// Asks a running download to stop; does not wait. Any thread.
void updater_abort_download(Updater* updater);
// `tar_path` NULL: the bundle path. `sha` is lower-case hexadecimal.
UpdaterStatus updater_verify_bundle_sha(Updater* updater, const char* tar_path, const char* sha, bool do_wait);
// `tar_path` NULL: the bundle path; `staging_path` NULL: the staging folder;
// `manifest_path`, when not NULL, receives the staging path joined with
// "update.json".
UpdaterStatus updater_unpack(Updater* updater, const char* tar_path, const char* staging_path,
                             ZelkString* manifest_path, bool do_wait);
// `manifest_path` NULL: UPDATER_DEFAULT_MANIFEST_PATH.
UpdaterStatus updater_installation_prepare(Updater* updater, const char* manifest_path, bool do_wait);
// Sets boot mode Update and resets; returns only when that failed to happen.
void updater_installation_apply(Updater* updater, bool do_wait);

// Takes a session and runs download, SHA-256 check (when `sha256` is neither
// NULL nor empty), unpack, prepare and apply in the thread "UpdateInstall".
// The session's status when it cannot be taken, else UpdaterStatusOk.
UpdaterStatus updater_install_from_url(Updater* updater, const char* url, const char* sha256);

// Starts a check: UpdaterStatusOk when one was started, Busy when one runs.
UpdaterStatus updater_check_for_update(Updater* updater);
void updater_get_check_info(Updater* updater, UpdateCheckInfo* info);

ZelkState* updater_get_update_state(Updater* updater);  // UpdaterUpdateState
ZelkState* updater_get_check_state(Updater* updater);   // UpdaterCheckState

// Ok at 40 % charge or more, or below that with the persistent debug flag set
// and USB power present; otherwise UpdaterStatusBatteryLow.
UpdaterStatus updater_get_allowance_status(Updater* updater);

// The status's text; "Unknown error code" above UpdaterStatusUnknownFailure.
const char* updater_get_status_string(UpdaterStatus status);

// Progress of `received` out of `total` bytes in percent, computed in 64 bits
// (bundles pass the 32-bit product's limit); 0 for an unknown total, at most
// 100.
uint8_t updater_percentage(uint64_t received, uint64_t total);

// The build's version text, or its commit hash when the version is empty or
// begins with 'r'.
const char* updater_get_active_version();
