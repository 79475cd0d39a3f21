// Scheduler, tasks, interrupts and critical sections of the simulated kernel.
#include "kernel_internal.h"

#include <kernel/host.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <sched.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace kern {

constinit Kernel g_kernel;

namespace {
thread_local ThreadContext t_context;
constexpr int kKickSignal = SIGUSR1;
constexpr size_t kHostStackSize = 256 * 1024;
constexpr size_t kAltStackSize = 64 * 1024;
constexpr uint8_t kStackPaint = 0xA5;
constexpr int kDeviceHostPriority = 70;
// The tick runs above the device models, so that a busy model does not make
// it late. Not under a sanitizer: their runtimes guard their own tables
// (ThreadSanitizer's clock blocks, AddressSanitizer's quarantine) with spin
// locks that wait with sched_yield, and a real-time thread spinning so on
// the device's core gives way only to threads of its own priority. The tick
// thread was seen spinning for minutes on such a lock held by the bench's
// thread, a model's priority, while the device all but stood still. There
// every real-time thread of the device has one priority, so the holder
// always gets to run on; a model may delay a tick, as a slower CPU would.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kTickHostPriority = kDeviceHostPriority;
#else
constexpr int kTickHostPriority = 80;
#endif
constexpr int kTaskHostNice = -20;
}  // namespace

ThreadContext& self() { return t_context; }

void wait_out_reset_if_under_way() {
    if(!g_kernel.reexecuting.load()) return;
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for(;;) pause();
}

void fatal(const char* what) {
    wait_out_reset_if_under_way();
    char text[256];
    int n = snprintf(text, sizeof(text), "\r\nkernel: %s\r\n", what);
    if(n > 0) kern_console_write(text, (size_t)n);
    _exit(kKernCrashExitStatus);
}

uint64_t now_us() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

bool masked_locked() { return g_kernel.mask_depth > 0 || g_kernel.primask; }

