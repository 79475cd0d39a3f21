// Internal state of the simulated kernel, shared by its source files.
//
// The model: one global lock (g_kernel.lock) guards every scheduler list and
// object. Exactly one host thread holds "the CPU" at a time: the thread of
// the current task (g_kernel.current), or the firmware's main thread before
// the scheduler starts. A thread that does not hold the CPU waits on its own
// run permit. Interrupts are delivered by signalling the CPU holder
// (SIGUSR1), whose handler runs the pending handlers on an alternate stack
// and performs any context switch they asked for. Code that must not be
// switched out (kernel calls, critical sections, host-heap sections) raises
// the thread's `no_preempt` count; a signal arriving then is remembered and
// served when the count drops back to zero.
//
// The CPU changes hands in two steps, both in scheduler.cpp: the giver
// posts the taker's run permit (grant_cpu_locked) and waits on its own; the
// taker has landed once it runs kernel code again under the lock
// (land_locked). Between the two the host has not carried the switch out,
// and the tick waits for it, so that device time does not move on while the
// task chosen to run cannot run. These two functions and the permit waits
// are the only places where the CPU passes between host threads.
#pragma once

#include <kernel/kernel.h>

#include <atomic>
#include <csetjmp>
#include <cstdint>
#include <ctime>
#include <mutex>

#include <pthread.h>
#include <semaphore.h>
#include <signal.h>

