// Queues, semaphores, mutexes, event groups, stream buffers and task
// notifications of the simulated kernel.
#include "kernel_internal.h"

#include <cstring>
#include <new>

using namespace kern;

namespace {

// Semaphores and mutexes are queues with an item size of 0, so `count` alone carries their state
// and no storage is touched. Of these kinds only KindRecursiveMutex is ever tested; the others
// share the same paths.
enum QueueKind : uint8_t { KindQueue, KindBinary, KindCounting, KindMutex, KindRecursiveMutex };

// The items lie in slots `head` to `head + count - 1`, modulo `length`, and `count` must never
// exceed `length`. The storage belongs to whoever created the queue.
struct Queue {
    QueueKind kind;
    uint32_t length;
    uint32_t item_size;
    uint32_t count;
    uint32_t head;  // index of the oldest item
    uint8_t* storage;
    List senders;
    List receivers;
    Task* holder;  // mutexes
    // Takes by the holder that it has not given back yet; a plain mutex counts too, going from 0
    // to 1.
    uint32_t recursion;
};
// The object is built in place inside the caller's static block, so it has to fit there.
static_assert(sizeof(Queue) <= sizeof(KernStaticQueue), "KernStaticQueue too small");

// What each waiter asked for is kept in its Task (eg_bits, eg_all, eg_clear), not here, so waiters
// with different masks share one list.
struct EventGroup {
    uint32_t bits;
    List waiters;
};
static_assert(sizeof(EventGroup) <= sizeof(KernStaticEventGroup), "KernStaticEventGroup too small");

// A byte ring that always keeps one byte free: `head == tail` can then only mean empty, and at
// most `storage_size - 1` bytes are held.
struct StreamBuffer {
    size_t storage_size;
    size_t trigger;
    size_t head;  // read position
    size_t tail;  // write position
    uint8_t* storage;
    List sender;
    List receiver;
};
static_assert(sizeof(StreamBuffer) <= sizeof(KernStaticStreamBuffer), "KernStaticStreamBuffer too small");

Queue* Q(KernQueue* q) { return reinterpret_cast<Queue*>(q); }
EventGroup* EG(KernEventGroup* g) { return reinterpret_cast<EventGroup*>(g); }
StreamBuffer* SB(KernStreamBuffer* b) { return reinterpret_cast<StreamBuffer*>(b); }

// Remaining ticks of a wait that began at `start`.
KernTick remaining(KernTick timeout, uint64_t start) {
    if(timeout == kKernWaitForever) return timeout;
    // A wait of 10 ticks begun at tick 100 has 6 left at tick 104 and 0 from tick 110 on. The
    // comparison comes first because the unsigned subtraction would wrap once the time is over.
    uint64_t elapsed = g_kernel.tick.load() - start;
    return elapsed >= timeout ? 0 : (KernTick)(timeout - elapsed);
}

// Wakes the highest-priority waiter of a list, if any.
bool wake_one_locked(List& list) {
    if(list.empty()) return false;
    Task* task = task_of(list.first());
    wake_task_locked(task, WakeSignalled);
    // The result says whether the woken task outranks the current one. Calls from interrupts pass
    // it on to their caller; task-level calls ignore it and rely on preempt_check_locked.
    return g_kernel.started && g_kernel.current && task->priority > g_kernel.current->priority;
}

KernQueue* queue_init(KernStaticQueue* object, QueueKind kind, uint32_t length, uint32_t item_size, void* storage) {
    // Value initialisation zeroes count, head, holder and recursion, but a zeroed list is not an
    // empty one: its sentinel must point to itself, hence the init() calls below.
    Queue* q = new(static_cast<void*>(object)) Queue{};
    q->kind = kind;
    q->length = length;
    q->item_size = item_size;
    q->storage = static_cast<uint8_t*>(storage);
    q->senders.init();
    q->receivers.init();
    return reinterpret_cast<KernQueue*>(q);
}

// The caller has checked that there is room. A null item, or an item size of 0, copies nothing but
// still counts as one item, which is how a semaphore is given.
void copy_in_locked(Queue* q, const void* item) {
    if(q->item_size && item) {
        // The first free slot follows the newest item: with length 4, head 3 and count 2 the items
        // are in slots 3 and 0, and the new one goes to (3 + 2) % 4 = 1.
        uint32_t index = (q->head + q->count) % q->length;
        memcpy(q->storage + (size_t)index * q->item_size, item, q->item_size);
    }
    q->count++;
}

// The caller has checked that the queue is not empty. With a null `item` the oldest item is
// dropped without being copied.
void copy_out_locked(Queue* q, void* item) {
    if(q->item_size && item) memcpy(item, q->storage + (size_t)q->head * q->item_size, q->item_size);
    q->head = (q->head + 1) % q->length;
    q->count--;
}

// `exception` is shared by the whole kernel while `firmware` belongs to the calling thread, so
// both are needed: another host thread may run while a handler is active.
bool from_isr_context() { return g_kernel.exception != 0 && self().firmware; }

}  // namespace

