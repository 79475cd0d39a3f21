// The tick of the simulated kernel: the tick interrupt, the host thread that
// paces it, the device models clocked with the CPU and device time as host
// threads see it.
#include "kernel_internal.h"

#include <kernel/host.h>
#include <kernel/host_process.h>

#include <cerrno>
#include <ctime>

#include <signal.h>

using namespace kern;

namespace {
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
}  // namespace

KernTick kern_tick_count() { return (KernTick)g_kernel.tick.load(std::memory_order_relaxed); }
KernTick kern_tick_count_from_isr() { return kern_tick_count(); }

uint64_t kern_tick_held_up_ms() {
    if(!g_kernel.started) return 0;
    uint64_t host_ms = (now_us() - g_kernel.start_us) / 1000u;
    uint64_t tick = g_kernel.tick.load(std::memory_order_relaxed);
    return host_ms > tick ? host_ms - tick : 0;
}



// One tick per interrupt: the tick thread paces them (see below).
void kern::systick_handler(void*) {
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
    kern_host_thread_name("sim-tick");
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
