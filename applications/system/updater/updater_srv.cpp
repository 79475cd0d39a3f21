// The service thread: the session's actions one at a time, the update check's
// timers and results, and the automatic update.
#include "updater_i.h"

#include <fetch_loader.h>
#include <toolbox/sha256_calc.h>
#include <sntp.h>
#include <toolbox/tar/tar_archive.h>
#include <update_config.h>
#include <update_session.h>

#include <zelk_hal_cortex.h>
#include <zelk_hal_nvm.h>

#include <zelk/core/check.h>
#include <zelk/core/kernel.h>
#include <zelk/core/log.h>
#include <zelk/core/record.h>
#include <zelk/core/thread.h>

#include <cstdlib>
#include <cstring>

// Runs one event loop that carries out queued update actions in order and publishes their progress
// through two shared states. Public calls post a message and either wait for its result or return
// once it is queued; on_message picks the handler, runs it and reports back. A semaphore marks the
// open session that the update steps need, from download through hash check, unpack and prepare to
// the reset. Installing from a URL drives those steps from a helper thread, because the loop
// thread must stay free to execute them. Timers on the same loop start checks and automatic
// installs.
#define TAG "Updater"

namespace {

// Eight messages can wait while a long action such as a download holds the loop. A ninth makes
// invoke_sync wait for room and fails the check in invoke_async.
constexpr uint32_t kMessageQueueLength = 8;
constexpr uint32_t kApiLockDone = 1u << 1;
constexpr uint32_t kApplyDelayMs = 100;
constexpr uint32_t kInstallStackSize = 2048;

char* copy_or_null(const char* text) { return text ? strdup(text) : nullptr; }

// Update state -----------------------------------------------------------------

void set_event(Updater* updater, UpdaterUpdateEvent event) {
    auto* state = static_cast<UpdaterUpdateState*>(zelk_state_acquire(updater->update_state));
    // Action, status and detail keep the values of the last action, so a reader of a session event
    // must not take them as news about this session.
    state->event = event;
    zelk_state_release(updater->update_state);
}

void set_action_begin(Updater* updater, UpdaterUpdateAction action) {
    auto* state = static_cast<UpdaterUpdateState*>(zelk_state_acquire(updater->update_state));
    state->event = UpdaterUpdateEventActionBegin;
    state->action = action;
    state->status = UpdaterStatusBusy;
    // Cleared so that an unpack following a download does not show the download's last text and
    // byte counts.
    state->detail[0] = '\0';
    state->as_download = {};
    zelk_state_release(updater->update_state);
}

void set_action_done(Updater* updater, UpdaterStatus status) {
    auto* state = static_cast<UpdaterUpdateState*>(zelk_state_acquire(updater->update_state));
    // The action field stays as set_action_begin left it, which tells a reader what this status
    // belongs to.
    state->event = UpdaterUpdateEventActionDone;
    state->status = status;
    zelk_state_release(updater->update_state);
}

// Download ---------------------------------------------------------------------

void on_download_status(const FetchLoaderStatus* status, void* context) {
    auto* updater = static_cast<Updater*>(context);
    auto* state = static_cast<UpdaterUpdateState*>(zelk_state_acquire(updater->update_state));
    state->event = UpdaterUpdateEventActionProgress;
    state->as_download.total_size = status->total_download_size;
    state->as_download.received_size = status->received_download_size;
    state->as_download.speed_bytes_per_sec = status->speed_bytes_per_sec;
    zelk_state_release(updater->update_state);
}

void on_download_state(const char* text, void* context) {
    auto* updater = static_cast<Updater*>(context);
    auto* state = static_cast<UpdaterUpdateState*>(zelk_state_acquire(updater->update_state));
    state->event = UpdaterUpdateEventDetailChange;
    // strncpy writes no terminator when the text fills the given length, so one byte is held back
    // for it. A longer text is cut to UPDATER_DETAIL_SIZE - 1 characters.
    strncpy(state->detail, text, UPDATER_DETAIL_SIZE - 1);
    state->detail[UPDATER_DETAIL_SIZE - 1] = '\0';
    zelk_state_release(updater->update_state);
}

void on_download_done(FetchLoaderDoneStatus done_status, void* context) {
    auto* updater = static_cast<Updater*>(context);
    // The preset status covers a done_status outside the three cases; false marks the message as
    // the loader's result, not an abort request.
    DownloadQueueMessage message = {false, UpdaterStatusUnknownFailure};
    switch(done_status) {
    case FetchLoaderDoneStatusSuccess: message.status = UpdaterStatusOk; break;
    case FetchLoaderDoneStatusFailure: message.status = UpdaterStatusDownloadFailure; break;
    case FetchLoaderDoneStatusAbort: message.status = UpdaterStatusDownloadAbort; break;
    }
    // The queue has one slot, which may hold an unread abort request, so the put waits until
    // handle_download has taken it. Dropping this message would leave handle_download waiting
    // forever.
    zelk_check(zelk_message_queue_put(updater->download_queue, &message, ZelkWaitForever) == ZelkStatusOk);
}

UpdaterStatus handle_download(Updater* updater, UpdaterMessage* message) {
    const char* url = message->as_download.url;
    const char* path = message->as_download.path;
    ZELK_LOG_D(TAG, "Downloading update bundle from %s into %s", url, path);
    // Stays the result when fetch_loader_run refuses the job, as no done message is then waited
    // for.
    UpdaterStatus status = UpdaterStatusDownloadFailure;
    if(fetch_loader_run(updater->download_loader, url, path)) {
        // This wait blocks the service thread, so other messages stay queued until the download
        // ends. Abort requests come through download_queue for that reason; in message_queue they
        // would be read too late.
        for(;;) {
            DownloadQueueMessage reply;
            zelk_check(zelk_message_queue_get(updater->download_queue, &reply, ZelkWaitForever) == ZelkStatusOk);
            if(reply.is_abort_request) {
                // The wait goes on for the loader's own done message.
                fetch_loader_forced_done(updater->download_loader);
                continue;
            }
            // The result comes from the loader even after an abort request, so a download that
            // finished just before the request can still report success.
            status = reply.status;
            break;
        }
    }
    switch(status) {
    case UpdaterStatusOk: ZELK_LOG_D(TAG, "Update bundle downloaded successfully"); break;
    case UpdaterStatusDownloadFailure:
        ZELK_LOG_E(TAG, "Failed to download update bundle from %s into %s", url, path);
        break;
    case UpdaterStatusDownloadAbort: ZELK_LOG_D(TAG, "Update bundle download aborted"); break;
    default: ZELK_LOG_D(TAG, "Update bundle download caused unknown failure"); break;
    }
    return status;
}

// SHA-256, unpack, prepare, apply ------------------------------------------------

UpdaterStatus handle_verify_bundle_sha(Updater* updater, UpdaterMessage* message) {
    const char* path = message->as_verify_bundle_sha.tar_path;
    ZELK_LOG_D(TAG, "Verifying SHA256 checksum of %s", path);
    File* file = storage_file_alloc(updater->storage);
    ZelkString* digest = zelk_string_alloc();
    const bool read = sha256_string_calc_file(file, path, digest, nullptr);
    storage_file_free(file);
    // A file that cannot be read counts as a mismatch. The comparison is exact, so a hash in
    // another letter case than the digest's does not match.
    const bool match = read && zelk_string_equal_str(digest, message->as_verify_bundle_sha.sha);
    zelk_string_free(digest);
    if(!match) {
        ZELK_LOG_E(TAG, "SHA256 checksum verification failed for %s", path);
        return UpdaterStatusShaMismatch;
    }
    ZELK_LOG_D(TAG, "SHA256 checksum verified successfully");
    return UpdaterStatusOk;
}

UpdaterStatus handle_unpack(Updater* updater, UpdaterMessage* message) {
    const char* tar_path = message->as_unpack.tar_path;
    const char* staging = message->as_unpack.staging_path;
    ZELK_LOG_D(TAG, "Unpacking update bundle from %s into %s", tar_path, staging);
    // Files left from an earlier bundle would otherwise mix with the new ones. The whole tree
    // goes, so staging_path must name a folder used for nothing else.
    if(storage_dir_exists(updater->storage, staging)) {
        ZELK_LOG_D(TAG, "Cleaning up staging directory recursively...");
        storage_simply_remove_recursive(updater->storage, staging);
    }
    ZELK_LOG_D(TAG, "Creating staging directory...");
    // The staging folder's parents are made first, as a fresh card has none.
    ZelkString* parent = zelk_string_alloc_set_str(staging);
    // The search starts at 1 to pass the leading slash and goes on behind the last slash found. In
    // "/ext/a/b" the slashes at 4 and 6 give the prefixes "/ext" and "/ext/a"; the full path is
    // made after the loop.
    for(size_t at = zelk_string_search_char(parent, '/', 1); at != (size_t)-1 && at < zelk_string_size(parent);
        at = zelk_string_search_char(parent, '/', at + 1)) {
        ZelkString* prefix = zelk_string_alloc();
        zelk_string_set_n(prefix, parent, 0, at);
        // Prefixes of four characters or fewer, such as "/ext", are passed over. The result is not
        // looked at here, because a parent that could not be made shows up when the staging folder
        // is created below.
        if(zelk_string_size(prefix) > 4) storage_simply_mkdir(updater->storage, zelk_string_get_cstr(prefix));
        zelk_string_free(prefix);
    }
    zelk_string_free(parent);
    if(!storage_simply_mkdir(updater->storage, staging)) {
        ZELK_LOG_E(TAG, "Failed to create staging directory %s", staging);
        return UpdaterStatusUnpackCreateStagingDirectoryFailure;
    }
    TarArchive* archive = tar_archive_alloc(updater->storage);
    UpdaterStatus status = UpdaterStatusOk;
    if(!tar_archive_open(archive, tar_path, TarOpenModeReadAuto)) {
        ZELK_LOG_E(TAG, "Failed to open %s as .tar archive", tar_path);
        // The status is recorded rather than returned at once, so that the archive is freed after
        // a failure too.
        status = UpdaterStatusUnpackArchiveOpenFailure;
    } else if(!tar_archive_unpack_to(archive, staging, nullptr)) {
        ZELK_LOG_E(TAG, "Failed to unpack %s contents into %s", tar_path, staging);
        status = UpdaterStatusUnpackArchiveUnpackFailure;
    }
    tar_archive_free(archive);
    if(status != UpdaterStatusOk) return status;
    // The string belongs to the caller and is written on success alone. A caller that does not
    // wait must keep it alive until the action is done.
    if(message->as_unpack.manifest_path) {
        zelk_string_printf(message->as_unpack.manifest_path, "%s/update.json", staging);
    }
    ZELK_LOG_D(TAG, "Update bundle unpacked successfully");
    return UpdaterStatusOk;
}

UpdaterStatus handle_installation_prepare(Updater* updater, UpdaterMessage* message) {
    const char* manifest_path = message->as_installation_prepare.manifest_path;
    ZELK_LOG_D(TAG, "Preparing update bundle for installation using manifest %s", manifest_path);
    ZELK_LOG_D(TAG, "Checking for manifest...");
    if(!storage_file_exists(updater->storage, manifest_path)) {
        ZELK_LOG_E(TAG, "Manifest file not found: %s", manifest_path);
        return UpdaterStatusInstallationPrepareManifestNotFound;
    }
    ZELK_LOG_D(TAG, "Loading manifest configuration...");
    UpdateConfig* config = update_config_alloc();
    const UpdateConfigValidation validation = update_config_load(config, manifest_path);
    if(validation != UpdateConfigValidationOK) {
        ZELK_LOG_E(TAG, "Failed to load updater configuration: %s", update_config_validation_get_error_str(validation));
        update_config_free(config);
        return UpdaterStatusInstallationPrepareManifestInvalid;
    }
    ZELK_LOG_D(TAG, "Setting up session config...");
    const UpdateManifest* manifest = update_config_get_manifest(config);
    const ZelkString* radio = updater_manifest_get_path(manifest, UpdateManifestPath917Radio);
    // Despite its name, the call returns true when the radio stack has to be flashed: when the two
    // versions differ or either cannot be read. A manifest without a radio image skips it, which
    // also keeps a null path from reaching its check.
    const bool flash_radio =
        radio && !zelk_string_empty(radio) && updater_nwp_session_is_current_version(zelk_string_get_cstr(radio));
    UpdateSession session;
    update_session_from_manifest(manifest, flash_radio, &session);
    // The manifest and the radio path come from config, so the free waits until the flash decision
    // and the session have been made from them.
    update_config_free(config);
    if(!update_session_save(UPDATER_SESSION_PATH, &session)) {
        ZELK_LOG_E(TAG, "Failed to set up session config");
        return UpdaterStatusInstallationPrepareSessionConfigSetupFailure;
    }
    ZELK_LOG_D(TAG, "Setting up pointer file...");
    // The pointer file is written after the session file, so a failed save leaves no pointer from
    // this call. If the pointer fails, the session file is removed again and the failed prepare
    // leaves no session behind.
    if(!update_config_write_pointer_file(updater->storage, manifest_path)) {
        ZELK_LOG_E(TAG, "Failed to set up pointer file");
        storage_simply_remove(updater->storage, UPDATER_SESSION_PATH);
        return UpdaterStatusInstallationPreparePointerSetupFailure;
    }
    ZELK_LOG_D(TAG, "Update bundle prepared for installation successfully");
    return UpdaterStatusOk;
}

UpdaterStatus handle_installation_apply(Updater* updater, UpdaterMessage* message) {
    (void)updater;
    (void)message;
    // The mode has to be set before the reset, since it directs the next start into the update.
    // The function has no return statement and relies on the reset not coming back, so a waiting
    // caller is not released and no ActionDone follows.
    zelk_hal_nvm_set_boot_mode(ZelkHalNvmBootModeUpdate);
    ZELK_LOG_D(TAG, "Boot mode set to \"update\", device will reboot...");
    zelk_delay_ms(kApplyDelayMs);
    zelk_hal_power_reset();
}

UpdaterStatus handle_session_start(Updater* updater, UpdaterMessage*) {
    set_event(updater, UpdaterUpdateEventSessionStart);
    return UpdaterStatusOk;
}

UpdaterStatus handle_session_stop(Updater* updater, UpdaterMessage*) {
    set_event(updater, UpdaterUpdateEventSessionStop);
    return UpdaterStatusOk;
}

UpdaterStatus handle_check_for_update(Updater* updater, UpdaterMessage*) {
    if(!update_checker_run(updater->update_checker, updater->settings.check_url, updater->settings.check_channel_id)) {
        // The check state is left untouched here. The one-shot timer is not restarted either; that
        // happens when a check reports that it is done.
        return UpdaterStatusBusy;
    }
    auto* state = static_cast<UpdaterCheckState*>(zelk_state_acquire(updater->check_state));
    state->event = UpdaterCheckEventStart;
    zelk_state_release(updater->check_state);
    return UpdaterStatusOk;
}

// Pairs the function for a message type with the action shown to watchers. A row's position in
// kHandlers is its link to MessageType, so adding or moving a type means changing both in step.
struct Handler {
    // Runs on the service thread and may use the message's texts until it returns; on_message
    // frees them afterwards.
    UpdaterStatus (*run)(Updater*, UpdaterMessage*);
    UpdaterUpdateAction action;  // None: no ActionBegin/ActionDone
};

// Indexed by MessageType.
const Handler kHandlers[MessageTypeCount] = {
    {handle_session_start, UpdaterUpdateActionNone},
    {handle_session_stop, UpdaterUpdateActionNone},
    {handle_download, UpdaterUpdateActionDownload},
    {handle_verify_bundle_sha, UpdaterUpdateActionShaVerification},
    {handle_unpack, UpdaterUpdateActionUnpack},
    {handle_installation_prepare, UpdaterUpdateActionInstallationPrepare},
    {handle_installation_apply, UpdaterUpdateActionInstallationApply},
    {handle_check_for_update, UpdaterUpdateActionNone},
};

// Releases the copies made by the public calls, whatever the handler returned. The manifest_path
// of an unpack message is left alone, as it is the caller's output string. A new message type that
// carries texts needs a case here.
void free_message_texts(UpdaterMessage* message) {
    switch(message->type) {
    case MessageTypeDownload:
        free(message->as_download.url);
        free(message->as_download.path);
        break;
    case MessageTypeVerifyBundleSha:
        free(message->as_verify_bundle_sha.tar_path);
        free(message->as_verify_bundle_sha.sha);
        break;
    case MessageTypeUnpack:
        free(message->as_unpack.tar_path);
        free(message->as_unpack.staging_path);
        break;
    case MessageTypeInstallationPrepare: free(message->as_installation_prepare.manifest_path); break;
    default: break;
    }
}

void on_message(void*, void* context) {
    auto* updater = static_cast<Updater*>(context);
    UpdaterMessage message;
    // The zero timeout lets an event without a message behind it return instead of stalling the
    // loop.
    if(zelk_message_queue_get(updater->message_queue, &message, 0) != ZelkStatusOk) return;
    // The type indexes kHandlers, so its range is checked first.
    zelk_check((size_t)message.type < MessageTypeCount);
    const Handler& handler = kHandlers[message.type];
    const bool is_action = handler.action != UpdaterUpdateActionNone;
    if(is_action) set_action_begin(updater, handler.action);
    const UpdaterStatus status = handler.run(updater, &message);
    free_message_texts(&message);
    // The status must be written before the flag is set. The pointer leads to a local of
    // invoke_sync, which may return and free the lock as soon as it wakes, so neither is touched
    // after that.
    if(message.result_status) *message.result_status = status;
    if(message.api_lock) zelk_event_flag_set(message.api_lock, kApiLockDone);
    // Published after the waiter is released but before the next message is taken, which keeps the
    // begin and done events of successive actions in order. A woken caller should use its returned
    // status, as the state may still read busy.
    if(is_action) set_action_done(updater, status);
}

// Posts the message and sleeps until on_message sets the flag. On the service thread this would
// block forever, because that thread is the one that runs on_message.
UpdaterStatus invoke_sync(Updater* updater, UpdaterMessage* message) {
    UpdaterStatus status = UpdaterStatusUnknownFailure;
    message->api_lock = zelk_event_flag_alloc();
    message->result_status = &status;
    ZelkEventFlag* lock = message->api_lock;
    zelk_check(zelk_message_queue_put(updater->message_queue, message, ZelkWaitForever) == ZelkStatusOk);
    zelk_event_flag_wait(lock, kApiLockDone, ZelkFlagWaitAny, ZelkWaitForever);
    zelk_event_flag_free(lock);
    return status;
}

// Posts without waiting, so the outcome shows up just in the shared states. The zero timeout keeps
// it usable from the loop's own timer callbacks, but a full queue fails the check instead of
// returning an error.
void invoke_async(Updater* updater, UpdaterMessage* message) {
    message->api_lock = nullptr;
    message->result_status = nullptr;
    zelk_check(zelk_message_queue_put(updater->message_queue, message, 0) == ZelkStatusOk);
}

// Without do_wait, UpdaterStatusOk means that the message was queued, not that the step succeeded.
UpdaterStatus invoke(Updater* updater, UpdaterMessage* message, bool do_wait) {
    if(do_wait) return invoke_sync(updater, message);
    invoke_async(updater, message);
    return UpdaterStatusOk;
}

// The semaphore counts 1 when idle and 0 during a session. A count of 0 shows that some session is
// open, not that this caller opened it.
void check_session(Updater* updater) {
    zelk_check(updater);
    // A session call outside a session is a programming error.
    zelk_check(zelk_semaphore_get_count(updater->update_lock) == 0);
}

// Checks -----------------------------------------------------------------------

void on_check_timer(void* context) {
    auto* updater = static_cast<Updater*>(context);
    UpdaterMessage message = {};
    message.type = MessageTypeCheckForUpdate;
    invoke_async(updater, &message);
}

// Remembers the interval so that on_custom_event can repeat it after a failed check.
void start_check_timer(Updater* updater, uint32_t interval) {
    updater->check_timer_interval = interval;
    zelk_event_loop_timer_start(updater->check_timer, interval);
}

void on_check_done(bool is_success, const UpdateParserMetadata* metadata, void* context) {
    auto* updater = static_cast<Updater*>(context);
    // Leaves the timer restart to on_custom_event on the loop. Success and failure have separate
    // bits because the next interval depends on the outcome.
    zelk_event_loop_set_custom_event(updater->event_loop,
                                     is_success ? UpdaterCustomEventCheckSuccess : UpdaterCustomEventCheckFailure);
    UpdaterCheckResult result = UpdaterCheckResultFailure;
    if(is_success) {
        // A differing string is enough to count as an update. The versions are not ordered, so an
        // older published one is reported as available too.
        if(zelk_string_equal_str(metadata->version, updater_get_active_version())) {
            result = UpdaterCheckResultNotAvailable;
        } else {
            // The five strings change under one hold, so updater_get_check_info cannot return the
            // URL of one check with the hash of another. They are stored before the result turns
            // Available, so a reader acting on that finds them filled.
            zelk_check(zelk_mutex_acquire(updater->check_info_mutex, ZelkWaitForever) == ZelkStatusOk);
            zelk_string_set(updater->check_version, metadata->version);
            zelk_string_set(updater->check_url, metadata->url);
            zelk_string_set(updater->check_id, metadata->id);
            zelk_string_set(updater->check_sha256, metadata->sha256);
            zelk_string_set(updater->check_changelog, metadata->changelog);
            zelk_mutex_release(updater->check_info_mutex);
            result = UpdaterCheckResultAvailable;
        }
    }
    auto* state = static_cast<UpdaterCheckState*>(zelk_state_acquire(updater->check_state));
    state->result = result;
    state->event = UpdaterCheckEventStop;
    zelk_state_release(updater->check_state);
}

void on_custom_event(uint32_t events, void* context) {
    auto* updater = static_cast<Updater*>(context);
    // After a success the regular interval applies; after a failure the last one is repeated. With
    // the defaults, failed checks after startup are retried at 600000 until a success moves the
    // timer to 18000000, and later failures stay there. If both bits arrive together, success
    // wins.
    if(events & UpdaterCustomEventCheckSuccess) {
        start_check_timer(updater, (uint32_t)updater->settings.check_interval);
    } else if(events & UpdaterCustomEventCheckFailure) {
        start_check_timer(updater, updater->check_timer_interval);
    }
}

// Automatic update -------------------------------------------------------------

void on_autoupdate_timer(void* context) {
    auto* updater = static_cast<Updater*>(context);
    ZELK_LOG_D(TAG, "Autoupdate: starting check...");
    DateTime now = {};
    auto* sntp = static_cast<Sntp*>(zelk_record_open(RECORD_SNTP));
    sntp_get_local_datetime(sntp, &now);
    zelk_record_close(RECORD_SNTP);
    // Minutes since midnight, the unit of the window settings: 02:30 gives 2 * 60 + 30 = 150,
    // inside the default 120 to 300.
    const int minutes = now.hour * 60 + now.minute;
    if(!updater_autoupdate_window_admits(updater->settings.autoupdate_interval_start,
                                         updater->settings.autoupdate_interval_end, minutes)) {
        ZELK_LOG_D(TAG, "Autoupdate: skipped, outside time window (%02d:%02d)", now.hour, now.minute);
        return;
    }
    UpdaterCheckState check;
    zelk_state_get(updater->check_state, &check);
    // A failed check overwrites the result as well, so an update found earlier is not installed
    // automatically until a later check succeeds.
    if(check.result != UpdaterCheckResultAvailable) {
        ZELK_LOG_D(TAG, "Autoupdate: skipped, no update available");
        return;
    }
    // While a check runs, the result is still that of the one before, because
    // handle_check_for_update changes just the event. The decision is left to a later timer run.
    if(check.event != UpdaterCheckEventStop) {
        ZELK_LOG_D(TAG, "Autoupdate: skipped, check for update is running");
        return;
    }
    ZelkString* url = zelk_string_alloc();
    ZelkString* sha256 = zelk_string_alloc();
    UpdateCheckInfo info = {};
    info.url = url;
    info.sha256 = sha256;
    updater_get_check_info(updater, &info);
    // Ok means that the session is open and the install thread has started; that thread logs later
    // failures itself. The local strings can go right after the call, as install_url and
    // install_sha256 hold the texts for the thread.
    const UpdaterStatus status =
        install_from_url_internal(updater, zelk_string_get_cstr(url), zelk_string_get_cstr(sha256), true);
    zelk_string_free(url);
    zelk_string_free(sha256);
    if(status == UpdaterStatusOk) {
        ZELK_LOG_I(TAG, "Autoupdate: installation started");
    } else {
        ZELK_LOG_W(TAG, "Autoupdate: failed to start (%s)", updater_get_status_string(status));
    }
}

// Install from URL -------------------------------------------------------------

int32_t install_thread(void* context) {
    auto* updater = static_cast<Updater*>(context);
    const char* url = zelk_string_get_cstr(updater->install_url);
    const char* sha256 = zelk_string_get_cstr(updater->install_sha256);
    // The steps wait for their results here, on a thread of their own, while the service thread
    // runs the handlers. The null paths select the same default bundle for download, hash check
    // and unpack.
    UpdaterStatus status = updater_download(updater, url, nullptr, true);
    // An empty hash means that none was given and skips the check; install_from_url_internal turns
    // null into empty.
    if(status == UpdaterStatusOk && sha256[0] != '\0') {
        status = updater_verify_bundle_sha(updater, nullptr, sha256, true);
    }
    if(status == UpdaterStatusOk) status = updater_unpack(updater, nullptr, nullptr, nullptr, true);
    if(status == UpdaterStatusOk) status = updater_installation_prepare(updater, nullptr, true);
    // Apply ends in a reset of the device, so the lines below are meant for a step that failed.
    if(status == UpdaterStatusOk) updater_installation_apply(updater, true);
    ZELK_LOG_E(TAG, "Installation from %s failed: %s", url, updater_get_status_string(status));
    // The session ends after the log line because url points into install_url, which a new session
    // may overwrite once the semaphore is free.
    updater_session_stop(updater);
    return 0;
}

void on_install_thread_state(ZelkThread* thread, ZelkThreadState state, void*) {
    // install_from_url_internal keeps no handle and does not join, so the thread object is
    // released here once it has stopped.
    if(state == ZelkThreadStateStopped) zelk_thread_free(thread);
}

}  // namespace

