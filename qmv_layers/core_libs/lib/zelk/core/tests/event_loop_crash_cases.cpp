// Crash cases of the event loop, its timers and the kernel timers. Each runs
// in the task "crasher" (or in the handler of the test interrupt) of a child
// process; event_loop_crash_cases.h gives the message each must halt with.
#include "event_loop_crash_cases.h"

#include "crash_cases.h"

#include <zelk/core/event_loop.h>
#include <zelk/core/event_loop_timer.h>
#include <zelk/core/message_queue.h>
#include <zelk/core/timer.h>

#include <kernel/kernel.h>

namespace {

// Two empty callbacks for the two signatures: timers, the tick and pended callbacks get a context,
// subscriptions also get the object. They do nothing, so a halt comes from the API call under
// test.
void nothing(void*) {}
void nothing_event(void*, void*) {}

}  // namespace

// An active timer left over when the loop is freed.
CRASH_CASE(event_loop_free_with_active_timer, InTask) {
    ZelkEventLoop* loop = zelk_event_loop_alloc();
    ZelkEventLoopTimer* timer = zelk_event_loop_timer_alloc(loop, nothing, ZelkEventLoopTimerTypeOnce, nullptr);
    // The loop is never run, and 1000 ticks are far off, so nothing can expire or stop the timer
    // before the free.
    zelk_event_loop_timer_start(timer, 1000);
    zelk_event_loop_free(loop);
}

// A level subscription whose condition holds is still waiting at free.
CRASH_CASE(event_loop_free_with_waiting_subscription, InTask) {
    ZelkEventLoop* loop = zelk_event_loop_alloc();
    ZelkMessageQueue* queue = zelk_message_queue_alloc(1, 1);
    uint8_t byte = 0;
    // The byte goes in before the subscription, so the In condition already holds when the loop is
    // freed without having run.
    zelk_message_queue_put(queue, &byte, 0);
    zelk_event_loop_subscribe_message_queue(loop, queue, ZelkEventLoopEventIn, nothing_event, nullptr);
    zelk_event_loop_free(loop);
}

// The free is issued from a pended callback, which runs inside zelk_event_loop_run. `loop` is
// static because the lambda captures nothing.
CRASH_CASE(event_loop_free_while_running, InTask) {
    static ZelkEventLoop* loop;
    loop = zelk_event_loop_alloc();
    zelk_event_loop_pend_callback(
        loop, [](void*) { zelk_event_loop_free(loop); }, nullptr);
    zelk_event_loop_run(loop);
}

// Owner-only calls from another task.
CRASH_CASE(event_loop_pend_from_another_thread, InTask) {
    static ZelkEventLoop* loop;
    static KernStaticTask other;
    // The crasher allocates the loop and so owns it; `other` then makes the call as a different
    // task.
    loop = zelk_event_loop_alloc();
    kern_task_create_static([](void*) { zelk_event_loop_pend_callback(loop, nothing, nullptr); }, "other", 1024,
                            nullptr, 20, nullptr, &other);
    // The owner stays alive and idle, so the halt can only come from the other task. The static
    // task block and loop pointer stay valid for it meanwhile.
    for(;;) kern_task_delay(1000);
}

// The second call asks for the other direction, Out after In, and must halt all the same: a loop
// takes one subscription per object, not one per direction.
CRASH_CASE(event_loop_subscribe_twice, InTask) {
    ZelkEventLoop* loop = zelk_event_loop_alloc();
    ZelkMessageQueue* queue = zelk_message_queue_alloc(1, 1);
    zelk_event_loop_subscribe_message_queue(loop, queue, ZelkEventLoopEventIn, nothing_event, nullptr);
    zelk_event_loop_subscribe_message_queue(loop, queue, ZelkEventLoopEventOut, nothing_event, nullptr);
}