// ---------------------------------------------------------------------------
// Queues

KernQueue* kern_queue_create_static(uint32_t length, uint32_t item_size, void* storage, KernStaticQueue* object) {
    // The ring index is taken modulo the length, so 0 would divide by zero.
    if(length == 0) fatal("queue of length 0");
    return queue_init(object, KindQueue, length, item_size, storage);
}

KernQueue* kern_semaphore_create_binary_static(KernStaticQueue* object) {
    // Starts empty: a take waits until the first give.
    return queue_init(object, KindBinary, 1, 0, nullptr);
}

KernQueue* kern_semaphore_create_counting_static(uint32_t max_count, uint32_t initial, KernStaticQueue* object) {
    // An initial count above the maximum would break `count <= length` and make kern_queue_spaces
    // wrap around.
    if(max_count == 0 || initial > max_count) fatal("bad counting semaphore");
    KernQueue* sem = queue_init(object, KindCounting, max_count, 0, nullptr);
    Q(sem)->count = initial;
    return sem;
}

// A mutex is a one-slot queue that starts full: count 1 means free, count 0 means held.
KernQueue* kern_mutex_create_static(bool recursive, KernStaticQueue* object) {
    KernQueue* mutex = queue_init(object, recursive ? KindRecursiveMutex : KindMutex, 1, 0, nullptr);
    Q(mutex)->count = 1;  // available
    return mutex;
}

// Nothing is freed, as the memory is the caller's. Waiting tasks are refused because their list
// nodes link into this object.
void kern_queue_delete(KernQueue* queue) {
    Region region;
    Queue* q = Q(queue);
    if(!q->senders.empty() || !q->receivers.empty()) fatal("deleting a queue that tasks wait on");
}

static bool queue_send_locked(Region& region, Queue* q, const void* item, KernTick timeout) {
    // Taken once, before the loop, so that waking and blocking again does not lengthen the total
    // wait.
    uint64_t start = g_kernel.tick.load();
    for(;;) {
        // Tested again after every wake: being woken reserves no slot, and another task may have
        // filled it before this one ran.
        if(q->count < q->length) {
            copy_in_locked(q, item);
            wake_one_locked(q->receivers);
            preempt_check_locked(region.lock);
            return true;
        }
        KernTick left = remaining(timeout, start);
        if(left == 0) return false;
        // The wake reason is not needed. After a timeout the loop tries once more for a slot
        // before remaining() ends it.
        block_current_locked(region.lock, &q->senders, left);
    }
}

// The mirror of queue_send_locked: taking an item frees a slot, so one sender is woken. A timeout
// of 0 polls without blocking.
static bool queue_receive_locked(Region& region, Queue* q, void* item, KernTick timeout) {
    uint64_t start = g_kernel.tick.load();
    for(;;) {
        if(q->count > 0) {
            copy_out_locked(q, item);
            wake_one_locked(q->senders);
            preempt_check_locked(region.lock);
            return true;
        }
        KernTick left = remaining(timeout, start);
        if(left == 0) return false;
        block_current_locked(region.lock, &q->receivers, left);
    }
}

