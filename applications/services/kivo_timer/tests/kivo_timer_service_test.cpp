// The focus-timer service driven through its public API on its own thread,
// with the wall clock moved by the test: the exact events on its hub, in
// order, for counting, interval changes, requests and settings (the snapshots
// are in kivo_timer_service_snapshot_test.cpp).
// Service code runs inside kernel tasks; each scenario records what it saw
// and the assertions run in the test thread afterwards.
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
// Counting

TEST_F(KivoTimerService, FiveMinuteSimpleTimerEndsOneSecondAfterShowingZero) {
    // Five minutes are 300 s. Tick(300/0) shows nothing left, yet the state stays Work; the timer
    // ends when one more whole second has been counted, at 301 s.
    Trail trail;
    bool polls_after_end = true;
    // These start at the opposite of what is expected, so the assertions fail if the scenario does
    // not reach the lines that assign them.
    KivoTimerState final_state = KivoTimerStateWork;
    run([&](Rig& rig) {
        KivoTimerConfig config = simple_config(5);
        kivo_timer_set_config(rig.timer(), &config);
        kivo_timer_start(rig.timer());
        mark(trail, rig, "start");
        // One jump over 299 s gives a single Tick with the total, not one Tick per second.
        rig.at(299000);
        mark(trail, rig, "t+299");
        rig.at(300000);
        mark(trail, rig, "t+300");
        // 999 ms after the last counted second is still short of a whole one, so nothing may be
        // published here; the next millisecond ends the timer.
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
    // at_ms is a position on the clock, not a distance from the step before, which is how the list
    // can also move the time back. events is what that one step must publish.
    struct Step {
        int64_t at_ms;
        Events events;
    };
    // At 2500, 1500 ms have passed since 1000: one second counts and the reference becomes 2500,
    // not 2000. So 3000 and 3499 lie 500 and 999 ms on and give nothing, and 3500 counts the third
    // second. Going back to 1000 repeats 3/297 and makes 1000 the reference, so the fourth second
    // is due at 2000.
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
        // The events of the Start are dropped here, so that the first step's empty list speaks of
        // its own poll alone.
        rig.take();
        for(const Step& step : steps) {
            rig.at(step.at_ms);
            got.push_back(rig.take());
        }
    });
    // The loop below indexes both vectors by the same i, so a difference in size has to stop the
    // test first.
    ASSERT_EQ(got.size(), steps.size());
    for(size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(got[i], steps[i].events) << "step " << i;
}

// Demo mode shortens a run by taking more than one second off the remaining time per counted
// second. From 300 it drops by 60 down to 60, then goes to 30, 15, 10 and 5, and from there by
// single seconds, so five minutes reach zero after 13 counted seconds.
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
        // The value before any poll comes first, so the list holds 14 entries: this one and one
        // for each of the 13 seconds.
        remains.push_back(time.remain_s);
        for(int second = 1; second <= 13; ++second) {
            rig.at(second * 1000);
            kivo_timer_get_time(rig.timer(), &time);
            remains.push_back(time.remain_s);
        }
        // The Ticks of the loop are still queued; without this they would stand in front of the
        // end events. Second 14 is the extra one after zero, as in a run without demo mode.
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
    // Three cycles make five intervals, work and rest in turn with no rest after the last work: 2
    // * 3 - 1 = 5. The loop takes each one to its end.
    Trail trail;
    std::vector<KivoTimerCycles> cycles;
    std::vector<KivoTimerState> states;
    bool counted_while_paused = true;
    run([&](Rig& rig) {
        KivoTimerConfig config = interval_config(3, 5, 5, false);
        kivo_timer_set_config(rig.timer(), &config);
        kivo_timer_start(rig.timer());
        mark(trail, rig, "start");
        // Clock position of the scenario, carried across intervals. Each one takes 300000 ms to
        // reach zero and 1000 ms more to end, so the first ends at 301000.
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
                // The clock now stands 5 s further on and the next Start counts from there. Left
                // out, the following jump would cover 295 s instead of 300, and the step after it
                // would not reach the end. With it, interval 1 starts at 306000 and ends at
                // 607000.
                t += 5000;
            }
            // After the fifth end the run is over; another Start and mark would add an entry that
            // the expected trail does not have.
            if(interval < 4) {
                kivo_timer_start(rig.timer());
                mark(trail, rig, "start " + std::to_string(interval + 1));
            }
        }
    });
    // A Start out of the pause publishes the mode, the state and a fresh 0/300 again, just like
    // the first one. Only the last end carries State(Idle).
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
    // current_idx counts works and rests alike, while total_count stays at the configured number
    // of cycles. After end 0 the index is 1 and Rest is loaded, after end 1 it is 2 and Work is
    // loaded, so an even i expects Rest.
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
    // Each case starts a timer and then moves the clock once by jump_ms; events is all that this
    // single jump publishes.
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
            // An interval uses up 301 s of the jump. With 2 cycles, 451 s end the first work and
            // leave 150 s for the rest, hence Tick(150/150). With 1 cycle, 301 s are used up
            // exactly, while 400 s leave 99 s over and give Ended(true). With 3 cycles, five
            // intervals take 1505 s, far less than the day that is jumped. An interval that is
            // passed publishes no Tick(300/0) of its own.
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
    // Starts as Idle, which is neither the Rest expected nor the Work that an effective Skip would
    // lead to.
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
        // The timer is paused in the rest that the first Skip loaded. Were this Skip to act, the
        // state read below would be Work, the interval that follows.
        kivo_timer_skip(rig.timer());
        paused_skip = rig.take();
        after_paused_skip = kivo_timer_get_state(rig.timer());
        // A UserInteracted event comes about a second after the action, so the empty list means
        // something only once that second has passed.
        zelk_delay_ms(1200);
        paused_user = rig.take();
    });
    // Force set: autostart off is ignored and the next interval runs.
    EXPECT_EQ(running, (Events{"State(Rest)", "Tick(0/300)"}));
    EXPECT_EQ(paused_skip, Events{});
    EXPECT_EQ(after_paused_skip, KivoTimerStateRest);
    EXPECT_EQ(paused_user, Events{});  // no user-interaction step
}