namespace kern {

struct ListNode {
    ListNode* prev = nullptr;
    ListNode* next = nullptr;
    void* owner = nullptr;
    bool linked() const { return next != nullptr; }
};

// Circular intrusive list with a sentinel.
struct List {
    ListNode head;
    void init() { head.prev = head.next = &head; }
    bool empty() const { return head.next == &head; }
    ListNode* first() const { return empty() ? nullptr : head.next; }
    void push_back(ListNode* node) {
        node->prev = head.prev;
        node->next = &head;
        head.prev->next = node;
        head.prev = node;
    }
    void push_front(ListNode* node) {
        node->next = head.next;
        node->prev = &head;
        head.next->prev = node;
        head.next = node;
    }
    void insert_before(ListNode* position, ListNode* node) {
        node->next = position;
        node->prev = position->prev;
        position->prev->next = node;
        position->prev = node;
    }
    static void remove(ListNode* node) {
        if(!node->linked()) return;
        node->prev->next = node->next;
        node->next->prev = node->prev;
        node->prev = node->next = nullptr;
    }
};

enum WakeReason : uint8_t { WakeNone = 0, WakeSignalled = 1, WakeTimeout = 2 };

struct HostThread;

struct Task {
    ListNode state_node;  // ready, delayed or suspended list
    ListNode event_node;  // wait list of the object the task waits on
    ListNode all_node;    // every live task
    uint64_t wake_tick;
    uint32_t base_priority;
    uint32_t priority;
    KernTaskState state;
    WakeReason wake_reason;
    bool delayed;
    uint32_t number;
    uint32_t mutexes_held;
    char name[kKernTaskNameMax + 1];
    void* stack;
    uint32_t stack_words;
    void* tls[kKernTlsSlots];
    uint32_t notify_value[kKernNotifyIndices];
    uint8_t notify_state[kKernNotifyIndices];
    uint8_t notify_waiting_index;
    // Event group wait
    uint32_t eg_bits;
    uint32_t eg_result;
    bool eg_all;
    bool eg_clear;
    uint64_t runtime_us;
    uint64_t switched_in_us;
    uint64_t blocked_tick;  // tick at which it last blocked
    uint64_t ready_tick;    // tick at which it was last made ready
    uint64_t ran_tick;      // tick at which its thread last landed with the CPU
    KernTaskFunction fn;
    void* arg;
    HostThread* host;
};
static_assert(sizeof(Task) <= sizeof(KernStaticTask), "KernStaticTask too small");
static_assert(alignof(Task) <= alignof(KernStaticTask), "KernStaticTask under-aligned");

// Per host thread, in host memory so that it outlives the task's control
// block (which the firmware may free right after deleting the task).
struct HostThread {
    pthread_t thread{};
    sem_t run;
    sigjmp_buf exit_jump;
    std::atomic<bool> killed{false};
    Task* task = nullptr;
    void* alt_stack = nullptr;
    uintptr_t stack_low = 0;  // lowest usable address of the host stack
    uintptr_t stack_top = 0;  // address of the stack at task entry
    // The thread's CPU time, for the tick's pacing; host time until the
    // thread has started.
    clockid_t cpu_clock = CLOCK_MONOTONIC;
    // The thread waits for its task's wake tick, due at that host time, to
    // take it itself when nothing else ended the sleep first (0: it waits
    // to be given the CPU only). Lock held to change or read.
    uint64_t waits_for_tick = 0;
    uint64_t waits_until_us = 0;
};

// Per host thread: preemption bookkeeping. Only the owning thread and its
// own signal handler touch it.
struct ThreadContext {
    std::atomic<int> no_preempt{0};
    std::atomic<bool> pending_kick{false};
    bool firmware = false;
    int host_heap_depth = 0;
    HostThread* host = nullptr;  // set on task threads
    bool is_main = false;
    // A model's thread that takes the interrupts it raises while the CPU
    // idles (kern_host_take_idle_interrupts), and whether it owes that now.
    bool takes_idle_interrupts = false;
    bool idle_interrupts_owed = false;
    // The run permit of the thread this one gave the CPU to, posted when it
    // releases the kernel lock.
    sem_t* grant_to_post = nullptr;
};
// Constant-initialised, so that a read is a plain thread-local access (the
// chip models' register accesses go through it several times each).
constinit inline thread_local ThreadContext t_context;
inline ThreadContext& self() { return t_context; }

// While a reset re-executes the process, a thread that fails or ends the
// process waits here instead, to be replaced with the rest: what the old
// image does once the reset began no longer counts.
void wait_out_reset_if_under_way();

// The kernel's lock. A thread given the CPU is let go only once the giver
// has released the lock (grant_cpu_locked leaves the post to unlock()), so
// that it does not wake straight into a wait for it: on a host where a
// wake-up is dear, that is two wake-ups saved per switch.
class KernelLock {
public:
    void lock() { mutex_.lock(); }
    bool try_lock() { return mutex_.try_lock(); }
    void unlock();

private:
    std::mutex mutex_;
};

struct Kernel {
    KernelLock lock;
    bool initialised = false;
    bool realtime = false;
    std::atomic<bool> started{false};
    // A reset is re-executing the process (see kern_process_reexecute).
    std::atomic<bool> reexecuting{false};
    Task* current = nullptr;
    pthread_t main_thread{};
    bool have_main = false;
    List ready[kKernPriorities];
    uint32_t ready_mask = 0;
    List delayed;
    List suspended;
    List all;
    uint32_t task_count = 0;
    uint32_t next_number = 1;
    std::atomic<uint64_t> tick{0};
    uint64_t start_us = 0;
    int suspended_depth = 0;
    bool yield_pending = false;
    bool timeslice_pending = false;
    std::atomic<uint32_t> exception{0};
    int mask_depth = 0;
    bool primask = false;
    // Pending interrupt lines; served lowest number first.
    uint64_t pending[kKernMaxExceptions / 64] = {};
    uint32_t pending_count = 0;
    struct Handler {
        KernIrqHandler fn;
        void* context;
    } handlers[kKernMaxExceptions] = {};
    // Set when something needs the CPU holder's attention at its next
    // preemption point (pending interrupts or a requested switch).
    std::atomic<bool> attention{false};
    uint64_t isr_time_us = 0;
    // The thread given the CPU that has not landed yet (at most one), since
    // when, and the host time all hand-overs waited so far: it is nobody's
    // run time and not part of the run-time clock.
    HostThread* handover = nullptr;
    uint64_t handover_began_us = 0;
    uint64_t handover_wait_us = 0;
    // Ticks the tick thread has raised; the tick count catches up with it
    // as the CPU takes them.
    uint64_t ticks_raised = 0;
    // The tick thread waits on a timer (a timerfd) that others may move; it
    // waits for the CPU to catch up while `tick_thread_waiting` is set.
    bool tick_thread_waiting = false;
    int tick_timer = -1;
    // Device models clocked with the CPU (see kern_tick_hook_add), and how
    // many of them keep the tick going through idle time.
    std::atomic<KernTickHook> tick_hooks[kKernTickHooks]{};
    uint32_t tick_keepers = 0;
    // Tickless idle (tick.cpp). The tick thread's origin: tick n falls due at
    // host time tick_origin_us + n ms. While `tickless` is set the CPU is
    // idle, the tick sleeps, and device time is host time since the origin,
    // short of `tickless_until`, the first tick at which something is due;
    // whatever readies a task or raises an interrupt steps the tick to it
    // first (tickless_end_locked).
    std::atomic<uint64_t> tick_origin_us{0};
    std::atomic<bool> tickless{false};
    std::atomic<uint64_t> tickless_until{0};
    uint64_t idle_sleeps = 0;
    uint64_t idle_ticks = 0;
    // Where the CPU holder's present share of the CPU began (it landed, or
    // took the last tick): its thread's CPU time and the host time then.
    uint64_t share_cpu_ns = 0;
    uint64_t share_began_us = 0;
    Task* idle = nullptr;
    // The idle task holds the CPU with its thread waiting on its permit
    // (scheduler.cpp): kicks post the permit instead of signalling.
    bool idle_parked = false;
    Task* timer_task = nullptr;
    KernTaskMemoryHook idle_hook = nullptr;
    KernTaskMemoryHook timer_hook = nullptr;
};
extern Kernel g_kernel;

using Lock = std::unique_lock<KernelLock>;

uint64_t now_us();
bool masked_locked();
// True when the calling thread is the one that holds the CPU (a task's, or
// the firmware's main thread before the scheduler starts).
bool holds_cpu_locked();
void update_attention_locked();

// A kernel call: no preemption while inside, the lock held.
class Region {
public:
    Region();
    ~Region();
    Lock lock;
};

// Serves pending interrupts and switches; called with no_preempt == 0.
void service();

// Scheduling primitives, lock held.
void make_ready_locked(Task* task);
void remove_from_ready_locked(Task* task);
Task* highest_ready_locked();
// After readying tasks from task or interrupt context: switch now when allowed,
// otherwise remember the request.
void preempt_check_locked(Lock& lock);
// Blocks the current task on `wait_list` (may be NULL) for up to `timeout`
// ticks. Returns how it woke.
WakeReason block_current_locked(Lock& lock, List* wait_list, KernTick timeout);
// Wakes a waiting task (removing it from the wait list and delay list).
void wake_task_locked(Task* task, WakeReason reason);
// Inserts into a wait list ordered by priority (highest first, FIFO among equals).
void wait_list_insert_locked(List* list, Task* task);
void reschedule_locked(Lock& lock);

inline Task* task_of(ListNode* node) { return static_cast<Task*>(node->owner); }
inline Task* as_task(KernTaskHandle handle) { return reinterpret_cast<Task*>(handle); }

[[noreturn]] void fatal(const char* what);

void inherit_priority_locked(Task* holder, uint32_t priority);
void disinherit_priority_locked(Task* holder);

// The CPU changes hands (see the top of this file).
void wait_permit(HostThread* host);
void grant_cpu_locked(Task* next);
void land_locked();
// Asks the CPU holder to look at pending work.
void kick_locked();
void switch_from_parked_idle_locked();
// The signal that asks it, and its handler.
inline constexpr int kKickSignal = SIGUSR1;
void kick_handler(int);
// The CPU holder starts a new share of the CPU (see the tick thread).
void begin_share_locked();
// The tick thread waiting for the CPU to catch up looks again.
void wake_tick_thread_locked();
uint64_t cpu_ns(clockid_t clock);

// Device-model threads run at this real-time host priority (when the host
// gives real-time priorities), below the tick.
inline constexpr int kDeviceHostPriority = 70;

void systick_handler(void*);
// Tickless idle (see tick.cpp), lock held: begins a sleep when the CPU has
// nothing to run and nothing is due at the next tick; ends one, if one is
// under way, stepping device time to the host time that passed.
void tickless_begin_locked();
void tickless_end_locked();
// Host time at which a tick falls due.
uint64_t tick_due_us(uint64_t tick);
// A sleep that ends at `wake_tick`, the wake tick of the calling task's
// thread, with the CPU idle and the tick's time come: steps device time and
// takes the tick on the calling thread (true), so the tick's thread need
// not wake. False: it is not this thread's to take.
bool tickless_take_due_tick_locked(uint64_t wake_tick);
// The sleep's end moved (a thread stopped waiting for its tick).
void tickless_rearm_locked();
void timers_start();
void timer_task_main(void*);
// The tick: its timer and origin (lock held, before the first task runs),
// then its thread.
void tick_prepare_locked();
void tick_thread_start();
void set_thread_realtime(int priority);

}  // namespace kern
