/*
 * Runs one thread's callbacks from a single blocking wait. Work is first stored in a list, queue
 * or bit set of the loop and then announced with a wake bit; the other order could use up the bit
 * before its work is there. A pass of zelk_event_loop_run takes the bits, serves what they stand
 * for, then tries one expired timer and, if none fired, the tick. The waiting list, the object
 * links and the custom bits are shared with other threads and interrupts, so they are touched in
 * critical sections; the rest belongs to the owner thread.
 */
#include "event_loop.h"

#include "check.h"
#include "event_loop_i.h"
#include "kernel.h"
#include "log.h"
#include "primitives_i.h"
#include "thread.h"

#include <kernel/kernel.h>

#define TAG "ZelkEventLoop"

namespace {

constexpr uint32_t kNotifyIndex = 2;
constexpr uint32_t kAllFlags = ZelkEventLoopFlagEvent | ZelkEventLoopFlagStop | ZelkEventLoopFlagTimer |
                               ZelkEventLoopFlagPending | ZelkEventLoopFlagCustom;

KernTaskHandle owner_task(const ZelkEventLoop* loop) { return static_cast<KernTaskHandle>(loop->thread_id); }

bool signal_callback(uint32_t signal, void* arg, void* context) {
    (void)arg;
    if(signal != ZelkSignalExit) return false;
    zelk_event_loop_stop(static_cast<ZelkEventLoop*>(context));
    return true;
}

// Puts the subscription at the tail of its loop's waiting list (unless it
// is there already) and wakes the loop. Any context.
void item_notify(ZelkEventLoopItem* item) {
    ZelkEventLoop* owner;
    {
        ZelkEventLoopCriticalSection critical;
        zelk_assert(item->owner);
        // Copied while the item is protected: once the section ends the item may be unsubscribed
        // and freed, so the post below uses only the copy.
        owner = item->owner;
        // A node linked twice would break the list. The test also merges notices: three changes
        // before the next pass give one entry and one callback.
        if(!item->waiting.linked()) owner->waiting_list.push_back(&item->waiting);
    }
    zelk_event_loop_post(owner, ZelkEventLoopFlagEvent);
}

ZelkEventLoopLink* link_of(const ZelkEventLoopItem* item) { return item->contract->get_link(item->object); }

void subscribe(ZelkEventLoop* loop, void* object, const ZelkEventLoopContract* contract, ZelkEventLoopEvent event,
               ZelkEventLoopEventCallback callback, void* context) {
    zelk_check(loop);
    zelk_event_loop_check_owner(loop);
    zelk_check(object);
    zelk_check(contract);
    zelk_check(callback);
    // The index is keyed by the object alone, so In and Out on one object can't both belong to
    // this loop.
    zelk_check(loop->tree.find(object) == loop->tree.end());

    // The index is owner-only; it is filled outside the critical section
    // so that no heap call runs with interrupts held off.
    auto* item = new ZelkEventLoopItem{};
    item->owner = loop;
    item->event = event;
    item->object = object;
    item->contract = contract;
    item->callback = callback;
    item->callback_context = context;
    item->waiting.owner = item;

    ZelkEventLoopLink* link = contract->get_link(object);
    {
        ZelkEventLoopCriticalSection critical;
        switch(event & ZelkEventLoopEventMask) {
        case ZelkEventLoopEventIn:
            zelk_check(link->item_in == nullptr);
            link->item_in = item;
            break;
        case ZelkEventLoopEventOut:
            zelk_check(link->item_out == nullptr);
            link->item_out = item;
            break;
        default: zelk_crash(ZELK_CRASH_MESSAGE_DEFAULT);
        }
    }
    loop->tree.emplace(object, item);

    // A level that already holds may see no further change to announce it, so the item queues
    // itself. Asking after the link is set leaves no gap: a change in between is either notified
    // or seen here.
    if(!(event & ZelkEventLoopEventFlagEdge) &&
       contract->get_level(object, static_cast<ZelkEventLoopEvent>(event & ZelkEventLoopEventMask))) {
        item_notify(item);
    }
}

bool item_level(const ZelkEventLoopItem* item) {
    return item->contract->get_level(item->object,
                                     static_cast<ZelkEventLoopEvent>(item->event & ZelkEventLoopEventMask));
}

// One waiting subscription per Event bit.
void process_waiting_list(ZelkEventLoop* loop) {
    ZelkEventLoopItem* item;
    {
        ZelkEventLoopCriticalSection critical;
        item = loop->waiting_list.pop_front();
    }
    if(!item) return;

    // Set first, so that the Once removal below keeps the record until the
    // callback has returned.
    loop->current_item = item;
    // With the index entry gone, the callback can subscribe the same object anew, but
    // unsubscribing it there without doing so fails the check for a known object.
    if(item->event & ZelkEventLoopEventFlagOnce) zelk_event_loop_unsubscribe(loop, item->object);

    ZelkEventLoopProcessStatus status = ZelkEventLoopProcessStatusComplete;
    if(item->event & ZelkEventLoopEventFlagEdge) {
        item->callback(item->object, item->callback_context);
    } else if(item_level(item)) {
        item->callback(item->object, item->callback_context);
        // A callback that unsubscribed may also have freed the object: its
        // level is asked only while the subscription still stands.
        if(item->owner && item_level(item)) status = ZelkEventLoopProcessStatusIncomplete;
    }
    loop->current_item = nullptr;
    // A NULL owner means the item was unsubscribed during this pass; it must not be queued again,
    // so this overrides Incomplete.
    if(!item->owner) status = ZelkEventLoopProcessStatusFreeLater;

    switch(status) {
    case ZelkEventLoopProcessStatusComplete: break;
    // Goes back to the tail: with A and B waiting and A still ready, the list becomes B, A and the
    // next pass serves B.
    case ZelkEventLoopProcessStatusIncomplete: item_notify(item); break;
    case ZelkEventLoopProcessStatusFreeLater: delete item; break;
    }

    bool more;
    {
        ZelkEventLoopCriticalSection critical;
        more = !loop->waiting_list.empty();
    }
    // One bit stands for the whole list and the wait has cleared it, so the rest needs a new one.
    if(more) zelk_event_loop_post(loop, ZelkEventLoopFlagEvent);
}

void process_pending(ZelkEventLoop* loop) {
    // Callbacks pended from a pended callback run in this same pass.
    while(!loop->pending_queue.empty()) {
        // Copied and popped before the call, since the callback may add to the queue. One that
        // pends itself each time would keep this loop from ending.
        ZelkEventLoopPendingQueueItem entry = loop->pending_queue.front();
        loop->pending_queue.pop_front();
        entry.callback(entry.context);
    }
}

void process_custom(ZelkEventLoop* loop) {
    if(!loop->custom.callback) return;  // the bits stay until a callback is set
    uint32_t events;
    {
        ZelkEventLoopCriticalSection critical;
        events = loop->custom.events;
        // Taken and zeroed in one section, so bits set meanwhile aren't lost. Bits that arrive
        // after the wait but before this point are taken too, and their own wake bit can then
        // bring a further call with 0.
        loop->custom.events = 0;
    }
    loop->custom.callback(events, loop->custom.context);
}

uint32_t tick_wait_time(const ZelkEventLoop* loop, uint32_t now) {
    if(!loop->tick.callback) return ZelkWaitForever;
    // Unsigned subtraction keeps this right across a counter wrap: prev_time 0xFFFFFFFB and now 5
    // give 10, so an interval of 100 leaves 90. An overdue tick gives 0, and the loop doesn't
    // sleep.
    uint32_t elapsed = now - loop->tick.prev_time;
    return elapsed < loop->tick.interval ? loop->tick.interval - elapsed : 0;
}

void process_tick(ZelkEventLoop* loop) {
    if(!loop->tick.callback) return;
    // With prev_time 100, interval 10 and now 135, three passes run the tick and move prev_time to
    // 110, 120 and 130; the fourth finds 5 elapsed and returns.
    if(zelk_get_tick() - loop->tick.prev_time < loop->tick.interval) return;
    // Advancing by the interval, not to now, lets a late tick catch up on
    // the following passes, one per pass.
    loop->tick.prev_time += loop->tick.interval;
    loop->tick.callback(loop->tick.callback_context);
}

// Wake bits are cleared by every wait, including the one that saw Stop. Work
// whose bit was eaten that way is still in its list: post its bit again so
// that a loop run again serves it on its first pass.
void repost_unserved(ZelkEventLoop* loop) {
    uint32_t flags = 0;
    {
        ZelkEventLoopCriticalSection critical;
        if(!loop->waiting_list.empty()) flags |= ZelkEventLoopFlagEvent;
        if(loop->custom.events && loop->custom.callback) flags |= ZelkEventLoopFlagCustom;
    }
    if(!loop->timer_queue.empty()) flags |= ZelkEventLoopFlagTimer;
    if(!loop->pending_queue.empty()) flags |= ZelkEventLoopFlagPending;
    if(flags) zelk_event_loop_post(loop, flags);
}

}  // namespace