bool kern_queue_send(KernQueue* queue, const void* item, KernTick timeout) {
    Region region;
    return queue_send_locked(region, Q(queue), item, timeout);
}

bool kern_queue_receive(KernQueue* queue, void* item, KernTick timeout) {
    Region region;
    return queue_receive_locked(region, Q(queue), item, timeout);
}

// Never blocks: a full queue gives false and leaves the item out. There is no preemption check
// here; the need for a switch is reported through `woken`.
bool kern_queue_send_from_isr(KernQueue* queue, const void* item, bool* woken) {
    Region region;
    Queue* q = Q(queue);
    if(q->count >= q->length) return false;
    copy_in_locked(q, item);
    bool higher = wake_one_locked(q->receivers);
    // Only ever set, never cleared, so one flag, started at false by the caller, can gather the
    // result of several calls.
    if(woken && higher) *woken = true;
    return true;
}

bool kern_queue_receive_from_isr(KernQueue* queue, void* item, bool* woken) {
    Region region;
    Queue* q = Q(queue);
    if(q->count == 0) return false;
    copy_out_locked(q, item);
    bool higher = wake_one_locked(q->senders);
    if(woken && higher) *woken = true;
    return true;
}

// A snapshot: once the region ends, other tasks may change the count.
uint32_t kern_queue_count(KernQueue* queue) {
    Region region;
    return Q(queue)->count;
}

uint32_t kern_queue_spaces(KernQueue* queue) {
    Region region;
    return Q(queue)->length - Q(queue)->count;
}

// Needs no lock, as the length does not change after creation.
uint32_t kern_queue_length(KernQueue* queue) { return Q(queue)->length; }

// Receivers are left waiting, since an emptied queue has nothing for them.
void kern_queue_reset(KernQueue* queue) {
    Region region;
    Queue* q = Q(queue);
    q->count = 0;
    q->head = 0;
    // Every sender may proceed now; the highest goes first.
    while(!q->senders.empty()) wake_one_locked(q->senders);
    // Checked once all senders are ready. Each tests for room again, so with length 2 and three
    // equal senders of one item each, the one that finds the queue full goes back to waiting for
    // the rest of its timeout.
    preempt_check_locked(region.lock);
}

// ---------------------------------------------------------------------------
// Semaphores

bool kern_semaphore_give(KernQueue* sem) {
    Region region;
    return queue_send_locked(region, Q(sem), nullptr, 0);
}

bool kern_semaphore_give_from_isr(KernQueue* sem, bool* woken) { return kern_queue_send_from_isr(sem, nullptr, woken); }

bool kern_semaphore_take(KernQueue* sem, KernTick timeout) {
    Region region;
    return queue_receive_locked(region, Q(sem), nullptr, timeout);
}

bool kern_semaphore_take_from_isr(KernQueue* sem, bool* woken) {
    return kern_queue_receive_from_isr(sem, nullptr, woken);
}

// ---------------------------------------------------------------------------
// Mutexes

bool kern_mutex_take(KernQueue* mutex, KernTick timeout) {
    Region region;
    Queue* q = Q(mutex);
    Task* me = g_kernel.current;
    // Taken from a host thread, the mutex would belong to whichever task
    // holds the CPU, which could never give it back.
    if(!me || !holds_cpu_locked()) fatal("mutex taken outside a task");
    // A nested take changes neither `count` nor `mutexes_held`; it only has to be matched by one
    // more give.
    if(q->kind == KindRecursiveMutex && q->holder == me) {
        q->recursion++;
        return true;
    }
    uint64_t start = g_kernel.tick.load();
    for(;;) {
        // The giver does not hand the mutex over directly. It marks it free and wakes one waiter,
        // which must still win it here against any task that ran first.
        if(q->count > 0) {
            q->count = 0;
            q->holder = me;
            q->recursion = 1;
            me->mutexes_held++;
            return true;
        }
        KernTick left = remaining(timeout, start);
        if(left == 0) return false;
        // Done before blocking, so that the holder has this task's priority while it is waited
        // for, and on every pass, since the mutex may have a new holder after a wake.
        if(q->holder) inherit_priority_locked(q->holder, me->priority);
        block_current_locked(region.lock, &q->receivers, left);
    }
}

