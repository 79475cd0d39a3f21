/*
 * Implements the Zelk runtime calls with plain heap objects on one thread, so a fuzz harness can
 * play out their effects step by step. Nothing here blocks: a wait either returns at once, often
 * moving the simulated clock forward by its timeout, or aborts. Producers only change object
 * state, such as a pending bit or a queued message, and callbacks run later, when the harness
 * calls fuzz_event_loop_dispatch or fuzz_event_loop_fire_timers. Pubsub is the exception and calls
 * its subscribers directly from publish. The clock and the record table are global, so
 * fuzz_runtime_reset has to run between inputs that must not affect each other.
 */
#include "fuzz_runtime_objects.h"

#include <zelk/core/event_flag.h>
#include <zelk/core/event_loop_timer.h>
#include <zelk/core/kernel.h>
#include <zelk/core/message_queue.h>
#include <zelk/core/mutex.h>
#include <zelk/core/pubsub.h>
#include <zelk/core/record.h>
#include <zelk/core/semaphore.h>
#include <zelk/core/state.h>
#include <zelk/core/stream_buffer.h>
#include <zelk/core/thread.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

struct ZelkEventFlag {
    uint32_t bits = 0;
};

// count stays within 0..max as long as the initial count does: acquire lowers it only from above
// 0, and release refuses at max.
struct ZelkSemaphore {
    uint32_t max;
    uint32_t count;
};

// Holds no owner or lock state, since acquire and release succeed at once. Each allocation only
// gives the caller a distinct handle.
struct ZelkMutex {
    int unused;
};

// The loop pointer lets zelk_event_loop_timer_free take the timer off its loop's list. Allocation
// fills only the first four fields in this order, so a new timer is stopped until it is started.
struct ZelkEventLoopTimer {
    ZelkEventLoop* loop;
    ZelkEventLoopTimerCallback callback;
    ZelkEventLoopTimerType type;
    void* context;
    uint32_t interval = 0;
    bool running = false;
};

// Each message is its own vector of exactly message_size bytes, with the oldest at the front.
// capacity counts messages, not bytes.
struct ZelkMessageQueue {
    uint32_t capacity;
    uint32_t message_size;
    std::deque<std::vector<uint8_t>> messages;
};

struct QueueSubscription {
    ZelkMessageQueue* queue;
    ZelkEventLoopEventCallback callback;
    void* context;
};

struct ZelkStreamBuffer {
    size_t capacity;
    size_t trigger_level;
    std::deque<uint8_t> bytes;
};

// A stream buffer or semaphore subscription: `ready` is whether its
// condition held when last looked at, for edge subscriptions.
struct ObjectSubscription {
    // Untyped so that one lookup by address serves both kinds; is_stream decides which type
    // object_ready casts it back to.
    void* object;
    bool is_stream;
    ZelkEventLoopEvent event;
    ZelkEventLoopEventCallback callback;
    void* context;
    bool ready;
};

// Queues are kept apart from other objects because they are dispatched differently: a queue by how
// many messages it holds, an object by whether its condition is true. The loop owns none of what
// these lists point to.
struct ZelkEventLoop {
    ZelkEventLoopCustomCallback custom = nullptr;
    void* custom_context = nullptr;
    uint32_t pending = 0;
    std::vector<ZelkEventLoopTimer*> timers;
    std::vector<QueueSubscription> queues;
    std::vector<ObjectSubscription> objects;
};

struct ZelkPubSubSubscription {
    ZelkPubSubCallback callback;
    void* context;
};

// Subscriptions are allocated one by one, so the handle given to a subscriber stays valid when the
// vector shifts or grows.
struct ZelkPubSub {
    std::vector<ZelkPubSubSubscription*> subscriptions;  // newest first
};

struct ZelkState {
    std::vector<uint8_t> value;
};

struct ZelkThread {
    ZelkThreadCallback callback;
    void* context;
};

namespace {

// Simulated time in milliseconds. It moves only through delays, timeouts that run out and
// fuzz_tick_advance, so the same input sees the same ticks on each run.
uint32_t s_tick = 0;
std::map<std::string, void*> s_records;

}  // namespace

