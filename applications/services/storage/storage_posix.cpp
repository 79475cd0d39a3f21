/*
 * Serves the C library's low-level file calls from the storage client by keeping a table from
 * small descriptor numbers to File objects. An open turns the flags into an access mode and an
 * open mode, allocates a File and enters it in the table once the storage side has accepted it.
 * Reads, writes, seeks and stats look the File up by its number, and a close frees it and gives
 * the number back. The table hangs off one shared instance, so storage_posix_api_init has to run
 * before the first open.
 */
#include "storage_posix.h"
#include "storage_i.h"

#include <zelk/core/check.h>
#include <zelk/core/log.h>

#include <sys/stat.h>

#include <cstring>
#include <map>

#define TAG "StoragePosix"

namespace {

struct StoragePosix {
    Storage* storage;
    std::map<uint16_t, File*> files;
};

StoragePosix* s_posix;

// at() does not return for a number that is not in the table, so callers need no null test.
File* file_of(int fd) { return s_posix->files.at(uint16_t(fd)); }

// The map iterates in ascending key order, so the first key that differs from the counter marks a
// gap. With 0, 1 and 3 open, the counter reaches 2, meets key 3 and stops, giving 2; an empty map
// gives 0.
uint16_t next_descriptor() {
    uint32_t fd = 0;
    for(const auto& [key, file] : s_posix->files) {
        if(key != fd) break;
        fd++;
    }
    // Keeps the narrowing cast below lossless.
    zelk_check(fd < 65535);
    return uint16_t(fd);
}

}  // namespace

void storage_posix_api_init(Storage* storage) {
    zelk_check(!s_posix);
    s_posix = new StoragePosix{storage, {}};
}

extern "C" int _open(const char* path, int flags, ...) {
    FS_AccessMode access_mode = (flags & StoragePosixWriteOnly)   ? FSAM_WRITE
                                : (flags & StoragePosixReadWrite) ? FSAM_READ_WRITE
                                                                  : FSAM_READ;
    // Create without truncate keeps what is there; truncate without create
    // needs the file to exist.
    bool truncate = false;
    FS_OpenMode open_mode;
    if(flags & StoragePosixAppend)
        open_mode = FSOM_OPEN_APPEND;
    else if((flags & StoragePosixCreate) && (flags & StoragePosixTruncate))
        open_mode = FSOM_CREATE_ALWAYS;
    else if(flags & StoragePosixCreate)
        open_mode = FSOM_OPEN_ALWAYS;
    else {
        open_mode = FSOM_OPEN_EXISTING;
        // A read-only open ignores the truncate flag, since the file could not be written anyway.
        truncate = (flags & StoragePosixTruncate) && access_mode != FSAM_READ;
    }
    File* file = storage_file_alloc(s_posix->storage);
    bool opened = storage_file_open(file, path, access_mode, open_mode);
    // A failed truncate counts as a failed open, so the File is freed below and no descriptor is
    // used up.
    if(opened && truncate) opened = storage_file_truncate(file);
    if(!opened) {
        ZELK_LOG_T(TAG, "Failed to open file %s, flags in %d, access_mode %d, open_mode %d, error %d", path, flags,
                   access_mode, open_mode, storage_file_get_error(file));
        // Freed after the log line, which still reads the error from it.
        storage_file_free(file);
        return -1;
    }
    uint16_t fd = next_descriptor();
    s_posix->files[fd] = file;
    ZELK_LOG_T(TAG, "Opened file %s, file %p", path, file);
    return fd;
}

extern "C" int _close(int fd) {
    File* file = file_of(fd);
    ZELK_LOG_T(TAG, "close %p", file);
    storage_file_free(file);
    s_posix->files.erase(uint16_t(fd));
    return 0;
}

extern "C" int _read(int fd, void* buffer, size_t count) {
    File* file = file_of(fd);
    ZELK_LOG_T(TAG, "read %p, count %d", file, int(count));
    return int(storage_file_read(file, buffer, count));
}

extern "C" int _write(int fd, const void* buffer, size_t count) {
    File* file = file_of(fd);
    ZELK_LOG_T(TAG, "write %p, count %d", file, int(count));
    return int(storage_file_write(file, buffer, count));
}

extern "C" off_t _lseek(int fd, off_t pos, int whence) {
    File* file = file_of(fd);
    ZELK_LOG_T(TAG, "lseek %p, pos %d, whence %d", file, int(pos), whence);
    int64_t base;
    switch(whence) {
    case 0: base = 0; break;
    case 1: base = int64_t(storage_file_tell(file)); break;
    case 2: base = int64_t(storage_file_size(file)); break;
    default: return -1;
    }
    // The sum is signed and 64 bits wide, so a backward move works before the range test: size 100
    // with pos -10 from the end gives 90. The seek below is then absolute, as the storage offset
    // is unsigned and cannot step back.
    int64_t position = base + int64_t(pos);
    // A position before the start, or past what a storage seek can reach,
    // is an error, not a silent move to 0.
    if(position < 0 || position > int64_t(UINT32_MAX)) return -1;
    if(!storage_file_seek(file, uint32_t(position), true)) return -1;
    return off_t(position);
}

extern "C" int _fstat(int fd, struct stat* st) {
    File* file = file_of(fd);
    ZELK_LOG_T(TAG, "fstat %p", file);
    memset(st, 0, sizeof(*st));
    st->st_mode = 0x8000;
    st->st_size = off_t(storage_file_size(file));
    return 0;
}

extern "C" int _isatty(int) { return 0; }

void storage_posix_api_deinit() {
    // Deletes the table but not the Files in it, so descriptors have to be closed first. The null
    // afterwards is what lets storage_posix_api_init pass its check again.
    delete s_posix;
    s_posix = nullptr;
}
