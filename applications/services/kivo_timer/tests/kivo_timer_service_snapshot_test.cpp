// The focus-timer service's snapshots driven through its public API on its own
// thread, with the wall clock moved by the test: which are applied and how
// they count, the application shown and closed on the desktop, and the
// snapshot it describes itself by.
#include "kivo_timer_service_fixture.h"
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

using namespace kivo_timer_service_test;

namespace {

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

}  // namespace