// Drops the record names but frees none of the data behind them, which stays with its creator. A
// name left over from an earlier input would make zelk_record_create abort.
void fuzz_runtime_reset() {
    s_tick = 0;
    s_records.clear();
}

void fuzz_tick_advance(uint32_t ms) { s_tick += ms; }

// Kernel ---------------------------------------------------------------------------

uint32_t zelk_get_tick() { return s_tick; }
// One tick is one millisecond, which is why timeouts can be added to s_tick unconverted.
uint32_t zelk_ms_to_ticks(uint32_t ms) { return ms; }
void zelk_delay_ms(uint32_t ms) { s_tick += ms; }
void zelk_delay_us(uint32_t) {}
__ZelkCriticalInfo __zelk_critical_enter() { return {}; }
void __zelk_critical_exit(__ZelkCriticalInfo) {}

// Event flags, semaphores, mutexes -------------------------------------------------------

ZelkEventFlag* zelk_event_flag_alloc() { return new ZelkEventFlag; }
void zelk_event_flag_free(ZelkEventFlag* flag) { delete flag; }
// Returns the bits after the change, while clear below returns those from before it.
uint32_t zelk_event_flag_set(ZelkEventFlag* flag, uint32_t flags) { return flag->bits |= flags; }
uint32_t zelk_event_flag_clear(ZelkEventFlag* flag, uint32_t flags) {
    const uint32_t before = flag->bits;
    flag->bits &= ~flags;
    return before;
}
uint32_t zelk_event_flag_get(ZelkEventFlag* flag) { return flag->bits; }
// Returns all the bits as they were before clearing, not just the requested ones. With bits 5 and
// flags 1 and no ZelkFlagNoClear, it returns 5 and leaves 4. An unmet wait clears nothing.
uint32_t zelk_event_flag_wait(ZelkEventFlag* flag, uint32_t flags, uint32_t options, uint32_t timeout) {
    const bool met = (options & ZelkFlagWaitAll) ? (flag->bits & flags) == flags : (flag->bits & flags) != 0;
    if(!met) {
        if(timeout == 0) return ZelkFlagErrorResource;
        abort();  // would wait for another thread
    }
    const uint32_t bits = flag->bits;
    if(!(options & ZelkFlagNoClear)) flag->bits &= ~flags;
    return bits;
}

ZelkSemaphore* zelk_semaphore_alloc(uint32_t max_count, uint32_t initial_count) {
    return new ZelkSemaphore{max_count, initial_count};
}
void zelk_semaphore_free(ZelkSemaphore* semaphore) { delete semaphore; }
// An empty semaphore with a nonzero timeout reports success and leaves the count at 0, the same
// result as a release by someone else that this caller takes at once. Only a zero timeout reports
// the failure.
ZelkStatus zelk_semaphore_acquire(ZelkSemaphore* semaphore, uint32_t timeout) {
    if(semaphore->count > 0) {
        semaphore->count--;
        return ZelkStatusOk;
    }
    return timeout == 0 ? ZelkStatusErrorResource : ZelkStatusOk;
}
ZelkStatus zelk_semaphore_release(ZelkSemaphore* semaphore) {
    if(semaphore->count >= semaphore->max) return ZelkStatusErrorResource;
    semaphore->count++;
    return ZelkStatusOk;
}
uint32_t zelk_semaphore_get_count(ZelkSemaphore* semaphore) { return semaphore->count; }

ZelkMutex* zelk_mutex_alloc(ZelkMutexType) { return new ZelkMutex{}; }
void zelk_mutex_free(ZelkMutex* mutex) { delete mutex; }
ZelkStatus zelk_mutex_acquire(ZelkMutex*, uint32_t) { return ZelkStatusOk; }
ZelkStatus zelk_mutex_release(ZelkMutex*) { return ZelkStatusOk; }

// Event loops and timers -----------------------------------------------------------------