// Pure rules --------------------------------------------------------------------

bool updater_autoupdate_window_admits(int start, int end, int minutes) {
    // The start is included and the end is not: with 120 to 300, 299 is admitted and 300 is
    // refused. Equal bounds admit no minute.
    if(start <= end) return start <= minutes && minutes < end;
    // A start after the end wraps past midnight: with 1380 to 60, 1400 and 30 are admitted, while
    // 60 and 700 are not.
    return minutes >= start || minutes < end;
}

// A charge of 40 percent is enough by itself. Below that the debug flag and USB are needed
// together, so 39 percent with USB alone gives UpdaterStatusBatteryLow.
UpdaterStatus updater_allowance_from(uint8_t charge_percent, bool debug_flag, bool usb_connected) {
    if(charge_percent >= 40) return UpdaterStatusOk;
    if(debug_flag && usb_connected) return UpdaterStatusOk;
    return UpdaterStatusBatteryLow;
}

// Calls -------------------------------------------------------------------------

UpdaterStatus updater_get_allowance_status(Updater* updater) {
    zelk_check(updater);
    PowerInfo info = {};
    power_get_info(updater->power, &info);
    return updater_allowance_from(info.charge, zelk_hal_nvm_is_flag_set(ZelkHalNvmFlagDebug),
                                  power_is_usb_connected(updater->power));
}

