// Mutexes, plain or recursive, with priority inheritance.
#pragma once

#include "base.h"

typedef enum {
    ZelkMutexTypeNormal = 0,
    ZelkMutexTypeRecursive = 1,
} ZelkMutexType;

typedef struct ZelkMutex ZelkMutex;
typedef void* ZelkThreadId;

ZelkMutex* zelk_mutex_alloc(ZelkMutexType type);
void zelk_mutex_free(ZelkMutex* mutex);
ZelkStatus zelk_mutex_acquire(ZelkMutex* mutex, uint32_t timeout);
ZelkStatus zelk_mutex_release(ZelkMutex* mutex);
ZelkThreadId zelk_mutex_get_owner(ZelkMutex* mutex);

// Holds `mutex` for the length of a scope: acquired without a time limit on
// construction, released on destruction; a failure of either halts.
class ZelkMutexLock {
public:
    explicit ZelkMutexLock(ZelkMutex* mutex);
    ~ZelkMutexLock();
    ZelkMutexLock(const ZelkMutexLock&) = delete;
    ZelkMutexLock& operator=(const ZelkMutexLock&) = delete;

private:
    ZelkMutex* mutex_;
};