ZelkEventLoop* zelk_event_loop_alloc() { return new ZelkEventLoop; }
void zelk_event_loop_free(ZelkEventLoop* loop) {
    if(!loop->timers.empty()) abort();  // every timer is freed first
    delete loop;
}
// A loop never runs by itself here; the harness plays it through fuzz_event_loop_dispatch.
void zelk_event_loop_run(ZelkEventLoop*) { abort(); }
void zelk_event_loop_stop(ZelkEventLoop*) {}
void zelk_event_loop_set_custom_event_callback(ZelkEventLoop* loop, ZelkEventLoopCustomCallback callback,
                                               void* context) {
    loop->custom = callback;
    loop->custom_context = context;
}
// Bits are merged, so setting the same event twice before a dispatch delivers it once.
void zelk_event_loop_set_custom_event(ZelkEventLoop* loop, uint32_t events) { loop->pending |= events; }

namespace {

bool object_ready(const ObjectSubscription& s) {
    const bool in = (s.event & ZelkEventLoopEventMask) == ZelkEventLoopEventIn;
    if(s.is_stream) {
        const auto* buffer = static_cast<const ZelkStreamBuffer*>(s.object);
        // The emptiness test matters for a trigger level of 0, which would otherwise make an empty
        // buffer count as readable. With a level of 4, 3 bytes are not ready and 4 are.
        if(in) return !buffer->bytes.empty() && buffer->bytes.size() >= buffer->trigger_level;
        return buffer->bytes.size() < buffer->capacity;
    }
    const auto* semaphore = static_cast<const ZelkSemaphore*>(s.object);
    return in ? semaphore->count > 0 : semaphore->count < semaphore->max;
}

ObjectSubscription* find_object(ZelkEventLoop* loop, void* object) {
    for(ObjectSubscription& s : loop->objects) {
        if(s.object == object) return &s;
    }
    return nullptr;
}

void subscribe_object(ZelkEventLoop* loop, void* object, bool is_stream, ZelkEventLoopEvent event,
                      ZelkEventLoopEventCallback callback, void* context) {
    if(find_object(loop, object) || std::any_of(loop->queues.begin(), loop->queues.end(),
                                                [&](const QueueSubscription& q) { return q.queue == object; })) {
        abort();  // one subscription per object
    }
    ObjectSubscription s{object, is_stream, event, callback, context, false};
    // Records the condition as it is now, so an edge subscription made while it already holds does
    // not fire until it has gone false and become true again.
    s.ready = object_ready(s);
    loop->objects.push_back(s);
}

// Passes over the stream buffer and semaphore subscriptions until none is
// due: a level one while its condition holds, an edge one when it has
// become true since last looked at; a Once one is dropped as it fires. A
// level callback that never clears its condition is called a bounded
// number of times, as passes of a loop that other events interleave.
void dispatch_objects(ZelkEventLoop* loop) {
    constexpr int kPassesMax = 64;
    for(int pass = 0; pass < kPassesMax; pass++) {
        bool fired = false;
        // A callback may subscribe or unsubscribe, so walk the objects of a copy.
        std::vector<void*> objects;
        for(const ObjectSubscription& s : loop->objects) objects.push_back(s.object);
        for(void* object : objects) {
            // Looked up afresh each time, because an earlier callback may have removed this
            // subscription or moved the vector's elements.
            ObjectSubscription* s = find_object(loop, object);
            if(!s) continue;
            const bool ready = object_ready(*s);
            const bool due = (s->event & ZelkEventLoopEventFlagEdge) ? ready && !s->ready : ready;
            // Stored before the callback runs, so the next pass compares against the state that
            // caused this call. An edge subscription whose condition stays true fires in one pass
            // and is skipped in the next.
            s->ready = ready;
            if(!due) continue;
            // Copied because unsubscribing erases the element s points to, and the callback may
            // change the vector too. A Once subscription is gone before its callback runs, so the
            // callback can subscribe the same object again without hitting the duplicate abort,
            // but must not unsubscribe it.
            const ObjectSubscription fire = *s;
            if(fire.event & ZelkEventLoopEventFlagOnce) zelk_event_loop_unsubscribe(loop, object);
            fire.callback(object, fire.context);
            fired = true;
        }
        if(!fired) return;
    }
}

}  // namespace