bool kern_mutex_give(KernQueue* mutex) {
    Region region;
    Queue* q = Q(mutex);
    Task* me = g_kernel.current;
    // Only the holder may give. The count covers a free mutex with no current task, where both
    // pointers are null and would compare equal.
    if(q->holder != me || q->count > 0) return false;
    // After three nested takes the first two gives bring recursion to 2 and 1 and return true with
    // the mutex still held; the third frees it.
    if(--q->recursion > 0) return true;
    q->holder = nullptr;
    q->count = 1;
    me->mutexes_held--;
    // Called after `mutexes_held` has dropped, so it sees the count without this mutex, and before
    // the wake, so that the woken task is compared with the priority left after it.
    disinherit_priority_locked(me);
    wake_one_locked(q->receivers);
    preempt_check_locked(region.lock);
    return true;
}

// Null while the mutex is free. The answer may be out of date as soon as the region ends.
KernTaskHandle kern_mutex_holder(KernQueue* mutex) {
    Region region;
    return reinterpret_cast<KernTaskHandle>(Q(mutex)->holder);
}

bool kern_mutex_is_recursive(KernQueue* mutex) { return Q(mutex)->kind == KindRecursiveMutex; }

// ---------------------------------------------------------------------------
// Event groups

KernEventGroup* kern_event_group_create_static(KernStaticEventGroup* object) {
    EventGroup* group = new(static_cast<void*>(object)) EventGroup{};
    group->waiters.init();
    return reinterpret_cast<KernEventGroup*>(group);
}

void kern_event_group_delete(KernEventGroup* group) {
    Region region;
    if(!EG(group)->waiters.empty()) fatal("deleting an event group that tasks wait on");
}

// With bits 0101 and wanted 0011, "any" holds and "all" does not. A wanted mask of 0 satisfies
// "all" at once and "any" never.
static bool eg_satisfied(uint32_t bits, uint32_t wanted, bool all) {
    return all ? (bits & wanted) == wanted : (bits & wanted) != 0;
}

static uint32_t eg_set_locked(EventGroup* group, uint32_t bits, bool* higher) {
    group->bits |= bits & kKernEventBitsMask;
    // Bits to clear are gathered and dropped only after the walk, so every waiter is tested
    // against the same bits. Two tasks waiting for bit 1 with clearing both wake from one set.
    uint32_t to_clear = 0;
    ListNode* node = group->waiters.head.next;
    while(node != &group->waiters.head) {
        // Read before the wake, which unlinks the node and nulls its pointers.
        ListNode* next = node->next;
        Task* task = task_of(node);
        if(eg_satisfied(group->bits, task->eg_bits, task->eg_all)) {
            // The task gets the bits as they were when it was satisfied, before any clearing.
            task->eg_result = group->bits;
            if(task->eg_clear) to_clear |= task->eg_bits;
            wake_task_locked(task, WakeSignalled);
            if(g_kernel.current && task->priority > g_kernel.current->priority && higher) *higher = true;
        }
        node = next;
    }
    group->bits &= ~to_clear;
    // Already without the cleared bits, so a setter may not find the bit it has just set in the
    // result.
    return group->bits;
}

uint32_t kern_event_group_set(KernEventGroup* group, uint32_t bits) {
    Region region;
    uint32_t result = eg_set_locked(EG(group), bits, nullptr);
    preempt_check_locked(region.lock);
    return result;
}

// Adapters with the signature that the pended call expects.
static void eg_deferred_set(void* group, uint32_t bits) {
    kern_event_group_set(static_cast<KernEventGroup*>(group), bits);
}

static void eg_deferred_clear(void* group, uint32_t bits) {
    kern_event_group_clear(static_cast<KernEventGroup*>(group), bits);
}