void zelk_event_loop_post(ZelkEventLoop* loop, uint32_t flags) {
    // Masked interrupts count as interrupt context too: zelk_event_loop_link_notify reaches this
    // point inside its critical section, where the task variant isn't used.
    if(zelk_kernel_is_irq_or_masked()) {
        bool woken = false;
        kern_task_notify_from_isr(owner_task(loop), kNotifyIndex, flags, KernNotifySetBits, nullptr, &woken);
        kern_yield_from_isr(woken);
    } else {
        kern_task_notify(owner_task(loop), kNotifyIndex, flags, KernNotifySetBits, nullptr);
    }
}

void zelk_event_loop_check_owner(const ZelkEventLoop* loop) {
    zelk_check(zelk_thread_get_current_id() == loop->thread_id);
}

ZelkEventLoop* zelk_event_loop_alloc() {
    auto* loop = new ZelkEventLoop{};
    loop->thread_id = zelk_thread_get_current_id();
    loop->state = ZelkEventLoopStateStopped;
    // An earlier loop of this thread, or another user of the index, may have left posts that would
    // wake the new loop for nothing.
    kern_task_notify_state_clear(owner_task(loop), kNotifyIndex);
    kern_task_notify_value_clear(owner_task(loop), kNotifyIndex, 0xFFFFFFFFu);

    ZelkThread* thread = zelk_thread_get_current();
    if(thread && !zelk_thread_get_signal_callback(thread)) {
        zelk_thread_set_signal_callback(thread, signal_callback, loop);
    }
    return loop;
}

