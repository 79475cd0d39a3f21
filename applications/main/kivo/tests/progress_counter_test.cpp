// The interval counter: the previous number shown first next to the total,
// the roll to the done number half a second later, a new value while it
// rolls, and how it looks (golden frame).
#include "widgets/progress_counter.h"

#include <string>

#include "drawing_test_env.h"

namespace {

class ProgressCounterTest : public DrawingTest {
protected:
    void SetUp() override {
        DrawingTest::SetUp();
        counter = progress_counter_alloc(front_main);
        widget_set_align(progress_counter_get_base(counter), AlignTopMid);
        widget_set_pos_y(progress_counter_get_base(counter), 3);
    }
    void TearDown() override {
        progress_counter_free(counter);
        DrawingTest::TearDown();
    }
    lv_obj_t* roller() { return lv_obj_get_child(&progress_counter_get_base(counter)->base, 0); }
    static const char* text(lv_obj_t* label_widget) { return lv_label_get_text(lv_obj_get_child(label_widget, 0)); }
    const char* done() { return text(lv_obj_get_child(roller(), 0)); }
    const char* prev() { return text(lv_obj_get_child(roller(), 1)); }
    const char* total() { return text(lv_obj_get_child(&progress_counter_get_base(counter)->base, 1)); }
    // The number the one-line roller shows: the row at its scroll position.
    const char* showing() {
        lv_obj_update_layout(roller());
        const int32_t line = lv_obj_get_height(roller());
        const int32_t y = lv_obj_get_scroll_y(roller());
        if(y == 0) return done();
        if(y == line) return prev();
        return "between";
    }

    ProgressCounter* counter = nullptr;
};

TEST_F(ProgressCounterTest, ShowsThePreviousNumberThenRollsToTheDoneOneAfterHalfASecond) {
    const struct {
        uint32_t done, total;
        const char *done_text, *prev_text, *total_text;
    } cases[] = {
        {1, 3, "1", "0", "/3"},
        {12, 35, "12", "11", "/35"},
        {4294967295u, 4294967295u, "4294967295", "4294967294", "/4294967295"},
    };
    for(const auto& c : cases) {
        progress_counter_set_values(counter, c.done, c.total);
        EXPECT_STREQ(done(), c.done_text);
        EXPECT_STREQ(prev(), c.prev_text);
        EXPECT_STREQ(total(), c.total_text);
        // One line high: as tall as the total.
        lv_obj_update_layout(roller());
        EXPECT_EQ(lv_obj_get_height(roller()),
                  lv_obj_get_height(lv_obj_get_child(&progress_counter_get_base(counter)->base, 1)));

        EXPECT_STREQ(showing(), c.prev_text) << c.done;
        run_for(480);
        EXPECT_STREQ(showing(), c.prev_text) << c.done;  // still waiting
        bool rolled_through = false;
        for(uint32_t t = 0; t < 600; t += 8) {
            tick();
            rolled_through = rolled_through || std::string(showing()) == "between";
        }
        EXPECT_TRUE(rolled_through) << c.done;  // animated, not a jump
        EXPECT_STREQ(showing(), c.done_text) << c.done;
    }
}

// A new value while the roll waits or runs starts over from its own
// previous number.
TEST_F(ProgressCounterTest, ANewValueStartsTheRollOver) {
    progress_counter_set_values(counter, 2, 5);
    run_for(600);
    EXPECT_STREQ(showing(), "between");
    progress_counter_set_values(counter, 3, 5);
    EXPECT_STREQ(showing(), "2");
    run_for(1200);
    EXPECT_STREQ(showing(), "3");
}

TEST_F(ProgressCounterTest, GoldenFrames) {
    progress_counter_set_values(counter, 1, 3);
    refresh();
    EXPECT_EQ(golden("kivo_progress_counter_0_of_3", front), "");
    run_for(1200);
    refresh();
    EXPECT_EQ(golden("kivo_progress_counter_1_of_3", front), "");
}

}  // namespace
