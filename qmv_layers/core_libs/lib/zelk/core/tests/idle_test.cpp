// Tickless idle: while nothing is ready the tick sleeps until the first
// tick at which something is due (a delay, a kernel timer, an event loop's
// timer), an interrupt ends the sleep at once, and device time follows host
// time through the sleep tick for tick.
#include "kernel_test_support.h"

#include <zelk/core/event_loop.h>
#include <zelk/core/event_loop_timer.h>
#include <zelk/core/kernel.h>
#include <zelk/core/semaphore.h>
#include <zelk/core/timer.h>

#include <kernel/host.h>
#include <kernel/host_process.h>
#include <kernel/kernel.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

class Idle : public ::testing::Test {
protected:
    static void SetUpTestSuite() { kernel_test::start(); }
};

// Polls from the host (not a task) until `done`, for up to `limit`.
bool host_wait(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = Clock::now() + limit;
    while(!done()) {
        if(Clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return true;
}

int64_t host_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

// Something due after `ticks` from the tick it was started at, and the tick
// at which it came.
struct Source {
    uint32_t ticks = 0;  // 0: not used
    std::atomic<uint32_t> started{0};
    std::atomic<uint32_t> came{0};
    std::atomic<bool> begun{false}, done{false};
    // Host time, held-up time and sleeps at the start and on arrival, shown
    // when a source comes late.
    int64_t started_us = 0, came_us = 0;
    uint64_t started_held_up = 0, came_held_up = 0;
    KernIdleStats came_stats{};
    void start() {
        started = zelk_get_tick();
        started_us = host_us();
        started_held_up = kern_tick_held_up_ms();
        begun = true;
    }
    void arrive() {
        came = zelk_get_tick();
        came_us = host_us();
        came_held_up = kern_tick_held_up_ms();
        came_stats = kern_idle_stats();
        done = true;
    }
};

void start_delay(Source& s) {
    kernel_test::spawn(
        [&s] {
            s.start();
            zelk_delay_tick(s.ticks);
            s.arrive();
        },
        20, "delayed");
}

ZelkTimer* start_kernel_timer(Source& s) {
    ZelkTimer* timer = nullptr;
    kernel_test::run_in_task([&s, &timer] {
        timer = zelk_timer_alloc([](void* c) { static_cast<Source*>(c)->arrive(); }, ZelkTimerTypeOnce, &s);
        s.start();
        zelk_timer_start(timer, s.ticks);
    });
    return timer;
}

struct LoopSource {
    Source* source;
    ZelkEventLoop* loop;
};

void start_loop_timer(Source& s) {
    kernel_test::spawn(
        [&s] {
            LoopSource context{&s, zelk_event_loop_alloc()};
            ZelkEventLoopTimer* timer = zelk_event_loop_timer_alloc(
                context.loop,
                [](void* c) {
                    auto* l = static_cast<LoopSource*>(c);
                    l->source->arrive();
                    zelk_event_loop_stop(l->loop);
                },
                ZelkEventLoopTimerTypeOnce, &context);
            s.start();
            zelk_event_loop_timer_start(timer, s.ticks);
            zelk_event_loop_run(context.loop);
            zelk_event_loop_timer_free(timer);
            zelk_event_loop_free(context.loop);
        },
        20, "loop");
}

struct DueCase {
    const char* name;
    uint32_t delay, kernel_timer, loop_timer;  // ticks from their start; 0: none
};

class NextDue : public Idle, public ::testing::WithParamInterface<DueCase> {};

// The sleep ends at the first tick at which one of them is due, and each
// comes at its own tick, not late. (A tick may fall between reading the
// start tick and starting: due one tick later then.)
TEST_P(NextDue, TheSleepEndsAtTheFirstDueTickAndEachComesAtItsTick) {
    const DueCase& c = GetParam();
    Source delay, kernel_timer, loop_timer;
    delay.ticks = c.delay;
    kernel_timer.ticks = c.kernel_timer;
    loop_timer.ticks = c.loop_timer;
    Source* sources[] = {&delay, &kernel_timer, &loop_timer};
    if(delay.ticks) start_delay(delay);
    ZelkTimer* timer = kernel_timer.ticks ? start_kernel_timer(kernel_timer) : nullptr;
    if(loop_timer.ticks) start_loop_timer(loop_timer);
    for(Source* s : sources) {
        if(s->ticks) {
            ASSERT_TRUE(host_wait([s] { return s->begun.load(); }));
        }
    }
    uint64_t first = UINT64_MAX;
    for(Source* s : sources) {
        if(s->ticks) first = std::min<uint64_t>(first, s->started + s->ticks);
    }
    // A host that runs this thread too late sees the sleep only after the
    // first source came (then the sleep's end is not checked).
    KernIdleStats seen{};
    auto any_came = [&] {
        for(Source* s : sources) {
            if(s->ticks && s->done.load()) return true;
        }
        return false;
    };
    bool saw_sleep = false;
    EXPECT_TRUE(host_wait([&] {
        const bool came = any_came();
        seen = kern_idle_stats();
        saw_sleep = !came && seen.sleeping && seen.wake_tick >= first && seen.wake_tick <= first + 1;
        return saw_sleep || came;
    })) << "sleeping "
        << seen.sleeping << ", until tick " << seen.wake_tick << ", first due " << first;
    uint32_t first_came = UINT32_MAX;
    for(Source* s : sources) {
        if(!s->ticks) continue;
        EXPECT_TRUE(host_wait([s] { return s->done.load(); }));
        EXPECT_GE(s->came.load(), s->started.load() + s->ticks) << "due after " << s->ticks;
        EXPECT_LE(s->came.load(), s->started.load() + s->ticks + 1)
            << "due after " << s->ticks << " (host ms " << (s->came_us - s->started_us) / 1000.0 << ", held up "
            << s->started_held_up << " -> " << s->came_held_up << ", sleeps " << s->came_stats.sleeps << ")";
        first_came = std::min(first_came, s->came.load());
    }
    // The sleep ended at its wake tick; the first source, once readied, may
    // have run past one more tick before reading.
    if(saw_sleep) {
        EXPECT_GE(first_came, seen.wake_tick);
        EXPECT_LE(first_came, seen.wake_tick + 1);
    }
    if(timer) kernel_test::run_in_task([timer] { zelk_timer_free(timer); });
}

INSTANTIATE_TEST_SUITE_P(Sources, NextDue,
                         ::testing::Values(DueCase{"Delay", 120, 0, 0}, DueCase{"KernelTimer", 0, 130, 0},
                                           DueCase{"LoopTimer", 0, 0, 140}, DueCase{"DelayFirst", 110, 250, 300},
                                           DueCase{"KernelTimerFirst", 300, 110, 250},
                                           DueCase{"LoopTimerFirst", 250, 300, 110}),
                         [](const ::testing::TestParamInfo<DueCase>& info) { return std::string(info.param.name); });

// With nothing due the sleep has no end but an interrupt or a readied task.
TEST_F(Idle, WithNothingDueTheSleepHasNoEnd) {
    KernIdleStats seen{};
    EXPECT_TRUE(host_wait([&] {
        seen = kern_idle_stats();
        return seen.sleeping;
    }));
    EXPECT_EQ(seen.wake_tick, (KernTick)UINT64_MAX);
}

constexpr uint32_t kIrq = 41;

struct RaiseCase {
    const char* name;
    bool takes_it_itself;  // the raising thread takes the idle CPU's interrupt
};

class InterruptInSleep : public Idle, public ::testing::WithParamInterface<RaiseCase> {};

// A task waits with a long time limit; an interrupt raised from the host in
// the sleep runs its handler at once, in interrupt context, and the task it
// readies runs at the tick it was raised at, not at the end of the sleep.
TEST_P(InterruptInSleep, ReadiesItsTaskAtOnce) {
    static ZelkSemaphore* sem;
    static std::atomic<bool> in_isr{false};
    static std::atomic<bool> got{false}, woke{false};
    static std::atomic<uint32_t> woke_tick{0};
    got = woke = in_isr = false;
    kernel_test::run_in_task([] { sem = zelk_semaphore_alloc(1, 0); });
    kern_irq_set_handler(
        kIrq,
        [](void*) {
            in_isr = kern_in_isr();
            zelk_semaphore_release(sem);
        },
        nullptr);
    constexpr uint32_t kLimit = 20000;
    std::atomic<uint32_t> waiting_from{0};
    std::atomic<bool> waiting{false};
    kernel_test::spawn(
        [&waiting_from, &waiting] {
            waiting_from = zelk_get_tick();
            waiting = true;
            got = zelk_semaphore_acquire(sem, kLimit) == ZelkStatusOk;
            woke_tick = zelk_get_tick();
            woke = true;
        },
        20, "waiter");
    ASSERT_TRUE(host_wait([&] { return waiting.load(); }));
    ASSERT_TRUE(host_wait([&] {
        KernIdleStats s = kern_idle_stats();
        return s.sleeping && s.wake_tick == waiting_from + kLimit;
    }));
    const bool itself = GetParam().takes_it_itself;
    std::atomic<uint32_t> raised_at{0};
    std::thread raiser([&] {
        if(itself) kern_host_thread_takes_idle_interrupts();
        raised_at = kern_tick_count();
        kern_irq_raise(kIrq);
        if(itself) kern_host_take_idle_interrupts();
    });
    raiser.join();
    ASSERT_TRUE(host_wait([] { return woke.load(); }));
    EXPECT_TRUE(got.load());
    EXPECT_TRUE(in_isr.load());
    EXPECT_LE(woke_tick.load() - raised_at.load(), 2u) << "raised at " << raised_at << ", woke at " << woke_tick;
    kernel_test::run_in_task([] { zelk_semaphore_free(sem); });
}

INSTANTIATE_TEST_SUITE_P(Raisers, InterruptInSleep,
                         ::testing::Values(RaiseCase{"ByAHostThread", false}, RaiseCase{"ByAModelThread", true}),
                         [](const ::testing::TestParamInfo<RaiseCase>& info) { return std::string(info.param.name); });

// Through a sleep device time moves on as host time does: read from the
// host in the middle of it, device time has not fallen behind host time by
// a millisecond more than when the sleep began (it is host time then, however
// loaded the host: nothing needs to run for it), and across the sleep the
// ticks were stepped over, not ticked, and never came sooner than the host
// time.
TEST_F(Idle, TicksAcrossTheSleepAreTheHostMillisecondsThatPassed) {
    constexpr uint32_t kSleep = 600;
    std::atomic<uint32_t> before{0}, after{0};
    std::atomic<int64_t> before_us{0}, after_us{0};
    std::atomic<uint64_t> held_up_before{0};
    std::atomic<bool> started{false}, done{false};
    const KernIdleStats stats_before = kern_idle_stats();
    kernel_test::spawn(
        [&] {
            before_us = host_us();
            before = zelk_get_tick();
            held_up_before = kern_tick_held_up_ms();
            started = true;
            zelk_delay_tick(kSleep);
            after = zelk_get_tick();
            after_us = host_us();
            done = true;
        },
        20, "sleeper");
    KernIdleStats sleep{};
    ASSERT_TRUE(host_wait([&] {
        sleep = kern_idle_stats();
        return started.load() && sleep.sleeping;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(kSleep / 2));
    const KernIdleStats mid_before = kern_idle_stats();
    const uint64_t held_up_mid = kern_tick_held_up_ms();
    const uint32_t mid = kern_tick_count();
    const KernIdleStats mid_after = kern_idle_stats();
    // The tick read before the sleep may lag its due time by as much as the
    // host was late to raise it (a few ms on a loaded host); in the sleep
    // device time is read from host time, which does not lag.
    constexpr int64_t kLagMs = 5;
    // Read in the sleep (a host that ran this thread too late reads after it).
    if(mid_before.sleeping && mid_after.sleeping && mid_after.sleeps == sleep.sleeps && !done.load()) {
        const int64_t drift = (int64_t)held_up_mid - (int64_t)held_up_before.load();
        EXPECT_LE(drift < 0 ? -drift : drift, kLagMs);
        EXPECT_GE(mid - before, kSleep / 2 - 1);
    }
    ASSERT_TRUE(host_wait([&] { return done.load(); }));
    // The task, once woken, may have run past one more tick before reading.
    EXPECT_GE(after - before, kSleep);
    EXPECT_LE(after - before, kSleep + 1);
    // Not sooner than host time, short of that lag.
    EXPECT_GE(after_us - before_us, ((int64_t)kSleep - kLagMs) * 1000);
    const KernIdleStats stats_after = kern_idle_stats();
    EXPECT_GE(stats_after.sleeps, stats_before.sleeps + 1);
    EXPECT_GE(stats_after.ticks_slept - stats_before.ticks_slept, (uint64_t)kSleep * 9 / 10);
}

}  // namespace