void zelk_event_loop_free(ZelkEventLoop* loop) {
    zelk_check(loop);
    zelk_event_loop_check_owner(loop);
    zelk_check(loop->state == ZelkEventLoopStateStopped);

    ZelkThread* thread = zelk_thread_get_current();
    if(thread && zelk_thread_get_signal_callback(thread) == signal_callback) {
        zelk_thread_set_signal_callback(thread, nullptr, nullptr);
    }

    // Applied first so that timers just freed are really deleted, while one whose start was still
    // queued becomes active and fails the check that follows.
    zelk_event_loop_timer_process_queue(loop);
    zelk_check(loop->timer_list.empty());
    {
        ZelkEventLoopCriticalSection critical;
        zelk_check(loop->waiting_list.empty());
    }

    // Subscriptions still in the index would leave their objects pointing at
    // freed records: take them off their links before dropping the index.
    while(!loop->tree.empty()) zelk_event_loop_unsubscribe(loop, loop->tree.begin()->first);
    // Callbacks still pended are dropped without being called.
    loop->pending_queue.clear();

    uint32_t flags = kern_task_notify_value_clear(owner_task(loop), kNotifyIndex, 0xFFFFFFFFu) & kAllFlags;
    kern_task_notify_state_clear(owner_task(loop), kNotifyIndex);
    if(flags) ZELK_LOG_D(TAG, "Some events were not processed: 0x%lx", (unsigned long)flags);

    delete loop;
}

