/*
 * Keeps a loop's timers and tells the loop how long it may sleep. Start, stop and free only note a
 * request in the timer and queue it; zelk_event_loop_timer_process_queue applies it on a pass and
 * is the one place where records are deleted, so a callback can stop or free its own timer.
 * Running timers stay ordered by remaining time, and the front one alone decides both the wait and
 * the next expiry.
 */
#include "event_loop_timer.h"

#include "check.h"
#include "event_loop_i.h"
#include "kernel.h"

namespace {

using TimerList = ZelkEventLoopList<ZelkEventLoopTimer>;

uint32_t remaining_time(const ZelkEventLoopTimer* timer, uint32_t now) {
    uint32_t elapsed = now - timer->start_time;
    return elapsed < timer->interval ? timer->interval - elapsed : 0;
}

// Keeps the list ordered by remaining time; a timer goes behind others with
// the same remaining time.
void insert_timer(ZelkEventLoop* loop, ZelkEventLoopTimer* timer) {
    ZelkEventLoopCriticalSection critical;
    uint32_t now = zelk_get_tick();
    uint32_t remaining = remaining_time(timer, now);
    ZelkEventLoopListNode* position = loop->timer_list.last();
    // Compares with one common now, from the back. With 5, 20 and 20 left in the list, a new 20
    // goes last and a new 10 goes behind the 5. Overdue timers count as 0, so one that comes back
    // overdue waits behind the others.
    while(position && remaining_time(static_cast<ZelkEventLoopTimer*>(position->owner), now) > remaining) {
        position = loop->timer_list.prev_of(position);
    }
    loop->timer_list.insert_after(position, &timer->timer_node);
}

void remove_timer(ZelkEventLoopTimer* timer) {
    ZelkEventLoopCriticalSection critical;
    TimerList::remove(&timer->timer_node);
}

void check_timer(const ZelkEventLoopTimer* timer) {
    zelk_check(timer);
    zelk_event_loop_check_owner(timer->owner);
}

// Only the last request made before the loop's next pass takes effect.
void queue_request(ZelkEventLoopTimer* timer, ZelkEventLoopTimerRequest request) {
    check_timer(timer);
    if(timer->request != ZelkEventLoopTimerRequestNone) {
        // Free is final: a later request, even a second free, halts here, and after the next pass
        // the pointer is no longer valid.
        zelk_check(timer->request != ZelkEventLoopTimerRequestFree);
        TimerList::remove(&timer->queue_node);
    }
    timer->request = request;
    timer->owner->timer_queue.push_back(&timer->queue_node);
    zelk_event_loop_post(timer->owner, ZelkEventLoopFlagTimer);
}

}  // namespace

ZelkEventLoopTimer* zelk_event_loop_timer_alloc(ZelkEventLoop* loop, ZelkEventLoopTimerCallback callback,
                                                ZelkEventLoopTimerType type, void* context) {
    zelk_check(loop);
    zelk_event_loop_check_owner(loop);
    zelk_check(callback);
    zelk_check(type == ZelkEventLoopTimerTypeOnce || type == ZelkEventLoopTimerTypePeriodic);
    auto* timer = new ZelkEventLoopTimer{};
    timer->owner = loop;
    timer->callback = callback;
    timer->context = context;
    timer->timer_node.owner = timer;
    timer->queue_node.owner = timer;
    timer->request = ZelkEventLoopTimerRequestNone;
    timer->periodic = type == ZelkEventLoopTimerTypePeriodic;
    return timer;
}

void zelk_event_loop_timer_free(ZelkEventLoopTimer* timer) { queue_request(timer, ZelkEventLoopTimerRequestFree); }

void zelk_event_loop_timer_start(ZelkEventLoopTimer* timer, uint32_t interval) {
    check_timer(timer);
    // A period of 0 would fire on every pass and has no catch-up step.
    zelk_check(!timer->periodic || interval > 0);
    timer->next_interval = interval;
    queue_request(timer, ZelkEventLoopTimerRequestStart);
}

void zelk_event_loop_timer_restart(ZelkEventLoopTimer* timer) {
    check_timer(timer);
    // The interval is that of the last applied start, so a periodic timer that has never run still
    // has 0 and halts.
    zelk_check(!timer->periodic || timer->interval > 0);
    timer->next_interval = timer->interval;
    queue_request(timer, ZelkEventLoopTimerRequestStart);
}

void zelk_event_loop_timer_stop(ZelkEventLoopTimer* timer) { queue_request(timer, ZelkEventLoopTimerRequestStop); }

uint32_t zelk_event_loop_timer_get_remaining_time(const ZelkEventLoopTimer* timer) {
    check_timer(timer);
    // Doesn't ask whether the timer runs: a stopped one still counts down from its last start, and
    // a newly started one shows its previous run until the request is applied.
    return remaining_time(timer, zelk_get_tick());
}

uint32_t zelk_event_loop_timer_get_interval(const ZelkEventLoopTimer* timer) {
    check_timer(timer);
    return timer->interval;
}

void zelk_event_loop_timer_process_queue(ZelkEventLoop* loop) {
    while(ZelkEventLoopTimer* timer = loop->timer_queue.pop_front()) {
        // Done for each kind of request: a start needs a new place in the order, and a freed
        // record must be off the list before it is deleted.
        if(timer->active) remove_timer(timer);
        switch(timer->request) {
        case ZelkEventLoopTimerRequestStart:
            timer->active = true;
            timer->interval = timer->next_interval;
            // The interval counts from the pass that applies the request, not from the call that
            // made it.
            timer->start_time = zelk_get_tick();
            timer->request = ZelkEventLoopTimerRequestNone;
            insert_timer(loop, timer);
            break;
        case ZelkEventLoopTimerRequestStop:
            timer->active = false;
            timer->request = ZelkEventLoopTimerRequestNone;
            break;
        case ZelkEventLoopTimerRequestFree: delete timer; break;
        default: zelk_crash(ZELK_CRASH_MESSAGE_DEFAULT);
        }
    }
}

bool zelk_event_loop_timer_process_expired(ZelkEventLoop* loop) {
    ZelkEventLoopTimer* timer = loop->timer_list.front();
    if(!timer) return false;
    uint32_t elapsed = zelk_get_tick() - timer->start_time;
    if(elapsed < timer->interval) return false;
    // Stopped or freed from a callback of this pass: the loop applies that
    // request on its next pass, before looking at expiry again.
    if(timer->request == ZelkEventLoopTimerRequestStop || timer->request == ZelkEventLoopTimerRequestFree) {
        return false;
    }

    remove_timer(timer);
    // With start_time 100, interval 10 and 137 now, elapsed is 37 and start_time becomes 130: one
    // callback covers the three periods, and the next is due at 140.
    if(timer->periodic) {
        // Start of the latest whole period: missed periods are skipped.
        timer->start_time += timer->interval * (elapsed / timer->interval);
        insert_timer(loop, timer);
    } else {
        timer->active = false;
    }
    // Called last, with the list already in order. The record outlives the call even if the
    // callback frees the timer, because that only queues a request.
    timer->callback(timer->context);
    return true;
}

uint32_t zelk_event_loop_timer_get_wait_time(ZelkEventLoop* loop) {
    ZelkEventLoopTimer* timer = loop->timer_list.front();
    if(!timer) return ZelkWaitForever;
    return remaining_time(timer, zelk_get_tick());
}
