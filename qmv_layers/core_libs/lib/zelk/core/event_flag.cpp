/*
 * Wraps a kernel event group as a set of 24 flags that tasks can wait on and an event loop can
 * subscribe to. Setting bits tells the In side of the object's link, while clearing them, or a
 * wait that succeeds, tells the Out side. A set made in an interrupt is handed to the kernel's
 * timer task, so both the bits and the notice come later. The contract at the end gives the loop
 * its way to the link and to the current level.
 */
#include "event_flag.h"

#include "check.h"
#include "kernel.h"
#include "primitives_i.h"

#include <kernel/kernel.h>

#include <cstdlib>

struct ZelkEventFlag {
    KernStaticEventGroup container;
    ZelkEventLoopLink link;
    KernEventGroup* handle;
};

// Exclusive bound: 0xFFFFFF, all 24 bits, passes the checks and 0x1000000 halts.
static constexpr uint32_t kEventFlagLimit = 0x1000000u;

ZelkEventFlag* zelk_event_flag_alloc() {
    zelk_check(!kern_in_isr());
    auto* flag = static_cast<ZelkEventFlag*>(malloc(sizeof(ZelkEventFlag)));
    flag->handle = kern_event_group_create_static(&flag->container);
    return flag;
}

void zelk_event_flag_free(ZelkEventFlag* flag) {
    zelk_check(flag);
    zelk_check(!kern_in_isr());
    // A subscribed loop still holds this object's address and would use it after the free, so
    // unsubscribe first.
    zelk_check(flag->link.item_in == nullptr && flag->link.item_out == nullptr);
    kern_event_group_delete(flag->handle);
    free(flag);
}

// Runs on the kernel's timer task for a set made in an interrupt, and only
// then tells the event loop: a loop told from the interrupt itself could
// look before the bits land, and a level subscriber would miss the event.
static void event_flag_deferred_set(void* object, uint32_t flags) {
    auto* flag = static_cast<ZelkEventFlag*>(object);
    uint32_t result = kern_event_group_set(flag->handle, flags);
    if(result & flags) zelk_event_loop_link_notify(&flag->link, ZelkEventLoopEventIn);
}

uint32_t zelk_event_flag_set(ZelkEventFlag* flag, uint32_t flags) {
    zelk_check(flag);
    zelk_check(flags < kEventFlagLimit);
    uint32_t result;
    ZELK_CRITICAL_ENTER();
    if(kern_in_isr()) {
        // The loop hears of it from the deferred set, once the bits are
        // there; told now, it would look before they land.
        bool woken = false;
        if(kern_pend_function_call_from_isr(event_flag_deferred_set, flag, flags, &woken)) {
            // The group hasn't changed yet, so the caller gets back the bits it asked for, not the
            // group's state.
            result = flags;
            kern_yield_from_isr(woken);
        } else {
            result = (uint32_t)ZelkStatusErrorResource;
        }
    } else {
        result = kern_event_group_set(flag->handle, flags);
        if(result & flags) zelk_event_loop_link_notify(&flag->link, ZelkEventLoopEventIn);
    }
    ZELK_CRITICAL_EXIT();
    return result;
}

uint32_t zelk_event_flag_clear(ZelkEventFlag* flag, uint32_t flags) {
    zelk_check(flag);
    zelk_check(flags < kEventFlagLimit);
    uint32_t result;
    ZELK_CRITICAL_ENTER();
    if(kern_in_isr()) {
        // The interrupt clear returns only whether it was accepted, so the value to return is read
        // beforehand.
        result = kern_event_group_get(flag->handle);
        if(!kern_event_group_clear_from_isr(flag->handle, flags)) result = (uint32_t)ZelkStatusErrorResource;
    } else {
        result = kern_event_group_clear(flag->handle, flags);
    }
    if(result & flags) zelk_event_loop_link_notify(&flag->link, ZelkEventLoopEventOut);
    ZELK_CRITICAL_EXIT();
    return result;
}

uint32_t zelk_event_flag_get(ZelkEventFlag* flag) {
    zelk_check(flag);
    return kern_event_group_get(flag->handle);
}

uint32_t zelk_event_flag_wait(ZelkEventFlag* flag, uint32_t flags, uint32_t options, uint32_t timeout) {
    zelk_check(flag);
    zelk_check(!kern_in_isr());
    zelk_check(flags < kEventFlagLimit);
    bool wait_all = options & ZelkFlagWaitAll;
    bool clear = !(options & ZelkFlagNoClear);
    uint32_t result = kern_event_group_wait(flag->handle, flags, clear, wait_all, timeout);
    // With flags 0x5, a result of 0x4 is enough for an any-bit wait but fails ZelkFlagWaitAll.
    bool met = wait_all ? (result & flags) == flags : (result & flags) != 0;
    if(!met) return timeout != 0 ? (uint32_t)ZelkFlagErrorTimeout : (uint32_t)ZelkFlagErrorResource;
    zelk_event_loop_link_notify(&flag->link, ZelkEventLoopEventOut);
    return result;
}

static ZelkEventLoopLink* flag_get_link(void* object) { return &static_cast<ZelkEventFlag*>(object)->link; }

// Out holds while at least one bit is clear: 0 gives Out only, 0xFFFFFF gives In only, and
// anything between gives both. The event must come without Edge or Once bits, since with them it
// matches neither test and halts.
static bool flag_get_level(void* object, ZelkEventLoopEvent event) {
    uint32_t bits = zelk_event_flag_get(static_cast<ZelkEventFlag*>(object)) & 0xFFFFFFu;
    if(event == ZelkEventLoopEventIn) return bits != 0;
    if(event == ZelkEventLoopEventOut) return bits != 0xFFFFFFu;
    zelk_crash(ZELK_CRASH_MESSAGE_DEFAULT);
}

const ZelkEventLoopContract* zelk_event_flag_contract() {
    static const ZelkEventLoopContract contract = {flag_get_link, flag_get_level};
    return &contract;
}
