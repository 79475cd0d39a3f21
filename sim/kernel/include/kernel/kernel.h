// The simulated real-time kernel: one CPU, 32 fixed priorities, 1 ms tick.
//
// Tasks are host threads, but only one of them executes firmware code at a
// time: the CPU is handed from task to task by the kernel, and an interrupt
// (including the tick) stops the running task at any instruction, runs its
// handler in interrupt context on that same host thread and then lets the
// scheduler pick the next task. The rules are the ones of a single-core chip:
//   - the highest-priority ready task runs; a task made ready with a higher
//     priority runs before the one that readied it continues;
//   - equal priorities take turns on the tick;
//   - the idle task "(-_-)" runs only when nothing else can;
//   - interrupts are held off by critical sections and by PRIMASK, not by
//     scheduler suspension, which only keeps other tasks off the CPU.
//
// Every object is created on memory supplied by the caller (static
// creation); the kernel never allocates from the firmware heap. Calls whose
// name ends in _from_isr may be used from interrupt context; all others are
// for tasks only. Timeouts are in ticks; kKernWaitForever waits without limit.
#pragma once

#include <cstddef>
#include <cstdint>

using KernTick = uint32_t;
inline constexpr KernTick kKernWaitForever = 0xFFFFFFFFu;
inline constexpr uint32_t kKernPriorities = 32;
inline constexpr uint32_t kKernTickHz = 1000;
inline constexpr uint32_t kKernNotifyIndices = 3;
inline constexpr uint32_t kKernTlsSlots = 2;
inline constexpr size_t kKernTaskNameMax = 47;

// Opaque storage for kernel objects. Sizes are fixed so that runtime objects
// can embed them; the kernel checks at compile time that its state fits.
struct alignas(8) KernStaticTask {
    unsigned char opaque[448];
};
struct alignas(8) KernStaticQueue {
    unsigned char opaque[128];
};
struct alignas(8) KernStaticEventGroup {
    unsigned char opaque[64];
};
struct alignas(8) KernStaticStreamBuffer {
    unsigned char opaque[128];
};
struct alignas(8) KernStaticTimer {
    unsigned char opaque[128];
};

struct KernTask;
struct KernQueue;
struct KernEventGroup;
struct KernStreamBuffer;
struct KernTimer;
using KernTaskHandle = KernTask*;

using KernTaskFunction = void (*)(void* arg);
using KernTimerCallback = void (*)(KernTimer* timer);
using KernPendedFunction = void (*)(void* arg1, uint32_t arg2);
using KernIrqHandler = void (*)(void* context);

enum KernTaskState {
    KernTaskRunning = 0,
    KernTaskReady = 1,
    KernTaskBlocked = 2,
    KernTaskSuspended = 3,
    KernTaskDeleted = 4,
    KernTaskInvalid = 5,
};

// ---------------------------------------------------------------------------
// Process set-up (simulation side, called by the host program before main)

struct KernConfig {
    // Use real-time priorities and pin the process to one core (the least
    // claimed by other device processes) when the host allows it. Tests
    // switch this off for the fallback mode.
    bool try_realtime = true;
};
void kern_process_init(const KernConfig& config);
// True when real-time priorities and pinning took effect.
bool kern_realtime_active();
// Device-model and test-driver threads call this at their start: with
// real-time scheduling on, they then run above every task, as hardware does.
void kern_host_thread_realtime();
// Marks the calling host thread as the firmware's "main" context: code that
// runs on it before the scheduler starts sees "scheduler not running".
void kern_adopt_main_thread();
// Replaces the process image with a new run of `path` (a reset). Every
// signal stays blocked across the exec, so that a kick aimed at the old
// image, or arriving while the exec replaces it, waits in the new one until
// kern_process_init has installed the handlers; the new image then goes back
// to the signal mask that the caller had. The new image starts with the
// scheduling policy, nice level and cores the process was launched with.
// Meanwhile another thread that halts, aborts or fails in the kernel waits
// to be replaced instead of ending the process. Returns only if the exec
// failed.
void kern_process_reexecute(const char* path, char* const argv[]);

