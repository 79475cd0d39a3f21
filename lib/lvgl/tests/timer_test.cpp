// Timers on the GUI's 8 ms tick: periods rounded up to the tick grid, the order within a pass,
// pause/resume/reset, repeat counts, and the global lock held for a whole pass.
#include <zelk/core/mutex.h>
#include <zelk/core/thread.h>

#include "lv_test_env.h"

namespace {

// Shared log of callback names in call order. It sits at file scope because the callbacks are
// captureless lambdas handed to a C API, which cannot reach a local.
std::vector<std::string> trace;

class TimerTest : public LvTest {
protected:
    void SetUp() override {
        LvTest::SetUp();
        // Leftover names from an earlier test in the same process would break the exact-order
        // comparisons.
        trace.clear();
    }
};

// Tick times at which a timer fired. Its address travels as the timer's user data, so it has to
// outlive any pass that can still run the timer.
struct Fires {
    std::vector<uint32_t> at;
};

void record_fire(lv_timer_t* t) { static_cast<Fires*>(lv_timer_get_user_data(t))->at.push_back(lv_tick_get()); }

TEST_F(TimerTest, PeriodsRoundUpToTheTickGrid) {
    // clang-format off
    struct {
        const char* name;
        // The interval is the period rounded up to a multiple of 8: 1000 / 30 is 33 and becomes
        // 40, 1000 / 100 is 10 and becomes 16, and 100 becomes 13 ticks, 104.
        uint32_t period;
        uint32_t interval;
    } cases[] = {
        {"fps 25", 1000 / 25, 40}, {"fps 30", 1000 / 30, 40}, {"fps 100", 1000 / 100, 16},
        {"display refresh", LV_DEF_REFR_PERIOD, 16}, {"countdown 100 ms", 100, 104}, {"period 0: every pass", 0, 8},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fires f;
        uint32_t created = lv_tick_get();
        lv_timer_t* t = lv_timer_create(record_fire, c.period, &f);
        run_for(1000);
        ASSERT_GE(f.at.size(), 5u);
        // The first fire comes one whole interval after creation, not at the next pass.
        EXPECT_EQ(f.at[0] - created, c.interval);
        for (size_t i = 1; i < f.at.size(); i++) EXPECT_EQ(f.at[i] - f.at[i - 1], c.interval) << "fire " << i;
        // Deleted before f leaves scope, since the timer still points at it.
        lv_timer_delete(t);
    }
}

TEST_F(TimerTest, APassRunsAnimationsThenTimersInCreationOrderThenFrontThenBackRefresh) {
    lv_anim_t a;
    lv_anim_init(&a);
    // The animation needs some variable as its key; its own address serves, and the callback
    // ignores it.
    lv_anim_set_var(&a, &a);
    lv_anim_set_values(&a, 0, 1000);
    lv_anim_set_duration(&a, 1000);
    // With early apply on, starting the animation would call the callback at once and put "anim"
    // in the trace before the first tick.
    lv_anim_set_early_apply(&a, false);
    lv_anim_set_exec_cb(&a, [](void*, int32_t) { trace.push_back("anim"); });
    lv_anim_start(&a);
    lv_timer_create([](lv_timer_t*) { trace.push_back("t1"); }, 0, nullptr);
    lv_timer_create([](lv_timer_t*) { trace.push_back("t2"); }, 0, nullptr);
    lv_display_add_event_cb(
        front, [](lv_event_t*) { trace.push_back("front"); }, LV_EVENT_REFR_READY, nullptr);
    lv_display_add_event_cb(
        back, [](lv_event_t*) { trace.push_back("back"); }, LV_EVENT_REFR_READY, nullptr);
    tick();  // 8 ms: only the period-0 timers
    EXPECT_EQ(trace, (std::vector<std::string>{"t1", "t2"}));
    trace.clear();
    tick();  // 16 ms: everything
    EXPECT_EQ(trace, (std::vector<std::string>{"anim", "t1", "t2", "front", "back"}));
}

TEST_F(TimerTest, TimersCreatedDuringAPassFirstRunInTheNext) {
    static Fires late;
    late.at.clear();
    // The new timer has period 0 and so would be due straight away; it must still wait for the
    // following pass.
    lv_timer_t* maker = lv_timer_create(
        [](lv_timer_t* t) {
            lv_timer_create(record_fire, 0, &late);
            lv_timer_delete(t);
        },
        0, nullptr);
    (void)maker;
    tick();
    EXPECT_TRUE(late.at.empty());
    tick();
    EXPECT_EQ(late.at.size(), 1u);
}

TEST_F(TimerTest, ADeletedTimerDoesNotFireLaterInThePass) {
    static lv_timer_t* victim;
    static Fires f;
    f.at.clear();
    // Created before the victim, so it runs first in the pass. The victim pointer is filled in
    // afterwards, but before any pass runs.
    lv_timer_create(
        [](lv_timer_t* self) {
            lv_timer_delete(victim);
            // Without removing itself, this timer would delete the same victim again at the next
            // pass.
            lv_timer_delete(self);
        },
        0, nullptr);
    victim = lv_timer_create(record_fire, 0, &f);
    run_for(40);
    EXPECT_TRUE(f.at.empty());
}

TEST_F(TimerTest, ResumeKeepsTheLastRunAndResetRestartsThePeriod) {
    Fires f;
    lv_timer_t* t = lv_timer_create(record_fire, 40, &f);
    lv_timer_pause(t);
    EXPECT_TRUE(lv_timer_get_paused(t));
    run_for(96);
    EXPECT_TRUE(f.at.empty());
    uint32_t resumed = lv_tick_get();
    lv_timer_resume(t);
    tick();
    // Paused for 96 ms, more than two periods, yet it fires once: missed periods are not made up.
    ASSERT_EQ(f.at.size(), 1u);  // overdue: fires at the next pass
    EXPECT_EQ(f.at[0], resumed + 8);

    lv_timer_pause(t);
    run_for(96);
    lv_timer_resume(t);
    // Without the reset the timer would be overdue, as above, and fire at the next tick.
    lv_timer_reset(t);
    uint32_t reset_at = lv_tick_get();
    run_for(48);
    ASSERT_EQ(f.at.size(), 2u);
    EXPECT_EQ(f.at[1], reset_at + 40);  // a full period after the reset

    lv_timer_set_period(t, 16);
    uint32_t before = f.at.back();
    // The last fire was at reset_at + 40 and the clock is at reset_at + 48. Counted from that last
    // run, the new period ends at + 56, inside this run; the next would be at + 72, after it.
    run_for(16);
    EXPECT_EQ(f.at.back(), before + 16);
    lv_timer_ready(t);
    tick();
    EXPECT_EQ(f.at.back(), lv_tick_get());
}

TEST_F(TimerTest, RepeatCountEndsAndDeletesTheTimer) {
    Fires f;
    lv_timer_t* t = lv_timer_create(record_fire, 16, &f);
    lv_timer_set_repeat_count(t, 3);
    // Room for twelve fires at 16 ms, so a count of three shows the limit at work.
    run_for(200);
    EXPECT_EQ(f.at.size(), 3u);
    Fires forever;
    lv_timer_t* endless = lv_timer_create(record_fire, 16, &forever);
    lv_timer_set_repeat_count(endless, -1);
    run_for(160);
    EXPECT_EQ(forever.at.size(), 10u);
    Fires never;
    lv_timer_t* spent = lv_timer_create(record_fire, 0, &never);
    lv_timer_set_repeat_count(spent, 0);  // ends at the next pass without a call
    run_for(32);
    EXPECT_TRUE(never.at.empty());
}

TEST_F(TimerTest, HandlerReturnsTheTimeToTheNextTimer) {
    // These three run on shorter periods and would otherwise decide the returned time.
    lv_timer_pause(lv_anim_get_timer());
    lv_timer_pause(lv_display_get_refr_timer(front));
    lv_timer_pause(lv_display_get_refr_timer(back));
    Fires f;
    lv_timer_create(record_fire, 100, &f);
    // Moves the clock without a pass: 30 of the 100 ms are gone, so 70 remain. The answer is not
    // rounded to the tick grid.
    lv_tick_inc(30);
    EXPECT_EQ(lv_timer_handler(), 70u);
}

// The global lock is the port's runtime mutex: held by the GUI task through a whole pass, taken
// once (a second take on a plain mutex would never return), and free again afterwards.
bool lock_held_here() { return zelk_mutex_get_owner(*lv_lock_get_mutex()) == zelk_thread_get_current_id(); }

TEST_F(TimerTest, APassHoldsTheGlobalLockAroundEveryCallback) {
    static bool held_in_timer, held_in_refresh;
    held_in_timer = held_in_refresh = false;
    lv_timer_create([](lv_timer_t*) { held_in_timer = lock_held_here(); }, 0, nullptr);
    lv_display_add_event_cb(
        front, [](lv_event_t*) { held_in_refresh = lock_held_here(); }, LV_EVENT_REFR_READY, nullptr);
    EXPECT_EQ(zelk_mutex_get_owner(*lv_lock_get_mutex()), nullptr);
    // One 16 ms step makes the display refresh due as well, so a single pass reaches both
    // callbacks.
    tick(16);
    EXPECT_TRUE(held_in_timer);
    EXPECT_TRUE(held_in_refresh);
    EXPECT_EQ(zelk_mutex_get_owner(*lv_lock_get_mutex()), nullptr);
    // Taking the lock by hand shows that the owner check also recognises this thread outside a
    // pass.
    lv_lock();
    EXPECT_TRUE(lock_held_here());
    lv_unlock();
    EXPECT_EQ(zelk_mutex_get_owner(*lv_lock_get_mutex()), nullptr);
}

}  // namespace
