// Loop timers (order, requests before a pass, periodic catch-up, one expiry
// per pass) and kernel timers (one-shot, periodic, restart, stop, free).
// Times are asserted as windows of ticks around the expected value.
#include "event_loop_trail.h"
#include "kernel_test_support.h"

#include <zelk/core/event_loop.h>
#include <zelk/core/event_loop_timer.h>
#include <zelk/core/kernel.h>
#include <zelk/core/semaphore.h>
#include <zelk/core/timer.h>

#include <kernel/kernel.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

using event_loop_test::Trail;

// Callbacks on kernel tasks append to this trail, and the test bodies read it after run_in_task,
// so the assertions count on the task body having finished by then.
Trail trail;
// The lambdas here capture nothing, so a value the assertions need later travels through a
// variable of static storage like this one. It holds the tick from which a case measures its
// expiries.
uint32_t s_started;

// The parameterized suites derive from this fixture, and googletest runs SetUpTestSuite once for
// each suite, so kernel_test::start must tolerate repeated calls. The trail outlives a test, which
// is why SetUp empties it.
class Timers : public ::testing::Test {
protected:
    static void SetUpTestSuite() { kernel_test::start(); }
    void SetUp() override { trail.clear(); }
};

// The context is the loop itself. A timer with this callback ends a run in which the timer under
// test may rightly never fire.
void stop_loop(void* context) { zelk_event_loop_stop(static_cast<ZelkEventLoop*>(context)); }

// Records its name and stops the loop after `stop_after` entries.
struct Named {
    const char* name;
    ZelkEventLoop* loop;
    // Compared with the length of the whole trail, not with this timer's own fires: three timers
    // that each say 3 stop the loop on the third entry, whoever adds it. Zero never matches,
    // because record adds its entry before comparing.
    int stop_after;
};
void record(void* context) {
    auto* named = static_cast<Named*>(context);
    trail.add(named->name);
    if(trail.size() == named->stop_after) zelk_event_loop_stop(named->loop);
}

// ---------------------------------------------------------------------------
// Order of expiry

struct OrderCase {
    const char* name;
    // Ticks for timers a, b and c, which are started in that order.
    uint32_t intervals[3];
    std::vector<std::string> expected;
};
class TimerOrder : public Timers, public ::testing::WithParamInterface<OrderCase> {};
const OrderCase* s_order;

// Starts three one-shot timers before the loop runs and compares the order of their names. With
// 30, 10 and 20 ticks, b fires at 10, c at 20 and a at 30, and the third entry stops the loop.
TEST_P(TimerOrder, TimersFireByRemainingTimeAndTiesInStartOrder) {
    s_order = &GetParam();
    kernel_test::run_in_task([] {
        ZelkEventLoop* loop = zelk_event_loop_alloc();
        static Named named[3];
        static const char* names[3] = {"a", "b", "c"};
        ZelkEventLoopTimer* timers[3];
        for(int i = 0; i < 3; ++i) {
            // The array is static and survives from one case to the next, so each entry is filled
            // in again with the loop of this case.
            named[i] = {names[i], loop, 3};
            timers[i] = zelk_event_loop_timer_alloc(loop, record, ZelkEventLoopTimerTypeOnce, &named[i]);
            zelk_event_loop_timer_start(timers[i], s_order->intervals[i]);
        }
        zelk_event_loop_run(loop);
        // The run has returned, so no callback can still be using a timer. The timers go before
        // the loop they were allocated on.
        for(auto* timer : timers) zelk_event_loop_timer_free(timer);
        zelk_event_loop_free(loop);
    });
    EXPECT_EQ(trail.get(), GetParam().expected);
}