UpdaterStatus updater_session_start(Updater* updater) {
    zelk_check(updater);
    // Tested before the semaphore is taken, so a refusal has nothing to give back.
    const UpdaterStatus allowance = updater_get_allowance_status(updater);
    if(allowance != UpdaterStatusOk) return allowance;
    // The zero timeout turns a second session into Busy instead of a wait. From here the session
    // counts as open, even before its start event has been handled.
    if(zelk_semaphore_acquire(updater->update_lock, 0) != ZelkStatusOk) return UpdaterStatusBusy;
    UpdaterMessage message = {};
    message.type = MessageTypeSessionStart;
    invoke_async(updater, &message);
    return UpdaterStatusOk;
}

void updater_session_stop(Updater* updater) {
    check_session(updater);
    UpdaterMessage message = {};
    message.type = MessageTypeSessionStop;
    // Posted before the release, so this stop event is queued ahead of the next session's start
    // event.
    invoke_async(updater, &message);
    zelk_semaphore_release(updater->update_lock);
}

UpdaterStatus updater_download(Updater* updater, const char* url, const char* path, bool do_wait) {
    check_session(updater);
    zelk_check(url);
    DownloadQueueMessage stale;
    // An abort sent while no download was running stays in the queue and would cancel this one at
    // once. Draining comes before the post, so an abort made after it still counts.
    while(zelk_message_queue_get(updater->download_queue, &stale, 0) == ZelkStatusOk) {
    }
    UpdaterMessage message = {};
    message.type = MessageTypeDownload;
    // The message gets its own copies, because without do_wait the caller's texts may be gone when
    // the handler runs.
    message.as_download.url = strdup(url);
    message.as_download.path = strdup(path ? path : UPDATER_DEFAULT_BUNDLE_PATH);
    return invoke(updater, &message, do_wait);
}

