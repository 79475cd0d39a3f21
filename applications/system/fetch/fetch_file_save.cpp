// The download-to-file writer: a temporary file beside the target, moved
// over it once the body is whole.
#include "fetch_file_save.h"

#include <storage.h>

#include <zelk/core/check.h>
#include <zelk/core/log.h>
#include <zelk/core/record.h>

#include <cstring>
#include <string>

#define TAG "FetchFileSave"

struct FetchFileSave {
    Storage* storage;
    File* file_handle;
    std::string file_path;  // the target
    std::string temp_path;  // what is written until the commit
    bool failed;            // a write failed: the body is not whole
    bool finished;          // committed or removed
};

namespace {

constexpr const char* kExt = "/ext";
constexpr const char* kBkp = "/bkp";

// Makes `folder` and every missing folder above it (below the volume).
bool make_folders(Storage* storage, const std::string& folder) {
    for(size_t at = folder.find('/', 5);; at = folder.find('/', at + 1)) {
        const std::string part = at == std::string::npos ? folder : folder.substr(0, at);
        if(!storage_simply_mkdir(storage, part.c_str())) return false;
        if(at == std::string::npos) return true;
    }
}

void close_file(FetchFileSave* fs) {
    if(fs->file_handle && storage_file_is_open(fs->file_handle)) storage_file_close(fs->file_handle);
}

void remove_temp(FetchFileSave* fs) {
    if(storage_simply_remove(fs->storage, fs->temp_path.c_str())) {
        ZELK_LOG_D(TAG, "Removed file: %s", fs->temp_path.c_str());
    } else {
        ZELK_LOG_E(TAG, "Failed to remove file: %s", fs->temp_path.c_str());
    }
}

}  // namespace

bool fetch_file_save_path_allowed(const char* path) {
    if(!path) return false;
    const bool on_volume = strncmp(path, "/ext/", 5) == 0 || strncmp(path, "/bkp/", 5) == 0;
    const size_t length = strlen(path);
    // A file below the volume: a name after the volume's slash, and none of
    // the names "." or ".." (nor one the card refuses) on the way.
    return on_volume && length > 5 && path[length - 1] != '/' && storage_path_names_valid(path);
}

FetchFileSave* fetch_file_save_alloc(const char* path) {
    zelk_check(path);
    if(!fetch_file_save_path_allowed(path)) {
        ZELK_LOG_E(TAG, "File path must be within %s or %s: %s", kExt, kBkp, path);
        return nullptr;
    }
    auto* fs = new FetchFileSave();
    fs->storage = static_cast<Storage*>(zelk_record_open(RECORD_STORAGE));
    fs->file_path = path;
    fs->temp_path = fs->file_path + FETCH_FILE_SAVE_TEMP_SUFFIX;
    const std::string folder = fs->file_path.substr(0, fs->file_path.rfind('/'));
    bool ok = false;
    if(folder.size() > 4 && !make_folders(fs->storage, folder)) {
        ZELK_LOG_E(TAG, "Failed to create directory: %s", folder.c_str());
    } else if(!storage_simply_remove(fs->storage, fs->temp_path.c_str())) {
        ZELK_LOG_E(TAG, "Failed to remove existing temporary file: %s", fs->temp_path.c_str());
    } else {
        fs->file_handle = storage_file_alloc(fs->storage);
        if(!storage_file_open(fs->file_handle, fs->temp_path.c_str(), FSAM_WRITE, FSOM_CREATE_ALWAYS)) {
            ZELK_LOG_E(TAG, "Failed to open file for writing: %s", fs->temp_path.c_str());
        } else {
            ZELK_LOG_D(TAG, "Created file at: %s", fs->temp_path.c_str());
            ok = true;
        }
    }
    if(!ok) {
        fs->finished = true;
        fetch_file_save_free(fs);
        return nullptr;
    }
    return fs;
}

bool fetch_file_save_write(FetchFileSave* fs, const uint8_t* data, size_t size) {
    zelk_check(fs);
    if(fs->finished || !fs->file_handle || !storage_file_is_open(fs->file_handle)) {
        ZELK_LOG_E(TAG, "File is not open for writing");
        return false;
    }
    const size_t written = storage_file_write(fs->file_handle, data, size);
    if(written != size) {
        ZELK_LOG_E(TAG, "Failed to write all data to file. Wrote %zu of %zu", written, size);
        fs->failed = true;
        return false;
    }
    return true;
}

bool fetch_file_save_commit(FetchFileSave* fs) {
    zelk_check(fs);
    if(fs->finished) return false;
    fs->finished = true;
    const bool closed = fs->file_handle && storage_file_close(fs->file_handle);
    if(fs->failed || !closed) {
        ZELK_LOG_E(TAG, "Failed to complete file: %s", fs->temp_path.c_str());
        remove_temp(fs);
        return false;
    }
    // The old file goes only once the new one is whole; a cut between the
    // two steps leaves the complete temporary file, never a partial target.
    const char* target = fs->file_path.c_str();
    FS_Error error = storage_simply_remove(fs->storage, target) ? FSE_OK : FSE_DENIED;
    if(error == FSE_OK) error = storage_common_move(fs->storage, fs->temp_path.c_str(), target);
    if(error != FSE_OK) {
        ZELK_LOG_E(TAG, "Failed to move %s to %s: %s", fs->temp_path.c_str(), target, storage_error_get_desc(error));
        remove_temp(fs);
        return false;
    }
    ZELK_LOG_D(TAG, "Saved file: %s", target);
    return true;
}

void fetch_file_save_remove(FetchFileSave* fs) {
    zelk_check(fs);
    close_file(fs);
    fs->finished = true;
    remove_temp(fs);
}

void fetch_file_save_free(FetchFileSave* fs) {
    if(!fs) return;
    if(!fs->finished) fetch_file_save_commit(fs);
    close_file(fs);
    if(fs->file_handle) storage_file_free(fs->file_handle);
    zelk_record_close(RECORD_STORAGE);
    delete fs;
}
