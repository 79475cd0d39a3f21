/*
 * Runs threads on top of kernel tasks, with the task's control block embedded at the start of each
 * ZelkThread so that thread pointer, thread id and task handle are one address. A thread is set up
 * while Stopped; zelk_thread_start makes it Starting, and thread_body makes it Running, calls the
 * user's callback, then marks it Stopping and queues it in s_scrub_queue. zelk_thread_scrub, on
 * another task, deletes the kernel task and sets Stopped, which zelk_thread_join polls for.
 * zelk_thread_init must create the queue before a thread finishes. A thread-local slot leads back
 * from the running task to its ZelkThread and its output and input buffers.
 */
#include "thread.h"

#include "check.h"
#include "kernel.h"
#include "log.h"
#include "memmgr.h"
#include "message_queue.h"
#include "zelk_string.h"

#include <kernel/kernel.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#define TAG "ZelkThread"

namespace {

// Thread-local slot that holds the ZelkThread; slot 0 belongs to users.
constexpr uint32_t kThreadTlsSlot = 1;
// The public storage functions accept only this slot, so callers cannot overwrite the ZelkThread
// pointer kept in the other one.
constexpr uint32_t kUserTlsSlot = 0;
// Task notification that carries the thread flags; index 2 is the event loop's.
constexpr uint32_t kThreadFlagsNotifyIndex = 1;
// Up to eight finished threads can wait here. A further one blocks in thread_body until
// zelk_thread_scrub takes an entry.
constexpr uint32_t kScrubQueueLength = 8;
// In bytes: 262140, which the division by 4 at task creation turns into 65535 words.
constexpr size_t kStackSizeMax = 0x3FFFC;
constexpr uint32_t kJoinPollTicks = 2;
// Spent only by threads with heap tracing on, whose joiners therefore wait at least this much
// longer.
constexpr uint32_t kHeapTraceSettleMs = 33;
constexpr uint32_t kIdleTaskStackBytes = 512;
constexpr uint32_t kTimerTaskStackBytes = 1024;

}  // namespace

// Without a write callback the text goes to the log's transmit function instead.
struct ZelkThreadStdout {
    ZelkThreadStdoutWriteCallback write_callback;
    ZelkString* buffer;  // the partial line not yet passed to the sink
    void* context;
};

struct ZelkThreadStdin {
    ZelkThreadStdinReadCallback read_callback;
    ZelkString* unread_buffer;  // bytes handed back, returned before new ones
    void* context;
};

struct ZelkThread {
    // The kernel task lives at the very start of the object, so the task
    // handle is the thread's address. The heap hands out 8-byte aligned
    // blocks like the chip's; the kernel's task state needs no more, so the
    // storage is kept at that alignment rather than KernStaticTask's 16.
    alignas(8) unsigned char container[sizeof(KernStaticTask)];
    // Comes from malloc for ordinary threads and from the pool for service threads. Only the
    // former is ever passed to free.
    void* stack_buffer;
    // Written by the thread itself and by the scrubber, polled by owners.
    std::atomic<ZelkThreadState> state;
    // The callback's result. zelk_thread_get_return_code hands it out only once the thread is
    // Stopped.
    int32_t ret;

    ZelkThreadCallback callback;
    void* context;

    // Called in the context that makes the change: the starter's for Starting, the thread's own
    // for Running and Stopping, and the scrubber's for Stopped.
    ZelkThreadStateCallback state_callback;
    void* state_context;

    ZelkThreadSignalCallback signal_callback;
    void* signal_context;

    // An owned copy, or null when no name was given. The appid below is an owned copy too.
    char* name;
    char* appid;

    // The priority the next start uses. zelk_thread_set_current_priority changes the running task
    // but not this field.
    ZelkThreadPriority priority;
    size_t stack_size;
    // Bytes still held by the thread when its last traced run ended; untraced runs leave it alone.
    size_t heap_size;

    ZelkThreadStdout output;
    ZelkThreadStdin input;