void updater_abort_download(Updater* updater) {
    zelk_check(updater);
    const DownloadQueueMessage message = {true, UpdaterStatusDownloadAbort};
    // A full queue can be ignored: its one entry is either another abort or the loader's done
    // message. No session is required, as updater_download clears a request that came too early.
    zelk_message_queue_put(updater->download_queue, &message, 0);
}

UpdaterStatus updater_verify_bundle_sha(Updater* updater, const char* tar_path, const char* sha, bool do_wait) {
    check_session(updater);
    zelk_check(sha);
    UpdaterMessage message = {};
    message.type = MessageTypeVerifyBundleSha;
    message.as_verify_bundle_sha.tar_path = strdup(tar_path ? tar_path : UPDATER_DEFAULT_BUNDLE_PATH);
    message.as_verify_bundle_sha.sha = strdup(sha);
    return invoke(updater, &message, do_wait);
}

UpdaterStatus updater_unpack(Updater* updater, const char* tar_path, const char* staging_path,
                             ZelkString* manifest_path, bool do_wait) {
    check_session(updater);
    UpdaterMessage message = {};
    message.type = MessageTypeUnpack;
    message.as_unpack.tar_path = strdup(tar_path ? tar_path : UPDATER_DEFAULT_BUNDLE_PATH);
    message.as_unpack.staging_path = strdup(staging_path ? staging_path : UPDATER_DEFAULT_STAGING_PATH);
    message.as_unpack.manifest_path = manifest_path;
    return invoke(updater, &message, do_wait);
}

