/*
 * Wraps the kernel's software timers in heap objects that carry their own kernel storage, a
 * callback and its context. Start, stop and delete are commands sent to the timer task, which
 * later runs the callback through a trampoline that finds the object by the timer's id. Flushing
 * queues a marker function behind earlier commands and waits for it to run; freeing relies on this
 * before it releases the memory.
 */
#include "timer.h"

#include "check.h"
#include "kernel.h"

#include <kernel/kernel.h>

#include <cstdlib>

struct ZelkTimer {
    // The kernel timer lives inside this object, so the object must outlast the kernel's use of
    // it.
    KernStaticTimer container;
    ZelkTimerCallback cb_func;
    void* cb_context;
    KernTimer* handle;
};

namespace {

// Dormant until started: the kernel needs some period at creation.
constexpr KernTick kDormantPeriod = 0xFFFFFFFFu;
constexpr uint32_t kFlushDone = 1u;

void timer_trampoline(KernTimer* handle) {
    auto* timer = static_cast<ZelkTimer*>(kern_timer_id(handle));
    timer->cb_func(timer->cb_context);
}

void flush_mark(void* group, uint32_t bits) {
    // With the scheduler held, the waiter cannot run (and free the group on
    // its stack) before the set has finished with it.
    kern_suspend_all();
    kern_event_group_set(static_cast<KernEventGroup*>(group), bits);
    kern_resume_all();
}

}  // namespace

ZelkTimer* zelk_timer_alloc(ZelkTimerCallback callback, ZelkTimerType type, void* context) {
    zelk_check(!zelk_kernel_is_irq_or_masked());
    zelk_check(callback);
    auto* timer = static_cast<ZelkTimer*>(calloc(1, sizeof(ZelkTimer)));
    timer->cb_func = callback;
    timer->cb_context = context;
    timer->handle = kern_timer_create_static(nullptr, kDormantPeriod, type == ZelkTimerTypePeriodic, timer,
                                             timer_trampoline, &timer->container);
    return timer;
}

void zelk_timer_free(ZelkTimer* timer) {
    zelk_check(!zelk_kernel_is_irq_or_masked());
    zelk_check(timer);
    // Success only means that the delete command was queued. The flush then waits until the timer
    // task has carried it out, since `container` may be in use until then.
    zelk_check(kern_timer_delete(timer->handle, kKernWaitForever));
    zelk_timer_flush();
    free(timer);
}

ZelkStatus zelk_timer_start(ZelkTimer* timer, uint32_t ticks) {
    zelk_check(!zelk_kernel_is_irq_or_masked());
    zelk_check(timer);
    zelk_check(ticks != ZelkWaitForever);
    // Changing the period also arms a dormant timer, so no separate start command is needed.
    if(!kern_timer_change_period(timer->handle, ticks, kKernWaitForever)) return ZelkStatusErrorResource;
    return ZelkStatusOk;
}

ZelkStatus zelk_timer_stop(ZelkTimer* timer) {
    zelk_check(!zelk_kernel_is_irq_or_masked());
    zelk_check(timer);
    zelk_check(kern_timer_stop(timer->handle, kKernWaitForever));
    return ZelkStatusOk;
}

void zelk_timer_flush() {
    KernStaticEventGroup storage;
    KernEventGroup* group = kern_event_group_create_static(&storage);
    zelk_check(kern_pend_function_call(flush_mark, group, kFlushDone, kKernWaitForever));
    // The group is on this stack frame, so the wait has no time limit: returning early would leave
    // the queued marker with a dead pointer.
    uint32_t bits = kern_event_group_wait(group, kFlushDone, true, true, kKernWaitForever);
    zelk_check(bits & kFlushDone);
    kern_event_group_delete(group);
}