void update_attention_locked() {
    bool irq = g_kernel.pending_count > 0;
    bool sw = g_kernel.started && (g_kernel.yield_pending || g_kernel.timeslice_pending) &&
              g_kernel.suspended_depth == 0;
    g_kernel.attention.store(irq || sw, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// Preemption points

Region::Region() {
    ++t_context.no_preempt;
    lock = Lock(g_kernel.lock);
}

Region::~Region() {
    if(lock.owns_lock()) lock.unlock();
    if(--t_context.no_preempt == 0 &&
       (t_context.pending_kick || g_kernel.attention.load(std::memory_order_acquire))) {
        service();
    }
}

bool holds_cpu_locked() {
    if(g_kernel.started) return t_context.host && g_kernel.current && g_kernel.current->host == t_context.host;
    return t_context.is_main;
}

static void wait_permit(HostThread* host) {
    while(sem_wait(&host->run) != 0) {
        if(errno != EINTR) fatal("run permit wait failed");
    }
    if(host->killed.load()) siglongjmp(host->exit_jump, 1);
}

// ---------------------------------------------------------------------------
// Hand-over of the CPU

static void wake_tick_thread_locked() {
    if(!g_kernel.tick_thread_waiting) return;
    g_kernel.tick_thread_waiting = false;
    sem_post(&g_kernel.tick_gate);
}

static uint64_t cpu_ns(clockid_t clock) {
    timespec ts;
    if(clock_gettime(clock, &ts) != 0) return 0;
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

// The CPU holder starts a new share of the CPU (see the tick thread).
static void begin_share_locked() {
    g_kernel.share_cpu_ns = cpu_ns(CLOCK_THREAD_CPUTIME_ID);
    g_kernel.share_began_us = now_us();
}

// Gives the CPU to `next`, whose thread runs once the host schedules it.
static void grant_cpu_locked(Task* next) {
    g_kernel.handover = next->host;
    g_kernel.handover_began_us = now_us();
    sem_post(&next->host->run);
}

// The calling thread runs kernel code under the lock: if it was given the
// CPU, the hand-over has been carried out.
static void land_locked() {
    HostThread* mine = t_context.host;
    if(!mine || g_kernel.handover != mine || !g_kernel.current || g_kernel.current->host != mine) return;
    g_kernel.handover = nullptr;
    g_kernel.current->ran_tick = g_kernel.tick.load(std::memory_order_relaxed);
    // The task's run time starts now: a host slow to run its thread does
    // not make it look busy.
    uint64_t waited = now_us() - g_kernel.handover_began_us;
    g_kernel.handover_wait_us += waited;
    g_kernel.current->switched_in_us += waited;
    begin_share_locked();
    wake_tick_thread_locked();
}

// The pending exception to take next: the lowest number, but the tick after
// every other one, as the kernel gives the tick the lowest priority on the
// chip. So an interrupt raised before a tick is taken before it, even when
// the tick thread raises ticks back to back to catch up.
static uint32_t next_pending_locked() {
    constexpr uint32_t kTickWord = kKernSysTickException / 64;
    constexpr uint64_t kTickBit = 1ull << (kKernSysTickException % 64);
    bool tick = false;
    for(uint32_t word = 0; word < kKernMaxExceptions / 64; ++word) {
        uint64_t bits = g_kernel.pending[word];
        if(word == kTickWord) {
            tick = bits & kTickBit;
            bits &= ~kTickBit;
        }
        if(bits) return word * 64 + (uint32_t)__builtin_ctzll(bits);
    }
    return tick ? kKernSysTickException : 0;
}

static void service_once() {
    ++t_context.no_preempt;
    t_context.pending_kick = false;
    Lock lock(g_kernel.lock);
    land_locked();  // a kick may reach a thread given the CPU before its permit wait returns
    while(holds_cpu_locked()) {
        if(g_kernel.pending_count > 0 && !masked_locked()) {
            uint32_t exception = next_pending_locked();
            g_kernel.pending[exception / 64] &= ~(1ull << (exception % 64));
            g_kernel.pending_count--;
            Kernel::Handler handler = g_kernel.handlers[exception];
            if(handler.fn) {
                g_kernel.exception = exception;
                uint64_t begin = now_us();
                lock.unlock();
                handler.fn(handler.context);
                lock.lock();
                g_kernel.isr_time_us += now_us() - begin;
                g_kernel.exception = 0;
            }
            continue;
        }
        if(g_kernel.started && g_kernel.suspended_depth == 0 &&
           (g_kernel.yield_pending || g_kernel.timeslice_pending)) {
            Task* current = g_kernel.current;
            if(g_kernel.timeslice_pending && current->state == KernTaskRunning) {
                // Round robin: the running task goes behind its equals.
                List::remove(&current->state_node);
                g_kernel.ready[current->priority].push_back(&current->state_node);
            }
            g_kernel.yield_pending = false;
            g_kernel.timeslice_pending = false;
            reschedule_locked(lock);
            continue;
        }
        break;
    }
    update_attention_locked();
    lock.unlock();
    --t_context.no_preempt;
}

void service() {
    // A kick that arrives after the last look at the pending work, while
    // the count is still raised, is only remembered: look again for it.
    do {
        service_once();
    } while(t_context.pending_kick && t_context.no_preempt == 0);
}

static void kick_handler(int) {
    int saved_errno = errno;
    if(t_context.no_preempt > 0) {
        t_context.pending_kick = true;
    } else {
        service();
    }
    errno = saved_errno;
}

// Asks the CPU holder to look at pending work. Lock held.
static void kick_locked() {
    if(holds_cpu_locked()) {
        t_context.pending_kick = true;
        return;
    }
    pthread_t target;
    if(g_kernel.started) {
        if(!g_kernel.current) return;
        target = g_kernel.current->host->thread;
    } else if(g_kernel.have_main) {
        target = g_kernel.main_thread;
    } else {
        return;
    }
    pthread_kill(target, kKickSignal);
}

// ---------------------------------------------------------------------------
// Ready lists and switching

void make_ready_locked(Task* task) {
    List::remove(&task->state_node);
    task->delayed = false;
    task->state = KernTaskReady;
    task->ready_tick = g_kernel.tick.load(std::memory_order_relaxed);
    g_kernel.ready[task->priority].push_back(&task->state_node);
    g_kernel.ready_mask |= 1u << task->priority;
}

void remove_from_ready_locked(Task* task) {
    List::remove(&task->state_node);
    if(g_kernel.ready[task->priority].empty()) g_kernel.ready_mask &= ~(1u << task->priority);
}

Task* highest_ready_locked() {
    // Keep the mask exact: lists may have been emptied by List::remove.
    for(int priority = (int)kKernPriorities - 1; priority >= 0; --priority) {
        if(!g_kernel.ready[priority].empty()) return task_of(g_kernel.ready[priority].first());
    }
    return nullptr;
}

static void account_switch_locked(Task* from, Task* to) {
    uint64_t now = now_us();
    if(from) from->runtime_us += now - from->switched_in_us;
    to->switched_in_us = now;
}

void reschedule_locked(Lock& lock) {
    Task* me = g_kernel.current;
    Task* next = highest_ready_locked();
    if(!next) fatal("no task to run");
    if(next == me) {
        wake_tick_thread_locked();  // the switch it may have waited for is not needed
        return;
    }
    account_switch_locked(me, next);
    if(me->state == KernTaskRunning) me->state = KernTaskReady;
    next->state = KernTaskRunning;
    g_kernel.current = next;
    update_attention_locked();
    // Read while the lock is held: once it is released the deleter, or
    // whoever makes this task ready again, may change the task, and the
    // firmware may free a deleted task's control block.
    HostThread* mine = me->host;
    const bool leaving = me->state == KernTaskDeleted;
    grant_cpu_locked(next);
    lock.unlock();
    if(leaving) siglongjmp(mine->exit_jump, 1);
    wait_permit(mine);
    lock.lock();
    land_locked();
}

void preempt_check_locked(Lock& lock) {
    if(!g_kernel.started) return;
    Task* best = highest_ready_locked();
    if(!best || best == g_kernel.current) return;
    if(best->priority <= g_kernel.current->priority && g_kernel.current->state == KernTaskRunning) return;
    if(g_kernel.exception != 0 || masked_locked() || g_kernel.suspended_depth > 0 || !holds_cpu_locked()) {
        g_kernel.yield_pending = true;
        update_attention_locked();
        if(!holds_cpu_locked()) kick_locked();
        return;
    }
    reschedule_locked(lock);
}

void wait_list_insert_locked(List* list, Task* task) {
    for(ListNode* node = list->head.next; node != &list->head; node = node->next) {
        if(task_of(node)->priority < task->priority) {
            list->insert_before(node, &task->event_node);
            return;
        }
    }
    list->push_back(&task->event_node);
}

static void delayed_insert_locked(Task* task) {
    List& delayed = g_kernel.delayed;
    for(ListNode* node = delayed.head.next; node != &delayed.head; node = node->next) {
        if(task_of(node)->wake_tick > task->wake_tick) {
            delayed.insert_before(node, &task->state_node);
            task->delayed = true;
            return;
        }
    }
    delayed.push_back(&task->state_node);
    task->delayed = true;
}

WakeReason block_current_locked(Lock& lock, List* wait_list, KernTick timeout) {
    Task* me = g_kernel.current;
    // An interrupt on the CPU says nothing of a host thread calling meanwhile.
    if(kern_in_isr()) fatal("blocking call from an interrupt");
    // A host thread would block the task that holds the CPU in its place.
    if(!holds_cpu_locked()) fatal("blocking call from a thread that is not a task");
    if(g_kernel.suspended_depth > 0) fatal("blocking call with the scheduler suspended");
    remove_from_ready_locked(me);
    me->wake_reason = WakeNone;
    me->blocked_tick = g_kernel.tick.load(std::memory_order_relaxed);
    if(wait_list) wait_list_insert_locked(wait_list, me);
    if(timeout == kKernWaitForever) {
        me->state = KernTaskBlocked;
        g_kernel.suspended.push_back(&me->state_node);  // parked until woken
        me->delayed = false;
    } else {
        me->state = KernTaskBlocked;
        me->wake_tick = g_kernel.tick.load() + timeout;
        delayed_insert_locked(me);
    }
    reschedule_locked(lock);
    return me->wake_reason;
}

void wake_task_locked(Task* task, WakeReason reason) {
    List::remove(&task->event_node);
    task->wake_reason = reason;
    make_ready_locked(task);
}

// ---------------------------------------------------------------------------
// Host threads

void set_thread_realtime(int priority) {
    if(!g_kernel.realtime) return;
    sched_param param{};
    param.sched_priority = priority;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

// Paints the thread's stack below the current frame (for its high-water
// mark) and publishes the stack's bounds and the thread's CPU clock.
static void paint_stack(HostThread* host) {
    uintptr_t low = 0;
    uint8_t marker;
    uintptr_t top = (uintptr_t)&marker;
    pthread_attr_t attr;
    if(pthread_getattr_np(pthread_self(), &attr) == 0) {
        void* address = nullptr;
        size_t size = 0;
        size_t guard = 0;
        pthread_attr_getstack(&attr, &address, &size);
        pthread_attr_getguardsize(&attr, &guard);
        pthread_attr_destroy(&attr);
        low = (uintptr_t)address + guard + 64;
        // Leave a margin for this function.
        uintptr_t paint_top = top - 1024;
        if(paint_top > low) memset((void*)low, kStackPaint, paint_top - low);
    }
    clockid_t cpu_clock;
    if(pthread_getcpuclockid(pthread_self(), &cpu_clock) != 0) cpu_clock = CLOCK_MONOTONIC;
    // Other threads read these under the lock (a task's status, the tick's
    // pacing) from the moment the task exists: they see the painted stack
    // once they see its bounds.
    Lock lock(g_kernel.lock);
    host->stack_low = low;
    host->stack_top = low ? top : 0;
    host->cpu_clock = cpu_clock;
}

// A deleted task's thread on its way out. The deleter posts the permit that
// woke it with the kernel lock held and may still be inside that call: once
// this thread has had the lock too, no other thread can reach the record.
static void release_host_thread(HostThread* host) {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);  // no kick is meant for it any more
    t_context.no_preempt = 1;
    t_context.host = nullptr;
    t_context.firmware = false;
    {
        Lock lock(g_kernel.lock);
    }
    stack_t none{};
    none.ss_flags = SS_DISABLE;
    sigaltstack(&none, nullptr);
    sem_destroy(&host->run);
    std::free(host->alt_stack);
    delete host;
}

static void* task_thread_main(void* raw) {
    HostThread* host = static_cast<HostThread*>(raw);
    t_context.host = host;
    t_context.firmware = true;
    t_context.no_preempt = 1;
    stack_t alt{};
    alt.ss_sp = host->alt_stack;
    alt.ss_size = kAltStackSize;
    sigaltstack(&alt, nullptr);
    {
        // pthread_getattr_np allocates; this thread does not hold the CPU yet.
        KernHostHeapScope host_heap;
        paint_stack(host);
    }
    // With real-time scheduling, task threads run at the highest nice level:
    // still below the tick and the device models, but ahead of the host's
    // ordinary work, so that a hand-over lands at once on a busy core.
    if(g_kernel.realtime) setpriority(PRIO_PROCESS, (id_t)gettid(), kTaskHostNice);
    if(sigsetjmp(host->exit_jump, 1) == 0) {
        wait_permit(host);
        Task* task = host->task;
        {
            Lock lock(g_kernel.lock);
            land_locked();
            update_attention_locked();
        }
        if(--t_context.no_preempt == 0 &&
           (t_context.pending_kick || g_kernel.attention.load(std::memory_order_acquire))) {
            service();
        }
        task->fn(task->arg);
        // A task function must not return on the real kernel.
        fatal("task function returned");
    }
    // The task was deleted: release the host side and end the thread.
    release_host_thread(host);
    return nullptr;
}

static void start_host_thread(Task* task) {
    KernHostHeapScope host_heap;
    HostThread* host = new HostThread;
    host->task = task;
    sem_init(&host->run, 0, 0);
    host->alt_stack = std::malloc(kAltStackSize);
    task->host = host;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kHostStackSize + (size_t)task->stack_words * 4u * 4u);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // Task threads run under the host's normal policy whatever their
    // creator runs at: which task runs is the kernel's decision, and a busy
    // task must not use up the host's real-time budget, which would stall
    // the tick and the device models that do run at real-time priority.
    sched_param normal{};
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, SCHED_OTHER);
    pthread_attr_setschedparam(&attr, &normal);
    // The new thread must not take signals meant for the CPU holder before
    // it has its alternate stack; it inherits this mask and unblocks later.
    int rc = pthread_create(&host->thread, &attr, task_thread_main, host);
    pthread_attr_destroy(&attr);
    if(rc != 0) fatal("cannot create a host thread for a task");
}

}  // namespace kern