// Plays one turn of the loop: custom events first, then queues in subscription order, then streams
// and semaphores. Callbacks run inside this call, so what they send to a later stage is seen in
// the same turn.
void fuzz_event_loop_dispatch(ZelkEventLoop* loop) {
    const uint32_t events = loop->pending;
    // Cleared before the callback, so events it sets are kept for the next dispatch instead of
    // being lost.
    loop->pending = 0;
    if(events && loop->custom) loop->custom(events, loop->custom_context);
    for(size_t i = 0; i < loop->queues.size(); i++) {
        // A copy, since the callback may subscribe or unsubscribe and so move the vector's
        // elements.
        const QueueSubscription subscription = loop->queues[i];
        // Calls back for as long as the queue keeps shrinking. With 3 messages and a callback that
        // takes one each time, count goes 3, 2, 1, 0 over three calls. A callback that takes one
        // and puts one back leaves 3, which ends the loop.
        for(size_t count = subscription.queue->messages.size(); count > 0;) {
            subscription.callback(subscription.queue, subscription.context);
            const size_t left = subscription.queue->messages.size();
            if(left >= count) break;  // the callback took nothing
            count = left;
        }
    }
    dispatch_objects(loop);
}

void zelk_event_loop_subscribe_message_queue(ZelkEventLoop* loop, ZelkMessageQueue* queue, ZelkEventLoopEvent event,
                                             ZelkEventLoopEventCallback callback, void* context) {
    if((event & ZelkEventLoopEventMask) != ZelkEventLoopEventIn) abort();  // only incoming messages are played
    loop->queues.push_back({queue, callback, context});
}

void zelk_event_loop_subscribe_stream_buffer(ZelkEventLoop* loop, ZelkStreamBuffer* buffer, ZelkEventLoopEvent event,
                                             ZelkEventLoopEventCallback callback, void* context) {
    subscribe_object(loop, buffer, true, event, callback, context);
}

void zelk_event_loop_subscribe_semaphore(ZelkEventLoop* loop, ZelkSemaphore* semaphore, ZelkEventLoopEvent event,
                                         ZelkEventLoopEventCallback callback, void* context) {
    subscribe_object(loop, semaphore, false, event, callback, context);
}

bool zelk_event_loop_is_subscribed(ZelkEventLoop* loop, void* object) {
    return find_object(loop, object) || std::any_of(loop->queues.begin(), loop->queues.end(),
                                                    [&](const QueueSubscription& q) { return q.queue == object; });
}

// Aborts when the object is in neither list, so callers that are unsure must ask
// zelk_event_loop_is_subscribed first.
void zelk_event_loop_unsubscribe(ZelkEventLoop* loop, void* object) {
    auto& objects = loop->objects;
    auto found =
        std::find_if(objects.begin(), objects.end(), [&](const ObjectSubscription& s) { return s.object == object; });
    if(found != objects.end()) {
        objects.erase(found);
        return;
    }
    auto& queues = loop->queues;
    auto it = std::find_if(queues.begin(), queues.end(), [&](const QueueSubscription& s) { return s.queue == object; });
    if(it == queues.end()) abort();
    queues.erase(it);
}

// Fires each running timer once, whatever its interval or the current tick; the harness decides
// when time is up. Returns the number of callbacks made.
int fuzz_event_loop_fire_timers(ZelkEventLoop* loop) {
    int fired = 0;
    // A callback may start or stop timers, so walk a copy.
    const std::vector<ZelkEventLoopTimer*> timers = loop->timers;
    for(ZelkEventLoopTimer* timer : timers) {
        // Read at the timer's turn, so one stopped by an earlier callback is skipped. The copy
        // holds bare pointers, so a callback must not free a timer that is still to be visited.
        if(!timer->running) continue;
        // Cleared before the callback, so that a one-shot timer restarted from its own callback
        // stays running.
        if(timer->type == ZelkEventLoopTimerTypeOnce) timer->running = false;
        timer->callback(timer->context);
        fired++;
    }
    return fired;
}