    // Marks a thread built from pool memory. It cannot be freed, joined or given another stack,
    // and its callback must never return.
    bool is_service;
    bool heap_trace_enabled;
};

static_assert(offsetof(ZelkThread, container) == 0, "the task handle must be the thread's address");

namespace {

ZelkMessageQueue* s_scrub_queue = nullptr;

KernStaticTask* task_memory(ZelkThread* thread) { return reinterpret_cast<KernStaticTask*>(thread->container); }

KernTaskHandle task_handle(ZelkThreadId id) { return static_cast<KernTaskHandle>(id); }

// Null stays null, so a thread may go without a name. The size includes the terminator: "abc"
// takes 4 bytes.
char* copy_text(const char* text) {
    if(!text) return nullptr;
    const size_t size = strlen(text) + 1;
    char* copy = static_cast<char*>(malloc(size));
    memcpy(copy, text, size);
    return copy;
}

// A null task means the calling one. The result is null for a task whose slot was never filled or
// has been cleared by the scrubber.
ZelkThread* thread_of_task(KernTaskHandle task) {
    return static_cast<ZelkThread*>(kern_task_tls_get(task, kThreadTlsSlot));
}

// The new state is stored before the callback runs, so a callback that asks for the state already
// sees the new value.
void set_state(ZelkThread* thread, ZelkThreadState state) {
    thread->state = state;
    if(thread->state_callback) thread->state_callback(thread, state, thread->state_context);
}

// Guards the setters. They take no lock and rely on no task running the thread while its fields
// change.
void check_stopped(const ZelkThread* thread) {
    zelk_check(thread);
    zelk_check(thread->state == ZelkThreadStateStopped);
}

// Zeroed object from the heap or the pool: fill in what a new thread has.
void thread_init(ZelkThread* thread) {
    // The memory comes from an allocator that runs no constructors, so the atomic is constructed
    // in place. zelk_thread_free ends its life by hand to match.
    new(&thread->state) std::atomic<ZelkThreadState>(ZelkThreadStateStopped);
    thread->output.buffer = zelk_string_alloc();
    thread->input.unread_buffer = zelk_string_alloc();

    const char* appid = "driver";
    // Before the scheduler runs there is no parent, so the thread belongs to "driver". Afterwards
    // it inherits the creator's appid, or gets "unknown" if the creator is no ZelkThread or has
    // none.
    if(kern_scheduler_running()) {
        ZelkThread* parent = zelk_thread_get_current();
        appid = (parent && parent->appid) ? parent->appid : "unknown";
    }
    thread->appid = copy_text(appid);
    thread->priority = ZelkThreadPriorityNormal;
    // The hardware layer's heap-track mode is None in this build, so new
    // threads start untraced.
    thread->heap_trace_enabled = false;
}

void stdout_sink(ZelkThread* thread, const char* data, size_t size) {
    if(thread->output.write_callback) {
        thread->output.write_callback(data, size, thread->output.context);
    } else {
        zelk_log_tx(reinterpret_cast<const uint8_t*>(data), size);
    }
}

// Passes on the partial line, if there is one, and empties the buffer. The constant 0 also serves
// as the byte count that zelk_thread_stdout_write returns for a flush.
int32_t stdout_flush(ZelkThread* thread) {
    ZelkString* buffer = thread->output.buffer;
    if(!zelk_string_empty(buffer)) {
        stdout_sink(thread, zelk_string_get_cstr(buffer), zelk_string_size(buffer));
        zelk_string_reset(buffer);
    }
    return 0;
}

ZelkThread* current_thread_checked() {
    ZelkThread* thread = zelk_thread_get_current();
    zelk_check(thread);
    return thread;
}

// Entry point of each thread's task. It never returns: the task parks itself at the end and leaves
// its deletion to zelk_thread_scrub, because the join must not succeed while this stack is still
// in use.
[[noreturn]] void thread_body(void* context) {
    zelk_check(context);
    auto* thread = static_cast<ZelkThread*>(context);
    // The control block is reused when a thread is started again, so this holds only because the
    // scrubber clears the slot after every run.
    zelk_check(kern_task_tls_get(nullptr, kThreadTlsSlot) == nullptr);
    kern_task_tls_set(nullptr, kThreadTlsSlot, thread);

    zelk_check(thread->state == ZelkThreadStateStarting);
    set_state(thread, ZelkThreadStateRunning);

    // Tracing starts after the Running callback and ends before the Stopping one, so what the
    // state callback allocates in those calls stays out of the balance.
    if(thread->heap_trace_enabled) memmgr_heap_enable_thread_trace(thread);

    thread->ret = thread->callback(thread->context);

    if(thread->is_service) zelk_crash("Service threads MUST NOT return");

    if(thread->heap_trace_enabled) {
        // Let short-lived helpers the thread started release their blocks.
        zelk_delay_ms(kHeapTraceSettleMs);
        thread->heap_size = memmgr_heap_get_thread_memory(thread);
        const char* name = thread->name ? thread->name : "Thread";
        if(thread->heap_size) {
            ZELK_LOG_E(TAG, "%s allocation balance: %zu", name, thread->heap_size);
        } else {
            ZELK_LOG_I(TAG, "%s allocation balance: %zu", name, thread->heap_size);
        }
        memmgr_heap_disable_thread_trace(thread);
    }

    zelk_check(thread->state == ZelkThreadStateRunning);

    // Sends a last line that lacks a newline. This must happen before the thread is queued, since
    // the scrubber may delete the task at any moment after that.
    stdout_flush(thread);
    set_state(thread, ZelkThreadStateStopping);
    zelk_check(s_scrub_queue);
    // The queue's items are pointers, so the address of the local variable is passed. Waiting
    // forever means a full queue delays the exit but does not lose the thread.
    zelk_check(zelk_message_queue_put(s_scrub_queue, &thread, ZelkWaitForever) == ZelkStatusOk);
    // The scrubber deletes this task; nothing may be left on this frame that
    // needs unwinding.
    kern_task_suspend(nullptr);
    // Reached only if something resumes the task after it has suspended itself.
    zelk_crash("You are doing it wrong");
}

// The kernel counts stacks in words: 512 bytes are reported as 128.
KernTaskMemory pool_task_memory(uint32_t stack_bytes) {
    auto* tcb = static_cast<KernStaticTask*>(memmgr_alloc_from_pool(sizeof(KernStaticTask)));
    void* stack = memmgr_alloc_from_pool(stack_bytes);
    return KernTaskMemory{tcb, stack, stack_bytes / 4};
}

KernTaskMemory idle_task_memory() { return pool_task_memory(kIdleTaskStackBytes); }

KernTaskMemory timer_task_memory() { return pool_task_memory(kTimerTaskStackBytes); }

}  // namespace