using namespace kern;

// ---------------------------------------------------------------------------
// Tasks

KernTaskHandle kern_task_create_static(KernTaskFunction fn, const char* name, uint32_t stack_words,
                                       void* arg, uint32_t priority, void* stack, KernStaticTask* tcb) {
    if(!fn || !tcb || priority >= kKernPriorities) fatal("bad task parameters");
    Task* task = new(static_cast<void*>(tcb)) Task{};
    task->state_node.owner = task->event_node.owner = task->all_node.owner = task;
    task->priority = task->base_priority = priority;
    task->fn = fn;
    task->arg = arg;
    task->stack = stack;
    task->stack_words = stack_words;
    if(name) {
        strncpy(task->name, name, kKernTaskNameMax);
        task->name[kKernTaskNameMax] = '\0';
    }
    start_host_thread(task);
    Region region;
    task->number = g_kernel.next_number++;
    g_kernel.all.push_back(&task->all_node);
    g_kernel.task_count++;
    make_ready_locked(task);
    preempt_check_locked(region.lock);
    return reinterpret_cast<KernTaskHandle>(task);
}

KernTaskHandle kern_task_current() {
    if(!g_kernel.started) return nullptr;
    return reinterpret_cast<KernTaskHandle>(g_kernel.current);
}

void kern_task_delete(KernTaskHandle handle) {
    Region region;
    Task* task = handle ? as_task(handle) : g_kernel.current;
    if(!task || task->state == KernTaskDeleted) return;
    List::remove(&task->event_node);
    remove_from_ready_locked(task);
    List::remove(&task->all_node);
    g_kernel.task_count--;
    task->state = KernTaskDeleted;
    if(task == g_kernel.current) {
        reschedule_locked(region.lock);  // does not return
        fatal("deleted task resumed");
    }
    // Its thread leaves at its permit wait; it frees its host record only
    // after this region has released the lock (release_host_thread).
    HostThread* host = task->host;
    host->killed.store(true);
    sem_post(&host->run);
}

