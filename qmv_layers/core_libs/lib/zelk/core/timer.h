// Kernel timers: the kernel's software timers, calling back on its timer
// task "TimersSrv" (priority 2, below every service). For code that has no
// event loop at hand; with a loop, prefer event_loop_timer.h.
//
// Threading rules: every call is for tasks only (check failure in an
// interrupt or with interrupts masked). zelk_timer_free and zelk_timer_flush
// wait for the timer task, so they must not be called from a timer callback.
#pragma once

#include "base.h"

typedef enum {
    ZelkTimerTypeOnce = 0,
    ZelkTimerTypePeriodic = 1,
} ZelkTimerType;

typedef void (*ZelkTimerCallback)(void* context);

typedef struct ZelkTimer ZelkTimer;

// A dormant timer; a periodic one re-arms itself once started.
ZelkTimer* zelk_timer_alloc(ZelkTimerCallback callback, ZelkTimerType type, void* context);
// Deletes the timer; once it returns no callback of it runs or will run.
void zelk_timer_free(ZelkTimer* timer);
// (Re)arms the timer with a period of `ticks` (not ZelkWaitForever).
// ZelkStatusErrorResource when the command could not be sent.
ZelkStatus zelk_timer_start(ZelkTimer* timer, uint32_t ticks);
ZelkStatus zelk_timer_stop(ZelkTimer* timer);
// Waits until the timer task has handled every command queued before.
void zelk_timer_flush();
