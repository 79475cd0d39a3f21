// The tick of the simulated kernel: the tick interrupt, the host thread that
// paces it, the device models clocked with the CPU and device time as host
// threads see it.
#include "kernel_internal.h"

#include <kernel/host.h>
#include <kernel/host_process.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>

#include <signal.h>
#include <sys/timerfd.h>
#include <unistd.h>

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

// Device time as any thread reads it: the tick the CPU took, or during a
// tickless sleep the host time since the tick's origin, short of the tick
// that ends the sleep (which the tick interrupt delivers). The flag is read
// before the tick: once a sleep has ended, the tick holds the step.
static uint64_t device_tick() {
    if(g_kernel.tickless.load(std::memory_order_acquire)) {
        uint64_t tick = g_kernel.tick.load(std::memory_order_acquire);
        uint64_t origin = g_kernel.tick_origin_us.load(std::memory_order_relaxed);
        uint64_t until = g_kernel.tickless_until.load(std::memory_order_relaxed);
        uint64_t now = now_us();
        uint64_t passed = now > origin ? (now - origin) / 1000u : 0;
        if(passed > until - 1) passed = until - 1;
        return passed > tick ? passed : tick;
    }
    return g_kernel.tick.load(std::memory_order_acquire);
}

KernTick kern_tick_count() { return (KernTick)device_tick(); }
KernTick kern_tick_count_from_isr() { return kern_tick_count(); }

uint64_t kern_tick_held_up_ms() {
    if(!g_kernel.started) return 0;
    uint64_t host_ms = (now_us() - g_kernel.start_us) / 1000u;
    uint64_t tick = device_tick();
    return host_ms > tick ? host_ms - tick : 0;
}