void kern_task_delay(KernTick ticks) {
    Region region;
    if(ticks == 0) {
        Task* me = g_kernel.current;
        List::remove(&me->state_node);
        g_kernel.ready[me->priority].push_back(&me->state_node);
        reschedule_locked(region.lock);
        return;
    }
    block_current_locked(region.lock, nullptr, ticks);
}

void kern_task_yield() { kern_task_delay(0); }

void kern_task_suspend(KernTaskHandle handle) {
    Region region;
    Task* task = handle ? as_task(handle) : g_kernel.current;
    List::remove(&task->event_node);
    remove_from_ready_locked(task);
    task->delayed = false;
    task->state = KernTaskSuspended;
    g_kernel.suspended.push_back(&task->state_node);
    if(task == g_kernel.current) reschedule_locked(region.lock);
}

void kern_task_resume(KernTaskHandle handle) {
    Region region;
    Task* task = as_task(handle);
    if(task->state != KernTaskSuspended) return;
    make_ready_locked(task);
    preempt_check_locked(region.lock);
}

uint32_t kern_task_priority_get(KernTaskHandle handle) {
    Region region;
    Task* task = handle ? as_task(handle) : g_kernel.current;
    return task->priority;
}

static void set_priority_locked(Task* task, uint32_t priority) {
    if(task->priority == priority) return;
    bool ready = task->state == KernTaskReady || task->state == KernTaskRunning;
    if(ready) remove_from_ready_locked(task);
    task->priority = priority;
    if(ready) {
        g_kernel.ready[priority].push_back(&task->state_node);
        g_kernel.ready_mask |= 1u << priority;
    }
}

void kern_task_priority_set(KernTaskHandle handle, uint32_t priority) {
    if(priority >= kKernPriorities) fatal("bad priority");
    Region region;
    Task* task = handle ? as_task(handle) : g_kernel.current;
    task->base_priority = priority;
    if(task->mutexes_held == 0 || priority > task->priority) set_priority_locked(task, priority);
    if(g_kernel.started) {
        Task* best = highest_ready_locked();
        if(best != g_kernel.current) {
            if(g_kernel.suspended_depth > 0) {
                g_kernel.yield_pending = true;
            } else {
                reschedule_locked(region.lock);
            }
        }
    }
}

// Priority inheritance helpers for mutexes (lock held).
void kern::inherit_priority_locked(Task* holder, uint32_t priority) {
    if(holder->priority < priority) set_priority_locked(holder, priority);
}
void kern::disinherit_priority_locked(Task* holder) {
    if(holder->mutexes_held == 0 && holder->priority != holder->base_priority) {
        set_priority_locked(holder, holder->base_priority);
    }
}

const char* kern_task_name(KernTaskHandle handle) {
    Task* task = handle ? as_task(handle) : g_kernel.current;
    return task ? task->name : nullptr;
}

KernTaskState kern_task_state(KernTaskHandle handle) {
    Region region;
    Task* task = as_task(handle);
    if(!task) return KernTaskInvalid;
    return task->state;
}

static uint32_t high_water_words(Task* task) {
    HostThread* host = task->host;
    if(!host || host->stack_low == 0) return task->stack_words;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(host->stack_low);
    const uint8_t* end = reinterpret_cast<const uint8_t*>(host->stack_top);
    while(p < end && *p == kStackPaint) ++p;
    size_t used = (size_t)(end - p);
    // The painting stopped 1 KiB below the entry frame; what the task used
    // is what lies below that margin.
    size_t task_used = used > 1024 ? used - 1024 : 0;
    size_t requested = (size_t)task->stack_words * 4u;
    return task_used >= requested ? 0u : (uint32_t)((requested - task_used) / 4u);
}

uint32_t kern_task_stack_high_water(KernTaskHandle handle) {
    Task* task = handle ? as_task(handle) : g_kernel.current;
    return high_water_words(task);
}

void* kern_task_tls_get(KernTaskHandle handle, uint32_t index) {
    Task* task = handle ? as_task(handle) : g_kernel.current;
    if(!task || index >= kKernTlsSlots) return nullptr;
    return task->tls[index];
}