// Set-up ----------------------------------------------------------------------

ZelkThread* zelk_thread_alloc() {
    // The zeroing matters: the setters free the old name, appid and stack, which is harmless only
    // because these begin as null.
    auto* thread = static_cast<ZelkThread*>(calloc(1, sizeof(ZelkThread)));
    thread_init(thread);
    return thread;
}

// The setters demand a Stopped thread, the state thread_init has just set. The stack size must
// pass the checks of zelk_thread_set_stack_size, so 0 is refused.
ZelkThread* zelk_thread_alloc_ex(const char* name, uint32_t stack_size, ZelkThreadCallback callback, void* context) {
    ZelkThread* thread = zelk_thread_alloc();
    zelk_thread_set_name(thread, name);
    zelk_thread_set_stack_size(thread, stack_size);
    zelk_thread_set_callback(thread, callback);
    zelk_thread_set_context(thread, context);
    return thread;
}

ZelkThread* zelk_thread_alloc_service(const char* name, uint32_t stack_size, ZelkThreadCallback callback,
                                      void* context) {
    // Repeats the checks of zelk_thread_set_stack_size, which is bypassed here because it would
    // take the stack from malloc.
    zelk_check(stack_size > 0 && stack_size <= kStackSizeMax && stack_size % 4 == 0);
    auto* thread = static_cast<ZelkThread*>(memmgr_alloc_from_pool(sizeof(ZelkThread)));
    thread_init(thread);
    zelk_thread_set_name(thread, name);
    thread->stack_buffer = memmgr_alloc_from_pool(stack_size);
    thread->stack_size = stack_size;
    zelk_thread_set_callback(thread, callback);
    zelk_thread_set_context(thread, context);
    thread->is_service = true;
    return thread;
}