// The equal intervals check that ties keep the start order. In the last case b has no ticks left
// and fires first, then c at 5 and a at 25.
INSTANTIATE_TEST_SUITE_P(Cases, TimerOrder,
                         ::testing::Values(OrderCase{"ShortestFirst", {30, 10, 20}, {"b", "c", "a"}},
                                           OrderCase{"EqualIntervalsInStartOrder", {15, 15, 15}, {"a", "b", "c"}},
                                           OrderCase{"ZeroGoesBeforeLonger", {25, 0, 5}, {"b", "c", "a"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two timers due together fire in two consecutive passes. The first one
// subscribes to a semaphore that is never taken: that level subscription is
// served once per pass, so it marks each pass that follows.
ZelkSemaphore* s_passes;
ZelkEventLoop* s_loop;

TEST_F(Timers, TimersDueTogetherFireInConsecutivePasses) {
    kernel_test::run_in_task([] {
        s_loop = zelk_event_loop_alloc();
        // The count starts at its maximum of one and nobody takes it, so the subscription is ready
        // as soon as it is made.
        s_passes = zelk_semaphore_alloc(1, 1);
        ZelkEventLoopTimer* first = zelk_event_loop_timer_alloc(
            s_loop,
            [](void*) {
                trail.add("first");
                // Subscribing from inside the first expiry makes the trail tell passes apart: had
                // both timers fired in one pass, "second" would follow "first" with no "pass"
                // between them.
                zelk_event_loop_subscribe_semaphore(
                    s_loop, s_passes, ZelkEventLoopEventIn, [](void*, void*) { trail.add("pass"); }, nullptr);
            },
            ZelkEventLoopTimerTypeOnce, nullptr);
        ZelkEventLoopTimer* second = zelk_event_loop_timer_alloc(
            s_loop,
            [](void*) {
                trail.add("second");
                // The subscription ends before the loop stops, so no further "pass" is recorded
                // and the semaphore has no subscriber left when it is freed.
                zelk_event_loop_unsubscribe(s_loop, s_passes);
                zelk_event_loop_stop(s_loop);
            },
            ZelkEventLoopTimerTypeOnce, nullptr);
        zelk_event_loop_timer_start(first, 10);
        zelk_event_loop_timer_start(second, 10);
        zelk_event_loop_run(s_loop);
        zelk_semaphore_free(s_passes);
        zelk_event_loop_timer_free(first);
        zelk_event_loop_timer_free(second);
        zelk_event_loop_free(s_loop);
    });
    EXPECT_EQ(trail.get(), (std::vector<std::string>{"first", "pass", "second"}));
}

// ---------------------------------------------------------------------------
// Requests made before the loop's next pass

enum Requests { StartThenStartAgain, StartThenStop, StartThenRestart, StopThenStart };
struct RequestCase {
    const char* name;
    Requests requests;
    // The exact number of fires in the run. When it is zero, expected_at is not looked at.
    int expected_fires;
    uint32_t expected_at;  // ticks after the run began, for a timer that fires
    // What the timer reports after the run. It stays 200 for a one-shot timer that has fired, and
    // is 0 for one that was stopped before it ever ran.
    uint32_t expected_interval;
};
class TimerRequests : public Timers, public ::testing::WithParamInterface<RequestCase> {};
const RequestCase* s_request;
uint32_t s_interval_seen;

// Issues two requests while the loop is not yet running, so both are pending when its first pass
// begins. For 100 followed by 200, a single fire at 200 to 205 ticks shows that the first request
// left no trace.
TEST_P(TimerRequests, OnlyTheLastRequestBeforeAPassTakesEffect) {
    s_request = &GetParam();
    kernel_test::run_in_task([] {
        ZelkEventLoop* loop = zelk_event_loop_alloc();
        static Named named;
        // With stop_after at 0 this timer never ends the run, so an unwanted second fire would be
        // recorded too.
        named = {"fired", loop, 0};
        ZelkEventLoopTimer* timer = zelk_event_loop_timer_alloc(loop, record, ZelkEventLoopTimerTypeOnce, &named);
        switch(s_request->requests) {
        case StartThenStartAgain:
            zelk_event_loop_timer_start(timer, 100);
            zelk_event_loop_timer_start(timer, 200);
            break;
        case StartThenStop:
            zelk_event_loop_timer_start(timer, 50);
            zelk_event_loop_timer_stop(timer);
            break;
        case StartThenRestart:
            // Restart takes the interval of the current run (0: never started).
            zelk_event_loop_timer_start(timer, 50);
            // The start of 50 is still only a request here, so the current interval is 0 and the
            // timer is due at once instead of after 50 ticks.
            zelk_event_loop_timer_restart(timer);
            break;
        case StopThenStart:
            zelk_event_loop_timer_stop(timer);
            zelk_event_loop_timer_start(timer, 60);
            break;
        }
        ZelkEventLoopTimer* end = zelk_event_loop_timer_alloc(loop, stop_loop, ZelkEventLoopTimerTypeOnce, loop);
        // Lies beyond the latest permitted fire, 200 + 5 ticks, so the run is long enough to see
        // every expected expiry.
        zelk_event_loop_timer_start(end, 260);
        s_started = zelk_get_tick();
        zelk_event_loop_run(loop);
        // Read after the run, when the requests have been applied, and before the timer is freed.
        s_interval_seen = zelk_event_loop_timer_get_interval(timer);
        zelk_event_loop_timer_free(timer);
        zelk_event_loop_timer_free(end);
        zelk_event_loop_free(loop);
    });
    // Fatal on a mismatch, so the tick_at(0) below is reached only when the expected entry exists.
    ASSERT_EQ(trail.count_of("fired"), GetParam().expected_fires);
    EXPECT_EQ(s_interval_seen, GetParam().expected_interval);
    if(GetParam().expected_fires > 0) {
        // Unsigned subtraction gives the right distance even if the tick counter wraps between the
        // two readings.
        uint32_t at = trail.tick_at(0) - s_started;
        EXPECT_GE(at, GetParam().expected_at);
        EXPECT_LE(at, GetParam().expected_at + 5);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TimerRequests,
                         ::testing::Values(RequestCase{"SecondStartWins", StartThenStartAgain, 1, 200, 200},
                                           RequestCase{"StopBeforeThePassMeansNeverFired", StartThenStop, 0, 0, 0},
                                           RequestCase{"RestartOfANeverStartedTimerUsesZero", StartThenRestart, 1, 0,
                                                       0},
                                           RequestCase{"StartAfterStopWins", StopThenStart, 1, 60, 60}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Periodic timers

TEST_F(Timers, PeriodicTimerHeldUpSkipsMissedPeriodsAndKeepsItsPhase) {
    static uint32_t remaining_after_first = 0;
    kernel_test::run_in_task([] {
        static ZelkEventLoop* loop;
        static ZelkEventLoopTimer* timer;
        loop = zelk_event_loop_alloc();
        timer = zelk_event_loop_timer_alloc(
            loop,
            [](void*) {
                trail.add("fired");
                // The first fire comes about 35 ticks after the start and the next is due at 40,
                // so about 5 ticks should remain.
                if(trail.size() == 1) remaining_after_first = zelk_event_loop_timer_get_remaining_time(timer);
                if(trail.size() == 3) zelk_event_loop_stop(loop);
            },
            ZelkEventLoopTimerTypePeriodic, nullptr);
        // This only files a request. The period is counted from the pass that applies it, which is
        // why s_started is read in the pended callback and not here.
        zelk_event_loop_timer_start(timer, 10);
        // Runs in the pass that applies the start: the loop is held up for 35
        // ticks after the timer's start.
        zelk_event_loop_pend_callback(
            loop,
            [](void*) {
                // The delay of 35 ticks covers the expiries at 10, 20 and 30. They collapse into
                // one late fire at about 35, after which the timer goes on at 40 and 50.
                s_started = zelk_get_tick();
                zelk_delay_tick(35);
            },
            nullptr);
        zelk_event_loop_run(loop);
        zelk_event_loop_timer_free(timer);
        zelk_event_loop_free(loop);
    });
    ASSERT_EQ(trail.size(), 3);
    uint32_t first = trail.tick_at(0) - s_started;
    uint32_t second = trail.tick_at(1) - s_started;
    uint32_t third = trail.tick_at(2) - s_started;
    EXPECT_GE(first, 35u);
    EXPECT_LE(first, 38u);
    // Next expiry 40 ticks after the start, not 45 (no drift) and not at once
    // (missed periods are skipped, not called).
    EXPECT_GE(second, 40u);
    EXPECT_LE(second, 43u);
    EXPECT_GE(third, 50u);
    EXPECT_LE(third, 53u);
    // The bounds follow from the window of the first fire: 40 - 38 = 2 and 40 - 35 = 5.
    EXPECT_GE(remaining_after_first, 2u);
    EXPECT_LE(remaining_after_first, 5u);
}

// Twenty periods of 7 ticks should end at tick 140, and the window is 140 to 144. A single tick of
// lateness carried over in each period would end near 160 and fail.
TEST_F(Timers, PeriodicTimerDoesNotDriftOverManyPeriods) {
    constexpr int kFires = 20;
    constexpr uint32_t kPeriod = 7;
    kernel_test::run_in_task([] {
        static ZelkEventLoop* loop;
        loop = zelk_event_loop_alloc();
        ZelkEventLoopTimer* timer = zelk_event_loop_timer_alloc(
            loop,
            [](void*) {
                trail.add("fired");
                if(trail.size() == kFires) zelk_event_loop_stop(loop);
            },
            ZelkEventLoopTimerTypePeriodic, nullptr);
        // Taken before the start request, so the measured span cannot come out shorter than the
        // twenty periods.
        s_started = zelk_get_tick();
        zelk_event_loop_timer_start(timer, kPeriod);
        zelk_event_loop_run(loop);
        zelk_event_loop_timer_free(timer);
        zelk_event_loop_free(loop);
    });
    ASSERT_EQ(trail.size(), kFires);
    // Late callbacks do not push later expiries back: the last fire is within
    // a few ticks of kFires whole periods.
    uint32_t last = trail.tick_at(kFires - 1) - s_started;
    EXPECT_GE(last, kFires * kPeriod);
    EXPECT_LE(last, kFires * kPeriod + 4);
}

// A timer stopped or freed from a callback of the pass in which it is due
// does not fire.
TEST_F(Timers, TimerStoppedByAnEarlierCallbackOfThePassDoesNotFire) {
    kernel_test::run_in_task([] {
        static ZelkEventLoop* loop;
        static ZelkEventLoopTimer* victim;
        loop = zelk_event_loop_alloc();
        static Named named;
        named = {"victim", loop, 0};
        victim = zelk_event_loop_timer_alloc(loop, record, ZelkEventLoopTimerTypeOnce, &named);
        // Due at tick 10, while the stopper fires at 2 and blocks until about 17. The victim is
        // therefore already overdue when the next pass begins.
        zelk_event_loop_timer_start(victim, 10);
        ZelkEventLoopTimer* stopper = zelk_event_loop_timer_alloc(
            loop,
            [](void*) {
                // Blocks past the victim's expiry, then stops it from a
                // pended callback, which runs before expiry in that pass.
                zelk_delay_tick(15);
                zelk_event_loop_pend_callback(
                    loop,
                    [](void*) {
                        trail.add("stopping");
                        zelk_event_loop_timer_stop(victim);
                    },
                    nullptr);
            },
            ZelkEventLoopTimerTypeOnce, nullptr);
        zelk_event_loop_timer_start(stopper, 2);
        ZelkEventLoopTimer* end = zelk_event_loop_timer_alloc(loop, stop_loop, ZelkEventLoopTimerTypeOnce, loop);
        // Ends the run well after the victim's expiry, so a victim that fired in spite of the stop
        // would show in the trail.
        zelk_event_loop_timer_start(end, 60);
        zelk_event_loop_run(loop);
        for(auto* timer : {victim, stopper, end}) zelk_event_loop_timer_free(timer);
        zelk_event_loop_free(loop);
    });
    EXPECT_EQ(trail.get(), (std::vector<std::string>{"stopping"}));
}

// ---------------------------------------------------------------------------
// Kernel timers

enum KernelTimerScript { OnceRuns, PeriodicRuns, StartedAgainWithNewPeriod, StoppedBeforeExpiry };
struct KernelTimerCase {
    const char* name;
    ZelkTimerType type;
    KernelTimerScript script;
    uint32_t period;
    uint32_t watch;  // ticks observed after the (last) start
    int min_calls;
    // The upper bound also catches a callback on the wrong task, which adds 1000 to the count.
    int max_calls;
    uint32_t first_at;  // ticks after the (last) start, when called
};
class KernelTimer : public Timers, public ::testing::WithParamInterface<KernelTimerCase> {};
const KernelTimerCase* s_kernel_case;
// Atomic because the callback changes it on the timer task while the task that runs the script
// reads it.
std::atomic<int> s_calls;
std::atomic<uint32_t> s_first_call_tick;
int s_calls_after_free;
ZelkStatus s_start_status;

TEST_P(KernelTimer, FiresOnTheTimerTaskAsScripted) {
    s_kernel_case = &GetParam();
    s_calls = 0;
    s_first_call_tick = 0;
    kernel_test::run_in_task([] {
        ZelkTimer* timer = zelk_timer_alloc(
            [](void*) {
                // The old value is 0 only for the first call, so later periods do not overwrite
                // the recorded tick.
                if(s_calls++ == 0) s_first_call_tick = zelk_get_tick();
                if(kern_task_current() != kern_timer_task()) s_calls += 1000;  // wrong context shows in the count
            },
            s_kernel_case->type, nullptr);
        // The second start comes 3 ticks into a period of 5, before the first expiry. If the old
        // deadline survived, a call would arrive about 2 ticks later and miss the window that
        // opens at 30.
        if(s_kernel_case->script == StartedAgainWithNewPeriod) {
            zelk_timer_start(timer, 5);
            zelk_delay_tick(3);
        }
        s_started = zelk_get_tick();
        s_start_status = zelk_timer_start(timer, s_kernel_case->period);
        if(s_kernel_case->script == StoppedBeforeExpiry) {
            // Half of the period, 10 of 20 ticks, so the stop arrives while the timer is armed and
            // has not fired.
            zelk_delay_tick(s_kernel_case->period / 2);
            zelk_timer_stop(timer);
        }
        zelk_delay_tick(s_kernel_case->watch);
        zelk_timer_free(timer);
        // After free returns, no callback runs any more.
        int at_free = s_calls;
        // Three further periods give a periodic timer that outlived its free time to show itself
        // as extra calls.
        zelk_delay_tick(3 * s_kernel_case->period);
        s_calls_after_free = s_calls - at_free;
    });
    EXPECT_EQ(s_start_status, ZelkStatusOk);
    EXPECT_GE(s_calls, GetParam().min_calls);
    EXPECT_LE(s_calls, GetParam().max_calls);
    EXPECT_EQ(s_calls_after_free, 0);
    if(GetParam().min_calls > 0) {
        uint32_t at = s_first_call_tick - s_started;
        EXPECT_GE(at, GetParam().first_at);
        EXPECT_LE(at, GetParam().first_at + 3);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KernelTimer,
    ::testing::Values(KernelTimerCase{"OnceFiresOnce", ZelkTimerTypeOnce, OnceRuns, 20, 100, 1, 1, 20},
                      // 105 ticks of a 10-tick period: 10 expiries, give or take the edge.
                      KernelTimerCase{"PeriodicReArms", ZelkTimerTypePeriodic, PeriodicRuns, 10, 105, 9, 10, 10},
                      KernelTimerCase{"StartWhileRunningRestartsWithTheNewPeriod", ZelkTimerTypeOnce,
                                      StartedAgainWithNewPeriod, 30, 60, 1, 1, 30},
                      KernelTimerCase{"StopBeforeExpiryDisarms", ZelkTimerTypePeriodic, StoppedBeforeExpiry, 20, 60, 0,
                                      0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Two steps draw numbers from one counter. The pended function must draw 0 and the code after the
// flush 1; a flush that returned early would swap them.
TEST_F(Timers, FlushWaitsForCommandsQueuedBeforeIt) {
    static std::atomic<int> order{0};
    static int pended_at = -1;
    static int flushed_at = -1;
    // The statics keep their values when the test is repeated in one process, so they are reset
    // before the task starts.
    order = 0;
    pended_at = flushed_at = -1;
    kernel_test::run_in_task(
        [] {
            // Queued behind the command, the flush returns only once it ran.
            kern_pend_function_call([](void*, uint32_t) { pended_at = order++; }, nullptr, 0, kKernWaitForever);
            zelk_timer_flush();
            flushed_at = order++;
        },
        // Above the timer task, so the command cannot run before the flush is queued.
        16);
    EXPECT_EQ(pended_at, 0);
    EXPECT_EQ(flushed_at, 1);
}

}  // namespace