UpdaterStatus updater_installation_prepare(Updater* updater, const char* manifest_path, bool do_wait) {
    check_session(updater);
    UpdaterMessage message = {};
    message.type = MessageTypeInstallationPrepare;
    message.as_installation_prepare.manifest_path =
        copy_or_null(manifest_path ? manifest_path : UPDATER_DEFAULT_MANIFEST_PATH);
    return invoke(updater, &message, do_wait);
}

void updater_installation_apply(Updater* updater, bool do_wait) {
    check_session(updater);
    UpdaterMessage message = {};
    message.type = MessageTypeInstallationApply;
    invoke(updater, &message, do_wait);
}

UpdaterStatus install_from_url_internal(Updater* updater, const char* url, const char* sha256, bool is_autoupdate) {
    zelk_check(updater);
    zelk_check(url);
    const UpdaterStatus status = updater_session_start(updater);
    if(status != UpdaterStatusOk) return status;
    // Written after the session is won, so a refused second install cannot change the texts a
    // running install_thread is reading.
    zelk_string_set_str(updater->install_url, url);
    zelk_string_set_str(updater->install_sha256, sha256 ? sha256 : "");
    updater->install_is_autoupdate = is_autoupdate;
    ZelkThread* thread = zelk_thread_alloc_ex("UpdateInstall", kInstallStackSize, install_thread, updater);
    zelk_thread_set_state_callback(thread, on_install_thread_state);
    zelk_thread_start(thread);
    return UpdaterStatusOk;
}