// The work of one tick, with the lock held: on the CPU holder's thread in
// the tick's interrupt, or on the tick thread itself while the CPU idles.
static void tick_locked() {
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

// One tick per interrupt: the tick thread paces them (see below).
void kern::systick_handler(void*) {
    Lock lock(g_kernel.lock);
    tick_locked();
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
//
// While the CPU idles, the tick neither interrupts the idle task nor wakes
// its thread: a tick that readies nothing is taken on the tick thread, and
// when the next tick at which something is due lies further ahead, the tick
// sleeps until then (tickless idle). An interrupt or a task readied from
// outside ends the sleep early; device time steps over the ticks that
// passed, so it follows host time through idle periods without a hold-up.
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

// The tick thread looks at the holder's share at most once per
// kSharePollUs: a holder short of a few microseconds of its share, on a host
// core that other work shares, gains next to nothing from a sleep that
// short, and the tick thread, above it in priority on the same core, would
// spin through such sleeps, keeping the CPU from the very thread it waits
// for. A holder that has not run at all since the last look (the host runs
// other work) is looked at again a tick period later.
constexpr uint64_t kSharePollUs = 250;
constexpr uint64_t kShareStalledPollUs = 1000;

// Host time to wait until the CPU holder has had its share (0: it has).
// `seen_ns` is the holder's CPU time at the last look of this share (0
// before the first), updated here.
static uint64_t share_missing_us_locked(uint64_t& seen_ns) {
    Task* holder = g_kernel.current;
    if(!holder || holder == g_kernel.idle || !holder->host) return 0;
    uint64_t now = now_us();
    if(now - g_kernel.share_began_us >= kCpuShareWaitUs) return 0;
    uint64_t cpu = cpu_ns(holder->host->cpu_clock);
    uint64_t used = cpu - g_kernel.share_cpu_ns;
    if(used >= kCpuShareNs) return 0;
    const bool stalled = seen_ns != 0 && cpu == seen_ns;
    seen_ns = cpu;
    if(stalled) return kShareStalledPollUs;
    return std::max<uint64_t>((kCpuShareNs - used) / 1000u + 1, kSharePollUs);
}

// Nothing can run but the idle task, and nothing but the idle task is on
// its way to the CPU: no interrupt pending or being taken (the tick's
// included), no switch due, the scheduler not suspended.
static bool cpu_idle_locked() {
    Task* idle = g_kernel.idle;
    if(!g_kernel.started || !idle || g_kernel.current != idle || idle->state != KernTaskRunning) return false;
    if(g_kernel.handover && g_kernel.handover != idle->host) return false;
    if(g_kernel.pending_count > 0 || g_kernel.yield_pending || g_kernel.timeslice_pending) return false;
    if(g_kernel.exception != 0) return false;  // an interrupt is being taken: the tick comes after it
    if(g_kernel.suspended_depth > 0) return false;
    if(highest_ready_locked() != idle) return false;
    const List& lowest = g_kernel.ready[idle->priority];
    return lowest.head.next == lowest.head.prev;  // the idle task alone at its priority
}

// The first tick at which something is due: every timeout (a delay, a wait
// with a time limit, the timer task's next timer, an event loop's next
// timer) is a delayed task, kept in order of its wake tick.
static uint64_t next_due_tick_locked() {
    if(g_kernel.delayed.empty()) return UINT64_MAX;
    return task_of(g_kernel.delayed.first())->wake_tick;
}

// Host time at which tick `tick` falls due.
uint64_t kern::tick_due_us(uint64_t tick) {
    return g_kernel.tick_origin_us.load(std::memory_order_relaxed) + tick * 1000u;
}

// The task first due whose thread waits for its own wake tick (see
// reschedule_locked): at the end of a sleep it takes the tick itself, and
// the tick thread only stands by, a tick later, in case the host is slow to
// run it.
static bool first_due_wakes_itself_locked(uint64_t until) {
    if(g_kernel.delayed.empty()) return false;
    const HostThread* host = task_of(g_kernel.delayed.first())->host;
    return host && host->waits_for_tick == until && host->waits_until_us == tick_due_us(until);
}

// A sleep with nothing due ends only by an interrupt or a readied task; the
// tick thread looks again now and then all the same.
constexpr uint64_t kLongestSleepUs = 3600u * 1000000u;

static uint64_t sleep_ends_us() {
    const uint64_t until = g_kernel.tickless_until.load(std::memory_order_relaxed);
    const uint64_t longest = now_us() + kLongestSleepUs;
    if(until == UINT64_MAX) return longest;
    return std::min(longest, tick_due_us(first_due_wakes_itself_locked(until) ? until + 1 : until));
}

// Moves the tick thread's timer; 0: at once.
static void arm_tick_timer_locked(uint64_t at_us) {
    static uint64_t armed_us = 0;  // lock held: what the timer holds now
    if(at_us == 0) at_us = 1;      // an absolute time long past: expires at once
    // A timer that expired stays expired until read; re-arming it clears that.
    if(at_us == armed_us && at_us > now_us()) return;
    armed_us = at_us;
    itimerspec spec{};
    spec.it_value.tv_sec = (time_t)(at_us / 1000000u);
    spec.it_value.tv_nsec = (long)(at_us % 1000000u) * 1000;
    if(timerfd_settime(g_kernel.tick_timer, TFD_TIMER_ABSTIME, &spec, nullptr) != 0) fatal("tick timer failed");
}

// Device time runs behind host time by what the host held the CPU up beyond
// kTickCatchUpUs (see the tick thread): the origin moves on by that much.
static void catch_up_origin_locked(uint64_t due_us, uint64_t now) {
    if(now > due_us + kTickCatchUpUs) {
        g_kernel.tick_origin_us.fetch_add(now - due_us - kTickCatchUpUs, std::memory_order_relaxed);
    }
}

void kern::wake_tick_thread_locked() {
    if(!g_kernel.tick_thread_waiting) return;
    g_kernel.tick_thread_waiting = false;
    arm_tick_timer_locked(0);
}

void kern::tickless_begin_locked() {
    if(g_kernel.tickless.load(std::memory_order_relaxed) || g_kernel.tick_keepers > 0) return;
    // Mid-tick (raising one and waiting for the CPU to take it): the tick
    // thread looks again once it is taken.
    if(g_kernel.tick_thread_waiting || g_kernel.tick.load(std::memory_order_relaxed) < g_kernel.ticks_raised) return;
    if(!cpu_idle_locked()) return;
    const uint64_t due = next_due_tick_locked();
    if(due <= g_kernel.ticks_raised + 1) return;
    // A tick the host was late to raise is held-up time, as when the tick
    // thread raises it: device time in the sleep, read from the origin, must
    // not step over it (a delay begun before the sleep would end sooner in
    // host time than asked).
    catch_up_origin_locked(tick_due_us(g_kernel.ticks_raised + 1), now_us());
    g_kernel.tickless_until.store(due, std::memory_order_relaxed);
    g_kernel.tickless.store(true, std::memory_order_release);
    g_kernel.idle_sleeps++;
    arm_tick_timer_locked(sleep_ends_us());
}

void kern::tickless_end_locked() {
    if(!g_kernel.tickless.load(std::memory_order_relaxed)) return;
    uint64_t before = g_kernel.tick.load(std::memory_order_relaxed);
    uint64_t stepped = device_tick();
    g_kernel.tick.store(stepped, std::memory_order_release);
    g_kernel.ticks_raised = stepped;
    g_kernel.idle_ticks += stepped - before;
    g_kernel.tickless.store(false, std::memory_order_release);
    // The tick goes on from the next boundary, in step with host time.
    arm_tick_timer_locked(tick_due_us(stepped + 1));
}

void kern::tickless_rearm_locked() {
    if(g_kernel.tickless.load(std::memory_order_relaxed)) arm_tick_timer_locked(sleep_ends_us());
}

bool kern::tickless_take_due_tick_locked(uint64_t wake_tick) {
    if(!g_kernel.tickless.load(std::memory_order_relaxed) ||
       g_kernel.tickless_until.load(std::memory_order_relaxed) != wake_tick) {
        return false;
    }
    if(!cpu_idle_locked() || !g_kernel.idle_parked) return false;
    const uint64_t due_us = tick_due_us(wake_tick);
    const uint64_t now = now_us();
    if(now < due_us) return false;
    // The sleep ends at the tick before; the tick thread's timer stays where
    // it stood by, the next tick's due time.
    const uint64_t before = g_kernel.tick.load(std::memory_order_relaxed);
    g_kernel.tick.store(wake_tick - 1, std::memory_order_release);
    g_kernel.idle_ticks += wake_tick - 1 - before;
    g_kernel.tickless.store(false, std::memory_order_release);
    catch_up_origin_locked(due_us, now);
    arm_tick_timer_locked(tick_due_us(wake_tick + 1));
    g_kernel.ticks_raised = wake_tick;
    tick_locked();
    return true;
}

void kern_tick_keep(bool keep) {
    Region region;
    if(keep) {
        g_kernel.tick_keepers++;
        tickless_end_locked();
    } else if(g_kernel.tick_keepers > 0) {
        g_kernel.tick_keepers--;
    }
}

KernIdleStats kern_idle_stats() {
    Region region;
    KernIdleStats stats{};
    stats.sleeping = g_kernel.tickless.load(std::memory_order_relaxed);
    stats.wake_tick = stats.sleeping ? (KernTick)g_kernel.tickless_until.load(std::memory_order_relaxed) : 0;
    stats.sleeps = g_kernel.idle_sleeps;
    stats.ticks_slept = g_kernel.idle_ticks;
    return stats;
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

// The tick thread waits for its timer, wherever others have moved it
// meanwhile. Lock held on entry and on return.
static void wait_tick_timer(Lock& lock) {
    lock.unlock();
    uint64_t expirations;
    while(read(g_kernel.tick_timer, &expirations, sizeof(expirations)) < 0 && errno == EINTR) {
    }
    lock.lock();
}

bool kern_tick_wait_from_host(uint32_t ticks, uint32_t host_limit_ms) {
    if(!g_kernel.started) return false;
    const uint64_t until = device_tick() + ticks;
    const uint64_t give_up_us = now_us() + (uint64_t)host_limit_ms * 1000u;
    while(device_tick() < until) {
        if(now_us() >= give_up_us) return false;
        sleep_until_us(now_us() + 200u);
    }
    return true;
}

// A tick that a busy CPU holder would not see beyond the count: no task
// falls due at it, none waits to take turns with the holder, and the holder
// could take an interrupt now (it has landed, is not masked, no interrupt
// is pending or being taken). The tick's interrupt would only count it.
static bool tick_unseen_locked() {
    Task* holder = g_kernel.current;
    if(!g_kernel.started || !holder || holder == g_kernel.idle || g_kernel.handover) return false;
    if(holder->state != KernTaskRunning || highest_ready_locked() != holder) return false;
    if(g_kernel.pending_count > 0 || g_kernel.exception != 0 || masked_locked()) return false;
    if(g_kernel.yield_pending || g_kernel.timeslice_pending) return false;
    const List& same = g_kernel.ready[holder->priority];
    if(same.head.next != same.head.prev) return false;
    const uint64_t target = g_kernel.tick.load(std::memory_order_relaxed) + 1;
    return g_kernel.delayed.empty() || task_of(g_kernel.delayed.first())->wake_tick > target;
}

// While the CPU idles and the tick readies nothing, it is taken here rather
// than by interrupting the idle task: its thread wakes only for a task. A
// tick the running task would not see is taken here too, without
// interrupting it (a signal to its thread and its return, dear on a host).
static void raise_tick() {
    {
        Lock lock(g_kernel.lock);
        if((cpu_idle_locked() && !g_kernel.handover) || tick_unseen_locked()) {
            tick_locked();
            if(g_kernel.yield_pending) {
                update_attention_locked();
                kick_locked();
            }
            return;
        }
    }
    kern_irq_raise(kKernSysTickException);
}

static void* tick_thread_main(void*) {
    kern_host_thread_name("sim-tick");
    set_thread_realtime(kTickHostPriority);
    Lock lock(g_kernel.lock);
    for(;;) {
        const bool sleeping = g_kernel.tickless.load(std::memory_order_relaxed);
        arm_tick_timer_locked(sleeping ? sleep_ends_us() : tick_due_us(g_kernel.ticks_raised + 1));
        wait_tick_timer(lock);
        if(g_kernel.tickless.load(std::memory_order_relaxed)) {
            if(now_us() < sleep_ends_us()) continue;  // the sleep goes on
            tickless_end_locked();
        }
        const uint64_t next = g_kernel.ticks_raised + 1;
        const uint64_t due_us = tick_due_us(next);
        if(now_us() < due_us) continue;
        // Idle at a tick at which nothing is due: sleep instead.
        tickless_begin_locked();
        if(g_kernel.tickless.load(std::memory_order_relaxed)) continue;
        uint64_t share_seen_ns = 0;
        for(;;) {
            if(!cpu_caught_up_locked()) {
                // Every tick period the CPU holder is asked again, as a
                // pending interrupt line keeps asking; a kick to a thread on
                // its way to the CPU is harmless.
                g_kernel.tick_thread_waiting = true;
                arm_tick_timer_locked(now_us() + 1000u);
                wait_tick_timer(lock);
                if(g_kernel.tick_thread_waiting) {
                    g_kernel.tick_thread_waiting = false;
                    kick_locked();
                }
                continue;
            }
            uint64_t missing = share_missing_us_locked(share_seen_ns);
            if(missing == 0) break;
            lock.unlock();
            sleep_until_us(now_us() + missing);
            lock.lock();
        }
        // While the lock was let go the CPU may have idled into a sleep, and
        // that sleep may have ended, stepping the tick past this one: it
        // would be taken twice. Start again from where the tick stands.
        if(g_kernel.tickless.load(std::memory_order_relaxed) || g_kernel.ticks_raised + 1 != next) continue;
        catch_up_origin_locked(due_us, now_us());
        g_kernel.ticks_raised = next;
        KernTick taken = (KernTick)g_kernel.tick.load(std::memory_order_relaxed);
        lock.unlock();
        // The models clocked with the CPU reach the tick taken before the
        // next one comes: their interrupts for it are raised first.
        run_tick_hooks(taken);
        raise_tick();
        lock.lock();
    }
    return nullptr;
}

void kern::tick_prepare_locked() {
    g_kernel.tick_timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    if(g_kernel.tick_timer < 0) fatal("cannot create the tick timer");
    g_kernel.tick_origin_us.store(g_kernel.start_us, std::memory_order_relaxed);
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