ZelkEventLoopTimer* zelk_event_loop_timer_alloc(ZelkEventLoop* loop, ZelkEventLoopTimerCallback callback,
                                                ZelkEventLoopTimerType type, void* context) {
    auto* timer = new ZelkEventLoopTimer{loop, callback, type, context};
    loop->timers.push_back(timer);
    return timer;
}
void zelk_event_loop_timer_free(ZelkEventLoopTimer* timer) {
    auto& timers = timer->loop->timers;
    timers.erase(std::find(timers.begin(), timers.end(), timer));
    delete timer;
}
// Starting a running timer just replaces its interval. A periodic timer must have a nonzero one.
void zelk_event_loop_timer_start(ZelkEventLoopTimer* timer, uint32_t interval) {
    if(timer->type == ZelkEventLoopTimerTypePeriodic && interval == 0) abort();
    timer->interval = interval;
    timer->running = true;
}
void zelk_event_loop_timer_stop(ZelkEventLoopTimer* timer) { timer->running = false; }

// Message queues -------------------------------------------------------------------------------

ZelkMessageQueue* zelk_message_queue_alloc(uint32_t msg_count, uint32_t msg_size) {
    return new ZelkMessageQueue{msg_count, msg_size, {}};
}
void zelk_message_queue_free(ZelkMessageQueue* queue) { delete queue; }
// A full queue stores nothing, and the whole timeout passes at once since no one else can make
// room. A timeout of 50 moves the clock by 50 and gives ZelkStatusErrorTimeout; 0 leaves it alone
// and gives ZelkStatusErrorResource.
ZelkStatus zelk_message_queue_put(ZelkMessageQueue* queue, const void* msg, uint32_t timeout) {
    if(queue->messages.size() >= queue->capacity) {
        s_tick += timeout;
        return timeout == 0 ? ZelkStatusErrorResource : ZelkStatusErrorTimeout;
    }
    const auto* bytes = static_cast<const uint8_t*>(msg);
    queue->messages.emplace_back(bytes, bytes + queue->message_size);
    return ZelkStatusOk;
}
ZelkStatus zelk_message_queue_get(ZelkMessageQueue* queue, void* msg, uint32_t timeout) {
    if(queue->messages.empty()) {
        s_tick += timeout;
        return timeout == 0 ? ZelkStatusErrorResource : ZelkStatusErrorTimeout;
    }
    // msg must have room for message_size bytes; on an empty queue it is left untouched.
    memcpy(msg, queue->messages.front().data(), queue->message_size);
    queue->messages.pop_front();
    return ZelkStatusOk;
}
uint32_t zelk_message_queue_get_capacity(ZelkMessageQueue* queue) { return queue->capacity; }
uint32_t zelk_message_queue_get_message_size(ZelkMessageQueue* queue) { return queue->message_size; }
uint32_t zelk_message_queue_get_count(ZelkMessageQueue* queue) { return uint32_t(queue->messages.size()); }
uint32_t zelk_message_queue_get_space(ZelkMessageQueue* queue) {
    return queue->capacity - uint32_t(queue->messages.size());
}
ZelkStatus zelk_message_queue_reset(ZelkMessageQueue* queue) {
    queue->messages.clear();
    return ZelkStatusOk;
}

// Stream buffers -------------------------------------------------------------------------------

ZelkStreamBuffer* zelk_stream_buffer_alloc(size_t size, size_t trigger_level) {
    if(size == 0) abort();
    return new ZelkStreamBuffer{size, trigger_level, {}};
}
void zelk_stream_buffer_free(ZelkStreamBuffer* buffer) { delete buffer; }
size_t zelk_stream_buffer_send(ZelkStreamBuffer* buffer, const void* data, size_t length, uint32_t timeout) {
    // Stores what fits and drops the rest. With capacity 8, 6 bytes held and 5 sent, 2 are stored,
    // the timeout passes and 2 is returned. The subtraction cannot wrap, as this is the only place
    // bytes are added.
    const size_t stored = std::min(length, buffer->capacity - buffer->bytes.size());
    const auto* bytes = static_cast<const uint8_t*>(data);
    buffer->bytes.insert(buffer->bytes.end(), bytes, bytes + stored);
    if(stored < length) s_tick += timeout;
    return stored;
}
// Hands over whatever is there up to length, without regard to the trigger level, which only
// affects when a loop subscription is ready. The timeout passes only if nothing was taken.
size_t zelk_stream_buffer_receive(ZelkStreamBuffer* buffer, void* data, size_t length, uint32_t timeout) {
    const size_t taken = std::min(length, buffer->bytes.size());
    std::copy_n(buffer->bytes.begin(), taken, static_cast<uint8_t*>(data));
    buffer->bytes.erase(buffer->bytes.begin(), buffer->bytes.begin() + taken);
    if(taken == 0) s_tick += timeout;
    return taken;
}
size_t zelk_stream_buffer_bytes_available(ZelkStreamBuffer* buffer) { return buffer->bytes.size(); }
size_t zelk_stream_buffer_spaces_available(ZelkStreamBuffer* buffer) { return buffer->capacity - buffer->bytes.size(); }
ZelkStatus zelk_stream_buffer_reset(ZelkStreamBuffer* buffer) {
    buffer->bytes.clear();
    return ZelkStatusOk;
}