UpdaterStatus updater_install_from_url(Updater* updater, const char* url, const char* sha256) {
    return install_from_url_internal(updater, url, sha256, false);
}

// Needs no session, but may wait behind a running download. Ok means that the check was started;
// its outcome arrives later in the check state.
UpdaterStatus updater_check_for_update(Updater* updater) {
    zelk_check(updater);
    UpdaterMessage message = {};
    message.type = MessageTypeCheckForUpdate;
    return invoke_sync(updater, &message);
}

// Copies the fields whose pointers are set. The strings are empty until an update is found, and a
// later check without one leaves the old texts in place, so the check state has to be read as
// well.
void updater_get_check_info(Updater* updater, UpdateCheckInfo* info) {
    zelk_check(updater);
    zelk_check(info);
    zelk_check(zelk_mutex_acquire(updater->check_info_mutex, ZelkWaitForever) == ZelkStatusOk);
    if(info->version) zelk_string_set(info->version, updater->check_version);
    if(info->url) zelk_string_set(info->url, updater->check_url);
    if(info->id) zelk_string_set(info->id, updater->check_id);
    if(info->sha256) zelk_string_set(info->sha256, updater->check_sha256);
    if(info->changelog) zelk_string_set(info->changelog, updater->check_changelog);
    zelk_mutex_release(updater->check_info_mutex);
}