// True from the moment kern_process_reexecute begins until it fails.
bool kern_process_reexecuting();

// ---------------------------------------------------------------------------
// Scheduler

// Creates the idle task and the timer task (on memory from the callbacks
// below) and starts scheduling. Does not return.
[[noreturn]] void kern_start_scheduler();
bool kern_scheduler_running();
void kern_suspend_all();
// Returns true when resuming switched to another task.
bool kern_resume_all();
bool kern_scheduler_suspended();

KernTick kern_tick_count();
KernTick kern_tick_count_from_isr();

// Memory for the kernel's own tasks, supplied by the runtime.
struct KernTaskMemory {
    KernStaticTask* tcb;
    void* stack;
    uint32_t stack_words;
};
using KernTaskMemoryHook = KernTaskMemory (*)();
void kern_set_idle_task_memory_hook(KernTaskMemoryHook hook);
void kern_set_timer_task_memory_hook(KernTaskMemoryHook hook);
inline constexpr const char* kKernIdleTaskName = "(-_-)";
inline constexpr const char* kKernTimerTaskName = "TimersSrv";
inline constexpr uint32_t kKernTimerTaskPriority = 2;
inline constexpr uint32_t kKernTimerQueueLength = 32;

// ---------------------------------------------------------------------------
// Interrupts and critical sections

bool kern_in_isr();
// Exception number of the running handler (0 in thread mode).
uint32_t kern_current_exception();
// PRIMASK: true while interrupts are disabled.
bool kern_irq_masked();
void kern_irq_disable();
void kern_irq_enable();

// Nested critical section for tasks (and for main before the scheduler).
void kern_critical_enter();
void kern_critical_exit();
// Interrupt-safe critical section: returns the previous mask.
uint32_t kern_critical_enter_from_isr();
void kern_critical_exit_from_isr(uint32_t saved);

// Requests a context switch once the running interrupt handler returns.
void kern_yield_from_isr(bool higher_priority_task_woken);

// True when the calling thread cannot be switched away from the CPU until it
// lets go: it is not a firmware thread (the simulation's own threads are
// never switched by the kernel), the scheduler has not started, or it holds
// off preemption (a critical section, masked interrupts, an interrupt
// handler, a host-heap section). A lock that another task's access would wait
// for must only be taken while this holds.
bool kern_switch_held();
// Holds off task switches and the interrupts that would run on the calling
// thread, until kern_switch_release: as a critical section does for the CPU
// holder (interrupts run only on its thread), for the price of a counter of
// the thread's, where a critical section takes the kernel's lock. Nests.
void kern_switch_hold();
void kern_switch_release();

// Simulated interrupt lines. Handlers run in interrupt context on whichever
// host thread holds the CPU. kern_irq_raise may be called from any thread,
// including host threads of device models that are not tasks.
inline constexpr uint32_t kKernMaxExceptions = 256;
inline constexpr uint32_t kKernSysTickException = 15;
void kern_irq_set_handler(uint32_t exception, KernIrqHandler handler, void* context);
void kern_irq_raise(uint32_t exception);
// Total microseconds spent in interrupt handlers.
uint64_t kern_isr_time_us();

// ---------------------------------------------------------------------------
// Tasks

// Creates a task on caller memory. The handle is the address of `tcb`.
// `stack` is only recorded (stack start/end for reports): the host thread
// gets a stack of its own that is large enough for host code.
KernTaskHandle kern_task_create_static(KernTaskFunction fn, const char* name, uint32_t stack_words, void* arg,
                                       uint32_t priority, void* stack, KernStaticTask* tcb);
