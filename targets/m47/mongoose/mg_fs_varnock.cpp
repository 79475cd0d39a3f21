// The HTTP library's file-system operations over the storage client. Static
// files, storage reads and uploads of the web server go through it.
#include "mongoose_glue.h"

#include <storage.h>

#include <zelk/core/log.h>

#include <cstring>

// Adapts the storage client to the table of file operations the HTTP library calls. A path goes
// into the storage call as given, and a handle from fs_open is a storage File that fs_read,
// fs_write and fs_seek cast back, until fs_close releases it. Operations that take a path fetch
// the storage record for that one call, while those on a handle need only the handle. Storage
// errors are reduced to what the library expects: zero flags, a null handle or false.
#define TAG "MongooseGlue"

namespace {

int fs_stat(const char* path, size_t* size, time_t* mtime) {
    ZELK_LOG_D(TAG, "fs_stat: %s", path);
    StorageRecord storage;
    FileInfo info = {};
    // A failed stat returns before either output is written, so the caller's size and time keep
    // their old values.
    if(storage_common_stat(storage.get(), path, &info) != FSE_OK) return 0;
    if(size) *size = (uint32_t)info.size;
    if(mtime) {
        uint32_t timestamp = 0;
        *mtime = storage_common_timestamp(storage.get(), path, &timestamp) == FSE_OK ? (time_t)timestamp : 0;
    }
    // Zero flags mean a missing path, so an existing entry has at least the read and write bits,
    // whatever its real access rights.
    int flags = MG_FS_READ | MG_FS_WRITE;
    if(file_info_is_dir(&info)) flags |= MG_FS_DIR;
    return flags;
}

void fs_list(const char* path, void (*callback)(const char*, void*), void* context) {
    ZELK_LOG_D(TAG, "fs_list: %s", path);
    StorageRecord storage;
    File* dir = storage_file_alloc(storage.get());
    if(storage_dir_open(dir, path)) {
        char name[255];
        while(storage_dir_read(dir, nullptr, name, sizeof(name))) callback(name, context);
    }
    storage_dir_close(dir);
    storage_file_free(dir);
}

void* fs_open(const char* path, int flags) {
    ZELK_LOG_D(TAG, "fs_open: %s (flags: 0x%x)", path, (unsigned)flags);
    if(flags & MG_FS_DIR) {
        ZELK_LOG_W(TAG, "TODO: %s MG_FS_DIR", "fs_open");
        return nullptr;
    }
    StorageRecord storage;
    File* file = storage_file_alloc(storage.get());
    // The write bit decides alone: read and write together also open for appending and create a
    // missing file, while a plain read needs an existing one.
    bool opened = (flags & MG_FS_WRITE) ? storage_file_open(file, path, FSAM_READ_WRITE, FSOM_OPEN_APPEND)
                                        : storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING);
    if(!opened) {
        storage_file_free(file);
        return nullptr;
    }
    return file;
}

void fs_close(void* fd) {
    ZELK_LOG_D(TAG, "fs_close: fd=%p", fd);
    File* file = static_cast<File*>(fd);
    storage_file_close(file);
    storage_file_free(file);
}

size_t fs_read(void* fd, void* buffer, size_t length) {
    size_t result = storage_file_read(static_cast<File*>(fd), buffer, length);
    ZELK_LOG_T(TAG, "fs_read: fd=%p, len=%zu, result=%zu", fd, length, result);
    return result;
}

size_t fs_write(void* fd, const void* buffer, size_t length) {
    ZELK_LOG_T(TAG, "fs_write: fd=%p, len=%zu", fd, length);
    size_t result = storage_file_write(static_cast<File*>(fd), buffer, length);
    ZELK_LOG_T(TAG, "fs_write: result=%zu", result);
    return result;
}

size_t fs_seek(void* fd, size_t offset) {
    // The result is the success of the storage seek turned into a number, 1 for success, not the
    // new position.
    size_t result = storage_file_seek(static_cast<File*>(fd), (uint32_t)offset, true);
    ZELK_LOG_D(TAG, "fs_seek: fd=%p, offset=%zu, result=%zu", fd, offset, result);
    return result;
}

bool fs_rename(const char* from, const char* to) {
    ZELK_LOG_D(TAG, "fs_rename: %s -> %s", from, to);
    ZELK_LOG_W(TAG, "TODO: %s", "fs_rename");
    return false;
}

bool fs_remove(const char* path) {
    ZELK_LOG_D(TAG, "fs_remove: %s", path);
    StorageRecord storage;
    return storage_common_remove(storage.get(), path) == FSE_OK;
}

bool fs_mkdir(const char* path) {
    ZELK_LOG_D(TAG, "fs_mkdir: %s", path);
    StorageRecord storage;
    FS_Error error = storage_common_mkdir(storage.get(), path);
    ZELK_LOG_D(TAG, "fs_mkdir: result=%d", (int)error);
    return error == FSE_OK;
}

// The initialisers are positional, so their order must stay that of the library's struct mg_fs.
struct mg_fs mg_fs_varnock = {
    fs_stat, fs_list, fs_open, fs_close, fs_read, fs_write, fs_seek, fs_rename, fs_remove, fs_mkdir,
};

}  // namespace

struct mg_fs* http_fs_get(void) {
    return &mg_fs_varnock;
}
