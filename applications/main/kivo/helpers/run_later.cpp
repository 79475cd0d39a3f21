/*
 * Keeps the callback, its context and a one-shot timer in one heap block, which fire unpacks to
 * make the call.
 */
#include "run_later.h"

#include <zelk/core/check.h>

#include <cstdlib>

namespace {

void fire(void* context) {
    auto* later = static_cast<RunLater*>(context);
    // The block is not freed here, so the caller's pointer stays good for run_later_cancel.
    later->callback(later->callback_context);
}

}  // namespace

RunLater* run_later(ZelkEventLoop* event_loop, RunLaterCallback callback, void* context, uint32_t delay_ms) {
    zelk_check(event_loop);
    zelk_check(callback);
    auto* later = static_cast<RunLater*>(malloc(sizeof(RunLater)));
    zelk_check(later);
    later->callback = callback;
    later->callback_context = context;
    later->timer = zelk_event_loop_timer_alloc(event_loop, fire, ZelkEventLoopTimerTypeOnce, later);
    zelk_event_loop_timer_start(later->timer, delay_ms);
    return later;
}

void run_later_cancel(RunLater* later) {
    zelk_check(later);
    // The timer goes first, because its context is the block freed next.
    zelk_event_loop_timer_free(later->timer);
    free(later);
}