// Deletes a task; NULL deletes the caller (and does not return).
void kern_task_delete(KernTaskHandle task);
KernTaskHandle kern_task_current();
void kern_task_delay(KernTick ticks);
void kern_task_yield();
void kern_task_suspend(KernTaskHandle task);  // NULL: the caller
void kern_task_resume(KernTaskHandle task);
uint32_t kern_task_priority_get(KernTaskHandle task);  // NULL: the caller
void kern_task_priority_set(KernTaskHandle task, uint32_t priority);
const char* kern_task_name(KernTaskHandle task);
KernTaskState kern_task_state(KernTaskHandle task);
// Lowest amount of stack ever left free, in words of 4 bytes, measured on
// the host stack and reported against the requested size.
uint32_t kern_task_stack_high_water(KernTaskHandle task);
void* kern_task_tls_get(KernTaskHandle task, uint32_t index);
void kern_task_tls_set(KernTaskHandle task, uint32_t index, void* value);
uint32_t kern_task_count();

struct KernTaskStatus {
    KernTaskHandle handle;
    const char* name;
    uint32_t number;
    KernTaskState state;
    uint32_t current_priority;
    uint32_t base_priority;
    uint32_t runtime_counter;  // microseconds of CPU time
    void* stack_base;
    uint32_t stack_words;
    uint32_t stack_high_water;  // words
};
// Fills up to `capacity` entries; returns the number filled. `total_runtime`
// receives the run-time clock: microseconds since the scheduler started, less
// the time that hand-overs of the CPU waited for the host to run the chosen
// task's thread, which counts as no task's run time either.
uint32_t kern_task_status_all(KernTaskStatus* array, uint32_t capacity, uint32_t* total_runtime);

// The kernel's own record of a task's last wait: the tick at which it
// blocked, the tick at which it was made ready again and the tick at which
// its thread then took the CPU. Tests of timing windows read this record,
// which follows from the kernel's decisions alone; the tick that the task
// itself reads afterwards may be later on a loaded host.
struct KernTaskTicks {
    KernTick blocked;
    KernTick readied;
    KernTick ran;
};
KernTaskTicks kern_task_ticks(KernTaskHandle task);  // NULL: the calling task
// Host milliseconds since the scheduler started that did not become device
// time (the host held the CPU up): host time minus the tick. Peers that time
// something on the host compare it with device time through this.
uint64_t kern_tick_held_up_ms();
// For a peer's model on a simulation thread (never a task): waits until
// device time has moved on by `ticks` from the call, so that an interrupt
// the peer raised before the call has been taken by then (the tick is the
// lowest-priority interrupt, and each tick is raised only once the CPU took
// the one before). A change a peer makes this way lasts at least that long
// for the firmware, however far the host holds the device up, as any change
// a person makes lasts far longer than an interrupt's latency on the chip.
// Returns false at once when the scheduler is not running, and after
// `host_limit_ms` of host time at the most (a device stopped in a crash).
bool kern_tick_wait_from_host(uint32_t ticks, uint32_t host_limit_ms);

// Device models whose clock runs with the CPU's (the audio interface's
// sample clock) follow device time through a tick hook rather than host
// time: the tick thread calls every hook with the tick the CPU has just
// taken, before it raises the next one. While device time stands still no
// hook runs, and device time does not move on while one runs. A hook runs on
// the tick thread (a simulation thread), may take the chip models' lock and
// raise interrupts, and must be short. Hooks stay for the process's life.
// While the CPU idles the tick sleeps (below) and hooks see no tick, unless
// a running model keeps the tick going: then its hook sees every tick.
using KernTickHook = void (*)(KernTick tick);
inline constexpr uint32_t kKernTickHooks = 4;
void kern_tick_hook_add(KernTickHook hook);
// A model clocked with the CPU that runs (the audio interface while it
// plays) keeps the tick going through idle time; calls nest. Any thread.
void kern_tick_keep(bool keep);

