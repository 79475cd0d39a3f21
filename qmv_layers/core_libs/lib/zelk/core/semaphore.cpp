/*
 * Wraps a kernel semaphore, whose storage sits inside the object, and ties it to the event loop.
 * Taking and giving pick the interrupt or the task variant of the kernel call and then notify the
 * link: a successful take reports Out, because there is room for another give, and a successful
 * give reports In, because there is a count to take. The contract at the end lets a loop reach
 * that link and ask whether either condition holds now.
 */
#include "semaphore.h"

#include "check.h"
#include "kernel.h"
#include "primitives_i.h"

#include <kernel/kernel.h>

#include <cstdlib>

struct ZelkSemaphore {
    KernStaticQueue container;
    ZelkEventLoopLink link;
    KernQueue* handle;
    uint32_t max_count;
};

ZelkSemaphore* zelk_semaphore_alloc(uint32_t max_count, uint32_t initial_count) {
    zelk_check(!kern_in_isr());
    zelk_check(max_count > 0);
    zelk_check(initial_count <= max_count);
    auto* sem = static_cast<ZelkSemaphore*>(malloc(sizeof(ZelkSemaphore)));
    sem->max_count = max_count;
    if(max_count == 1) {
        sem->handle = kern_semaphore_create_binary_static(&sem->container);
        // The binary kind takes no starting count on creation, so an initial count of 1 is given
        // by hand.
        if(initial_count == 1) zelk_check(kern_semaphore_give(sem->handle));
    } else {
        sem->handle = kern_semaphore_create_counting_static(max_count, initial_count, &sem->container);
    }
    return sem;
}

void zelk_semaphore_free(ZelkSemaphore* sem) {
    zelk_check(sem);
    zelk_check(!kern_in_isr());
    zelk_check(sem->link.item_in == nullptr && sem->link.item_out == nullptr);
    // The handle lives in `container`, so the kernel must let go of it before the memory is freed.
    kern_queue_delete(sem->handle);
    free(sem);
}

ZelkStatus zelk_semaphore_acquire(ZelkSemaphore* sem, uint32_t timeout) {
    zelk_check(sem);
    if(kern_in_isr()) {
        // An interrupt handler cannot block, so a non-zero timeout is refused before the semaphore
        // is touched.
        if(timeout != 0) return ZelkStatusErrorParameter;
        bool woken = false;
        if(!kern_semaphore_take_from_isr(sem->handle, &woken)) return ZelkStatusErrorResource;
        kern_yield_from_isr(woken);
    } else if(!kern_semaphore_take(sem->handle, timeout)) {
        // A failed take without waiting means the count was zero, which is reported as a lack of
        // resource and not as a timeout.
        return timeout != 0 ? ZelkStatusErrorTimeout : ZelkStatusErrorResource;
    }
    zelk_event_loop_link_notify(&sem->link, ZelkEventLoopEventOut);
    return ZelkStatusOk;
}

ZelkStatus zelk_semaphore_release(ZelkSemaphore* sem) {
    zelk_check(sem);
    if(kern_in_isr()) {
        bool woken = false;
        if(!kern_semaphore_give_from_isr(sem->handle, &woken)) return ZelkStatusErrorResource;
        kern_yield_from_isr(woken);
    } else {
        // The waiter this give wakes may free the semaphore as soon as it
        // runs; inside the critical section it runs only after the loop has
        // been told, never while this call still reads the semaphore.
        ZELK_CRITICAL_ENTER();
        bool given = kern_semaphore_give(sem->handle);
        if(given) zelk_event_loop_link_notify(&sem->link, ZelkEventLoopEventIn);
        ZELK_CRITICAL_EXIT();
        return given ? ZelkStatusOk : ZelkStatusErrorResource;
    }
    zelk_event_loop_link_notify(&sem->link, ZelkEventLoopEventIn);
    return ZelkStatusOk;
}

uint32_t zelk_semaphore_get_count(ZelkSemaphore* sem) {
    zelk_check(sem);
    return kern_queue_count(sem->handle);
}

uint32_t zelk_semaphore_get_space(ZelkSemaphore* sem) {
    zelk_check(sem);
    // With a maximum of 3 and a count of 1 this gives 2, the number of releases that would still
    // succeed.
    return sem->max_count - kern_queue_count(sem->handle);
}

static ZelkEventLoopLink* sem_get_link(void* object) { return &static_cast<ZelkSemaphore*>(object)->link; }

// In means an acquire could succeed now, Out that a release could; another event value halts.
static bool sem_get_level(void* object, ZelkEventLoopEvent event) {
    auto* sem = static_cast<ZelkSemaphore*>(object);
    if(event == ZelkEventLoopEventIn) return zelk_semaphore_get_count(sem) > 0;
    if(event == ZelkEventLoopEventOut) return zelk_semaphore_get_space(sem) > 0;
    zelk_crash(ZELK_CRASH_MESSAGE_DEFAULT);
}

const ZelkEventLoopContract* zelk_semaphore_contract() {
    static const ZelkEventLoopContract contract = {sem_get_link, sem_get_level};
    return &contract;
}
