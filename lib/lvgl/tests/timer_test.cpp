// Timers on the GUI's 8 ms tick: periods rounded up to the tick grid, the order within a pass,
// pause/resume/reset, repeat counts, and the global lock held for a whole pass.
#include "lv_test_env.h"

namespace {

std::vector<std::string> trace;

class TimerTest : public LvTest {
protected:
    void SetUp() override {
        LvTest::SetUp();
        trace.clear();
    }
};

struct Fires {
    std::vector<uint32_t> at;
};

void record_fire(lv_timer_t* t) { static_cast<Fires*>(lv_timer_get_user_data(t))->at.push_back(lv_tick_get()); }

TEST_F(TimerTest, PeriodsRoundUpToTheTickGrid) {
    struct {
        const char* name;
        uint32_t period;
        uint32_t interval;
    } cases[] = {
        {"fps 25", 1000 / 25, 40}, {"fps 30", 1000 / 30, 40}, {"fps 100", 1000 / 100, 16},
        {"display refresh", LV_DEF_REFR_PERIOD, 16}, {"countdown 100 ms", 100, 104}, {"period 0: every pass", 0, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fires f;
        uint32_t created = lv_tick_get();
        lv_timer_t* t = lv_timer_create(record_fire, c.period, &f);
        run_for(1000);
        ASSERT_GE(f.at.size(), 5u);
        EXPECT_EQ(f.at[0] - created, c.interval);
        for (size_t i = 1; i < f.at.size(); i++) EXPECT_EQ(f.at[i] - f.at[i - 1], c.interval) << "fire " << i;
        lv_timer_delete(t);
    }
}

TEST_F(TimerTest, APassRunsAnimationsThenTimersInCreationOrderThenFrontThenBackRefresh) {
    lv_anim_t a;
    lv_anim_init(&a);
    lv_anim_set_var(&a, &a);
    lv_anim_set_values(&a, 0, 1000);
    lv_anim_set_duration(&a, 1000);
    lv_anim_set_early_apply(&a, false);
    lv_anim_set_exec_cb(&a, [](void*, int32_t) { trace.push_back("anim"); });
    lv_anim_start(&a);
    lv_timer_create([](lv_timer_t*) { trace.push_back("t1"); }, 0, nullptr);
    lv_timer_create([](lv_timer_t*) { trace.push_back("t2"); }, 0, nullptr);
    lv_display_add_event_cb(front, [](lv_event_t*) { trace.push_back("front"); }, LV_EVENT_REFR_READY, nullptr);
    lv_display_add_event_cb(back, [](lv_event_t*) { trace.push_back("back"); }, LV_EVENT_REFR_READY, nullptr);
    tick();  // 8 ms: only the period-0 timers
    EXPECT_EQ(trace, (std::vector<std::string>{"t1", "t2"}));
    trace.clear();
    tick();  // 16 ms: everything
    EXPECT_EQ(trace, (std::vector<std::string>{"anim", "t1", "t2", "front", "back"}));
}

TEST_F(TimerTest, TimersCreatedDuringAPassFirstRunInTheNext) {
    static Fires late;
    late.at.clear();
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
    lv_timer_create(
        [](lv_timer_t* self) {
            lv_timer_delete(victim);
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
    ASSERT_EQ(f.at.size(), 1u);  // overdue: fires at the next pass
    EXPECT_EQ(f.at[0], resumed + 8);

    lv_timer_pause(t);
    run_for(96);
    lv_timer_resume(t);
    lv_timer_reset(t);
    uint32_t reset_at = lv_tick_get();
    run_for(48);
    ASSERT_EQ(f.at.size(), 2u);
    EXPECT_EQ(f.at[1], reset_at + 40);  // a full period after the reset

    lv_timer_set_period(t, 16);
    uint32_t before = f.at.back();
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
    lv_timer_pause(lv_anim_get_timer());
    lv_timer_pause(lv_display_get_refr_timer(front));
    lv_timer_pause(lv_display_get_refr_timer(back));
    Fires f;
    lv_timer_create(record_fire, 100, &f);
    lv_tick_inc(30);
    EXPECT_EQ(lv_timer_handler(), 70u);
}

// An OS port that records the lock, to check what runs with it held.
struct LockState {
    int inits = 0;
    int depth = 0;
    int max_depth = 0;
    int takes = 0;
} lock_state;

lv_result_t rec_init(lv_mutex_t* m) {
    m->port = &lock_state;
    lock_state.inits++;
    return LV_RESULT_OK;
}
lv_result_t rec_lock(lv_mutex_t* m) {
    auto* s = static_cast<LockState*>(m->port);
    s->takes++;
    if (++s->depth > s->max_depth) s->max_depth = s->depth;
    return LV_RESULT_OK;
}
lv_result_t rec_unlock(lv_mutex_t* m) {
    static_cast<LockState*>(m->port)->depth--;
    return LV_RESULT_OK;
}
lv_result_t sync_ok(lv_thread_sync_t*) { return LV_RESULT_OK; }

TEST(TimerLock, APassHoldsTheGlobalLockOnceAroundEveryCallback) {
    static const lv_os_port_t port = {nullptr, nullptr, rec_init, rec_lock, rec_unlock, sync_ok, sync_ok, sync_ok, sync_ok};
    lock_state = {};
    lv_os_set_port(&port);
    lv_init();
    EXPECT_EQ(lock_state.inits, 1);
    EXPECT_EQ(lv_lock_get_mutex()->port, &lock_state);
    lv_display_t* d = lv_display_create(72, 16);
    static int held_in_timer, held_in_refresh;
    held_in_timer = held_in_refresh = 0;
    lv_timer_create([](lv_timer_t*) { held_in_timer = lock_state.depth; }, 0, nullptr);
    lv_display_add_event_cb(d, [](lv_event_t*) { held_in_refresh = lock_state.depth; }, LV_EVENT_REFR_READY, nullptr);
    int takes = lock_state.takes;
    lv_tick_inc(16);
    lv_timer_handler();
    EXPECT_EQ(lock_state.takes - takes, 1);
    EXPECT_EQ(held_in_timer, 1);
    EXPECT_EQ(held_in_refresh, 1);
    EXPECT_EQ(lock_state.depth, 0);
    EXPECT_EQ(lock_state.max_depth, 1);  // never taken twice: the lock is not recursive
    lv_lock();
    EXPECT_EQ(lock_state.depth, 1);
    lv_unlock();
    lv_deinit();
    lv_os_set_port(nullptr);
}

}  // namespace

namespace {

struct ThreadCall {
    std::string name;
    lv_thread_prio_t prio;
    size_t stack;
    int calls = 0;
} thread_call;

TEST(OsPort, InitCreatesTheRendererWorkerThroughThePort) {
    static const lv_os_port_t port = {
        [](lv_thread_t* t, const char* name, lv_thread_prio_t prio, void (*cb)(void*), size_t stack, void* user_data) {
            thread_call.name = name;
            thread_call.prio = prio;
            thread_call.stack = stack;
            thread_call.calls++;
            t->callback = cb;
            t->user_data = user_data;
            return LV_RESULT_OK;
        },
        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    thread_call = {};
    lv_os_set_port(&port);
    lv_init();
    lv_init();  // once only
    EXPECT_EQ(thread_call.calls, 1);
    EXPECT_EQ(thread_call.name, "swdraw");
    EXPECT_EQ(thread_call.prio, LV_THREAD_PRIO_HIGH);
    EXPECT_EQ(thread_call.stack, 4096u);
    lv_lock();  // operations the port leaves out are no-ops
    lv_unlock();
    lv_deinit();
    lv_os_set_port(nullptr);
}

}  // namespace
