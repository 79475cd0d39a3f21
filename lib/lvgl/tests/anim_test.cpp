// Animations: values along every path (the CSS curves and the overshooting Bezier curves of the
// device's effects), delay and early apply, start and completion hooks, reverse and repeat.
#include <algorithm>

#include "lv_test_env.h"

namespace {

struct Sample {
    uint32_t at;  // ms since the start
    int32_t value;
};

struct Recorder {
    std::vector<Sample> samples;
    std::vector<std::string> events;
    std::vector<bool> backwards;
    uint32_t t0 = 0;
};
Recorder* rec;

void exec_rec(void*, int32_t v) { rec->samples.push_back({lv_tick_get() - rec->t0, v}); }
void custom_exec_rec(lv_anim_t* a, int32_t v) {
    rec->samples.push_back({lv_tick_get() - rec->t0, v});
    rec->backwards.push_back(a->reverse_play_in_progress);
}

class AnimTest : public LvTest {
protected:
    void SetUp() override {
        LvTest::SetUp();
        rec = &r;
        r.t0 = lv_tick_get();
        lv_anim_init(&a);
        lv_anim_set_var(&a, &a);
        lv_anim_set_exec_cb(&a, exec_rec);
        lv_anim_set_start_cb(&a, [](lv_anim_t*) { rec->events.push_back("start " + std::to_string(lv_tick_get() - rec->t0)); });
        lv_anim_set_completed_cb(&a, [](lv_anim_t*) { rec->events.push_back("completed " + std::to_string(lv_tick_get() - rec->t0)); });
        lv_anim_set_deleted_cb(&a, [](lv_anim_t*) { rec->events.push_back("deleted"); });
    }
    // Runs the GUI ticks up to `ms` after the start.
    void until(uint32_t ms) {
        while (lv_tick_get() - r.t0 < ms) tick();
    }
    int32_t value_at(uint32_t ms) {
        until(ms);
        return r.samples.empty() ? INT32_MIN : r.samples.back().value;
    }

    lv_anim_t a;
    Recorder r;
};

struct PathCase {
    const char* name;
    lv_anim_path_cb_t path;
    int16_t bezier[4];
    int32_t at_128, at_256, at_512, at_768, at_896;
};

// With values 0..1024 over 1024 ms the value is the path itself. Reference values: the CSS
// curves (ease-in at 0.5 is 0.3154, ease-out 0.6846, ease-in-out at 0.25 is 0.1292) and the
// Bezier solutions of the device's curves, rounded.
TEST_F(AnimTest, ValuesAlongEachPath) {
    const PathCase cases[] = {
        {"linear", lv_anim_path_linear, {}, 128, 256, 512, 768, 896},
        {"ease in", lv_anim_path_ease_in, {}, 27, 96, 323, 637, 821},
        {"ease out", lv_anim_path_ease_out, {}, 203, 387, 701, 928, 997},
        {"ease in out", lv_anim_path_ease_in_out, {}, 32, 132, 512, 892, 992},
        {"overshoot", lv_anim_path_overshoot, {}, 55, 199, 616, 980, 1059},
        {"bezier 512,0,512,2560", lv_anim_path_custom_bezier3, {512, 0, 512, 2560}, 59, 258, 1088, 1508, 1347},
        {"bezier 307,0,307,1024", lv_anim_path_custom_bezier3, {307, 0, 307, 1024}, 70, 294, 764, 972, 1012},
        {"bezier 102,512,358,1024", lv_anim_path_custom_bezier3, {102, 512, 358, 1024}, 420, 647, 890, 995, 1017},
        {"bezier 614,0,307,3072", lv_anim_path_custom_bezier3, {614, 0, 307, 3072}, 52, 257, 1475, 1621, 1362},
        {"bezier 204,0,716,1024", lv_anim_path_custom_bezier3, {204, 0, 716, 1024}, 78, 225, 564, 869, 977},
        {"bezier 716,0,204,1024", lv_anim_path_custom_bezier3, {716, 0, 204, 1024}, 13, 68, 653, 977, 1014},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.name);
        r.samples.clear();
        r.events.clear();
        r.t0 = lv_tick_get();
        lv_anim_set_values(&a, 0, 1024);
        lv_anim_set_duration(&a, 1024);
        lv_anim_set_path_cb(&a, c.path);
        lv_anim_set_bezier3_param(&a, c.bezier[0], c.bezier[1], c.bezier[2], c.bezier[3]);
        lv_anim_start(&a);
        ASSERT_EQ(r.samples.size(), 1u);  // applied early
        EXPECT_EQ(r.samples[0].value, 0);
        EXPECT_NEAR(value_at(128), c.at_128, 1);
        EXPECT_NEAR(value_at(256), c.at_256, 1);
        EXPECT_NEAR(value_at(512), c.at_512, 1);
        EXPECT_NEAR(value_at(768), c.at_768, 1);
        EXPECT_NEAR(value_at(896), c.at_896, 1);
        EXPECT_EQ(value_at(1024), 1024);  // the end value exactly, overshoot or not
        EXPECT_EQ(r.events.back(), "deleted");
        EXPECT_EQ(lv_anim_count_running(), 0u);
    }
}