// Hubs, states, records ---------------------------------------------------------------------

ZelkPubSub* zelk_pubsub_alloc() { return new ZelkPubSub; }
void zelk_pubsub_free(ZelkPubSub* pubsub) {
    if(!pubsub->subscriptions.empty()) abort();
    delete pubsub;
}
ZelkPubSubSubscription* zelk_pubsub_subscribe(ZelkPubSub* pubsub, ZelkPubSubCallback callback, void* context) {
    auto* subscription = new ZelkPubSubSubscription{callback, context};
    // Inserted at the front, so publish reaches the latest subscriber first.
    pubsub->subscriptions.insert(pubsub->subscriptions.begin(), subscription);
    return subscription;
}
void zelk_pubsub_unsubscribe(ZelkPubSub* pubsub, ZelkPubSubSubscription* subscription) {
    auto& list = pubsub->subscriptions;
    auto it = std::find(list.begin(), list.end(), subscription);
    if(it == list.end()) abort();
    list.erase(it);
    delete subscription;
}
void zelk_pubsub_publish(ZelkPubSub* pubsub, void* message) {
    // Walks the live list, so a callback must not subscribe to or unsubscribe from this hub.
    for(ZelkPubSubSubscription* s : pubsub->subscriptions) s->callback(message, s->context);
}

// The value starts as item_size zero bytes. Set and get copy exactly that many, so both caller
// buffers must be at least that large.
ZelkState* zelk_state_alloc(size_t item_size) { return new ZelkState{std::vector<uint8_t>(item_size)}; }
void zelk_state_free(ZelkState* state) { delete state; }
void zelk_state_set(ZelkState* state, const void* value) { memcpy(state->value.data(), value, state->value.size()); }
void zelk_state_get(ZelkState* state, void* out) { memcpy(out, state->value.data(), state->value.size()); }

void zelk_record_create(const char* name, void* data) {
    // emplace leaves an existing entry alone and reports it, so creating a name twice aborts
    // instead of replacing the record.
    if(!s_records.emplace(name, data).second) abort();
}
bool zelk_record_destroy(const char* name) { return s_records.erase(name) == 1; }
void* zelk_record_open(const char* name) {
    auto it = s_records.find(name);
    if(it == s_records.end()) abort();  // would wait for the record
    return it->second;
}
void zelk_record_close(const char*) {}

// Threads: handles only ------------------------------------------------------------------------

ZelkThread* zelk_thread_alloc_service(const char*, uint32_t, ZelkThreadCallback callback, void* context) {
    // The callback is stored but not called, and zelk_thread_start does not run it either, so
    // thread bodies do not execute here.
    return new ZelkThread{callback, context};
}
void zelk_thread_set_priority(ZelkThread*, ZelkThreadPriority) {}
void zelk_thread_start(ZelkThread*) {}
ZelkThreadId zelk_thread_get_id(ZelkThread* thread) { return thread; }
uint32_t zelk_thread_flags_set(ZelkThreadId, uint32_t flags) { return flags; }
// Flags passed to zelk_thread_flags_set are not kept, so a wait could never be satisfied and
// aborts.
uint32_t zelk_thread_flags_wait(uint32_t, uint32_t, uint32_t) { abort(); }
void zelk_thread_set_stdout_callback(ZelkThreadStdoutWriteCallback, void*) { abort(); }
void zelk_thread_set_stdin_callback(ZelkThreadStdinReadCallback, void*) { abort(); }
