// Event loop: the per-thread dispatcher. One thread owns one loop; the loop
// runs callbacks on that thread when subscribed kernel objects (message
// queues, stream buffers, semaphores, event flags) become readable or
// writable, when loop timers (event_loop_timer.h) or the tick expire, for
// callbacks pended by the owner, and for custom event bits.
//
// The loop sleeps on notification index 2 of its owner task, where five wake
// bits (ZelkEventLoopFlag) are posted.
//
// Threading rules:
//   - every call is for the owner thread only (check failure otherwise),
//     except zelk_event_loop_stop and zelk_event_loop_set_custom_event,
//     which any thread or interrupt may call;
//   - a pass serves at most one waiting subscription and one expired timer,
//     so level subscriptions are served round-robin;
//   - misuse halts with a check failure; nothing is reported by return value;
//   - before freeing a loop, stop or free its timers and let the loop apply
//     those requests, and leave no subscription waiting; subscriptions still
//     in place are released by the free, so their objects may be freed.
#pragma once

#include "base.h"
#include "event_flag.h"
#include "event_loop_link_i.h"
#include "message_queue.h"
#include "semaphore.h"
#include "stream_buffer.h"

typedef enum : uint32_t {
    ZelkEventLoopFlagEvent = (1u << 0),  // a subscription is waiting
    ZelkEventLoopFlagStop = (1u << 1),
    ZelkEventLoopFlagTimer = (1u << 2),    // timer requests queued
    ZelkEventLoopFlagPending = (1u << 3),  // pended callbacks
    ZelkEventLoopFlagCustom = (1u << 4),
} ZelkEventLoopFlag;

typedef enum {
    ZelkEventLoopStateStopped = 0,
    ZelkEventLoopStateRunning = 1,
} ZelkEventLoopState;

typedef enum {
    ZelkEventLoopProcessStatusComplete = 0,
    ZelkEventLoopProcessStatusIncomplete = 1,
    ZelkEventLoopProcessStatusFreeLater = 2,
} ZelkEventLoopProcessStatus;

typedef struct ZelkEventLoop ZelkEventLoop;

typedef void (*ZelkEventLoopEventCallback)(void* object, void* context);
typedef void (*ZelkEventLoopTickCallback)(void* context);
typedef void (*ZelkEventLoopPendingCallback)(void* context);
typedef void (*ZelkEventLoopCustomCallback)(uint32_t events, void* context);

// A new Stopped loop owned by the calling thread. Installs the loop's own
// signal callback (ZelkSignalExit stops the loop) when the thread has none.
ZelkEventLoop* zelk_event_loop_alloc();
// Owner only, Stopped loops only; no active timer nor waiting subscription
// may be left once the queued timer requests are applied.
void zelk_event_loop_free(ZelkEventLoop* loop);

// Owner only: runs passes until the Stop bit is seen.
void zelk_event_loop_run(ZelkEventLoop* loop);
// Any thread or interrupt.
void zelk_event_loop_stop(ZelkEventLoop* loop);

// Owner only: runs `callback` on a later pass, in call order.
void zelk_event_loop_pend_callback(ZelkEventLoop* loop, ZelkEventLoopPendingCallback callback, void* context);

// Owner only; bits set before the callback exists are delivered, merged, on
// the next pass.
void zelk_event_loop_set_custom_event_callback(ZelkEventLoop* loop, ZelkEventLoopCustomCallback callback,
                                               void* context);
// Any thread or interrupt: ORs `events` into the pending custom bits.
void zelk_event_loop_set_custom_event(ZelkEventLoop* loop, uint32_t events);

// Owner only: calls `callback` every `interval` ticks (from now) on passes
// where no timer fired; a late tick catches up, one per pass. NULL disables.
void zelk_event_loop_tick_set(ZelkEventLoop* loop, uint32_t interval, ZelkEventLoopTickCallback callback,
                              void* context);

// Owner only. `event` is ZelkEventLoopEventIn or Out, optionally with
// ZelkEventLoopEventFlagEdge and/or ZelkEventLoopEventFlagOnce. One
// subscription per object per loop, and one In and one Out per object
// across all loops. A level subscription whose condition already holds is
// delivered on the next pass.
void zelk_event_loop_subscribe_message_queue(ZelkEventLoop* loop, ZelkMessageQueue* queue, ZelkEventLoopEvent event,
                                             ZelkEventLoopEventCallback callback, void* context);
void zelk_event_loop_subscribe_stream_buffer(ZelkEventLoop* loop, ZelkStreamBuffer* buffer, ZelkEventLoopEvent event,
                                             ZelkEventLoopEventCallback callback, void* context);
void zelk_event_loop_subscribe_semaphore(ZelkEventLoop* loop, ZelkSemaphore* semaphore, ZelkEventLoopEvent event,
                                         ZelkEventLoopEventCallback callback, void* context);
void zelk_event_loop_subscribe_event_flag(ZelkEventLoop* loop, ZelkEventFlag* flag, ZelkEventLoopEvent event,
                                          ZelkEventLoopEventCallback callback, void* context);

// Owner only; safe from the subscription's own callback (the record is
// released once the callback returns).
void zelk_event_loop_unsubscribe(ZelkEventLoop* loop, void* object);
bool zelk_event_loop_is_subscribed(ZelkEventLoop* loop, void* object);