TEST_F(AnimTest, StepsUseTheArithmeticShift) {
    struct {
        int32_t start, end;
        uint32_t at;
        int32_t value;
    } rows[] = {
        {0, -3, 512, -2},  // -1536 >> 10 rounds down, not towards zero
        {0, 3, 512, 1},
        {10, 7, 512, 8},
        {-100, 100, 256, -50},
    };
    for (const auto& row : rows) {
        r.samples.clear();
        r.t0 = lv_tick_get();
        lv_anim_set_values(&a, row.start, row.end);
        lv_anim_set_duration(&a, 1024);
        lv_anim_start(&a);
        EXPECT_EQ(value_at(row.at), row.value) << row.start << ".." << row.end;
        lv_anim_delete(&a, nullptr);
    }
}

TEST_F(AnimTest, ExecRunsOnlyWhenTheValueChanges) {
    lv_anim_set_values(&a, 0, 2);
    lv_anim_set_duration(&a, 1000);
    lv_anim_start(&a);
    until(1100);
    ASSERT_EQ(r.samples.size(), 3u);
    EXPECT_EQ(r.samples[1].value, 1);
    EXPECT_EQ(r.samples[2].value, 2);
    EXPECT_EQ(r.samples[2].at, 1008u);  // the first step at or past the end
}

TEST_F(AnimTest, DelayWithAndWithoutEarlyApply) {
    lv_anim_set_values(&a, 50, 150);
    lv_anim_set_duration(&a, 160);
    lv_anim_set_delay(&a, 96);
    lv_anim_start(&a);
    ASSERT_EQ(r.samples.size(), 1u);
    EXPECT_EQ(r.samples[0].value, 50);  // applied at start although delayed
    until(80);
    EXPECT_EQ(r.samples.size(), 1u);
    EXPECT_TRUE(r.events.empty());
    until(96);
    EXPECT_EQ(r.events, std::vector<std::string>{"start 96"});
    until(400);
    EXPECT_EQ(r.samples.back().value, 150);
    EXPECT_EQ(r.events, (std::vector<std::string>{"start 96", "completed 256", "deleted"}));

    // Not applied early: nothing is shown until the delay has passed; the start hook comes first.
    r.samples.clear();
    r.events.clear();
    r.t0 = lv_tick_get();
    lv_anim_set_early_apply(&a, false);
    lv_anim_start(&a);
    EXPECT_TRUE(r.samples.empty());
    until(96);
    ASSERT_EQ(r.samples.size(), 1u);
    EXPECT_EQ(r.events[0], "start 96");
    EXPECT_EQ(r.samples[0].value, 50);
}

TEST_F(AnimTest, ReversePlaysBackAfterItsDelayWithTheBackwardsFlag) {
    lv_anim_set_exec_cb(&a, nullptr);
    lv_anim_set_custom_exec_cb(&a, custom_exec_rec);
    lv_anim_set_values(&a, 0, 160);
    lv_anim_set_duration(&a, 160);
    lv_anim_set_reverse_duration(&a, 64);
    lv_anim_set_reverse_delay(&a, 32);
    lv_anim_start(&a);
    EXPECT_EQ(value_at(160), 160);
    EXPECT_FALSE(r.backwards.back());
    EXPECT_EQ(value_at(192), 160);  // holding during the reverse delay
    EXPECT_EQ(value_at(224), 80);   // half way back (32 of 64 ms)
    EXPECT_TRUE(r.backwards.back());
    EXPECT_EQ(value_at(256), 0);
    until(400);
    EXPECT_EQ(r.events, (std::vector<std::string>{"start 16", "completed 256", "deleted"}));
    // The old spelling is the same setting.
    lv_anim_set_playback_duration(&a, 7);
    lv_anim_set_playback_delay(&a, 9);
    EXPECT_EQ(a.reverse_duration, 7u);
    EXPECT_EQ(a.reverse_delay, 9u);
}