void kern_task_tls_set(KernTaskHandle handle, uint32_t index, void* value) {
    Task* task = handle ? as_task(handle) : g_kernel.current;
    if(!task || index >= kKernTlsSlots) return;
    task->tls[index] = value;
}

uint64_t kern_tick_held_up_ms() {
    if(!g_kernel.started) return 0;
    uint64_t host_ms = (now_us() - g_kernel.start_us) / 1000u;
    uint64_t tick = g_kernel.tick.load(std::memory_order_relaxed);
    return host_ms > tick ? host_ms - tick : 0;
}

KernTaskTicks kern_task_ticks(KernTaskHandle handle) {
    Region region;
    Task* task = handle ? as_task(handle) : g_kernel.current;
    if(!task) return {};
    return {(KernTick)task->blocked_tick, (KernTick)task->ready_tick, (KernTick)task->ran_tick};
}

uint32_t kern_task_count() {
    Region region;
    return g_kernel.task_count;
}

uint32_t kern_task_status_all(KernTaskStatus* array, uint32_t capacity, uint32_t* total_runtime) {
    Region region;
    uint32_t n = 0;
    uint64_t now = now_us();
    // A hand-over still under way counts as waited up to now.
    uint64_t waiting = g_kernel.handover ? now - g_kernel.handover_began_us : 0;
    for(ListNode* node = g_kernel.all.head.next; node != &g_kernel.all.head && n < capacity;
        node = node->next) {
        Task* task = task_of(node);
        KernTaskStatus& s = array[n++];
        s.handle = reinterpret_cast<KernTaskHandle>(task);
        s.name = task->name;
        s.number = task->number;
        s.state = task->state;
        s.current_priority = task->priority;
        s.base_priority = task->base_priority;
        uint64_t runtime = task->runtime_us;
        if(task == g_kernel.current) runtime += now - task->switched_in_us - waiting;
        s.runtime_counter = (uint32_t)runtime;
        s.stack_base = task->stack;
        s.stack_words = task->stack_words;
        s.stack_high_water = high_water_words(task);
    }
    if(total_runtime) *total_runtime = (uint32_t)(now - g_kernel.start_us - g_kernel.handover_wait_us - waiting);
    return n;
}

// ---------------------------------------------------------------------------
// Scheduler start, suspension and the tick

bool kern_scheduler_running() { return g_kernel.started.load(); }

void kern_suspend_all() {
    if(!g_kernel.started) return;
    Region region;
    g_kernel.suspended_depth++;
}

bool kern_resume_all() {
    if(!g_kernel.started) return false;
    Region region;
    if(g_kernel.suspended_depth == 0) fatal("scheduler resumed more often than suspended");
    g_kernel.suspended_depth--;
    if(g_kernel.suspended_depth == 0 && (g_kernel.yield_pending || g_kernel.timeslice_pending)) {
        if(!holds_cpu_locked()) {
            // A host thread (which may suspend the scheduler around firmware
            // data it shares) leaves the switch to the CPU holder.
            update_attention_locked();
            kick_locked();
            return false;
        }
        g_kernel.yield_pending = g_kernel.timeslice_pending = false;
        bool switching = highest_ready_locked() != g_kernel.current;
        reschedule_locked(region.lock);
        update_attention_locked();
        return switching;
    }
    return false;
}

bool kern_scheduler_suspended() { return g_kernel.suspended_depth > 0; }

KernTick kern_tick_count() { return (KernTick)g_kernel.tick.load(std::memory_order_relaxed); }
KernTick kern_tick_count_from_isr() { return kern_tick_count(); }

// One tick per interrupt: the tick thread paces them (see below).
static void systick_handler(void*) {
    Lock lock(g_kernel.lock);
    uint64_t target = g_kernel.tick.load() + 1;
    g_kernel.tick.store(target);
    begin_share_locked();
    if(target >= g_kernel.ticks_raised) wake_tick_thread_locked();
    while(!g_kernel.delayed.empty()) {
        Task* task = task_of(g_kernel.delayed.first());
        if(task->wake_tick > target) break;
        wake_task_locked(task, WakeTimeout);
    }
    // A task above the running one may be ready without having been
    // switched to: woken here, or readied by an interrupt handler that did
    // not ask for the switch on its way out. It runs now at the latest.
    Task* current = g_kernel.current;
    Task* best = highest_ready_locked();
    if(best && best->priority > current->priority) g_kernel.yield_pending = true;
    if(current->state == KernTaskRunning) {
        List& same = g_kernel.ready[current->priority];
        if(same.head.next != same.head.prev) g_kernel.timeslice_pending = true;
    }
    update_attention_locked();
}

// The tick follows real milliseconds as far as the host lets the simulated
// CPU keep up; device time stands still while the host holds the CPU up. A
// tick is raised once it is due and
//   - the CPU took the previous one,
//   - no switch to another task is due or waiting for the host to carry it
//     out: a task made ready runs before device time moves on, however slow
//     the host is to schedule its thread,
//   - the task holding the CPU has had kCpuShareNs of CPU time since it
//     landed or took the last tick (the idle task needs none): a busy task
//     gets its share of every tick even when the host runs its thread for a
//     fraction of real time. A holder that does not get it within
//     kCpuShareWaitUs (stuck in a host call) is passed over.
// Time held up that way (or by a critical section) is not caught up beyond
// kTickCatchUpUs: device time falls behind host time by the hold-ups, and it
// never runs faster than host time, so that a timeout of the device never
// ends sooner in host time than asked (a peer on the host, which keeps host
// time, can rely on that).
constexpr uint64_t kTickCatchUpUs = 1000;
constexpr uint64_t kCpuShareNs = 100000;
constexpr uint64_t kCpuShareWaitUs = 50000;

