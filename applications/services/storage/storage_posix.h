// The standard library's low-level file calls on the storage client, so that
// code written against open/read/lseek/close works on "/ext" and "/bkp"
// paths (aliases included). Descriptors are small numbers, lowest free
// first. Set up once by the storage service; the calls block like the
// storage client and must not be made from the service's own thread.
#pragma once

#include "storage.h"

#include <sys/types.h>

struct stat;

// The standard library's open flags as the device's C library defines them.
enum : int {
    StoragePosixWriteOnly = 0x1,
    StoragePosixReadWrite = 0x2,
    StoragePosixAppend = 0x8,
    StoragePosixCreate = 0x200,
    StoragePosixTruncate = 0x400,
};

// Once; a second call halts.
void storage_posix_api_init(Storage* storage);

extern "C" {
int _open(const char* path, int flags, ...);
int _close(int fd);
int _read(int fd, void* buffer, size_t count);
int _write(int fd, const void* buffer, size_t count);
off_t _lseek(int fd, off_t pos, int whence);
int _fstat(int fd, struct stat* st);
int _isatty(int fd);
}