// Stopped is set only after the scrubber has deleted the task, so the control block and stack
// inside this memory are no longer in use. A thread that was never started can be freed as well.
void zelk_thread_free(ZelkThread* thread) {
    check_stopped(thread);
    zelk_check(!thread->is_service);
    free(thread->name);
    free(thread->appid);
    free(thread->stack_buffer);
    zelk_string_free(thread->output.buffer);
    zelk_string_free(thread->input.unread_buffer);
    thread->state.~atomic();
    free(thread);
}

void zelk_thread_set_name(ZelkThread* thread, const char* name) {
    check_stopped(thread);
    free(thread->name);
    thread->name = copy_text(name);
}

void zelk_thread_set_appid(ZelkThread* thread, const char* appid) {
    check_stopped(thread);
    free(thread->appid);
    thread->appid = copy_text(appid);
}

// The size is in bytes, from 4 to kStackSizeMax in steps of 4. The old block is replaced, which is
// why service threads are refused: theirs belongs to the pool.
void zelk_thread_set_stack_size(ZelkThread* thread, size_t stack_size) {
    check_stopped(thread);
    zelk_check(stack_size > 0);
    zelk_check(stack_size <= kStackSizeMax);
    zelk_check(stack_size % 4 == 0);
    zelk_check(!thread->is_service);
    free(thread->stack_buffer);
    // The simulated task runs on a host stack of its own; this block is what
    // the chip would run on and what reports show as the stack's address.
    thread->stack_buffer = malloc(stack_size);
    thread->stack_size = stack_size;
}

void zelk_thread_set_callback(ZelkThread* thread, ZelkThreadCallback callback) {
    check_stopped(thread);
    thread->callback = callback;
}

void zelk_thread_set_context(ZelkThread* thread, void* context) {
    check_stopped(thread);
    thread->context = context;
}

void zelk_thread_set_priority(ZelkThread* thread, ZelkThreadPriority priority) {
    check_stopped(thread);
    // The cast makes a negative value very large, so one comparison checks both ends of the range.
    zelk_check((uint32_t)priority <= ZelkThreadPriorityIsr);
    thread->priority = priority;
}

void zelk_thread_set_state_callback(ZelkThread* thread, ZelkThreadStateCallback callback) {
    check_stopped(thread);
    thread->state_callback = callback;
}

void zelk_thread_set_state_context(ZelkThread* thread, void* context) {
    check_stopped(thread);
    thread->state_context = context;
}

void zelk_thread_enable_heap_trace(ZelkThread* thread) {
    check_stopped(thread);
    thread->heap_trace_enabled = true;
}

void zelk_thread_disable_heap_trace(ZelkThread* thread) {
    check_stopped(thread);
    thread->heap_trace_enabled = false;
}

void zelk_thread_set_signal_callback(ZelkThread* thread, ZelkThreadSignalCallback callback, void* context) {
    zelk_check(thread);
    // Unlike the other setters, this one also lets the running thread change its own handler.
    zelk_check(thread->state == ZelkThreadStateStopped || zelk_thread_get_current() == thread);
    thread->signal_callback = callback;
    thread->signal_context = context;
}

// Running ---------------------------------------------------------------------