// Setting bits walks the whole waiter list, so it is handed to a pended call instead of running
// here. The result tells about that hand-over, not about the bits.
bool kern_event_group_set_from_isr(KernEventGroup* group, uint32_t bits, bool* woken) {
    return kern_pend_function_call_from_isr(eg_deferred_set, group, bits, woken);
}

// Returns the bits from before the clearing. No waiter is checked, because removing bits cannot
// satisfy a wait.
uint32_t kern_event_group_clear(KernEventGroup* group, uint32_t bits) {
    Region region;
    uint32_t before = EG(group)->bits;
    EG(group)->bits &= ~bits;
    return before;
}

bool kern_event_group_clear_from_isr(KernEventGroup* group, uint32_t bits) {
    return kern_pend_function_call_from_isr(eg_deferred_clear, group, bits, nullptr);
}

uint32_t kern_event_group_get(KernEventGroup* group) {
    Region region;
    return EG(group)->bits;
}

uint32_t kern_event_group_wait(KernEventGroup* group, uint32_t bits, bool clear_on_exit, bool wait_all,
                               KernTick timeout) {
    Region region;
    EventGroup* g = EG(group);
    if(eg_satisfied(g->bits, bits, wait_all)) {
        // Saved first, so the caller still sees the bits that clear_on_exit removes.
        uint32_t result = g->bits;
        if(clear_on_exit) g->bits &= ~bits;
        return result;
    }
    // The condition is not met here, so callers must test the returned bits to tell success from
    // failure.
    if(timeout == 0) return g->bits;
    Task* me = g_kernel.current;
    // The request has to be in the task before it blocks, as eg_set_locked reads it from there.
    me->eg_bits = bits;
    me->eg_all = wait_all;
    me->eg_clear = clear_on_exit;
    me->eg_result = 0;
    WakeReason reason = block_current_locked(region.lock, &g->waiters, timeout);
    // The setter has already stored the result and done the clearing. The group's own bits may
    // have changed before this task ran.
    if(reason == WakeSignalled) return me->eg_result;
    // On a timeout nothing is cleared.
    return g->bits;
}

// ---------------------------------------------------------------------------
// Stream buffers

KernStreamBuffer* kern_stream_buffer_create_static(size_t storage_size, size_t trigger_level, uint8_t* storage,
                                                   KernStaticStreamBuffer* object) {
    // One byte stays free, so a single byte of storage could hold nothing.
    if(storage_size < 2) fatal("stream buffer too small");
    StreamBuffer* b = new(static_cast<void*>(object)) StreamBuffer{};
    b->storage_size = storage_size;
    // With a trigger of 0 taken as 1, any byte written wakes the receiver.
    b->trigger = trigger_level == 0 ? 1 : trigger_level;
    b->storage = storage;
    b->sender.init();
    b->receiver.init();
    return reinterpret_cast<KernStreamBuffer*>(b);
}

void kern_stream_buffer_delete(KernStreamBuffer* buffer) {
    Region region;
    if(!SB(buffer)->sender.empty() || !SB(buffer)->receiver.empty()) fatal("deleting a stream buffer in use");
}

// Adding the size keeps the unsigned difference from wrapping: with size 8, head 6 and tail 2
// there are (2 + 8 - 6) % 8 = 4 bytes to read and 3 free.
static size_t sb_available(const StreamBuffer* b) { return (b->tail + b->storage_size - b->head) % b->storage_size; }
static size_t sb_space(const StreamBuffer* b) { return b->storage_size - 1 - sb_available(b); }

// Writes as much as fits and returns that number, 0 when full; waiting is up to the caller.
static size_t sb_write_locked(StreamBuffer* b, const uint8_t* data, size_t length) {
    size_t n = std::min(length, sb_space(b));
    for(size_t i = 0; i < n; ++i) {
        b->storage[b->tail] = data[i];
        b->tail = (b->tail + 1) % b->storage_size;
    }
    return n;
}

