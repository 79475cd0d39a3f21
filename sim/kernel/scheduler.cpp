// The scheduler of the simulated kernel: preemption points, the hand-over of
// the CPU between host threads, ready lists, blocking and waking, scheduler
// suspension, the idle task and the scheduler's start.
#include "kernel_internal.h"

#include <kernel/host.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include <signal.h>
#include <unistd.h>

namespace kern {

constinit Kernel g_kernel;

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
    bool sw =
        g_kernel.started && (g_kernel.yield_pending || g_kernel.timeslice_pending) && g_kernel.suspended_depth == 0;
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
    kern_switch_release();
}

bool holds_cpu_locked() {
    if(g_kernel.started) return t_context.host && g_kernel.current && g_kernel.current->host == t_context.host;
    return t_context.is_main;
}

void wait_permit(HostThread* host) {
    while(sem_wait(&host->run) != 0) {
        if(errno != EINTR) fatal("run permit wait failed");
    }
    if(host->killed.load()) siglongjmp(host->exit_jump, 1);
}

// ---------------------------------------------------------------------------
// Hand-over of the CPU

uint64_t cpu_ns(clockid_t clock) {
    timespec ts;
    if(clock_gettime(clock, &ts) != 0) return 0;
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

// The CPU holder starts a new share of the CPU (see the tick thread).
void begin_share_locked() {
    // The idle task needs no share (and the tick takes its ticks on its
    // own thread): no look at a CPU clock, a system call on the host. The
    // holder's clock is read by whichever thread begins the share (the
    // holder landing or taking the tick, or the tick thread taking a tick
    // the holder would not see).
    Task* holder = g_kernel.current;
    if(holder && holder != g_kernel.idle && holder->host) g_kernel.share_cpu_ns = cpu_ns(holder->host->cpu_clock);
    g_kernel.share_began_us = now_us();
}

void KernelLock::unlock() {
    mutex_.unlock();
    // The thread given the CPU is current and not landed: nothing can
    // delete it or take the CPU from it meanwhile, so its record is there.
    if(sem_t* permit = t_context.grant_to_post) {
        t_context.grant_to_post = nullptr;
        sem_post(permit);
    }
}

// Gives the CPU to `next`, whose thread runs once the host schedules it and
// this thread has released the lock.
void grant_cpu_locked(Task* next) {
    g_kernel.handover = next->host;
    g_kernel.handover_began_us = now_us();
    if(t_context.grant_to_post) sem_post(t_context.grant_to_post);  // not seen yet: one hand-over at a time
    t_context.grant_to_post = &next->host->run;
}

// The calling thread runs kernel code under the lock: if it was given the
// CPU, the hand-over has been carried out.
void land_locked() {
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

// Takes the next pending interrupt: its handler runs with the lock released.
static void take_pending_locked(Lock& lock) {
    uint32_t exception = next_pending_locked();
    g_kernel.pending[exception / 64] &= ~(1ull << (exception % 64));
    g_kernel.pending_count--;
    Kernel::Handler handler = g_kernel.handlers[exception];
    if(!handler.fn) return;
    g_kernel.exception = exception;
    uint64_t begin = now_us();
    lock.unlock();
    handler.fn(handler.context);
    lock.lock();
    g_kernel.isr_time_us += now_us() - begin;
    g_kernel.exception = 0;
}

static void service_once() {
    ++t_context.no_preempt;
    t_context.pending_kick = false;
    Lock lock(g_kernel.lock);
    land_locked();  // a kick may reach a thread given the CPU before its permit wait returns
    while(holds_cpu_locked()) {
        if(g_kernel.pending_count > 0 && !masked_locked()) {
            take_pending_locked(lock);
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
    // An interrupt taken while idle that readied nothing: back to sleep.
    if(g_kernel.started && g_kernel.current == g_kernel.idle) tickless_begin_locked();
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

void kick_handler(int) {
    int saved_errno = errno;
    if(t_context.no_preempt > 0) {
        t_context.pending_kick = true;
    } else {
        service();
    }
    errno = saved_errno;
}

// Asks the CPU holder to look at pending work. Lock held.
void kick_locked() {
    if(holds_cpu_locked()) {
        t_context.pending_kick = true;
        return;
    }
    if(g_kernel.started && g_kernel.current && g_kernel.current == g_kernel.idle) {
        // An idle task on its way to park looks first. A parked one is
        // switched away from here when only a switch is asked for, and
        // woken to take an interrupt.
        if(!g_kernel.idle_parked) return;
        if(g_kernel.pending_count == 0 && g_kernel.suspended_depth == 0) {
            switch_from_parked_idle_locked();
            return;
        }
        g_kernel.idle_parked = false;
        if(t_context.takes_idle_interrupts && !t_context.firmware) {
            // Taken on this thread once it is out of its model's locks.
            t_context.idle_interrupts_owed = true;
            return;
        }
        sem_post(&g_kernel.idle->host->run);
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

// The idle CPU's interrupts, taken on the host thread that raised them (see
// kern_host_take_idle_interrupts): the thread stands in for the idle task's,
// which stays parked, so an interrupt that readies a task costs the host one
// wake-up, the task's, instead of two.
static void take_idle_interrupts_locked(Lock& lock) {
    Task* idle = g_kernel.idle;
    ThreadContext& me = t_context;
    me.host = idle->host;
    me.firmware = true;
    while(g_kernel.current == idle && !g_kernel.handover) {
        if(g_kernel.pending_count > 0 && !masked_locked()) {
            take_pending_locked(lock);
        } else if(g_kernel.suspended_depth == 0 && (g_kernel.yield_pending || g_kernel.timeslice_pending)) {
            switch_from_parked_idle_locked();
        } else {
            break;
        }
        me.pending_kick = false;
    }
    me.firmware = false;
    me.host = nullptr;
    update_attention_locked();
    if(g_kernel.current != idle || g_kernel.handover) return;
    if(g_kernel.attention.load(std::memory_order_relaxed)) {
        // Work it may not do here (masked): the idle task's thread does it.
        sem_post(&idle->host->run);
        return;
    }
    g_kernel.idle_parked = true;
    tickless_begin_locked();
}

}  // namespace kern

void kern_host_thread_takes_idle_interrupts() { kern::t_context.takes_idle_interrupts = true; }

void kern_host_take_idle_interrupts() {
    using namespace kern;
    if(!t_context.idle_interrupts_owed) return;
    t_context.idle_interrupts_owed = false;
    ++t_context.no_preempt;
    {
        Lock lock(g_kernel.lock);
        take_idle_interrupts_locked(lock);
    }
    --t_context.no_preempt;
}

namespace kern {

// ---------------------------------------------------------------------------
// Ready lists and switching

void make_ready_locked(Task* task) {
    // The task reads the time it was readied at.
    tickless_end_locked();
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

// The idle task holds the CPU parked: its thread waits on its run permit,
// and the switch to a readied task is made on the thread that asks for it
// (the tick, a host thread), without waking the idle task's thread. Lock
// held.
void switch_from_parked_idle_locked() {
    Task* idle = g_kernel.idle;
    if(!(g_kernel.yield_pending || g_kernel.timeslice_pending)) return;
    g_kernel.yield_pending = g_kernel.timeslice_pending = false;
    Task* next = highest_ready_locked();
    if(next == idle) {
        update_attention_locked();
        return;
    }
    g_kernel.idle_parked = false;
    account_switch_locked(idle, next);
    idle->state = KernTaskReady;
    next->state = KernTaskRunning;
    g_kernel.current = next;
    update_attention_locked();
    grant_cpu_locked(next);
}

// A task's thread waiting for its permit or its wake tick, whichever comes
// first (see reschedule_locked). At the tick it takes the tick, which
// readies its task, and gives the CPU to whoever runs now. True: the
// permit came; false: wait for it as any thread does. Lock not held.
static bool wait_permit_or_tick(Lock& lock, HostThread* mine, uint64_t wake_tick) {
    for(;;) {
        const uint64_t at_us = mine->waits_until_us;  // set before the lock was released
        const timespec at{(time_t)(at_us / 1000000u), (long)(at_us % 1000000u) * 1000};
        if(sem_clockwait(&mine->run, CLOCK_MONOTONIC, &at) == 0) {
            if(mine->killed.load()) siglongjmp(mine->exit_jump, 1);
            return true;
        }
        if(errno == EINTR) continue;
        if(errno != ETIMEDOUT) fatal("run permit wait failed");
        if(mine->killed.load()) siglongjmp(mine->exit_jump, 1);
        lock.lock();
        const bool took = tickless_take_due_tick_locked(wake_tick);
        if(!took && g_kernel.tickless.load(std::memory_order_relaxed) && now_us() < tick_due_us(wake_tick)) {
            lock.unlock();  // not due yet after all: wait on
            continue;
        }
        mine->waits_for_tick = 0;
        if(took) {
            // The tasks it readied run now: this one on this thread (its
            // permit is posted as the lock is released), or another.
            switch_from_parked_idle_locked();
        } else {
            tickless_rearm_locked();  // the tick thread takes it
        }
        lock.unlock();
        return false;
    }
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
    // The CPU goes idle and this task is the first due: its thread waits
    // for its wake tick itself, which then costs the host one wake-up.
    const bool first_due = me->delayed && g_kernel.delayed.first() == &me->state_node;
    const uint64_t wake_tick = next == g_kernel.idle && first_due ? me->wake_tick : 0;
    mine->waits_for_tick = wake_tick;
    mine->waits_until_us = wake_tick ? tick_due_us(wake_tick) : 0;
    // Nothing left to run: the tick may sleep until something is due. A
    // sleep that does not begin leaves the wake tick to the tick thread.
    if(next == g_kernel.idle) tickless_begin_locked();
    if(wake_tick && !g_kernel.tickless.load(std::memory_order_relaxed)) mine->waits_for_tick = 0;
    const bool waits_for_tick = mine->waits_for_tick != 0;
    if(next == g_kernel.idle) {
        // The idle task takes the CPU parked: its thread waits on its
        // permit (here, or in its loop) until an interrupt needs it. It has
        // the CPU at once: nothing of it needs to run on the host.
        g_kernel.idle_parked = true;
        next->ran_tick = g_kernel.tick.load(std::memory_order_relaxed);
    } else {
        grant_cpu_locked(next);
    }
    lock.unlock();
    if(leaving) siglongjmp(mine->exit_jump, 1);
    if(!(waits_for_tick && wait_permit_or_tick(lock, mine, wake_tick))) wait_permit(mine);
    lock.lock();
    mine->waits_for_tick = 0;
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

}  // namespace kern

using namespace kern;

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

// Nothing else can run: the idle task's thread parks on its run permit
// until an interrupt needs it (kick_locked), then serves what is pending
// here, as the kick's signal handler does on a task's thread; a switch to a
// readied task alone is made without it. The idle CPU is kicked most, and
// every host wake-up saved there counts.
static void idle_task_main(void*) {
    for(;;) {
        service();
        ++self().no_preempt;
        bool parked;
        {
            Lock lock(g_kernel.lock);
            parked = !self().pending_kick && !g_kernel.attention.load(std::memory_order_acquire);
            g_kernel.idle_parked = parked;
        }
        --self().no_preempt;
        if(parked) wait_permit(self().host);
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
    KernTaskMemory timer = g_kernel.timer_hook ? g_kernel.timer_hook() : KernTaskMemory{&s_timer_tcb, nullptr, 256};
    g_kernel.idle = as_task(
        kern_task_create_static(idle_task_main, kKernIdleTaskName, idle.stack_words, nullptr, 0, idle.stack, idle.tcb));
    timers_start();
    g_kernel.timer_task = as_task(kern_task_create_static(timer_task_main, kKernTimerTaskName, timer.stack_words,
                                                          nullptr, kKernTimerTaskPriority, timer.stack, timer.tcb));
    {
        Region region;
        g_kernel.start_us = now_us();
        g_kernel.tick.store(0);
        tick_prepare_locked();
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