static bool cpu_caught_up_locked() {
    if(g_kernel.tick.load(std::memory_order_relaxed) < g_kernel.ticks_raised) return false;
    if(g_kernel.handover) return false;
    // A switch that is due but not made yet is a hand-over too (unless the
    // scheduler is suspended, which the tick does not wait for).
    return !(g_kernel.suspended_depth == 0 && (g_kernel.yield_pending || g_kernel.timeslice_pending));
}

// Host time to wait until the CPU holder has had its share (0: it has).
static uint64_t share_missing_us_locked() {
    Task* holder = g_kernel.current;
    if(!holder || holder == g_kernel.idle || !holder->host) return 0;
    uint64_t now = now_us();
    if(now - g_kernel.share_began_us >= kCpuShareWaitUs) return 0;
    uint64_t used = cpu_ns(holder->host->cpu_clock) - g_kernel.share_cpu_ns;
    if(used >= kCpuShareNs) return 0;
    return (kCpuShareNs - used) / 1000u + 1;
}

void kern_tick_hook_add(KernTickHook hook) {
    for(auto& slot : g_kernel.tick_hooks) {
        KernTickHook empty = nullptr;
        if(slot.load() == hook || slot.compare_exchange_strong(empty, hook)) return;
    }
    fatal("too many tick hooks");
}

static void run_tick_hooks(KernTick tick) {
    for(auto& slot : g_kernel.tick_hooks) {
        if(KernTickHook hook = slot.load(std::memory_order_acquire)) hook(tick);
    }
}