// Takes what is there, up to `length`, and returns 0 when empty.
static size_t sb_read_locked(StreamBuffer* b, uint8_t* data, size_t length) {
    size_t n = std::min(length, sb_available(b));
    for(size_t i = 0; i < n; ++i) {
        data[i] = b->storage[b->head];
        b->head = (b->head + 1) % b->storage_size;
    }
    return n;
}

size_t kern_stream_buffer_send(KernStreamBuffer* buffer, const void* data, size_t length, KernTick timeout) {
    Region region;
    StreamBuffer* b = SB(buffer);
    uint64_t start = g_kernel.tick.load();
    // Wait until all of it fits or the time is up, then write what fits.
    while(sb_space(b) < length) {
        KernTick left = remaining(timeout, start);
        if(left == 0) break;
        block_current_locked(region.lock, &b->sender, left);
    }
    size_t written = sb_write_locked(b, static_cast<const uint8_t*>(data), length);
    // With a trigger of 4, a buffer holding 3 bytes leaves a waiting receiver asleep; it finds
    // them when its timeout ends.
    if(written > 0 && sb_available(b) >= b->trigger) wake_one_locked(b->receiver);
    preempt_check_locked(region.lock);
    return written;
}

// Does not wait for room, so the write may be short and the caller has to look at the returned
// count.
size_t kern_stream_buffer_send_from_isr(KernStreamBuffer* buffer, const void* data, size_t length, bool* woken) {
    Region region;
    StreamBuffer* b = SB(buffer);
    size_t written = sb_write_locked(b, static_cast<const uint8_t*>(data), length);
    if(written > 0 && sb_available(b) >= b->trigger) {
        if(wake_one_locked(b->receiver) && woken) *woken = true;
    }
    return written;
}

size_t kern_stream_buffer_receive(KernStreamBuffer* buffer, void* data, size_t length, KernTick timeout) {
    Region region;
    StreamBuffer* b = SB(buffer);
    uint64_t start = g_kernel.tick.load();
    // A receiver waits for the trigger level when the buffer is empty.
    while(sb_available(b) == 0) {
        KernTick left = remaining(timeout, start);
        if(left == 0) break;
        block_current_locked(region.lock, &b->receiver, left);
    }
    // Takes whatever is present, even below the trigger level, and 0 bytes after a timeout with
    // nothing sent.
    size_t read = sb_read_locked(b, static_cast<uint8_t*>(data), length);
    // Only bytes actually read free space. The woken sender checks again whether all of its data
    // fits.
    if(read > 0) wake_one_locked(b->sender);
    preempt_check_locked(region.lock);
    return read;
}

size_t kern_stream_buffer_receive_from_isr(KernStreamBuffer* buffer, void* data, size_t length, bool* woken) {
    Region region;
    StreamBuffer* b = SB(buffer);
    size_t read = sb_read_locked(b, static_cast<uint8_t*>(data), length);
    if(read > 0 && wake_one_locked(b->sender) && woken) *woken = true;
    return read;
}

size_t kern_stream_buffer_bytes_available(KernStreamBuffer* buffer) {
    Region region;
    return sb_available(SB(buffer));
}

size_t kern_stream_buffer_spaces_available(KernStreamBuffer* buffer) {
    Region region;
    return sb_space(SB(buffer));
}

// Refused while a task waits on either side; otherwise the unread bytes are dropped.
bool kern_stream_buffer_reset(KernStreamBuffer* buffer) {
    Region region;
    StreamBuffer* b = SB(buffer);
    if(!b->sender.empty() || !b->receiver.empty()) return false;
    b->head = b->tail = 0;
    return true;
}

// ---------------------------------------------------------------------------
// Task notifications

