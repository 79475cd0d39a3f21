/*
 * Checks an unpacked bundle step by step and stops at the first failure, whose code becomes the
 * result. Loading parses the manifest into the state, turns its paths into full ones, and then
 * compares version, target and the stage's CRC. The state owns one file handle that serves first
 * the manifest and then the stage, so each use must be closed before the next. Writing the pointer
 * file uses none of this state and checks only that the manifest exists, so it does not replace a
 * successful load.
 */
#include "update_config.h"

#include <toolbox/crc32_calc_file.h>
#include <toolbox/path.h>
#include <zelk_hal_version.h>

#include <zelk/core/check.h>
#include <zelk/core/log.h>
#include <zelk/core/record.h>

#include <cstring>

#define TAG "Updater"

namespace {

constexpr uint32_t kManifestVersion = 1;

// Indexed by the numeric value of UpdateConfigValidation, so the order must match the enum: value
// 8 gives "Target mismatch". A new code needs its text at the same position.
constexpr const char* kValidationTexts[] = {
    "OK",
    "Manifest path invalid",
    "Manifest folder not found",
    "Manifest invalid",
    "Stage missing",
    "Stage integrity error",
    "Manifest pointer create error",
    "Manifest pointer check error",
    "Target mismatch",
    "Outdated manifest version",
    "Unspecified error",
};

}  // namespace

struct UpdateConfig {
    Storage* storage;
    File* file;
    UpdateManifest* config;
};

UpdateConfig* update_config_alloc() {
    UpdateConfig* state = new UpdateConfig;
    // The record comes first because the file handle is allocated from it; update_config_free
    // gives them back in the opposite order.
    state->storage = static_cast<Storage*>(zelk_record_open(RECORD_STORAGE));
    state->file = storage_file_alloc(state->storage);
    state->config = updater_manifest_alloc();
    return state;
}

void update_config_free(UpdateConfig* state) {
    zelk_check(state != nullptr);
    updater_manifest_free(state->config);
    storage_file_free(state->file);
    zelk_record_close(RECORD_STORAGE);
    delete state;
}

// The manifest still belongs to `state`: the next load changes its contents and update_config_free
// ends its life.
const UpdateManifest* update_config_get_manifest(const UpdateConfig* state) {
    zelk_check(state != nullptr);
    return state->config;
}