// The remaining time moves in steps of 300 s and lands on a multiple of 300. 10 minutes less 157 s
// leave 443 s (7:23): +5 gives 600, not 743, and -5 gives 300. The result stays within 300 and
// 86400 s, and with less than 300 s left a -5 is ignored.
TEST_F(KivoTimerService, AddTimeSnapsToTheStepGridAndClamps) {
    struct Case {
        const char* name;
        uint32_t time_mn;
        int64_t run_s;  // counted before the request
        int32_t add_mn;
        uint32_t expected_remain_s;
        // Tells whether the request is answered with events, which is not the same as a changed
        // time: -5 at 5:00 leaves 300 s and still publishes a Tick and the user event, while -5 at
        // 4:59 publishes neither.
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
            // The kernel delay does not move the clock that the test sets, so elapsed is still
            // run_s when the request comes.
            zelk_delay_ms(1100);  // let the Start's UserInteracted go out
            rig.take();
            // Taking the events at once and again after the delay separates the immediate Tick
            // from the later UserInteracted.
            kivo_timer_add_time(rig.timer(), c.add_mn);
            events = rig.take();
            kivo_timer_get_time(rig.timer(), &time);
            zelk_delay_ms(1200);
            later = rig.take();
        });
        uint32_t elapsed = uint32_t(c.run_s);
        if(c.acts) {
            // Only the remaining time is changed, the elapsed part is kept: +5 after 157 s gives
            // Tick(157/600), so the two need no longer add up to the configured 600.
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

// The counterpart to the cases above: the same +5 on a 10 minute timer, which would publish
// Tick(0/900) while running, gives no event in a pause.
TEST_F(KivoTimerService, AddTimeWhilePausedDoesNothing) {
    Events events;
    run([&](Rig& rig) {
        KivoTimerConfig config = simple_config(10);
        kivo_timer_set_config(rig.timer(), &config);
        kivo_timer_start(rig.timer());
        kivo_timer_toggle(rig.timer());
        // Drops the events of the Start and of the pause, so that what is taken next can only come
        // from the request.
        rig.take();
        kivo_timer_add_time(rig.timer(), 5);
        events = rig.take();
    });
    EXPECT_EQ(events, Events{});
}

// An infinite timer has no remaining time to adjust, so -5 is ignored and +5 replaces it with a
// new simple timer of 300 s.
TEST_F(KivoTimerService, InfiniteTurnsIntoAFiveMinuteSimpleTimer) {
    Trail trail;
    bool polled_infinite = true;
    run([&](Rig& rig) {
        // The 20 minutes still show in the first Tick as 0/1200, although nothing counts them down
        // in this mode.
        KivoTimerConfig config = simple_config(20);
        config.mode = KivoTimerModeInfinite;
        kivo_timer_set_config(rig.timer(), &config);
        kivo_timer_start(rig.timer());
        mark(trail, rig, "start");
        polled_infinite = rig.at(5000);  // Infinite never ticks
        kivo_timer_add_time(rig.timer(), -5);
        mark(trail, rig, "-5");
        // The new timer counts from this request, at 5 s on the clock, and not from the Start.
        // That is why 6000 gives Tick(1/299) and not a Tick for six seconds.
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
    // Two lists, because the point is when the event comes: at_stop must be empty right after the
    // call, and after holds what the wait brings.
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
        // The state is already Idle here, before any event has told the subscribers.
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
    // No configuration is set and no Start is sent, so the Toggle meets the service as it is after
    // boot.
    Events events;
    bool polled = true;
    KivoTimerState state = KivoTimerStateWork;
    run([&](Rig& rig) {
        kivo_timer_toggle(rig.timer());
        polled = rig.at(5000);
        // Waits past the second after which a user event would go out, so the empty list also
        // shows that the ignored Toggle does not count as an interaction.
        zelk_delay_ms(1200);
        events = rig.take();
        state = kivo_timer_get_state(rig.timer());
    });
    EXPECT_EQ(events, Events{});
    EXPECT_FALSE(polled);
    EXPECT_EQ(state, KivoTimerStateIdle);
}

// A pause keeps the seconds counted so far, and the resume takes the current time as its new
// reference, so the time in between is not made up for.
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
        // Two seconds were counted before the pause and the clock now stands at 60 s. One second
        // later the Tick is 3/297; had the 58 s of the pause been counted, it would be 61/239.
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
// Settings files

TEST_F(KivoTimerService, BootLoadsTheKivoProfileOrWritesItsDefaultsBack) {
    // keeps_file says whether the text must survive the boot unchanged. It also picks the expected
    // mode, as the accepted file holds SIMPLE and the defaults are Interval.
    struct Case {
        const char* name;
        const char* file;  // nullptr: no file
        bool keeps_file;
        uint32_t expected_cycles;
    };
    // Mode and cycle count differ from the defaults (Simple and 4 against Interval and 3), so a
    // silent fall back to the defaults would show. The refused texts below each have one
    // unacceptable field, which is enough to replace the whole file.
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
    // The expected text is made with the module's own defaults and printer, so a change of the
    // default values needs no second copy of the text here.
    KivoTimerSettings defaults;
    kivo_timer_settings_set_default(&defaults, KivoTimerProfileIdKivo);
    char* defaults_text = kivo_timer_settings_print(&defaults);
    const std::string expected_default_file = defaults_text;
    // The printed text belongs to the caller, and it is freed once the string has copied it.
    free(defaults_text);
    // The log handler is a plain function pointer, so its lambda cannot capture anything; it
    // reaches this string only because the string is static.
    static std::string log_text;
    static const ZelkLogHandler handler = {
        [](const uint8_t* data, size_t size, void*) { log_text.append(reinterpret_cast<const char*>(data), size); },
        nullptr};
    kernel_test::run_in_task([] { zelk_log_add_handler(handler); });
    for(const Case& c : cases) {
        fake_files().reset();
        // The file has to be in place before run(), since the service reads it while it boots.
        if(c.file) fake_files().files["/data/settings_kivo.json"] = c.file;
        KivoTimerConfig config{};
        // Cleared for each case, otherwise the message of an earlier boot would be found again in
        // the search below.
        log_text.clear();
        run([&](Rig& rig) { kivo_timer_get_config(rig.timer(), &config); });
        EXPECT_EQ(log_text.find("Loading default settings") != std::string::npos, !c.keeps_file) << c.name;
        EXPECT_EQ(config.cycle_count, c.expected_cycles) << c.name;
        EXPECT_EQ(config.mode, c.keeps_file ? KivoTimerModeSimple : KivoTimerModeInterval) << c.name;
        // Only the chosen arm is evaluated, so the null file of the first case is not turned into
        // a string.
        EXPECT_EQ(fake_files().files["/data/settings_kivo.json"], c.keeps_file ? c.file : expected_default_file)
            << c.name;
        // Each open must be matched by a close, also on the paths where a file is missing or
        // refused.
        EXPECT_EQ(fake_files().opens, fake_files().closes) << c.name;
    }
    // The same handler object is taken out again, otherwise it would go on collecting the log of
    // whatever runs after this test.
    kernel_test::run_in_task([] { zelk_log_remove_handler(handler); });
}

// Changes the time in one profile, switches to the other and then looks into the first one's file,
// so it covers both the load on a switch and the save to the right path.
TEST_F(KivoTimerService, ProfilesLoadAndSaveTheirOwnFiles) {
    KivoTimerConfig custom{}, back_to_kivo{};
    run([&](Rig& rig) {
        kivo_timer_set_profile(rig.timer(), KivoTimerProfileIdCustom);
        kivo_timer_get_config(rig.timer(), &custom);
        // Starting from the loaded configuration leaves time_mn as the one value that differs from
        // the Custom defaults.
        KivoTimerConfig changed = custom;
        changed.time_mn = 45;
        kivo_timer_set_config(rig.timer(), &changed);
        kivo_timer_set_profile(rig.timer(), KivoTimerProfileIdKivo);
        kivo_timer_get_config(rig.timer(), &back_to_kivo);
    });
    // The two profiles have different default modes, so the mode alone tells which settings were
    // loaded.
    EXPECT_EQ(custom.mode, KivoTimerModeInfinite);  // Custom defaults
    EXPECT_EQ(back_to_kivo.mode, KivoTimerModeInterval);
    KivoTimerSettings saved{};
    // Reads the stored text itself and not the running service, which has gone back to the other
    // profile by then. saved starts zeroed, so the 45 can only come from the file.
    EXPECT_TRUE(kivo_timer_settings_parse(&saved, fake_files().files["/data/settings_custom.json"].c_str()));
    EXPECT_EQ(saved.timer_config.time_mn, 45u);
}

}  // namespace