namespace {
// A notification moves any state to received. With no one waiting it stays there, so that the next
// wait returns at once instead of missing it.
enum : uint8_t { NotifyNone = 0, NotifyWaiting = 1, NotifyReceived = 2 };

// Returns false only when a value that must not be overwritten meets a notification not yet taken.
bool notify_locked(Task* task, uint32_t index, uint32_t value, KernNotifyAction action, uint32_t* previous,
                   bool* higher) {
    if(index >= kKernNotifyIndices) fatal("bad notification index");
    // Filled in even when the notification is then refused.
    if(previous) *previous = task->notify_value[index];
    uint8_t before = task->notify_state[index];
    switch(action) {
    case KernNotifySetBits: task->notify_value[index] |= value; break;
    case KernNotifyIncrement: task->notify_value[index]++; break;
    case KernNotifySetValueWithOverwrite: task->notify_value[index] = value; break;
    case KernNotifySetValueWithoutOverwrite:
        if(before == NotifyReceived) return false;
        task->notify_value[index] = value;
        break;
    case KernNotifyNoAction: break;
    }
    task->notify_state[index] = NotifyReceived;
    // After a timeout the state still says waiting until the task runs, but it is no longer
    // blocked and must not be woken twice. The index is compared because a task waits on one slot
    // at a time.
    if(before == NotifyWaiting && task->state == KernTaskBlocked && task->notify_waiting_index == index) {
        wake_task_locked(task, WakeSignalled);
        if(higher && g_kernel.current && task->priority > g_kernel.current->priority) *higher = true;
    }
    return true;
}
}  // namespace

bool kern_task_notify(KernTaskHandle handle, uint32_t index, uint32_t value, KernNotifyAction action,
                      uint32_t* previous) {
    Region region;
    bool result = notify_locked(as_task(handle), index, value, action, previous, nullptr);
    preempt_check_locked(region.lock);
    return result;
}

bool kern_task_notify_from_isr(KernTaskHandle handle, uint32_t index, uint32_t value, KernNotifyAction action,
                               uint32_t* previous, bool* woken) {
    Region region;
    bool higher = false;
    bool result = notify_locked(as_task(handle), index, value, action, previous, &higher);
    if(woken && higher) *woken = true;
    // Inside an interrupt the switch is only reported through `woken`; from any other context it
    // is checked for here.
    if(!from_isr_context()) preempt_check_locked(region.lock);
    return result;
}

bool kern_task_notify_wait(uint32_t index, uint32_t clear_on_entry, uint32_t clear_on_exit, uint32_t* value,
                           KernTick timeout) {
    Region region;
    if(index >= kKernNotifyIndices) fatal("bad notification index");
    Task* me = g_kernel.current;
    // A notification that has already arrived skips both the clearing on entry and the wait.
    if(me->notify_state[index] != NotifyReceived) {
        me->notify_value[index] &= ~clear_on_entry;
        if(timeout > 0) {
            // Set before blocking, since notify_locked wakes only a task marked as waiting, on the
            // index stored next.
            me->notify_state[index] = NotifyWaiting;
            me->notify_waiting_index = (uint8_t)index;
            // No wait list is involved: the notifier reaches the task directly through its handle.
            block_current_locked(region.lock, nullptr, timeout);
        }
    }
    // Copied before the exit mask applies: with value 0110 and clear_on_exit 0010 the caller gets
    // 0110 and 0100 stays behind.
    if(value) *value = me->notify_value[index];
    // The state decides, not the wake reason, so a notification that comes between the timeout and
    // this task running still counts.
    bool received = me->notify_state[index] == NotifyReceived;
    if(received) me->notify_value[index] &= ~clear_on_exit;
    me->notify_state[index] = NotifyNone;
    return received;
}

// A null handle means the current task. Only a received mark is removed, so a task that is waiting
// stays marked, and the value is kept.
bool kern_task_notify_state_clear(KernTaskHandle handle, uint32_t index) {
    Region region;
    Task* task = handle ? as_task(handle) : g_kernel.current;
    bool pending = task->notify_state[index] == NotifyReceived;
    if(pending) task->notify_state[index] = NotifyNone;
    return pending;
}

// Returns the value from before the clearing and leaves the state alone, so a pending notification
// stays pending.
uint32_t kern_task_notify_value_clear(KernTaskHandle handle, uint32_t index, uint32_t bits) {
    Region region;
    Task* task = handle ? as_task(handle) : g_kernel.current;
    uint32_t before = task->notify_value[index];
    task->notify_value[index] &= ~bits;
    return before;
}