ZelkState* updater_get_update_state(Updater* updater) {
    zelk_check(updater);
    return updater->update_state;
}

ZelkState* updater_get_check_state(Updater* updater) {
    zelk_check(updater);
    return updater->check_state;
}

// Lifecycle ---------------------------------------------------------------------

Updater* updater_alloc() {
    auto* updater = static_cast<Updater*>(calloc(1, sizeof(Updater)));
    updater->storage = static_cast<Storage*>(zelk_record_open(RECORD_STORAGE));
    updater->power = static_cast<Power*>(zelk_record_open(RECORD_POWER));
    updater->event_loop = zelk_event_loop_alloc();
    updater->message_queue = zelk_message_queue_alloc(kMessageQueueLength, sizeof(UpdaterMessage));
    updater_settings_load(&updater->settings);
    // Starts at 1 of 1, meaning that no session is open.
    updater->update_lock = zelk_semaphore_alloc(1, 1);

    updater->update_state = zelk_state_alloc(sizeof(UpdaterUpdateState));
    UpdaterUpdateState update_state = {};
    update_state.event = UpdaterUpdateEventNone;
    update_state.action = UpdaterUpdateActionNone;
    zelk_state_set(updater->update_state, &update_state);

    updater->download_loader = fetch_loader_alloc();
    fetch_loader_set_status_callback(updater->download_loader, on_download_status, updater);
    fetch_loader_set_state_callback(updater->download_loader, on_download_state, updater);
    fetch_loader_set_done_callback(updater->download_loader, on_download_done, updater);
    updater->download_queue = zelk_message_queue_alloc(1, sizeof(DownloadQueueMessage));

    updater->update_checker = update_checker_alloc();
    updater->check_state = zelk_state_alloc(sizeof(UpdaterCheckState));
    const UpdaterCheckState check_state = {UpdaterCheckResultNone, UpdaterCheckEventNone};
    zelk_state_set(updater->check_state, &check_state);

    // A one-shot timer, so the next check is timed from the end of the last and a slow one is not
    // overtaken by the timer.
    updater->check_timer =
        zelk_event_loop_timer_alloc(updater->event_loop, on_check_timer, ZelkEventLoopTimerTypeOnce, updater);
    updater->autoupdate_timer =
        zelk_event_loop_timer_alloc(updater->event_loop, on_autoupdate_timer, ZelkEventLoopTimerTypePeriodic, updater);
    updater->check_info_mutex = zelk_mutex_alloc(ZelkMutexTypeNormal);
    updater->check_version = zelk_string_alloc();
    updater->check_url = zelk_string_alloc();
    updater->check_id = zelk_string_alloc();
    updater->check_sha256 = zelk_string_alloc();
    updater->check_changelog = zelk_string_alloc();
    updater->install_url = zelk_string_alloc();
    updater->install_sha256 = zelk_string_alloc();
    updater->autoupdate_semaphore = zelk_semaphore_alloc(1, 0);

    zelk_event_loop_subscribe_message_queue(updater->event_loop, updater->message_queue, ZelkEventLoopEventIn,
                                            on_message, updater);
    zelk_event_loop_set_custom_event_callback(updater->event_loop, on_custom_event, updater);
    // Set before the check timer starts, as a finished check needs this callback to start the
    // timer again.
    update_checker_set_done_callback(updater->update_checker, on_check_done, updater);
    start_check_timer(updater, (uint32_t)updater->settings.check_startup_interval);
    // The setting is tested here and not in on_autoupdate_timer, so a change to it does not affect
    // a timer that is already running.
    if(updater->settings.autoupdate_enabled) {
        zelk_event_loop_timer_start(updater->autoupdate_timer, kUpdaterAutoupdatePeriodMs);
    }
    return updater;
}

int32_t updater_srv(void* context) {
    (void)context;
    Updater* updater = updater_alloc();
    // Published after updater_alloc has finished, so a client opening the record finds the queues
    // and states ready. Messages posted before the loop runs wait in the queue.
    zelk_record_create(RECORD_UPDATER, updater);
    for(;;) zelk_event_loop_run(updater->event_loop);
    return 0;
}