void zelk_thread_start(ZelkThread* thread) {
    zelk_check(thread);
    zelk_check(thread->callback);
    zelk_check(thread->state == ZelkThreadStateStopped);
    zelk_check(thread->stack_size > 0);

    // Must come before the task is created: the new task may run at once, and thread_body checks
    // that it finds Starting.
    set_state(thread, ZelkThreadStateStarting);
    KernTaskHandle handle =
        kern_task_create_static(thread_body, thread->name, (uint32_t)(thread->stack_size / 4), thread,
                                (uint32_t)thread->priority, thread->stack_buffer, task_memory(thread));
    // Ids and handles are converted into each other without lookup, which works only if the kernel
    // uses the supplied control block's address as the handle.
    zelk_check(handle == task_handle(thread));
}

// Polls until the thread is Stopped, with no time limit, so another task has to be running
// zelk_thread_scrub. A thread that was never started counts as joined at once, and one that waited
// for itself would never finish.
bool zelk_thread_join(ZelkThread* thread) {
    zelk_check(thread);
    zelk_check(!thread->is_service);
    zelk_check(zelk_thread_get_current() != thread);
    while(thread->state != ZelkThreadStateStopped) {
        zelk_delay_tick(kJoinPollTicks);
    }
    return true;
}

ZelkThreadState zelk_thread_get_state(ZelkThread* thread) {
    zelk_check(thread);
    return thread->state;
}

int32_t zelk_thread_get_return_code(ZelkThread* thread) {
    check_stopped(thread);
    return thread->ret;
}

ZelkThreadId zelk_thread_get_id(ZelkThread* thread) {
    zelk_check(thread);
    return thread;
}

// Null in an interrupt, before the scheduler runs, and on kernel tasks that were not started as a
// ZelkThread, so callers have to allow for it.
ZelkThread* zelk_thread_get_current() {
    if(kern_in_isr() || !kern_scheduler_running()) return nullptr;
    return thread_of_task(nullptr);
}

// Unlike zelk_thread_get_current, this also identifies kernel tasks that have no ZelkThread behind
// them.
ZelkThreadId zelk_thread_get_current_id() { return kern_task_current(); }

ZelkThreadSignalCallback zelk_thread_get_signal_callback(const ZelkThread* thread) {
    zelk_check(thread);
    return thread->signal_callback;
}

// Runs the handler at once on the caller's task, not on the target thread. False means either that
// no handler is set or that the handler returned false.
bool zelk_thread_signal(const ZelkThread* thread, uint32_t signal, void* arg) {
    zelk_check(thread);
    if(!thread->signal_callback) return false;
    return thread->signal_callback(signal, arg, thread->signal_context);
}

const char* zelk_thread_get_name(ZelkThreadId thread_id) {
    if(kern_in_isr() || !thread_id) return nullptr;
    return kern_task_name(task_handle(thread_id));
}

// Answers "system" for an interrupt, a null id or a task without a ZelkThread, and "unknown" for a
// thread without an appid. It never returns null.
const char* zelk_thread_get_appid(ZelkThreadId thread_id) {
    if(kern_in_isr() || !thread_id) return "system";
    ZelkThread* thread = thread_of_task(task_handle(thread_id));
    if(!thread) return "system";
    return thread->appid ? thread->appid : "unknown";
}

uint32_t zelk_thread_get_stack_space(ZelkThreadId thread_id) {
    if(kern_in_isr() || !thread_id) return 0;
    // The kernel reports the smallest free space so far in words, and callers get bytes: 50 words
    // become 200.
    return kern_task_stack_high_water(task_handle(thread_id)) * 4u;
}

void zelk_thread_set_current_priority(ZelkThreadPriority priority) {
    zelk_check((uint32_t)priority <= ZelkThreadPriorityIsr);
    kern_task_priority_set(nullptr, (uint32_t)priority);
}

void zelk_thread_yield() {
    zelk_check(!kern_in_isr());
    kern_task_yield();
}