void zelk_event_loop_run(ZelkEventLoop* loop) {
    zelk_check(loop);
    zelk_event_loop_check_owner(loop);

    loop->state = ZelkEventLoopStateRunning;
    // Time spent stopped doesn't count, so a new run doesn't begin with a burst of late ticks.
    loop->tick.prev_time = zelk_get_tick();
    repost_unserved(loop);

    for(;;) {
        uint32_t now = zelk_get_tick();
        uint32_t timer_wait = zelk_event_loop_timer_get_wait_time(loop);
        uint32_t tick_wait = tick_wait_time(loop, now);
        // A timer due in 30 ticks and a tick due in 12 give a sleep of 12. ZelkWaitForever,
        // meaning none, must compare as larger than a real wait.
        uint32_t wait = timer_wait < tick_wait ? timer_wait : tick_wait;

        uint32_t flags = 0;
        // Nothing is cleared on entry, so a post made before the wait makes it return at once; on
        // return the bits are cleared, and work left over needs a new post.
        if(kern_task_notify_wait(kNotifyIndex, 0, 0xFFFFFFFFu, &flags, wait)) {
            if(flags & ZelkEventLoopFlagStop) {
                loop->state = ZelkEventLoopStateStopped;
                return;
            }
            if(flags & ZelkEventLoopFlagEvent) process_waiting_list(loop);
            if(flags & ZelkEventLoopFlagTimer) zelk_event_loop_timer_process_queue(loop);
            if(flags & ZelkEventLoopFlagPending) process_pending(loop);
            if(flags & ZelkEventLoopFlagCustom) process_custom(loop);
        }
        // Runs after a timeout as well. A pass in which a timer fires skips the tick, which stays
        // due for a later pass.
        if(!zelk_event_loop_timer_process_expired(loop)) process_tick(loop);
    }
}

void zelk_event_loop_stop(ZelkEventLoop* loop) {
    zelk_check(loop);
    // On a loop that isn't running the bit stays, and the next run returns at its first wait.
    zelk_event_loop_post(loop, ZelkEventLoopFlagStop);
}

void zelk_event_loop_pend_callback(ZelkEventLoop* loop, ZelkEventLoopPendingCallback callback, void* context) {
    zelk_check(loop);
    zelk_event_loop_check_owner(loop);
    zelk_check(callback);
    loop->pending_queue.push_back({callback, context});
    zelk_event_loop_post(loop, ZelkEventLoopFlagPending);
}

void zelk_event_loop_set_custom_event_callback(ZelkEventLoop* loop, ZelkEventLoopCustomCallback callback,
                                               void* context) {
    zelk_check(loop);
    zelk_event_loop_check_owner(loop);
    zelk_check(callback);
    bool pending;
    {
        ZelkEventLoopCriticalSection critical;
        loop->custom.callback = callback;
        loop->custom.context = context;
        pending = loop->custom.events != 0;
    }
    // The wake bit of these events may have been used up by a pass that found no callback.
    if(pending) zelk_event_loop_post(loop, ZelkEventLoopFlagCustom);
}

void zelk_event_loop_set_custom_event(ZelkEventLoop* loop, uint32_t events) {
    zelk_check(loop);
    {
        ZelkEventLoopCriticalSection critical;
        loop->custom.events |= events;
    }
    zelk_event_loop_post(loop, ZelkEventLoopFlagCustom);
}