// Tickless idle, as a port of a real kernel does it: while no task but the
// idle task can run, no interrupt is pending and no tick is kept, the tick
// source sleeps until the first tick at which a delayed task (a timeout, a
// delay, the timer task's next timer, an event loop's next timer) is due, or
// until an interrupt or a readied task ends the sleep. Device time then
// steps by the ticks of the host time that passed, in one step, and every
// reader of the tick (kern_tick_count from any thread, held-up time) sees
// host time pass meanwhile as if the tick had run. For the bench and tests:
struct KernIdleStats {
    bool sleeping;         // a tickless sleep is under way
    KernTick wake_tick;    // while sleeping: the tick at which it ends at the latest
    uint64_t sleeps;       // tickless sleeps so far
    uint64_t ticks_slept;  // ticks that device time stepped over in them
};
KernIdleStats kern_idle_stats();

// Task notifications, indices 0 to kKernNotifyIndices - 1.
enum KernNotifyAction {
    KernNotifyNoAction = 0,
    KernNotifySetBits = 1,
    KernNotifyIncrement = 2,
    KernNotifySetValueWithOverwrite = 3,
    KernNotifySetValueWithoutOverwrite = 4,
};
// Returns false only for SetValueWithoutOverwrite on a pending notification.
bool kern_task_notify(KernTaskHandle task, uint32_t index, uint32_t value, KernNotifyAction action,
                      uint32_t* previous_value);
bool kern_task_notify_from_isr(KernTaskHandle task, uint32_t index, uint32_t value, KernNotifyAction action,
                               uint32_t* previous_value, bool* woken);
// Waits for a notification: clears `clear_on_entry` bits first, and on
// receipt stores the value and clears `clear_on_exit` bits. Returns false on
// timeout.
bool kern_task_notify_wait(uint32_t index, uint32_t clear_on_entry, uint32_t clear_on_exit, uint32_t* value,
                           KernTick timeout);
// Clears a pending notification state; returns whether one was pending.
bool kern_task_notify_state_clear(KernTaskHandle task, uint32_t index);
// Clears bits of the value; returns the value before.
uint32_t kern_task_notify_value_clear(KernTaskHandle task, uint32_t index, uint32_t bits);

// ---------------------------------------------------------------------------
// Queues, semaphores and mutexes (one object kind underneath)

// A queue of `length` items of `item_size` bytes in `storage`.
KernQueue* kern_queue_create_static(uint32_t length, uint32_t item_size, void* storage, KernStaticQueue* object);
KernQueue* kern_semaphore_create_binary_static(KernStaticQueue* object);
KernQueue* kern_semaphore_create_counting_static(uint32_t max_count, uint32_t initial, KernStaticQueue* object);
KernQueue* kern_mutex_create_static(bool recursive, KernStaticQueue* object);
void kern_queue_delete(KernQueue* queue);

bool kern_queue_send(KernQueue* queue, const void* item, KernTick timeout);
bool kern_queue_send_from_isr(KernQueue* queue, const void* item, bool* woken);
bool kern_queue_receive(KernQueue* queue, void* item, KernTick timeout);
bool kern_queue_receive_from_isr(KernQueue* queue, void* item, bool* woken);
uint32_t kern_queue_count(KernQueue* queue);  // interrupt-safe
uint32_t kern_queue_spaces(KernQueue* queue);
uint32_t kern_queue_length(KernQueue* queue);
void kern_queue_reset(KernQueue* queue);

// Semaphores: give adds one count (false when full), take removes one.
bool kern_semaphore_give(KernQueue* sem);
bool kern_semaphore_give_from_isr(KernQueue* sem, bool* woken);
bool kern_semaphore_take(KernQueue* sem, KernTick timeout);
bool kern_semaphore_take_from_isr(KernQueue* sem, bool* woken);

// Mutexes with priority inheritance; recursive ones count nested takes.
bool kern_mutex_take(KernQueue* mutex, KernTick timeout);
bool kern_mutex_give(KernQueue* mutex);  // false when the caller is not the holder
KernTaskHandle kern_mutex_holder(KernQueue* mutex);
bool kern_mutex_is_recursive(KernQueue* mutex);

// ---------------------------------------------------------------------------
// Event groups (24 usable bits)

