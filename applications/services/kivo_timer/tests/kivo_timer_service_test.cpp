// The focus-timer service driven through its public API on its own thread,
// with the wall clock moved by the test: the exact events on its hub, in
// order, for counting, interval changes, requests, snapshots and settings.
// Service code runs inside kernel tasks; each scenario records what it saw
// and the assertions run in the test thread afterwards.
#include "kivo_timer_settings.h"
#include "kivo_timer_snapshot.h"
#include "kivo_timer_test_support.h"
#include "kivo.h"
#include "kernel_test_support.h"

#include <zelk/core/kernel.h>
#include <zelk/core/log.h>
#include <zelk/core/record.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace kivo_timer_test;
using Events = std::vector<std::string>;

// One checkpoint of a scenario: what the hub carried since the previous one.
struct Checkpoint {
    std::string label;
    Events events;
};
using Trail = std::vector<Checkpoint>;

class KivoTimerService : public ::testing::Test {
protected:
    static void SetUpTestSuite() { start_runtime(); }
    void SetUp() override {
        fake_files().reset();
        fake_app().reset();
    }

    // Runs `body` with a started service, in a task.
    template <typename Body>
    void run(Body body) {
        kernel_test::run_in_task([&] {
            Rig rig;
            rig.start();
            body(rig);
            rig.stop();
        });
    }

    // Timer events since the previous checkpoint. UserInteracted events,
    // which follow user actions by a second of kernel time, are left out
    // here and checked on their own where they matter.
    static void mark(Trail& trail, Rig& rig, const std::string& label) {
        Events events;
        for(std::string& e : rig.take()) {
            if(e.rfind("User(", 0) != 0) events.push_back(std::move(e));
        }
        trail.push_back({label, events});
    }

    static void expect_trail(const Trail& got, const Trail& expected) {
        ASSERT_EQ(got.size(), expected.size());
        for(size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].label, expected[i].label);
            EXPECT_EQ(got[i].events, expected[i].events) << "at " << expected[i].label;
        }
    }
};

// Waits in the task, a second of kernel time at most, until the desktop has
// been asked `count` times in all.
void wait_replace_calls(int count) {
    for(int i = 0; i < 1000 && fake_app().replace_calls.load() < count; ++i) zelk_delay_ms(1);
}

KivoTimerSnapshot simple_snapshot(int64_t stamp, uint32_t left_ms, bool paused) {
    KivoTimerSnapshot s{};
    s.type = KivoTimerSnapshotTypeSimple;
    s.timestamp_ms = stamp;
    memcpy(s.simple.common.card_id, "00000000-0000-0000-0000-000000000000", 37);
    s.simple.common.is_paused = paused;
    s.simple.time_left_ms = left_ms;
    return s;
}

KivoTimerSnapshot interval_snapshot(int64_t stamp, uint32_t index, uint32_t total_ms, uint32_t left_ms, bool paused) {
    KivoTimerSnapshot s{};
    s.type = KivoTimerSnapshotTypeInterval;
    s.timestamp_ms = stamp;
    memcpy(s.interval.common.card_id, "00000000-0000-0000-0000-000000000000", 37);
    s.interval.common.is_paused = paused;
    s.interval.state = {index, total_ms, left_ms};
    s.interval.settings = {1500000, 300000, 4, false};
    return s;
}

// ---------------------------------------------------------------------------
// Counting

TEST_F(KivoTimerService, FiveMinuteSimpleTimerEndsOneSecondAfterShowingZero) {
    Trail trail;
    bool polls_after_end = true;
    KivoTimerState final_state = KivoTimerStateWork;
    run([&](Rig& rig) {
        KivoTimerConfig config = simple_config(5);
        kivo_timer_set_config(rig.timer(), &config);
        kivo_timer_start(rig.timer());
        mark(trail, rig, "start");
        rig.at(299000);
        mark(trail, rig, "t+299");
        rig.at(300000);
        mark(trail, rig, "t+300");
        rig.at(300999);
        mark(trail, rig, "t+300.999");
        rig.at(301000);
        mark(trail, rig, "t+301");
        final_state = kivo_timer_get_state(rig.timer());
        // Idle: the poll timer is stopped.
        polls_after_end = rig.at(400000);
        mark(trail, rig, "t+400");
    });
    expect_trail(trail, {
                            {"start", {"Mode(Simple)", "State(Work)", "Tick(0/300)"}},
                            {"t+299", {"Tick(299/1)"}},
                            {"t+300", {"Tick(300/0)"}},
                            {"t+300.999", {}},
                            {"t+301", {"State(Idle)", "Ended(false)"}},
                            {"t+400", {}},
                        });
    EXPECT_EQ(final_state, KivoTimerStateIdle);
    EXPECT_FALSE(polls_after_end);
}