// One In subscription per object across all loops.
CRASH_CASE(event_loop_second_reader_in_another_loop, InTask) {
    static ZelkMessageQueue* queue;
    static KernStaticTask other;
    queue = zelk_message_queue_alloc(1, 1);
    ZelkEventLoop* loop = zelk_event_loop_alloc();
    zelk_event_loop_subscribe_message_queue(loop, queue, ZelkEventLoopEventIn, nothing_event, nullptr);
    kern_task_create_static(
        [](void*) {
            // The second loop is allocated in the other task, which makes that task its owner. The
            // ownership rule is therefore kept, and only the second In subscription on the queue
            // is at issue.
            ZelkEventLoop* other_loop = zelk_event_loop_alloc();
            zelk_event_loop_subscribe_message_queue(other_loop, queue, ZelkEventLoopEventIn, nothing_event, nullptr);
        },
        "other", 1024, nullptr, 20, nullptr, &other);
    for(;;) kern_task_delay(1000);
}

// The edge flag only modifies a direction, and neither In nor Out is given. This is the one case
// whose expected message is "Fatal Error" instead of "zelk_check failed".
CRASH_CASE(event_loop_subscribe_without_direction, InTask) {
    ZelkEventLoop* loop = zelk_event_loop_alloc();
    ZelkMessageQueue* queue = zelk_message_queue_alloc(1, 1);
    zelk_event_loop_subscribe_message_queue(loop, queue, ZelkEventLoopEventFlagEdge, nothing_event, nullptr);
}

// Code that cannot know whether a subscription is still there has to ask
// zelk_event_loop_is_subscribed first, as the delivery test does for Once subscriptions.
CRASH_CASE(event_loop_unsubscribe_not_subscribed, InTask) {
    ZelkEventLoop* loop = zelk_event_loop_alloc();
    ZelkMessageQueue* queue = zelk_message_queue_alloc(1, 1);
    zelk_event_loop_unsubscribe(loop, queue);
}

// The object refuses to go while a loop still waits on it.
CRASH_CASE(event_loop_free_subscribed_queue, InTask) {
    ZelkEventLoop* loop = zelk_event_loop_alloc();
    ZelkMessageQueue* queue = zelk_message_queue_alloc(1, 1);
    zelk_event_loop_subscribe_message_queue(loop, queue, ZelkEventLoopEventIn, nothing_event, nullptr);
    zelk_message_queue_free(queue);
}

CRASH_CASE(event_loop_tick_with_zero_interval, InTask) {
    ZelkEventLoop* loop = zelk_event_loop_alloc();
    zelk_event_loop_tick_set(loop, 0, nothing, nullptr);
}

// No pass of the loop comes between the free and the start; the owner makes both requests back to
// back.
CRASH_CASE(event_loop_timer_request_after_free, InTask) {
    ZelkEventLoop* loop = zelk_event_loop_alloc();
    ZelkEventLoopTimer* timer = zelk_event_loop_timer_alloc(loop, nothing, ZelkEventLoopTimerTypeOnce, nullptr);
    zelk_event_loop_timer_free(timer);
    zelk_event_loop_timer_start(timer, 10);
}

// The cast gets 2 past the compiler; the case relies on that value naming no timer type.
CRASH_CASE(event_loop_timer_of_unknown_type, InTask) {
    ZelkEventLoop* loop = zelk_event_loop_alloc();
    zelk_event_loop_timer_alloc(loop, nothing, static_cast<ZelkEventLoopTimerType>(2), nullptr);
}

// Zero is accepted for a one-shot timer, which then fires in the next pass, but a periodic one
// would be due again without end.
CRASH_CASE(event_loop_periodic_timer_of_zero_interval, InTask) {
    ZelkEventLoop* loop = zelk_event_loop_alloc();
    ZelkEventLoopTimer* timer = zelk_event_loop_timer_alloc(loop, nothing, ZelkEventLoopTimerTypePeriodic, nullptr);
    zelk_event_loop_timer_start(timer, 0);
}

// ZelkWaitForever is a marker for waiting without limit, not an interval that a timer can count
// down.
CRASH_CASE(kernel_timer_start_forever, InTask) {
    ZelkTimer* timer = zelk_timer_alloc(nothing, ZelkTimerTypeOnce, nullptr);
    zelk_timer_start(timer, ZelkWaitForever);
}

// The only case here that runs in the interrupt handler; the others run in the crasher task.
CRASH_CASE(kernel_timer_alloc_in_interrupt, InInterrupt) { zelk_timer_alloc(nothing, ZelkTimerTypeOnce, nullptr); }