void zelk_thread_suspend(ZelkThreadId thread_id) {
    zelk_check(thread_id);
    kern_task_suspend(task_handle(thread_id));
}

void zelk_thread_resume(ZelkThreadId thread_id) {
    zelk_check(thread_id);
    kern_task_resume(task_handle(thread_id));
}

void* zelk_thread_local_storage_pointer_get(ZelkThreadId thread_id, uint32_t index) {
    zelk_check(index == kUserTlsSlot);
    return kern_task_tls_get(task_handle(thread_id), index);
}

void zelk_thread_local_storage_pointer_set(ZelkThreadId thread_id, uint32_t index, void* value) {
    zelk_check(index == kUserTlsSlot);
    kern_task_tls_set(task_handle(thread_id), index, value);
}

// Thread flags ----------------------------------------------------------------

uint32_t zelk_thread_flags_set(ZelkThreadId thread_id, uint32_t flags) {
    // Flags that overlap the error bits are refused, since the returned value could not be told
    // from an error code.
    if(!thread_id || (flags & ZelkFlagError)) return ZelkFlagErrorParameter;
    uint32_t previous = 0;
    if(kern_in_isr()) {
        bool woken = false;
        kern_task_notify_from_isr(task_handle(thread_id), kThreadFlagsNotifyIndex, flags, KernNotifySetBits, &previous,
                                  &woken);
        kern_yield_from_isr(woken);
    } else {
        kern_task_notify(task_handle(thread_id), kThreadFlagsNotifyIndex, flags, KernNotifySetBits, &previous);
    }
    // The value right after this change: a woken waiter may already have
    // taken its bits by the time the kernel call returns.
    return previous | flags;
}

// Returns the flags seen, or an error code when time runs out. A timeout of 0 only looks at what
// is already set and reports ZelkFlagErrorResource if that is not enough.
uint32_t zelk_thread_flags_wait(uint32_t flags, uint32_t options, uint32_t timeout) {
    if(kern_in_isr()) return ZelkFlagErrorISR;
    if(flags & ZelkFlagError) return ZelkFlagErrorParameter;

    // Only the awaited bits are cleared, so flags meant for another wait stay set.
    const uint32_t clear = (options & ZelkFlagNoClear) ? 0 : flags;
    const bool wait_all = (options & ZelkFlagWaitAll) != 0;
    const uint32_t start = kern_tick_count();
    uint32_t remaining = timeout;
    uint32_t result = 0;

    for(;;) {
        uint32_t value = 0;
        if(!kern_task_notify_wait(kThreadFlagsNotifyIndex, 0, clear, &value, remaining)) {
            return timeout ? ZelkFlagErrorTimeout : ZelkFlagErrorResource;
        }
        // Awaited bits from earlier wake-ups have been cleared in the kernel, so they are carried
        // along here. Waiting for all of 0x3, a wake with 0x1 gives 0x1, and a later one with 0x2
        // completes 0x3.
        result = (result & flags) | value;
        const bool done = wait_all ? (result & flags) == flags : (result & flags) != 0;
        if(done) return result;
        if(timeout == 0) return ZelkFlagErrorResource;
        if(timeout != ZelkWaitForever) {
            const uint32_t elapsed = kern_tick_count() - start;
            // Each wake uses up part of the same timeout: after 30 of 100 ticks, 70 remain. The
            // clamp to 0 keeps the unsigned subtraction from wrapping into a huge wait.
            remaining = elapsed > timeout ? 0 : timeout - elapsed;
        }
    }
}

// Standard output and input ---------------------------------------------------

void zelk_thread_set_stdout_callback(ZelkThreadStdoutWriteCallback callback, void* context) {
    ZelkThread* thread = current_thread_checked();
    // Text already buffered was written for the old sink, so it goes there before the switch.
    stdout_flush(thread);
    thread->output.write_callback = callback;
    thread->output.context = context;
}