// When the manifest cannot be opened or parsed, the state keeps what the previous load left there.
// When a later check fails, the new manifest stays in the state with full paths, so only the
// returned code tells whether it was accepted.
UpdateConfigValidation update_config_load(UpdateConfig* state, const char* manifest_path) {
    zelk_check(state != nullptr && manifest_path != nullptr);
    File* file = state->file;
    UpdateManifest* manifest = state->config;

    if(!storage_file_open(file, manifest_path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        ZELK_LOG_E(TAG, "Failed to open manifest '%s'", manifest_path);
        // The handle is reused by later loads, so it is closed on this path too.
        storage_file_close(file);
        return UpdateConfigValidationManifestPathInvalid;
    }
    bool parsed = updater_manifest_init_from_file(manifest, file);
    // Closed before the result is looked at, because both outcomes need it closed and the stage is
    // opened through the same handle below.
    storage_file_close(file);
    if(!parsed) {
        ZELK_LOG_E(TAG, "Failed to read manifest '%s'", manifest_path);
        return UpdateConfigValidationManifestInvalid;
    }

    // The bundle's paths are relative to the manifest's own folder: with
    // "/ext/update/a/update.json", the stage "stage.bin" becomes "/ext/update/a/stage.bin".
    ZelkString* folder = zelk_string_alloc();
    path_extract_dirname(manifest_path, folder);
    updater_manifest_prefix_paths(manifest, zelk_string_get_cstr(folder));
    zelk_string_free(folder);
    // Borrowed from the manifest's string, so it is taken only after prefixing has changed that
    // string. Nothing below modifies it.
    const char* stage = zelk_string_get_cstr(manifest->updater_stage);
    ZELK_LOG_I(TAG, "Updater stage from manifest: %s", stage);

    // The match is exact: a higher version fails like a lower one, and so does the 0 that a
    // missing or unusable member gives.
    if(manifest->version != kManifestVersion) {
        ZELK_LOG_E(TAG, "Manifest version mismatch: expected %d, got %lu", int(kManifestVersion),
                   (unsigned long)manifest->version);
        return UpdateConfigValidationOutdatedManifestVersion;
    }

    uint8_t device_target = zelk_hal_version_get_hw_target();
    if(manifest->target != device_target) {
        ZELK_LOG_E(TAG, "Target mismatch: manifest for '%u', device is '%u'", unsigned(manifest->target),
                   unsigned(device_target));
        return UpdateConfigValidationTargetMismatch;
    }

    // An empty path was not prefixed, so it is caught here and not handed to the storage.
    if(zelk_string_empty(manifest->updater_stage)) {
        ZELK_LOG_E(TAG, "Stage path is empty in manifest");
        return UpdateConfigValidationStageMissing;
    }
    if(!storage_file_open(file, stage, FSAM_READ, FSOM_OPEN_EXISTING)) {
        ZELK_LOG_E(TAG, "Failed to open stage file %s", stage);
        storage_file_close(file);
        return UpdateConfigValidationStageMissing;
    }
    // Reads the whole stage, so it comes after the cheap checks. A manifest without a CRC member
    // has 0 here and fails unless the file's CRC is 0 too.
    uint32_t crc = crc32_calc_file(file, nullptr, nullptr);
    storage_file_close(file);
    if(crc != manifest->updater_stage_crc32) {
        ZELK_LOG_E(TAG, "Stage %s CRC mismatch: expected %08lX, got %08lX", stage,
                   (unsigned long)manifest->updater_stage_crc32, (unsigned long)crc);
        return UpdateConfigValidationStageIntegrityError;
    }
    return UpdateConfigValidationOK;
}

bool update_config_write_pointer_file(Storage* storage, const char* manifest_path) {
    zelk_check(storage != nullptr && manifest_path != nullptr);
    ZELK_LOG_D(TAG, "Saving '%s' to pointer file", manifest_path);
    if(!storage_file_exists(storage, manifest_path)) {
        ZELK_LOG_E(TAG, "Manifest path '%s' does not exist", manifest_path);
        return false;
    }

    File* file = storage_file_alloc(storage);
    // Creating always discards an earlier pointer, so after a failed write there is no old path to
    // fall back on.
    bool result = storage_file_open(file, UPDATE_CONFIG_POINTER_FILE_PATH, FSAM_WRITE, FSOM_CREATE_ALWAYS);
    if(!result) {
        ZELK_LOG_E(TAG, "Failed to open pointer file %s for writing: %s", UPDATE_CONFIG_POINTER_FILE_PATH,
                   storage_file_get_error_desc(file));
    } else {
        size_t length = strlen(manifest_path);
        bool written = storage_file_write(file, manifest_path, length) == length;
        // Taken before the close so that a failed write reports its own error. The error of the
        // close is used only when all the bytes had been accepted.
        FS_Error error = storage_file_get_error(file);
        // The data may reach the card only at the close, so a failed close
        // is a failed write too.
        bool closed = storage_file_close(file);
        if(written && !closed) error = storage_file_get_error(file);
        result = written && closed;
        if(!result) {
            ZELK_LOG_E(TAG, "Failed to write to pointer file %s: %s", UPDATE_CONFIG_POINTER_FILE_PATH,
                       storage_error_get_desc(error));
            // A cut path would send the boot stage somewhere else.
            storage_common_remove(storage, UPDATE_CONFIG_POINTER_FILE_PATH);
        }
    }
    storage_file_free(file);
    return result;
}

const char* update_config_validation_get_error_str(UpdateConfigValidation code) {
    // The cast turns a negative value into a very large one, so a single comparison covers both
    // ends: -1 becomes 4294967295, far above the last index, 10.
    if(unsigned(code) >= sizeof(kValidationTexts) / sizeof(kValidationTexts[0])) return "Unknown error code";
    return kValidationTexts[code];
}
