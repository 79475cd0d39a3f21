// The update check: the directory downloaded in the thread "UpdateChecker"
// and parsed for this device's channel and hardware target.
#include "updater_i.h"

#include <fetch_loader.h>

#include <zelk_hal_version.h>

#include <zelk/core/check.h>
#include <zelk/core/log.h>
#include <zelk/core/thread.h>

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Downloads the update directory to storage and picks from it the bundle meant for this device. A
// run takes run_lock, copies its arguments and starts a thread that waits for the loader, then
// parses the saved file into the checker's metadata. Once that thread has stopped, its state
// callback frees it, reports the result and only then releases run_lock, so checks never overlap.
// The parsing functions keep no state of their own and can be called without a checker.
#define PARSER_TAG "UpdateParser"
#define CHECKER_TAG "UpdateChecker"

constexpr uint32_t kCheckerStackSize = 2048;
// 262,144 bytes. The whole file is read into one heap block, so this bounds that allocation.
constexpr size_t kDirectoryMaxSize = 256 * 1024;

// Gives null when the member is missing or is not a string. The pointer belongs to the JSON tree
// and dies with cJSON_Delete.
const char* text_of(const cJSON* object, const char* name) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

}  // namespace

// Stops at the first character outside 0-9 and a-f, so upper-case digits fail. An empty text fails
// on its length; the text itself must not be null.
bool update_parser_sha256_is_valid(const char* text) {
    size_t length = 0;
    for(; text[length] != '\0'; length++) {
        const char c = text[length];
        if(!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return length == 64;
}

// The metadata is written only on a match, so after a false result it still holds whatever it held
// before.
bool update_parser_metadata_parse_text(const char* text, size_t size, const char* channel_id, const char* target,
                                       UpdateParserMetadata* metadata) {
    zelk_check(text && channel_id && target && metadata);
    // The size is passed, so the text needs no terminating NUL. Malformed text gives a null root,
    // which fails the object test below and goes straight to cJSON_Delete, which accepts null.
    cJSON* root = cJSON_ParseWithLength(text, size);
    bool found = false;
    const cJSON* channels = cJSON_IsObject(root) ? cJSON_GetObjectItemCaseSensitive(root, "channels") : nullptr;
    if(cJSON_IsArray(channels)) {
        const cJSON* channel;
        cJSON_ArrayForEach(channel, channels) {
            const char* id = text_of(channel, "id");
            if(!id || strcmp(id, channel_id) != 0) continue;
            ZELK_LOG_D(PARSER_TAG, "Found update channel: %s", id);
            const cJSON* versions = cJSON_GetObjectItemCaseSensitive(channel, "versions");
            // This leaves the channel loop altogether, whereas an id that differs merely moves on
            // to the next channel.
            if(!cJSON_IsArray(versions)) break;
            const cJSON* version;
            cJSON_ArrayForEach(version, versions) {
                const char* version_text = text_of(version, "version");
                const char* changelog = text_of(version, "changelog");
                const cJSON* files = cJSON_GetObjectItemCaseSensitive(version, "files");
                // An incomplete version is skipped on its own; the ones after it are still
                // considered.
                if(!version_text || !changelog || !cJSON_IsArray(files)) continue;
                const cJSON* file;
                cJSON_ArrayForEach(file, files) {
                    const char* file_target = text_of(file, "target");
                    const char* url = text_of(file, "url");
                    const char* type = text_of(file, "type");
                    const char* sha256 = text_of(file, "sha256");
                    // The null tests come before the comparisons that use the same text, since
                    // strcmp and the checksum test cannot take null.
                    if(!file_target || strcmp(file_target, target) != 0 || !url || !type ||
                       strcmp(type, "update_tgz") != 0 || !sha256 || !update_parser_sha256_is_valid(sha256)) {
                        continue;
                    }
                    // The texts are copied because their sources are freed with the tree. A later
                    // matching version overwrites all five, so they always belong together.
                    zelk_string_set_str(metadata->url, url);
                    zelk_string_set_str(metadata->id, id);
                    zelk_string_set_str(metadata->version, version_text);
                    zelk_string_set_str(metadata->sha256, sha256);
                    zelk_string_set_str(metadata->changelog, changelog);
                    ZELK_LOG_D(PARSER_TAG, "Found update ID: %s", id);
                    ZELK_LOG_D(PARSER_TAG, "Found update version: %s", version_text);
                    ZELK_LOG_D(PARSER_TAG, "Found update URL: %s", url);
                    ZELK_LOG_D(PARSER_TAG, "Found update SHA256: %s", sha256);
                    found = true;
                    // Ends the file loop only. The version loop goes on, which is how the first
                    // fitting file wins within a version but the last fitting version wins
                    // overall.
                    break;
                }
            }
        }
    }
    cJSON_Delete(root);
    return found;
}

bool update_parser_metadata_parse(const char* path, const char* channel_id, UpdateParserMetadata* metadata) {
    StorageRecord storage;
    File* file = storage_file_alloc(storage.get());
    bool ok = false;
    if(!storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        ZELK_LOG_E(PARSER_TAG, "Failed to open file: %s", path);
    } else {
        const uint64_t size = storage_file_size(file);
        // Tested in 64 bits before the size is narrowed to size_t. An empty or oversized file
        // leaves ok false.
        if(size > 0 && size <= kDirectoryMaxSize) {
            char* text = static_cast<char*>(malloc((size_t)size));
            // A short read counts as a failure, so a partly filled buffer is never parsed.
            if(storage_file_read(file, text, (size_t)size) == size) {
                char target[8];
                // Builds the name the directory uses for the hardware: target 47 becomes "m47".
                snprintf(target, sizeof(target), "m%u", (unsigned)zelk_hal_version_get_hw_target());
                ok = update_parser_metadata_parse_text(text, (size_t)size, channel_id, target, metadata);
            }
            free(text);
        }
    }
    storage_file_free(file);
    return ok;
}

// The checker -------------------------------------------------------------------

struct UpdateChecker {
    ZelkSemaphore* run_lock;     // count 1: taken while a check runs
    ZelkSemaphore* loader_done;  // released by the loader's done callback
    // Written before loader_done is released and read after it is acquired, so the semaphore
    // orders the two threads' access.
    FetchLoaderDoneStatus loader_status;
    FetchLoader* loader;
    ZelkThread* thread;
    // The checker's own copy, as is channel_id, so the caller's texts need not outlive
    // update_checker_run.
    ZelkString* url;
    ZelkString* channel_id;
    bool is_success;
    // Reused by every check. A failed one leaves the texts of the last match here, so is_success
    // must be looked at first.
    UpdateParserMetadata metadata;
    UpdateCheckerDoneCallback done_callback;
    void* done_context;
};

namespace {

void on_loader_done(FetchLoaderDoneStatus status, void* context) {
    auto* checker = static_cast<UpdateChecker*>(context);
    checker->loader_status = status;
    zelk_semaphore_release(checker->loader_done);
}

int32_t checker_thread(void* context) {
    auto* checker = static_cast<UpdateChecker*>(context);
    const char* url = zelk_string_get_cstr(checker->url);
    // Cleared first, so that the early return after a failed download does not report the previous
    // check's success.
    checker->is_success = false;
    ZELK_LOG_D(CHECKER_TAG, "Downloading directory file from %s to %s...", url, UPDATER_DIRECTORY_PATH);
    bool downloaded = false;
    // The wait happens only when the loader accepted the job; a refused start counts as a failed
    // download at once.
    if(fetch_loader_run(checker->loader, url, UPDATER_DIRECTORY_PATH)) {
        zelk_check(zelk_semaphore_acquire(checker->loader_done, ZelkWaitForever) == ZelkStatusOk);
        downloaded = checker->loader_status == FetchLoaderDoneStatusSuccess;
    }
    if(!downloaded) {
        ZELK_LOG_E(CHECKER_TAG, "Failed to download directory file from %s to %s", url, UPDATER_DIRECTORY_PATH);
        return 0;
    }
    ZELK_LOG_D(CHECKER_TAG, "Parsing directory file %s...", UPDATER_DIRECTORY_PATH);
    checker->is_success = update_parser_metadata_parse(UPDATER_DIRECTORY_PATH,
                                                       zelk_string_get_cstr(checker->channel_id), &checker->metadata);
    if(!checker->is_success) ZELK_LOG_E(CHECKER_TAG, "Failed to parse directory file %s", UPDATER_DIRECTORY_PATH);
    return 0;
}

// Runs for other state changes too, but acts only once the thread has stopped and may be freed.
void on_checker_thread_state(ZelkThread* thread, ZelkThreadState state, void* context) {
    if(state != ZelkThreadStateStopped) return;
    auto* checker = static_cast<UpdateChecker*>(context);
    zelk_thread_free(thread);
    checker->thread = nullptr;
    // The callback runs while run_lock is still held, so no new check can change the metadata
    // under it. For the same reason, update_checker_run called from inside the callback returns
    // false.
    if(checker->done_callback) checker->done_callback(checker->is_success, &checker->metadata, checker->done_context);
    zelk_semaphore_release(checker->run_lock);
    ZELK_LOG_D(CHECKER_TAG, "Finished checking for update");
}

}  // namespace

UpdateChecker* update_checker_alloc() {
    // The zeroed memory leaves done_callback null, so a check may run before a callback is set.
    auto* checker = static_cast<UpdateChecker*>(calloc(1, sizeof(UpdateChecker)));
    checker->run_lock = zelk_semaphore_alloc(1, 1);
    // Starts at 0, unlike run_lock, so the check's thread blocks until the loader reports.
    checker->loader_done = zelk_semaphore_alloc(1, 0);
    checker->loader = fetch_loader_alloc();
    fetch_loader_set_done_callback(checker->loader, on_loader_done, checker);
    checker->url = zelk_string_alloc();
    checker->channel_id = zelk_string_alloc();
    checker->metadata.version = zelk_string_alloc();
    checker->metadata.url = zelk_string_alloc();
    checker->metadata.id = zelk_string_alloc();
    checker->metadata.sha256 = zelk_string_alloc();
    checker->metadata.changelog = zelk_string_alloc();
    return checker;
}

void update_checker_set_done_callback(UpdateChecker* checker, UpdateCheckerDoneCallback callback, void* context) {
    zelk_check(checker);
    checker->done_callback = callback;
    checker->done_context = context;
}

bool update_checker_run(UpdateChecker* checker, const char* url, const char* channel_id) {
    zelk_check(checker && url && channel_id);
    ZELK_LOG_D(CHECKER_TAG, "Beginning checking for update...");
    // A timeout of 0 means a second caller is turned away instead of waiting.
    if(zelk_semaphore_acquire(checker->run_lock, 0) != ZelkStatusOk) {
        ZELK_LOG_D(CHECKER_TAG, "Active update check is running, aborting");
        return false;
    }
    // Written only once the lock is held, because a running check still reads both texts.
    zelk_string_set_str(checker->url, url);
    zelk_string_set_str(checker->channel_id, channel_id);
    checker->thread = zelk_thread_alloc_ex("UpdateChecker", kCheckerStackSize, checker_thread, checker);
    // The state callback and its context are set before the start; a thread that stopped without
    // them would never release run_lock.
    zelk_thread_set_state_callback(checker->thread, on_checker_thread_state);
    zelk_thread_set_state_context(checker->thread, checker);
    zelk_thread_start(checker->thread);
    return true;
}