void zelk_event_loop_tick_set(ZelkEventLoop* loop, uint32_t interval, ZelkEventLoopTickCallback callback,
                              void* context) {
    zelk_check(loop);
    zelk_event_loop_check_owner(loop);
    // An interval of 0 would be due on each pass, and the loop would never sleep.
    zelk_check(!callback || interval > 0);
    loop->tick.interval = interval;
    loop->tick.callback = callback;
    loop->tick.callback_context = context;
    loop->tick.prev_time = zelk_get_tick();
}

void zelk_event_loop_subscribe_message_queue(ZelkEventLoop* loop, ZelkMessageQueue* queue, ZelkEventLoopEvent event,
                                             ZelkEventLoopEventCallback callback, void* context) {
    subscribe(loop, queue, zelk_message_queue_contract(), event, callback, context);
}

void zelk_event_loop_subscribe_stream_buffer(ZelkEventLoop* loop, ZelkStreamBuffer* buffer, ZelkEventLoopEvent event,
                                             ZelkEventLoopEventCallback callback, void* context) {
    subscribe(loop, buffer, zelk_stream_buffer_contract(), event, callback, context);
}

void zelk_event_loop_subscribe_semaphore(ZelkEventLoop* loop, ZelkSemaphore* semaphore, ZelkEventLoopEvent event,
                                         ZelkEventLoopEventCallback callback, void* context) {
    subscribe(loop, semaphore, zelk_semaphore_contract(), event, callback, context);
}

void zelk_event_loop_subscribe_event_flag(ZelkEventLoop* loop, ZelkEventFlag* flag, ZelkEventLoopEvent event,
                                          ZelkEventLoopEventCallback callback, void* context) {
    subscribe(loop, flag, zelk_event_flag_contract(), event, callback, context);
}

void zelk_event_loop_unsubscribe(ZelkEventLoop* loop, void* object) {
    zelk_check(loop);
    zelk_event_loop_check_owner(loop);
    auto entry = loop->tree.find(object);
    zelk_check(entry != loop->tree.end());
    ZelkEventLoopItem* item = entry->second;
    zelk_check(item);
    zelk_check(item->owner == loop);

    ZelkEventLoopLink* link = link_of(item);
    {
        // The link and the waiting node are cleared in one section, so no notice can queue the
        // item in between; afterwards other threads can't reach it and it can be deleted.
        ZelkEventLoopCriticalSection critical;
        switch(item->event & ZelkEventLoopEventMask) {
        case ZelkEventLoopEventIn:
            zelk_check(link->item_in == item);
            link->item_in = nullptr;
            break;
        case ZelkEventLoopEventOut:
            zelk_check(link->item_out == item);
            link->item_out = nullptr;
            break;
        default: zelk_crash(ZELK_CRASH_MESSAGE_DEFAULT);
        }
        ZelkEventLoopList<ZelkEventLoopItem>::remove(&item->waiting);
        // Tells process_waiting_list, which still uses the record, to delete it after the
        // callback.
        if(loop->current_item == item) item->owner = nullptr;
    }
    loop->tree.erase(entry);
    // The running callback's record is released by the pass once it returns.
    if(loop->current_item != item) delete item;
}

bool zelk_event_loop_is_subscribed(ZelkEventLoop* loop, void* object) {
    zelk_check(loop);
    zelk_event_loop_check_owner(loop);
    return loop->tree.find(object) != loop->tree.end();
}

void zelk_event_loop_link_notify(ZelkEventLoopLink* link, ZelkEventLoopEvent event) {
    zelk_check(link);
    // Held over both steps, so the item found in the link can't be unsubscribed and deleted before
    // it is queued. item_notify enters a second section inside this one, so sections have to nest.
    ZelkEventLoopCriticalSection critical;
    if(event & ZelkEventLoopEventIn) {
        if(link->item_in) item_notify(link->item_in);
    } else if(event & ZelkEventLoopEventOut) {
        if(link->item_out) item_notify(link->item_out);
    } else {
        zelk_crash(ZELK_CRASH_MESSAGE_DEFAULT);
    }
}