static void sleep_until_us(uint64_t at_us) {
    timespec at{(time_t)(at_us / 1000000u), (long)(at_us % 1000000u) * 1000};
    while(clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

bool kern_tick_wait_from_host(uint32_t ticks, uint32_t host_limit_ms) {
    if(!g_kernel.started) return false;
    const uint64_t until = g_kernel.tick.load() + ticks;
    const uint64_t give_up_us = now_us() + (uint64_t)host_limit_ms * 1000u;
    while(g_kernel.tick.load() < until) {
        if(now_us() >= give_up_us) return false;
        sleep_until_us(now_us() + 200u);
    }
    return true;
}

static void* tick_thread_main(void*) {
    set_thread_realtime(kTickHostPriority);
    uint64_t origin_us = now_us();
    for(uint64_t next = 1;; ++next) {
        uint64_t due_us = origin_us + next * 1000u;
        if(now_us() < due_us) sleep_until_us(due_us);
        Lock lock(g_kernel.lock);
        for(;;) {
            if(!cpu_caught_up_locked()) {
                g_kernel.tick_thread_waiting = true;
                lock.unlock();
                // Every tick period the CPU holder is asked again, as a
                // pending interrupt line keeps asking; a kick to a thread on
                // its way to the CPU is harmless.
                uint64_t retry_us = now_us() + 1000u;
                timespec retry{(time_t)(retry_us / 1000000u), (long)(retry_us % 1000000u) * 1000};
                bool woken = sem_clockwait(&g_kernel.tick_gate, CLOCK_MONOTONIC, &retry) == 0;
                lock.lock();
                if(!woken) kick_locked();
                continue;
            }
            uint64_t missing = share_missing_us_locked();
            if(missing == 0) break;
            lock.unlock();
            sleep_until_us(now_us() + missing);
            lock.lock();
        }
        uint64_t now = now_us();
        if(now > due_us + kTickCatchUpUs) origin_us += now - due_us - kTickCatchUpUs;
        g_kernel.ticks_raised = next;
        KernTick taken = (KernTick)g_kernel.tick.load(std::memory_order_relaxed);
        lock.unlock();
        // The models clocked with the CPU reach the tick taken before the
        // next one comes: their interrupts for it are raised first.
        run_tick_hooks(taken);
        kern_irq_raise(kKernSysTickException);
    }
    return nullptr;
}

void kern::tick_thread_start() {
    KernHostHeapScope host_heap;
    pthread_t thread;
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    pthread_create(&thread, nullptr, tick_thread_main, nullptr);
    pthread_detach(thread);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

static void idle_task_main(void*) {
    sigset_t empty;
    sigemptyset(&empty);
    for(;;) {
        // Nothing else can run: sleep until an interrupt arrives; its
        // handler runs here and switches away when it readied a task.
        sigsuspend(&empty);
    }
}

static KernStaticTask s_idle_tcb;
static KernStaticTask s_timer_tcb;

void kern_set_idle_task_memory_hook(KernTaskMemoryHook hook) { g_kernel.idle_hook = hook; }
void kern_set_timer_task_memory_hook(KernTaskMemoryHook hook) { g_kernel.timer_hook = hook; }

void kern_start_scheduler() {
    if(!g_kernel.initialised) fatal("kern_process_init was not called");
    kern_irq_set_handler(kKernSysTickException, systick_handler, nullptr);
    KernTaskMemory idle = g_kernel.idle_hook ? g_kernel.idle_hook() : KernTaskMemory{&s_idle_tcb, nullptr, 128};
    KernTaskMemory timer =
        g_kernel.timer_hook ? g_kernel.timer_hook() : KernTaskMemory{&s_timer_tcb, nullptr, 256};
    g_kernel.idle = as_task(kern_task_create_static(idle_task_main, kKernIdleTaskName, idle.stack_words,
                                                    nullptr, 0, idle.stack, idle.tcb));
    timers_start();
    g_kernel.timer_task = as_task(kern_task_create_static(timer_task_main, kKernTimerTaskName,
                                                          timer.stack_words, nullptr, kKernTimerTaskPriority,
                                                          timer.stack, timer.tcb));
    {
        Region region;
        g_kernel.start_us = now_us();
        g_kernel.tick.store(0);
        Task* first = highest_ready_locked();
        first->state = KernTaskRunning;
        first->switched_in_us = g_kernel.start_us;
        g_kernel.current = first;
        g_kernel.started.store(true);
        t_context.is_main = false;
        update_attention_locked();
        grant_cpu_locked(first);
    }
    tick_thread_start();
    // The main thread never runs firmware code again.
    ++t_context.no_preempt;
    t_context.firmware = false;
    for(;;) pause();
}

// ---------------------------------------------------------------------------
// Interrupts and critical sections

bool kern_in_isr() { return g_kernel.exception != 0 && t_context.firmware; }
uint32_t kern_current_exception() { return t_context.firmware ? g_kernel.exception.load() : 0u; }
bool kern_irq_masked() { return g_kernel.primask; }

bool kern_switch_held() {
    return !t_context.firmware || !g_kernel.started.load() || t_context.no_preempt > 0;
}

void kern_irq_disable() {
    ++t_context.no_preempt;
    Lock lock(g_kernel.lock);
    if(g_kernel.primask) {
        --t_context.no_preempt;  // already disabled: PRIMASK is one bit
        return;
    }
    g_kernel.primask = true;
}

void kern_irq_enable() {
    {
        Lock lock(g_kernel.lock);
        if(!g_kernel.primask) return;
        g_kernel.primask = false;
        update_attention_locked();
    }
    if(--t_context.no_preempt == 0 &&
       (t_context.pending_kick || g_kernel.attention.load(std::memory_order_acquire))) {
        service();
    }
}

void kern_critical_enter() {
    ++t_context.no_preempt;
    Lock lock(g_kernel.lock);
    g_kernel.mask_depth++;
}

void kern_critical_exit() {
    {
        Lock lock(g_kernel.lock);
        if(g_kernel.mask_depth == 0) fatal("critical section exited more often than entered");
        g_kernel.mask_depth--;
        update_attention_locked();
    }
    if(--t_context.no_preempt == 0 &&
       (t_context.pending_kick || g_kernel.attention.load(std::memory_order_acquire))) {
        service();
    }
}

uint32_t kern_critical_enter_from_isr() {
    ++t_context.no_preempt;
    Lock lock(g_kernel.lock);
    return (uint32_t)(g_kernel.mask_depth++);
}

void kern_critical_exit_from_isr(uint32_t saved) {
    {
        Lock lock(g_kernel.lock);
        g_kernel.mask_depth = (int)saved;
        update_attention_locked();
    }
    if(--t_context.no_preempt == 0 &&
       (t_context.pending_kick || g_kernel.attention.load(std::memory_order_acquire))) {
        service();
    }
}

void kern_yield_from_isr(bool woken) {
    if(!woken) return;
    Region region;
    g_kernel.yield_pending = true;
    update_attention_locked();
}

void kern_irq_set_handler(uint32_t exception, KernIrqHandler handler, void* context) {
    if(exception == 0 || exception >= kKernMaxExceptions) fatal("bad exception number");
    Region region;
    g_kernel.handlers[exception] = {handler, context};
}

void kern_irq_raise(uint32_t exception) {
    if(exception == 0 || exception >= kKernMaxExceptions) fatal("bad exception number");
    // A kick may reach this thread while it holds the lock: the Region makes
    // its handler wait instead of taking the lock a second time.
    Region region;
    uint64_t bit = 1ull << (exception % 64);
    if(!(g_kernel.pending[exception / 64] & bit)) {
        g_kernel.pending[exception / 64] |= bit;
        g_kernel.pending_count++;
    }
    update_attention_locked();
    kick_locked();
}

uint64_t kern_isr_time_us() {
    Region region;
    return g_kernel.isr_time_us;
}

// ---------------------------------------------------------------------------
// Process set-up

static bool env_flag(const char* name) {
    const char* value = getenv(name);
    return value && *value && strcmp(value, "0") != 0;
}

// The signal mask that a re-executed image goes back to once its handlers
// are in place, as a hexadecimal set of signals 1..64.
constexpr char kResetSignalMaskVariable[] = "KIVO_SIM_RESET_SIGNAL_MASK";

static uint64_t signal_bits(const sigset_t& set) {
    uint64_t bits = 0;
    for(int signal = 1; signal <= 64; ++signal) {
        if(sigismember(&set, signal) == 1) bits |= 1ull << (signal - 1);
    }
    return bits;
}

// How the host schedules a thread: what a new image inherits from the
// thread that re-executes, besides its signal mask.
struct HostPlacement {
    int policy = SCHED_OTHER;
    sched_param param{};
    int nice = 0;
    cpu_set_t cores;
    bool have_cores = false;

    static HostPlacement of_this_thread() {
        HostPlacement placement;
        pthread_getschedparam(pthread_self(), &placement.policy, &placement.param);
        errno = 0;
        int nice = getpriority(PRIO_PROCESS, (id_t)gettid());
        if(errno == 0) placement.nice = nice;
        placement.have_cores = sched_getaffinity(0, sizeof(placement.cores), &placement.cores) == 0;
        return placement;
    }

    void apply_to_this_thread() const {
        pthread_setschedparam(pthread_self(), policy, &param);
        setpriority(PRIO_PROCESS, (id_t)gettid(), nice);
        if(have_cores) sched_setaffinity(0, sizeof(cores), &cores);
    }
};

// The process's placement as it was started, before the kernel pinned it
// to a core; a reset's new image starts from it, as a power-on does.
static HostPlacement s_launch_placement;
static bool s_have_launch_placement = false;

// A re-executed image is named after the program, not after /proc/self/exe.
static void name_after_program(const char* program) {
    const char* slash = strrchr(program, '/');
    char name[16];
    snprintf(name, sizeof(name), "%s", slash ? slash + 1 : program);
    if(*name) pthread_setname_np(pthread_self(), name);
}

// A re-executed image starts with every signal blocked (see
// kern_process_reexecute); a kick that was pending across the exec is taken
// here, by the handler just installed, and finds nothing to do.
static void restore_signal_mask_after_reset() {
    const char* value = getenv(kResetSignalMaskVariable);
    if(!value) return;
    if(program_invocation_name) name_after_program(program_invocation_name);
    char* end = nullptr;
    errno = 0;
    unsigned long long bits = strtoull(value, &end, 16);
    bool valid = errno == 0 && end != value && *end == '\0';
    unsetenv(kResetSignalMaskVariable);  // not for the programs we start
    sigset_t mask;
    sigemptyset(&mask);
    if(valid) {
        for(int signal = 1; signal <= 64; ++signal) {
            if(bits & (1ull << (signal - 1))) sigaddset(&mask, signal);
        }
    }
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
}

void kern_process_reexecute(const char* path, char* const argv[]) {
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    // The other threads run on until the exec replaces them; one that fails
    // meanwhile (a thread it starts is already being killed) must not end
    // the process under the reset.
    g_kernel.reexecuting.store(true);
    const HostPlacement current = HostPlacement::of_this_thread();
    {
        KernHostHeapScope host_heap;
        char entry[sizeof(kResetSignalMaskVariable) + 20];
        snprintf(entry, sizeof(entry), "%s=%llx", kResetSignalMaskVariable,
                 (unsigned long long)signal_bits(previous));
        std::vector<char*> environment;
        const size_t name_length = sizeof(kResetSignalMaskVariable) - 1;
        for(char** variable = environ; *variable; ++variable) {
            if(strncmp(*variable, kResetSignalMaskVariable, name_length) == 0 && (*variable)[name_length] == '=') {
                continue;
            }
            environment.push_back(*variable);
        }
        environment.push_back(entry);
        environment.push_back(nullptr);
        // The calling thread may be a task's (highest nice level) or a
        // model's (real-time), pinned to the device's core: the new image
        // would inherit that, and with it every thread and program it starts.
        // Changed last, so that the old image's busy tasks do not hold up the
        // exec on their core meanwhile.
        if(s_have_launch_placement) s_launch_placement.apply_to_this_thread();
        execve(path, argv, environment.data());
    }
    current.apply_to_this_thread();
    g_kernel.reexecuting.store(false);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

bool kern_process_reexecuting() { return g_kernel.reexecuting.load(); }

// The core a real-time device process pins itself to: the least claimed one
// among those it may use, preferring the one it starts on. Processes that
// start together (ctest -j, acceptance tests) would otherwise often start,
// and stay, on the same few cores. A claim is a lock on a slot file
// (cpu-N.K) held until the process ends or re-executes; where the folder
// cannot be used, the process takes the core it starts on.
static int claim_core() {
    int start = sched_getcpu();
    if(start < 0) start = 0;
    cpu_set_t allowed;
    if(sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return start;
    int cpus[CPU_SETSIZE];
    int count = 0;
    for(int i = 0; i < CPU_SETSIZE; ++i) {
        int cpu = (start + i) % CPU_SETSIZE;
        if(CPU_ISSET(cpu, &allowed)) cpus[count++] = cpu;
    }
    static const char folder[] = "/dev/shm/kivo-sim-cores";
    if(mkdir(folder, 01777) != 0 && errno != EEXIST) return start;
    for(int slot = 0; slot < 64; ++slot) {
        for(int i = 0; i < count; ++i) {
            char path[sizeof(folder) + 32];
            snprintf(path, sizeof(path), "%s/cpu-%d.%d", folder, cpus[i], slot);
            int fd = open(path, O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
            if(fd < 0) return start;
            if(flock(fd, LOCK_EX | LOCK_NB) == 0) return cpus[i];  // held while the process lives
            close(fd);
        }
    }
    return start;
}

void kern_process_init(const KernConfig& config) {
    if(g_kernel.initialised) return;
    for(auto& list : g_kernel.ready) list.init();
    sem_init(&g_kernel.tick_gate, 0, 0);
    g_kernel.delayed.init();
    g_kernel.suspended.init();
    g_kernel.all.init();

    struct sigaction action{};
    action.sa_handler = kick_handler;
    action.sa_flags = SA_RESTART | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(kKickSignal, &action, nullptr);
    restore_signal_mask_after_reset();
    s_launch_placement = HostPlacement::of_this_thread();
    s_have_launch_placement = true;

    bool want_rt = config.try_realtime && !env_flag("KIVO_SIM_NO_RT");
    if(want_rt && geteuid() == 0) {
        sched_param param{};
        param.sched_priority = 1;
        // Probe: can this process use real-time scheduling at all?
        if(pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0) {
            param.sched_priority = 0;
            pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(claim_core(), &set);
            if(sched_setaffinity(0, sizeof(set), &set) == 0) g_kernel.realtime = true;
        }
    }
    if(!g_kernel.realtime && want_rt) {
        static const char warning[] =
            "kernel: real-time priorities are not available; running with the same locks, "
            "busy loops may be scheduled less strictly\n";
        ssize_t ignored = write(2, warning, sizeof(warning) - 1);
        (void)ignored;
    }
    g_kernel.initialised = true;
}

bool kern_realtime_active() { return g_kernel.realtime; }

void kern_host_thread_realtime() { set_thread_realtime(kDeviceHostPriority); }

void kern_adopt_main_thread() {
    Region region;
    g_kernel.main_thread = pthread_self();
    g_kernel.have_main = true;
    t_context.is_main = true;
    t_context.firmware = true;
}

// ---------------------------------------------------------------------------
// Cycle counter

uint32_t kern_cycle_count() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ns = (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
    return (uint32_t)(ns * (kKernCpuHz / 1000000u) / 1000u);
}

void kern_busy_wait_us(uint32_t us) {
    uint64_t end = now_us() + us;
    while(now_us() < end) {
    }
}