TEST_F(AnimTest, RepeatRestartsAfterItsDelayAndCompletesOnce) {
    lv_anim_set_values(&a, 0, 64);
    lv_anim_set_duration(&a, 64);
    lv_anim_set_repeat_count(&a, 3);
    lv_anim_set_repeat_delay(&a, 32);
    lv_anim_start(&a);
    EXPECT_EQ(value_at(64), 64);
    EXPECT_EQ(value_at(80), 64);  // holding during the repeat delay
    EXPECT_EQ(value_at(96), 0);   // the second round starts from the start value
    EXPECT_EQ(value_at(112), 16);
    EXPECT_EQ(value_at(160), 64);
    until(1000);
    EXPECT_EQ(r.events, (std::vector<std::string>{"start 16", "completed 256", "deleted"}));
}

TEST_F(AnimTest, BlinkForeverThereAndBack) {
    lv_anim_set_values(&a, 0, 255);
    lv_anim_set_duration(&a, 96);
    lv_anim_set_reverse_duration(&a, 96);
    lv_anim_set_repeat_count(&a, LV_ANIM_REPEAT_INFINITE);
    lv_anim_start(&a);
    for (int round = 0; round < 5; round++) {
        EXPECT_EQ(value_at(192 * round + 96), 255);
        EXPECT_EQ(value_at(192 * round + 192), 0);
    }
    EXPECT_EQ(lv_anim_count_running(), 1u);
    EXPECT_EQ(r.events, std::vector<std::string>{"start 16"});
}

TEST_F(AnimTest, ZeroDurationCompletesAtTheNextStep) {
    lv_anim_set_values(&a, 3, 9);
    lv_anim_set_duration(&a, 0);
    lv_anim_start(&a);
    until(16);
    EXPECT_EQ(r.samples.back().value, 9);
    EXPECT_EQ(r.events, (std::vector<std::string>{"start 16", "completed 16", "deleted"}));
}

TEST_F(AnimTest, StartingOnTheSameVarAndExecReplacesWithoutCompletion) {
    lv_anim_set_values(&a, 0, 100);
    lv_anim_start(&a);
    until(48);
    lv_anim_set_values(&a, 200, 300);
    lv_anim_t* running = lv_anim_start(&a);
    EXPECT_EQ(r.events, (std::vector<std::string>{"start 16", "deleted"}));
    EXPECT_EQ(lv_anim_count_running(), 1u);
    EXPECT_EQ(lv_anim_get(&a, exec_rec), running);
    EXPECT_EQ(r.samples.back().value, 200);
    // Another exec callback on the same variable runs beside it.
    lv_anim_set_exec_cb(&a, [](void*, int32_t) {});
    lv_anim_start(&a);
    EXPECT_EQ(lv_anim_count_running(), 2u);
    EXPECT_TRUE(lv_anim_delete(&a, nullptr));
    EXPECT_EQ(lv_anim_count_running(), 0u);
}

// Only the animation with the same variable and exec callback gives way: the same callback on
// another variable, or on no variable, keeps running.
TEST_F(AnimTest, StartingReplacesOnlyTheSameVarAndExec) {
    int x = 0, y = 0;
    lv_anim_set_var(&a, &x);
    lv_anim_t* on_x = lv_anim_start(&a);
    lv_anim_set_var(&a, &y);
    lv_anim_t* on_y = lv_anim_start(&a);
    lv_anim_set_var(&a, nullptr);
    lv_anim_t* on_none = lv_anim_start(&a);
    EXPECT_EQ(lv_anim_count_running(), 3u);
    EXPECT_EQ(lv_anim_get(&x, exec_rec), on_x);
    EXPECT_EQ(lv_anim_get(&y, exec_rec), on_y);
    EXPECT_EQ(lv_anim_get(nullptr, exec_rec), on_none);
    lv_anim_start(&a);  // on no variable again: replaces that one only
    EXPECT_EQ(lv_anim_count_running(), 3u);
    EXPECT_EQ(std::count(r.events.begin(), r.events.end(), "deleted"), 1);
    lv_anim_set_var(&a, &x);
    lv_anim_start(&a);
    EXPECT_EQ(lv_anim_count_running(), 3u);
    EXPECT_EQ(lv_anim_get(&y, exec_rec), on_y);
}

TEST_F(AnimTest, CompletionHookMayStartTheNextLeg) {
    // A chained slide: the completion hook starts the next animation on the same variable.
    lv_anim_set_values(&a, 0, 10);
    lv_anim_set_duration(&a, 32);
    lv_anim_set_deleted_cb(&a, nullptr);
    lv_anim_set_completed_cb(&a, [](lv_anim_t* done) {
        rec->events.push_back("completed");
        if (done->end_value == 10) {
            lv_anim_t next = *done;
            lv_anim_set_values(&next, 10, 20);
            lv_anim_start(&next);
        }
    });
    lv_anim_start(&a);
    until(200);
    EXPECT_EQ(r.samples.back().value, 20);
    EXPECT_EQ(r.events, (std::vector<std::string>{"start 16", "completed", "start 48", "completed"}));
}

}  // namespace
