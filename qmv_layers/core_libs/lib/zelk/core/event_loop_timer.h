// Event-loop timers: timers that belong to one event loop and call back on
// its owner thread.
//
// Every call is for the loop's owner thread only (check failure otherwise)
// and needs no lock: alloc aside, each operation is a request that the loop
// applies on its next pass, and only the last request made before that pass
// takes effect. Times are in kernel ticks (1 ms). A freed timer is gone once
// the loop applied the Free; any request after zelk_event_loop_timer_free is
// misuse.
#pragma once

#include "base.h"

typedef struct ZelkEventLoop ZelkEventLoop;
typedef struct ZelkEventLoopTimer ZelkEventLoopTimer;

typedef enum {
    ZelkEventLoopTimerTypeOnce = 0,
    ZelkEventLoopTimerTypePeriodic = 1,
} ZelkEventLoopTimerType;

typedef void (*ZelkEventLoopTimerCallback)(void* context);

// An inactive timer of `loop`.
ZelkEventLoopTimer* zelk_event_loop_timer_alloc(ZelkEventLoop* loop, ZelkEventLoopTimerCallback callback,
                                                ZelkEventLoopTimerType type, void* context);
void zelk_event_loop_timer_free(ZelkEventLoopTimer* timer);
// (Re)starts with `interval` ticks from the time the loop applies it. A
// periodic timer needs a non-zero interval.
void zelk_event_loop_timer_start(ZelkEventLoopTimer* timer, uint32_t interval);
// Starts again with the current interval.
void zelk_event_loop_timer_restart(ZelkEventLoopTimer* timer);
void zelk_event_loop_timer_stop(ZelkEventLoopTimer* timer);
// Ticks left in the current period (0 once due); requests not yet applied
// do not count.
uint32_t zelk_event_loop_timer_get_remaining_time(const ZelkEventLoopTimer* timer);
uint32_t zelk_event_loop_timer_get_interval(const ZelkEventLoopTimer* timer);
