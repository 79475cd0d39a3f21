// A call made once, later, on an event loop's thread.
#pragma once

#include <zelk/core/event_loop.h>
#include <zelk/core/event_loop_timer.h>

typedef void (*RunLaterCallback)(void* context);

typedef struct {
    ZelkEventLoopTimer* timer;
    RunLaterCallback callback;
    void* callback_context;
} RunLater;

// Calls `callback(context)` once, `delay_ms` from now, on the loop's owner
// thread (the caller). Free the result with run_later_cancel, whether or not
// it has fired.
RunLater* run_later(ZelkEventLoop* event_loop, RunLaterCallback callback, void* context, uint32_t delay_ms);
// Stops the call if it has not been made yet and frees it.
void run_later_cancel(RunLater* run_later);
