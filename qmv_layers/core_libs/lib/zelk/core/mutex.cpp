/*
 * Builds normal and recursive mutexes on a kernel queue object kept in the same heap block as an
 * event loop link. A successful acquire signals Out on the link and a successful release signals
 * In. ZelkMutexLock ties the pair to a scope and treats any failure as a check failure.
 */
#include "mutex.h"

#include "check.h"
#include "event_loop_link_i.h"
#include "kernel.h"

#include <kernel/kernel.h>

#include <cstdlib>

struct ZelkMutex {
    KernStaticQueue container;
    ZelkEventLoopLink link;
    KernQueue* handle;
};

ZelkMutex* zelk_mutex_alloc(ZelkMutexType type) {
    zelk_check(!kern_in_isr());
    if(type != ZelkMutexTypeNormal && type != ZelkMutexTypeRecursive) zelk_crash(ZELK_CRASH_MESSAGE_DEFAULT);
    auto* mutex = static_cast<ZelkMutex*>(malloc(sizeof(ZelkMutex)));
    mutex->handle = kern_mutex_create_static(type == ZelkMutexTypeRecursive, &mutex->container);
    return mutex;
}

void zelk_mutex_free(ZelkMutex* mutex) {
    zelk_check(mutex);
    zelk_check(!kern_in_isr());
    // An event loop still linked to the mutex would be left with a dangling link after free().
    zelk_check(mutex->link.item_in == nullptr && mutex->link.item_out == nullptr);
    kern_queue_delete(mutex->handle);
    free(mutex);
}

ZelkStatus zelk_mutex_acquire(ZelkMutex* mutex, uint32_t timeout) {
    zelk_check(mutex);
    if(kern_in_isr()) return ZelkStatusErrorISR;
    if(!kern_mutex_take(mutex->handle, timeout)) {
        // Timeout 0 is a single try, so failure means the mutex was unavailable, not that a wait
        // ran out.
        return timeout != 0 ? ZelkStatusErrorTimeout : ZelkStatusErrorResource;
    }
    zelk_event_loop_link_notify(&mutex->link, ZelkEventLoopEventOut);
    return ZelkStatusOk;
}

ZelkStatus zelk_mutex_release(ZelkMutex* mutex) {
    zelk_check(mutex);
    if(kern_in_isr()) return ZelkStatusErrorISR;
    // As for a semaphore: the task the release wakes may free the mutex,
    // so it runs only once the loop has been told.
    ZELK_CRITICAL_ENTER();
    bool given = kern_mutex_give(mutex->handle);
    // A refused give changes nothing for waiters, so no event is sent and the caller gets
    // ZelkStatusErrorResource.
    if(given) zelk_event_loop_link_notify(&mutex->link, ZelkEventLoopEventIn);
    ZELK_CRITICAL_EXIT();
    return given ? ZelkStatusOk : ZelkStatusErrorResource;
}

ZelkThreadId zelk_mutex_get_owner(ZelkMutex* mutex) {
    zelk_check(mutex);
    return kern_mutex_holder(mutex->handle);
}

ZelkMutexLock::ZelkMutexLock(ZelkMutex* mutex) : mutex_(mutex) {
    // Waits without limit, so what fails here is a call such as one from an interrupt, which
    // acquire refuses.
    zelk_check(zelk_mutex_acquire(mutex_, ZelkWaitForever) == ZelkStatusOk);
}

ZelkMutexLock::~ZelkMutexLock() { zelk_check(zelk_mutex_release(mutex_) == ZelkStatusOk); }