inline constexpr uint32_t kKernEventBitsMask = 0x00FFFFFFu;
KernEventGroup* kern_event_group_create_static(KernStaticEventGroup* object);
void kern_event_group_delete(KernEventGroup* group);
// Returns the bits after the set, once waiting tasks have taken (and
// possibly cleared) theirs.
uint32_t kern_event_group_set(KernEventGroup* group, uint32_t bits);
// Deferred to the timer task, as on the real kernel; false when its queue is full.
bool kern_event_group_set_from_isr(KernEventGroup* group, uint32_t bits, bool* woken);
// Returns the bits before the clear.
uint32_t kern_event_group_clear(KernEventGroup* group, uint32_t bits);
bool kern_event_group_clear_from_isr(KernEventGroup* group, uint32_t bits);
uint32_t kern_event_group_get(KernEventGroup* group);  // interrupt-safe
// Returns the bits at wake-up (before clearing); on timeout, the current
// bits (the condition is then not met).
uint32_t kern_event_group_wait(KernEventGroup* group, uint32_t bits, bool clear_on_exit, bool wait_all,
                               KernTick timeout);

// ---------------------------------------------------------------------------
// Stream buffers: `storage_size` bytes of storage hold storage_size - 1 bytes.

KernStreamBuffer* kern_stream_buffer_create_static(size_t storage_size, size_t trigger_level, uint8_t* storage,
                                                   KernStaticStreamBuffer* object);
void kern_stream_buffer_delete(KernStreamBuffer* buffer);
size_t kern_stream_buffer_send(KernStreamBuffer* buffer, const void* data, size_t length, KernTick timeout);
size_t kern_stream_buffer_send_from_isr(KernStreamBuffer* buffer, const void* data, size_t length, bool* woken);
size_t kern_stream_buffer_receive(KernStreamBuffer* buffer, void* data, size_t length, KernTick timeout);
size_t kern_stream_buffer_receive_from_isr(KernStreamBuffer* buffer, void* data, size_t length, bool* woken);
size_t kern_stream_buffer_bytes_available(KernStreamBuffer* buffer);
size_t kern_stream_buffer_spaces_available(KernStreamBuffer* buffer);
bool kern_stream_buffer_reset(KernStreamBuffer* buffer);

// ---------------------------------------------------------------------------
// Software timers, run by the timer task "TimersSrv"

KernTimer* kern_timer_create_static(const char* name, KernTick period, bool auto_reload, void* id,
                                    KernTimerCallback callback, KernStaticTimer* object);
// Commands go through the timer task's queue; false when it stays full
// for `timeout` ticks.
bool kern_timer_start(KernTimer* timer, KernTick timeout);
bool kern_timer_stop(KernTimer* timer, KernTick timeout);
bool kern_timer_reset(KernTimer* timer, KernTick timeout);
bool kern_timer_change_period(KernTimer* timer, KernTick period, KernTick timeout);
bool kern_timer_delete(KernTimer* timer, KernTick timeout);
bool kern_timer_start_from_isr(KernTimer* timer, bool* woken);
bool kern_timer_stop_from_isr(KernTimer* timer, bool* woken);
bool kern_timer_is_active(KernTimer* timer);
KernTick kern_timer_expiry(KernTimer* timer);
KernTick kern_timer_period(KernTimer* timer);
void* kern_timer_id(KernTimer* timer);
void kern_timer_set_id(KernTimer* timer, void* id);
KernTaskHandle kern_timer_task();
// Runs fn(arg1, arg2) on the timer task.
bool kern_pend_function_call(KernPendedFunction fn, void* arg1, uint32_t arg2, KernTick timeout);
bool kern_pend_function_call_from_isr(KernPendedFunction fn, void* arg1, uint32_t arg2, bool* woken);

// ---------------------------------------------------------------------------
// Busy waiting and the cycle counter (the chip's DWT at 160 MHz)

inline constexpr uint32_t kKernCpuHz = 160000000;
uint32_t kern_cycle_count();
void kern_busy_wait_us(uint32_t us);