size_t zelk_thread_stdout_write(const char* data, size_t size) {
    ZelkThread* thread = current_thread_checked();
    // An empty or null write is a request to flush, and it returns 0.
    if(size == 0 || data == nullptr) return (size_t)stdout_flush(thread);

    // Whatever is buffered goes out first to keep the order. Only the last byte is tested, so
    // "a\nb\n" reaches the sink in one call.
    if(data[size - 1] == '\n') {
        // A whole line (or several) at once: no copy through the buffer.
        stdout_flush(thread);
        stdout_sink(thread, data, size);
    } else {
        for(size_t i = 0; i < size; i++) {
            zelk_string_push_back(thread->output.buffer, data[i]);
            // For "ab\ncd" this sends "ab\n" and leaves "cd" in the buffer for a later write or
            // flush.
            if(data[i] == '\n') stdout_flush(thread);
        }
    }
    return size;
}

int32_t zelk_thread_stdout_flush() { return stdout_flush(current_thread_checked()); }

void zelk_thread_set_stdin_callback(ZelkThreadStdinReadCallback callback, void* context) {
    ZelkThread* thread = current_thread_checked();
    thread->input.read_callback = callback;
    thread->input.context = context;
}

size_t zelk_thread_stdin_read(char* buffer, size_t size, uint32_t timeout) {
    ZelkThread* thread = current_thread_checked();
    ZelkString* unread = thread->input.unread_buffer;
    // Bytes that were handed back fill the front of the buffer. With 4 of them and a size of 10,
    // the callback is asked for 6 more, to be placed at offset 4; if they cover the whole size, it
    // is not called.
    const size_t from_unread = size < zelk_string_size(unread) ? size : zelk_string_size(unread);

    size_t read = 0;
    if(thread->input.read_callback && size > from_unread) {
        read = thread->input.read_callback(buffer + from_unread, size - from_unread, timeout, thread->input.context);
    }
    if(from_unread) {
        memcpy(buffer, zelk_string_get_cstr(unread), from_unread);
        // Drops the bytes just delivered and keeps the rest for the next read.
        zelk_string_right(unread, from_unread);
    }
    return from_unread + read;
}

// Appends at the end, so bytes come back in the order of the calls: "ab" and then "cd" are read as
// "abcd".
void zelk_thread_stdin_unread(const char* data, size_t size) {
    ZelkThread* thread = current_thread_checked();
    for(size_t i = 0; i < size; i++) zelk_string_push_back(thread->input.unread_buffer, data[i]);
}

// Runtime set-up --------------------------------------------------------------

void zelk_thread_init() {
    // The queue is created once and never replaced, so a second call is an error.
    zelk_check(s_scrub_queue == nullptr);
    s_scrub_queue = zelk_message_queue_alloc(kScrubQueueLength, sizeof(ZelkThread*));
}

void zelk_thread_kernel_hooks_install() {
    // The control blocks and stacks of the kernel's own idle and timer tasks then come from the
    // pool, not from malloc.
    kern_set_idle_task_memory_hook(idle_task_memory);
    kern_set_timer_task_memory_hook(timer_task_memory);
}

// Finishes one thread per call and blocks until there is one, so the caller has to keep calling
// it. The task is deleted first, because Stopped allows the owner to free the memory that holds
// its control block.
void zelk_thread_scrub() {
    zelk_check(s_scrub_queue);
    ZelkThread* thread = nullptr;
    zelk_check(zelk_message_queue_get(s_scrub_queue, &thread, ZelkWaitForever) == ZelkStatusOk);
    kern_task_delete(task_handle(thread));
    // The deleted task's control block still holds its slots.
    zelk_check(thread_of_task(task_handle(thread)) == thread);
    // Without this, the check for an empty slot in thread_body would fail when the thread is
    // started again.
    kern_task_tls_set(task_handle(thread), kThreadTlsSlot, nullptr);
    // Comes last, because from here on a joiner may return and the thread may be started again or
    // freed.
    set_state(thread, ZelkThreadStateStopped);
}