// Whole seconds count from the reference; the fraction beyond them is
// dropped at each counted second, so a second lasts 1000 ms or a little
// more. A clock set back publishes a Tick and counts from the new time.
TEST_F(KivoTimerService, SecondsCountFromTheLastCountedPoll) {
    struct Step {
        int64_t at_ms;
        Events events;
    };
    const std::vector<Step> steps = {
        {999, {}},
        {1000, {"Tick(1/299)"}},
        {1999, {}},
        {2500, {"Tick(2/298)"}},
        {3000, {}},  // only 500 ms since the reference; the 500 ms before were dropped
        {3499, {}},
        {3500, {"Tick(3/297)"}},
        {1000, {"Tick(3/297)"}},  // set back
        {1999, {}},
        {2000, {"Tick(4/296)"}},
    };
    std::vector<Events> got;
    run([&](Rig& rig) {
        KivoTimerConfig config = simple_config(5);
        kivo_timer_set_config(rig.timer(), &config);
        kivo_timer_start(rig.timer());
        rig.take();
        for(const Step& step : steps) {
            rig.at(step.at_ms);
            got.push_back(rig.take());
        }
    });
    ASSERT_EQ(got.size(), steps.size());
    for(size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(got[i], steps[i].events) << "step " << i;
}

TEST_F(KivoTimerService, DemoModeCountsInLargeSteps) {
    std::vector<uint32_t> remains;
    Events end;
    run([&](Rig& rig) {
        KivoTimerConfig config = simple_config(5, true);
        kivo_timer_set_config(rig.timer(), &config);
        kivo_timer_start(rig.timer());
        rig.take();
        KivoTimerTime time;
        kivo_timer_get_time(rig.timer(), &time);
        remains.push_back(time.remain_s);
        for(int second = 1; second <= 13; ++second) {
            rig.at(second * 1000);
            kivo_timer_get_time(rig.timer(), &time);
            remains.push_back(time.remain_s);
        }
        rig.take();
        rig.at(14000);
        end = rig.take();
    });
    EXPECT_EQ(remains, (std::vector<uint32_t>{300, 240, 180, 120, 60, 30, 15, 10, 5, 4, 3, 2, 1, 0}));
    EXPECT_EQ(end, (Events{"State(Idle)", "Ended(false)"}));
}

// Interval, 3 cycles, autostart off: each end loads the next interval
// paused, with IntervalEnded and no StateChanged; Start runs it.
TEST_F(KivoTimerService, IntervalWithoutAutostartWaitsAtEachChange) {
    Trail trail;
    std::vector<KivoTimerCycles> cycles;
    std::vector<KivoTimerState> states;
    bool counted_while_paused = true;
    run([&](Rig& rig) {
        KivoTimerConfig config = interval_config(3, 5, 5, false);
        kivo_timer_set_config(rig.timer(), &config);
        kivo_timer_start(rig.timer());
        mark(trail, rig, "start");
        int64_t t = 0;
        for(int interval = 0; interval < 5; ++interval) {
            t += 300000;
            rig.at(t);
            rig.take();  // Tick(300/0)
            t += 1000;
            rig.at(t);
            mark(trail, rig, "end " + std::to_string(interval));
            KivoTimerCycles c;
            kivo_timer_get_cycles(rig.timer(), &c);
            cycles.push_back(c);
            states.push_back(kivo_timer_get_state(rig.timer()));
            if(interval == 0) {
                // Paused: no poll counts.
                counted_while_paused = rig.at(t + 5000);
                t += 5000;
            }
            if(interval < 4) {
                kivo_timer_start(rig.timer());
                mark(trail, rig, "start " + std::to_string(interval + 1));
            }
        }
    });
    expect_trail(trail, {
                            {"start", {"Mode(Interval)", "State(Work)", "Tick(0/300)"}},
                            {"end 0", {"Ended(false)"}},
                            {"start 1", {"Mode(Interval)", "State(Rest)", "Tick(0/300)"}},
                            {"end 1", {"Ended(false)"}},
                            {"start 2", {"Mode(Interval)", "State(Work)", "Tick(0/300)"}},
                            {"end 2", {"Ended(false)"}},
                            {"start 3", {"Mode(Interval)", "State(Rest)", "Tick(0/300)"}},
                            {"end 3", {"Ended(false)"}},
                            {"start 4", {"Mode(Interval)", "State(Work)", "Tick(0/300)"}},
                            {"end 4", {"State(Idle)", "Ended(false)"}},
                        });
    ASSERT_EQ(cycles.size(), 5u);
    for(uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(cycles[i].current_idx, i + 1);
        EXPECT_EQ(cycles[i].total_count, 3u);
        EXPECT_EQ(states[i], (i % 2) ? KivoTimerStateWork : KivoTimerStateRest);
    }
    EXPECT_EQ(states[4], KivoTimerStateIdle);
    EXPECT_FALSE(counted_while_paused);
}

// A catch-up runs on through every interval it passes (force set on all but
// the last step), publishing StateChanged and Tick for each, and ends with
// one IntervalEnded(true) when the run is over before the last step.
TEST_F(KivoTimerService, CatchUpRunsThroughIntervalsWhateverAutostartSays) {
    struct Case {
        uint32_t cycles;
        int64_t jump_ms;
        Events events;
    };
    // clang-format off
    const Case cases[] = {
        {1, 301000, {"State(Idle)", "Ended(false)"}},  // the first work interval ends in Idle
        // A cycle count of 0 (only a caller's config can carry it) ends too,
        // rather than wrapping into rests and works for ever.
        {0, 301000, {"State(Idle)", "Ended(false)"}},
        {1, 400000, {"State(Idle)", "Ended(true)"}},
        {2, 301000 + 150000, {"State(Rest)", "Tick(0/300)", "Tick(150/150)"}},
        {3, 86400000,
         {"State(Rest)", "Tick(0/300)", "State(Work)", "Tick(0/300)", "State(Rest)", "Tick(0/300)", "State(Work)",
          "Tick(0/300)", "State(Idle)", "Ended(true)"}},
    };
    // clang-format on
    for(const Case& c : cases) {
        Events got;
        run([&](Rig& rig) {
            KivoTimerConfig config = interval_config(c.cycles, 5, 5, false);
            kivo_timer_set_config(rig.timer(), &config);
            kivo_timer_start(rig.timer());
            rig.take();
            rig.at(c.jump_ms);
            got = rig.take();
        });
        EXPECT_EQ(got, c.events) << c.cycles << " cycles, " << c.jump_ms << " ms";
    }
}

// ---------------------------------------------------------------------------
// Requests

TEST_F(KivoTimerService, SkipActsOnlyWhileRunning) {
    Events running, paused_skip, paused_user;
    KivoTimerState after_paused_skip = KivoTimerStateIdle;
    run([&](Rig& rig) {
        KivoTimerConfig config = interval_config(3, 5, 5, false);
        kivo_timer_set_config(rig.timer(), &config);
        kivo_timer_start(rig.timer());
        rig.at(10000);
        rig.take();
        kivo_timer_skip(rig.timer());
        running = rig.take();

        kivo_timer_toggle(rig.timer());  // pause
        zelk_delay_ms(1200);             // the Toggle's UserInteracted goes out
        rig.take();
        kivo_timer_skip(rig.timer());
        paused_skip = rig.take();
        after_paused_skip = kivo_timer_get_state(rig.timer());
        zelk_delay_ms(1200);
        paused_user = rig.take();
    });
    // Force set: autostart off is ignored and the next interval runs.
    EXPECT_EQ(running, (Events{"State(Rest)", "Tick(0/300)"}));
    EXPECT_EQ(paused_skip, Events{});
    EXPECT_EQ(after_paused_skip, KivoTimerStateRest);
    EXPECT_EQ(paused_user, Events{});  // no user-interaction step
}

TEST_F(KivoTimerService, AddTimeSnapsToTheStepGridAndClamps) {
    struct Case {
        const char* name;
        uint32_t time_mn;
        int64_t run_s;  // counted before the request
        int32_t add_mn;
        uint32_t expected_remain_s;
        bool acts;
    };
    // clang-format off
    const Case cases[] = {
        {"7:23 +5", 10, 157, 5, 600, true},
        {"7:23 -5", 10, 157, -5, 300, true},
        {"10:00 +5", 10, 0, 5, 900, true},
        {"10:00 -5", 10, 0, -5, 300, true},
        {"4:59 -5", 5, 1, -5, 299, false},
        {"5:00 -5", 5, 0, -5, 300, true},
        {"24:00:00 +5", 1440, 0, 5, 86400, true},
        {"0 minutes", 10, 3, 0, 597, false},
    };
    // clang-format on
    for(const Case& c : cases) {
        Events events, later;
        KivoTimerTime time{};
        run([&](Rig& rig) {
            KivoTimerConfig config = simple_config(c.time_mn);
            kivo_timer_set_config(rig.timer(), &config);
            kivo_timer_start(rig.timer());
            if(c.run_s) rig.at(c.run_s * 1000);
            zelk_delay_ms(1100);  // let the Start's UserInteracted go out
            rig.take();
            kivo_timer_add_time(rig.timer(), c.add_mn);
            events = rig.take();
            kivo_timer_get_time(rig.timer(), &time);
            zelk_delay_ms(1200);
            later = rig.take();
        });
        uint32_t elapsed = uint32_t(c.run_s);
        if(c.acts) {
            EXPECT_EQ(events,
                      Events{"Tick(" + std::to_string(elapsed) + "/" + std::to_string(c.expected_remain_s) + ")"})
                << c.name;
            EXPECT_EQ(later, Events{"User(SIMPLE)"}) << c.name;
        } else {
            EXPECT_EQ(events, Events{}) << c.name;
            EXPECT_EQ(later, Events{}) << c.name;
        }
        EXPECT_EQ(time.remain_s, c.expected_remain_s) << c.name;
        EXPECT_EQ(time.elapsed_s, elapsed) << c.name;
    }
}

TEST_F(KivoTimerService, AddTimeWhilePausedDoesNothing) {
    Events events;
    run([&](Rig& rig) {
        KivoTimerConfig config = simple_config(10);
        kivo_timer_set_config(rig.timer(), &config);
        kivo_timer_start(rig.timer());
        kivo_timer_toggle(rig.timer());
        rig.take();
        kivo_timer_add_time(rig.timer(), 5);
        events = rig.take();
    });
    EXPECT_EQ(events, Events{});
}

TEST_F(KivoTimerService, InfiniteTurnsIntoAFiveMinuteSimpleTimer) {
    Trail trail;
    bool polled_infinite = true;
    run([&](Rig& rig) {
        KivoTimerConfig config = simple_config(20);
        config.mode = KivoTimerModeInfinite;
        kivo_timer_set_config(rig.timer(), &config);
        kivo_timer_start(rig.timer());
        mark(trail, rig, "start");
        polled_infinite = rig.at(5000);  // Infinite never ticks
        kivo_timer_add_time(rig.timer(), -5);
        mark(trail, rig, "-5");
        kivo_timer_add_time(rig.timer(), 5);
        mark(trail, rig, "+5");
        rig.at(6000);
        mark(trail, rig, "t+6");
    });
    expect_trail(trail, {
                            {"start", {"Mode(Off)", "State(Work)", "Tick(0/1200)"}},
                            {"-5", {}},
                            {"+5", {"Mode(Simple)", "State(Work)", "Tick(0/300)"}},
                            {"t+6", {"Tick(1/299)"}},
                        });
    EXPECT_FALSE(polled_infinite);
}

// Stop publishes nothing; subscribers learn of it through the one
// UserInteracted event a second after the last action.
TEST_F(KivoTimerService, StopIsHeardOnlyThroughTheUserInteraction) {
    Events at_stop, after;
    KivoTimerSnapshot user{};
    KivoTimerState state = KivoTimerStateWork;
    run([&](Rig& rig) {
        KivoTimerConfig config = simple_config(5);
        kivo_timer_set_config(rig.timer(), &config);
        kivo_timer_start(rig.timer());
        rig.take();
        kivo_timer_stop(rig.timer());
        at_stop = rig.take();
        state = kivo_timer_get_state(rig.timer());
        zelk_delay_ms(1300);
        after = rig.take();
        user = rig.last_user_snapshot();
    });
    EXPECT_EQ(at_stop, Events{});
    EXPECT_EQ(state, KivoTimerStateIdle);
    // Start and Stop within a second: one event, the snapshot of the Stop.
    EXPECT_EQ(after, Events{"User(NOT_STARTED)"});
    EXPECT_EQ(user.type, KivoTimerSnapshotTypeNotStarted);
}

// Idle has no interval: a Toggle there must not start the clock.
TEST_F(KivoTimerService, ToggleWhileIdleDoesNothing) {
    Events events;
    bool polled = true;
    KivoTimerState state = KivoTimerStateWork;
    run([&](Rig& rig) {
        kivo_timer_toggle(rig.timer());
        polled = rig.at(5000);
        zelk_delay_ms(1200);
        events = rig.take();
        state = kivo_timer_get_state(rig.timer());
    });
    EXPECT_EQ(events, Events{});
    EXPECT_FALSE(polled);
    EXPECT_EQ(state, KivoTimerStateIdle);
}

TEST_F(KivoTimerService, TogglePausesAndResumesFromNow) {
    Trail trail;
    run([&](Rig& rig) {
        KivoTimerConfig config = simple_config(5);
        kivo_timer_set_config(rig.timer(), &config);
        kivo_timer_start(rig.timer());
        rig.at(2000);
        rig.take();
        kivo_timer_toggle(rig.timer());
        mark(trail, rig, "pause");
        rig.at_idle(60000);
        kivo_timer_toggle(rig.timer());
        mark(trail, rig, "resume");
        rig.at(61000);
        mark(trail, rig, "t+61");
    });
    expect_trail(trail, {
                            {"pause", {"Paused(true)"}},
                            {"resume", {"Paused(false)"}},
                            {"t+61", {"Tick(3/297)"}},
                        });
}

// ---------------------------------------------------------------------------
// Snapshots

TEST_F(KivoTimerService, SnapshotsNotNewerThanTheLastUserActionAreIgnored) {
    Trail trail;
    Events user_events;
    run([&](Rig& rig) {
        KivoTimerConfig config = simple_config(5);
        kivo_timer_set_config(rig.timer(), &config);
        // At boot the mark is 0: a stamp of 0 is not newer, 1 is.
        KivoTimerSnapshot zero = simple_snapshot(0, 100000, true);
        kivo_timer_set_snapshot(rig.timer(), &zero);
        mark(trail, rig, "stamp 0 at boot");
        KivoTimerSnapshot one = simple_snapshot(1, 100000, true);
        kivo_timer_set_snapshot(rig.timer(), &one);
        mark(trail, rig, "stamp 1 at boot");

        kivo_timer_start(rig.timer());  // user action at start + 0
        rig.take();
        const int64_t mark_ms = rig.start_ms();
        KivoTimerSnapshot same = simple_snapshot(mark_ms, 100000, true);
        kivo_timer_set_snapshot(rig.timer(), &same);
        mark(trail, rig, "same stamp");
        KivoTimerSnapshot older = simple_snapshot(mark_ms - 1, 100000, true);
        kivo_timer_set_snapshot(rig.timer(), &older);
        mark(trail, rig, "older");
        KivoTimerSnapshot newer = simple_snapshot(mark_ms + 1, 100000, true);
        kivo_timer_set_snapshot(rig.timer(), &newer);
        mark(trail, rig, "1 ms later");
        // Applying does not move the mark: the same snapshot applies again.
        kivo_timer_set_snapshot(rig.timer(), &newer);
        mark(trail, rig, "again");
        KivoTimerSnapshot invalid = simple_snapshot(mark_ms + 2, 86400001, true);
        kivo_timer_set_snapshot(rig.timer(), &invalid);
        mark(trail, rig, "invalid");
        KivoTimerSnapshot empty = simple_snapshot(mark_ms + 3, 0, true);
        kivo_timer_set_snapshot(rig.timer(), &empty);
        mark(trail, rig, "no time left");
        // An applied snapshot is not sent back: the only UserInteracted is
        // the Start's.
        zelk_delay_ms(1300);
        user_events = rig.take();
    });
    EXPECT_EQ(user_events, Events{"User(SIMPLE)"});
    const Events applied = {"Mode(Simple)", "State(Work)", "Tick(0/100)", "Paused(true)"};
    expect_trail(trail, {
                            {"stamp 0 at boot", {}},
                            {"stamp 1 at boot", applied},
                            {"same stamp", {}},
                            {"older", {}},
                            {"1 ms later", applied},
                            {"again", applied},
                            {"invalid", {}},
                            {"no time left", {"Mode(Simple)", "State(Work)", "Tick(0/0)", "Paused(true)"}},
                        });
}

// Under a second left is a timer about to end: applied, it ends on the
// next whole second like any other.
TEST_F(KivoTimerService, RunningSnapshotsWithUnderASecondLeftEndOnTheNextSecond) {
    struct Case {
        const char* name;
        KivoTimerSnapshot (*make)(int64_t stamp);
        Events applied;
        Events next_second;
    };
    // clang-format off
    const Case cases[] = {
        {"simple, 400 ms left", [](int64_t stamp) { return simple_snapshot(stamp, 400, false); },
         {"Mode(Simple)", "State(Work)", "Tick(0/0)", "Paused(false)"},
         {"State(Idle)", "Ended(false)"}},
        {"simple, nothing left", [](int64_t stamp) { return simple_snapshot(stamp, 0, false); },
         {"Mode(Simple)", "State(Work)", "Tick(0/0)", "Paused(false)"},
         {"State(Idle)", "Ended(false)"}},
        // The rest that follows waits paused (autostart is off).
        {"interval of no length", [](int64_t stamp) { return interval_snapshot(stamp, 0, 0, 0, false); },
         {"Mode(Interval)", "State(Work)", "Tick(0/0)", "Paused(false)"},
         {"Ended(false)"}},
    };
    // clang-format on
    for(const Case& c : cases) {
        Trail trail;
        KivoTimerState state = KivoTimerStateMax;
        run([&](Rig& rig) {
            KivoTimerSnapshot s = c.make(rig.start_ms());
            kivo_timer_set_snapshot(rig.timer(), &s);
            mark(trail, rig, "applied");
            rig.at(1000);
            mark(trail, rig, "next second");
            state = kivo_timer_get_state(rig.timer());
        });
        SCOPED_TRACE(c.name);
        expect_trail(trail, {{"applied", c.applied}, {"next second", c.next_second}});
        EXPECT_EQ(state, c.make(0).type == KivoTimerSnapshotTypeSimple ? KivoTimerStateIdle : KivoTimerStateRest);
    }
}

TEST_F(KivoTimerService, PausedIntervalSnapshotCountsFromTheResume) {
    Trail trail;
    KivoTimerState state = KivoTimerStateIdle;
    KivoTimerConfig config{};
    KivoTimerCycles cycles{};
    bool polled_paused = true;
    run([&](Rig& rig) {
        // Index 3 of four cycles of 25 and 5 minutes: a rest, 2 min left.
        KivoTimerSnapshot s = interval_snapshot(rig.start_ms() - 50000, 3, 300000, 120000, true);
        kivo_timer_set_snapshot(rig.timer(), &s);
        mark(trail, rig, "applied");
        state = kivo_timer_get_state(rig.timer());
        kivo_timer_get_config(rig.timer(), &config);
        kivo_timer_get_cycles(rig.timer(), &cycles);
        polled_paused = rig.at(10000);
        kivo_timer_toggle(rig.timer());
        mark(trail, rig, "resume");
        rig.at(11000);
        mark(trail, rig, "1 s after the resume");
    });
    expect_trail(trail, {
                            {"applied", {"Mode(Interval)", "State(Rest)", "Tick(180/120)", "Paused(true)"}},
                            {"resume", {"Paused(false)"}},
                            {"1 s after the resume", {"Tick(181/119)"}},
                        });
    EXPECT_EQ(state, KivoTimerStateRest);
    EXPECT_FALSE(polled_paused);
    EXPECT_EQ(config.mode, KivoTimerModeInterval);
    EXPECT_EQ(config.work_time_mn, 25u);
    EXPECT_EQ(config.rest_time_mn, 5u);
    EXPECT_EQ(config.cycle_count, 4u);
    EXPECT_TRUE(config.enable_intervals);
    EXPECT_EQ(cycles.current_idx, 3u);
    // The timer is shown: no application runs, so the desktop is asked.
    EXPECT_EQ(fake_app().last_replace, "kivo timer");
}

TEST_F(KivoTimerService, RunningSimpleSnapshotStampedInThePastCatchesUp) {
    Trail trail;
    run([&](Rig& rig) {
        KivoTimerSnapshot s = simple_snapshot(rig.start_ms() - 90000, 60000, false);
        kivo_timer_set_snapshot(rig.timer(), &s);
        mark(trail, rig, "applied");
        rig.poll();
        mark(trail, rig, "first poll");
    });
    // 60 s count to zero, the next step ends the timer with force (it is not
    // the last of the 90 steps), no Tick, the remaining steps are not run.
    expect_trail(trail, {
                            {"applied", {"Mode(Simple)", "State(Work)", "Tick(0/60)", "Paused(false)"}},
                            {"first poll", {"State(Idle)", "Ended(true)"}},
                        });
}

TEST_F(KivoTimerService, ShowsAndClosesTheApplicationWithoutWaiting) {
    Events not_started;
    KivoTimerState state = KivoTimerStateWork;
    int calls_at_answer = 0, replace_calls = 0, show_calls = 0, exit_calls = 0;
    run([&](Rig& rig) {
        // No application yet: the desktop is asked; while its queue is full
        // the service answers at once and asks again later.
        fake_app().replace_refusals = 2;
        KivoTimerSnapshot running = simple_snapshot(rig.start_ms(), 60000, false);
        kivo_timer_set_snapshot(rig.timer(), &running);
        calls_at_answer = fake_app().replace_calls;
        wait_replace_calls(3);
        replace_calls = fake_app().replace_calls;

        static int app = 0;
        zelk_record_create(RECORD_KIVO_APP, &app);
        KivoTimerSnapshot again = simple_snapshot(rig.start_ms() + 1, 60000, false);
        kivo_timer_set_snapshot(rig.timer(), &again);
        show_calls = fake_app().show_calls;
        rig.take();

        KivoTimerSnapshot stop{};
        stop.type = KivoTimerSnapshotTypeNotStarted;
        stop.timestamp_ms = rig.start_ms() + 2;
        kivo_timer_set_snapshot(rig.timer(), &stop);
        not_started = rig.take();
        state = kivo_timer_get_state(rig.timer());
        exit_calls = fake_app().exit_calls;
        zelk_record_destroy(RECORD_KIVO_APP);
    });
    EXPECT_EQ(calls_at_answer, 1);
    EXPECT_EQ(replace_calls, 3);
    EXPECT_EQ(fake_app().last_replace, "kivo timer");
    EXPECT_EQ(show_calls, 1);
    EXPECT_EQ(exit_calls, 1);
    EXPECT_EQ(not_started, Events{});
    EXPECT_EQ(state, KivoTimerStateIdle);
}

TEST_F(KivoTimerService, ADesktopThatStaysFullIsAskedForALimitedTimeAndAStopEndsTheAsking) {
    struct Outcome {
        int calls_at_end = 0;
        int calls_later = 0;
    };
    Outcome stopped, given_up;
    run([&](Rig& rig) {
        fake_app().replace_refusals = 100000;
        KivoTimerSnapshot running = simple_snapshot(rig.start_ms(), 60000, false);
        kivo_timer_set_snapshot(rig.timer(), &running);
        wait_replace_calls(5);
        KivoTimerSnapshot stop{};
        stop.type = KivoTimerSnapshotTypeNotStarted;
        stop.timestamp_ms = rig.start_ms() + 1;
        kivo_timer_set_snapshot(rig.timer(), &stop);
        stopped.calls_at_end = fake_app().replace_calls;
        zelk_delay_ms(200);
        stopped.calls_later = fake_app().replace_calls;

        // Left running, the timer is shown by nobody once the limit is out.
        KivoTimerSnapshot again = simple_snapshot(rig.start_ms() + 2, 60000, false);
        kivo_timer_set_snapshot(rig.timer(), &again);
        int before = fake_app().replace_calls;
        for(int waited = 0; waited < 10000; waited += 100) {
            int now = fake_app().replace_calls;
            zelk_delay_ms(100);
            if(fake_app().replace_calls == now && now > before + 1) break;
        }
        given_up.calls_at_end = fake_app().replace_calls - before;
        zelk_delay_ms(200);
        given_up.calls_later = fake_app().replace_calls - before;
    });
    EXPECT_EQ(stopped.calls_later, stopped.calls_at_end);
    // Every 20 ms for 3 s.
    EXPECT_GE(given_up.calls_at_end, 100);
    EXPECT_LE(given_up.calls_at_end, 200);
    EXPECT_EQ(given_up.calls_later, given_up.calls_at_end);
    EXPECT_EQ(fake_app().last_replace, "");
}

TEST_F(KivoTimerService, GetSnapshotDescribesTheTimerWithoutMovingTheMark) {
    KivoTimerSnapshot idle{}, running{}, paused{};
    Events applied;
    run([&](Rig& rig) {
        kivo_timer_get_snapshot(rig.timer(), &idle);
        KivoTimerConfig config = interval_config(4, 25, 5, false);
        kivo_timer_set_config(rig.timer(), &config);
        kivo_timer_start(rig.timer());
        rig.at(3000);
        kivo_timer_get_snapshot(rig.timer(), &running);
        kivo_timer_toggle(rig.timer());
        rig.at_idle(4000);
        kivo_timer_get_snapshot(rig.timer(), &paused);
        rig.take();
        // Stamped after the Toggle's user snapshot (3000) but before the
        // snapshot read above (4000): still newer than the mark.
        KivoTimerSnapshot s = simple_snapshot(rig.start_ms() + 3500, 60000, true);
        kivo_timer_set_snapshot(rig.timer(), &s);
        applied = rig.take();
    });
    EXPECT_EQ(idle.type, KivoTimerSnapshotTypeNotStarted);
    EXPECT_EQ(running.type, KivoTimerSnapshotTypeInterval);
    EXPECT_EQ(running.timestamp_ms, 1765800003000);
    EXPECT_STREQ(running.interval.common.card_id, "00000000-0000-0000-0000-000000000000");
    EXPECT_FALSE(running.interval.common.is_paused);
    EXPECT_EQ(running.interval.state.index, 0u);
    EXPECT_EQ(running.interval.state.time_total_ms, 1500000u);
    EXPECT_EQ(running.interval.state.time_left_ms, 1497000u);
    EXPECT_EQ(running.interval.settings.work_time_ms, 1500000u);
    EXPECT_EQ(running.interval.settings.rest_time_ms, 300000u);
    EXPECT_EQ(running.interval.settings.cycles_count, 4u);
    EXPECT_TRUE(paused.interval.common.is_paused);
    EXPECT_EQ(applied.size(), 4u);
}

// ---------------------------------------------------------------------------
// Settings files

TEST_F(KivoTimerService, BootLoadsTheKivoProfileOrWritesItsDefaultsBack) {
    struct Case {
        const char* name;
        const char* file;  // nullptr: no file
        bool keeps_file;
        uint32_t expected_cycles;
    };
    const char* valid =
        R"({"version":0,"timer":{"mode":"SIMPLE","time":25,"work_time":20,"rest_time":5,"cycle_count":4,"enable_autostart":false,"enable_demo_mode":false}})";
    const Case cases[] = {
        {"missing", nullptr, false, 3},
        {"valid, upper-case mode", valid, true, 4},
        {"cycle_count 0",
         R"({"version":0,"timer":{"mode":"interval","time":20,"work_time":20,"rest_time":5,"cycle_count":0,"enable_autostart":false,"enable_demo_mode":false}})",
         false, 3},
        {"cycle_count 36",
         R"({"version":0,"timer":{"mode":"interval","time":20,"work_time":20,"rest_time":5,"cycle_count":36,"enable_autostart":false,"enable_demo_mode":false}})",
         false, 3},
        {"time 100000",
         R"({"version":0,"timer":{"mode":"interval","time":100000,"work_time":20,"rest_time":5,"cycle_count":3,"enable_autostart":false,"enable_demo_mode":false}})",
         false, 3},
        {"version 1",
         R"({"version":1,"timer":{"mode":"interval","time":20,"work_time":20,"rest_time":5,"cycle_count":3,"enable_autostart":false,"enable_demo_mode":false}})",
         false, 3},
        {"unknown mode",
         R"({"version":0,"timer":{"mode":"forever","time":20,"work_time":20,"rest_time":5,"cycle_count":3,"enable_autostart":false,"enable_demo_mode":false}})",
         false, 3},
    };
    KivoTimerSettings defaults;
    kivo_timer_settings_set_default(&defaults, KivoTimerProfileIdKivo);
    char* defaults_text = kivo_timer_settings_print(&defaults);
    const std::string expected_default_file = defaults_text;
    free(defaults_text);
    static std::string log_text;
    static const ZelkLogHandler handler = {
        [](const uint8_t* data, size_t size, void*) { log_text.append(reinterpret_cast<const char*>(data), size); },
        nullptr};
    kernel_test::run_in_task([] { zelk_log_add_handler(handler); });
    for(const Case& c : cases) {
        fake_files().reset();
        if(c.file) fake_files().files["/data/settings_kivo.json"] = c.file;
        KivoTimerConfig config{};
        log_text.clear();
        run([&](Rig& rig) { kivo_timer_get_config(rig.timer(), &config); });
        EXPECT_EQ(log_text.find("Loading default settings") != std::string::npos, !c.keeps_file) << c.name;
        EXPECT_EQ(config.cycle_count, c.expected_cycles) << c.name;
        EXPECT_EQ(config.mode, c.keeps_file ? KivoTimerModeSimple : KivoTimerModeInterval) << c.name;
        EXPECT_EQ(fake_files().files["/data/settings_kivo.json"], c.keeps_file ? c.file : expected_default_file)
            << c.name;
        EXPECT_EQ(fake_files().opens, fake_files().closes) << c.name;
    }
    kernel_test::run_in_task([] { zelk_log_remove_handler(handler); });
}

TEST_F(KivoTimerService, ProfilesLoadAndSaveTheirOwnFiles) {
    KivoTimerConfig custom{}, back_to_kivo{};
    run([&](Rig& rig) {
        kivo_timer_set_profile(rig.timer(), KivoTimerProfileIdCustom);
        kivo_timer_get_config(rig.timer(), &custom);
        KivoTimerConfig changed = custom;
        changed.time_mn = 45;
        kivo_timer_set_config(rig.timer(), &changed);
        kivo_timer_set_profile(rig.timer(), KivoTimerProfileIdKivo);
        kivo_timer_get_config(rig.timer(), &back_to_kivo);
    });
    EXPECT_EQ(custom.mode, KivoTimerModeInfinite);  // Custom defaults
    EXPECT_EQ(back_to_kivo.mode, KivoTimerModeInterval);
    KivoTimerSettings saved{};
    EXPECT_TRUE(kivo_timer_settings_parse(&saved, fake_files().files["/data/settings_custom.json"].c_str()));
    EXPECT_EQ(saved.timer_config.time_mn, 45u);
}

}  // namespace
