// The Ending screen's summary view: its bars by cycle count (none for 0, ten at most), the
// sequence that lights them one after the other with a flash and then reports, a second count
// replacing the first run's bars and report, and how it looks (golden frames).
#include "widgets/summary_view.h"

#include <algorithm>
#include <vector>

#include "drawing_test_env.h"

namespace {

class SummaryViewTest : public DrawingTest {
protected:
    void SetUp() override {
        DrawingTest::SetUp();
        view = summary_view_alloc(front_main);
        widget_set_align(summary_view_get_base(view), AlignCenter);
        summary_view_set_completed_callback(
            view, [](void* context) { ++*static_cast<int*>(context); }, &completed);
    }
    void TearDown() override {
        if(view) summary_view_free(view);
        DrawingTest::TearDown();
    }
    lv_obj_t* obj() { return &summary_view_get_base(view)->base; }
    uint32_t bars() { return lv_obj_get_child_count(obj()); }
    lv_obj_t* bar(uint32_t i) { return lv_obj_get_child(obj(), int32_t(i)); }
    static int32_t opa(lv_obj_t* o) { return lv_obj_get_style_prop(o, LV_PART_MAIN, LV_STYLE_OPA).num; }
    static int32_t width(lv_obj_t* o) {
        lv_obj_update_layout(o);
        return lv_obj_get_width(o);
    }

    SummaryView* view = nullptr;
    int completed = 0;
};

TEST_F(SummaryViewTest, OneBarPerCycleUpToTenSharingSeventyPixels) {
    struct Case {
        uint32_t cycles;
        uint32_t bars;
        int32_t width;
    };
    const Case cases[] = {{1, 1, 70},  {2, 2, 35},  {4, 4, 17},           {10, 10, 7},
                          {12, 10, 7}, {35, 10, 7}, {4294967295u, 10, 7}, {0, 0, 0}};
    for(const Case& c : cases) {
        summary_view_set_cycles_count(view, c.cycles);
        ASSERT_EQ(bars(), c.bars) << c.cycles;
        for(uint32_t i = 0; i < c.bars; i++) {
            EXPECT_EQ(width(bar(i)), c.width) << c.cycles;
            EXPECT_EQ(lv_obj_get_height(bar(i)), SUMMARY_VIEW_ELEMENT_HEIGHT) << c.cycles;
        }
        // The box follows its bars, with a pixel round them.
        EXPECT_EQ(width(obj()), int32_t(c.bars) * c.width + 2) << c.cycles;
    }
}

// After 500 ms the bars are reached in order within a second, slowly at first (ease-in); each
// fades in while its white cover flashes once; the report comes once, when the last is in.
TEST_F(SummaryViewTest, TheBarsLightUpInTurnAndTheLastReports) {
    summary_view_set_cycles_count(view, 4);
    std::vector<int32_t> lit_at(4, -1);
    std::vector<int32_t> flash_peak(4, 0);
    int32_t completed_at = -1;
    for(int32_t t = 8; t <= 2400; t += 8) {
        tick();
        for(uint32_t i = 0; i < 4; i++) {
            if(lit_at[i] < 0 && opa(bar(i)) > 0) lit_at[i] = t;
            flash_peak[i] = std::max(flash_peak[i], opa(lv_obj_get_child(bar(i), 0)));
        }
        if(completed_at < 0 && completed) completed_at = t;
    }
    EXPECT_GE(lit_at[0], 500);
    EXPECT_LE(lit_at[0], 544);  // the animation timer steps every 16 ms
    for(uint32_t i = 1; i < 4; i++) EXPECT_GT(lit_at[i], lit_at[i - 1]) << i;
    EXPECT_LE(lit_at[3], 1544);
    EXPECT_GT(lit_at[1] - lit_at[0], lit_at[3] - lit_at[2]);
    for(uint32_t i = 0; i < 4; i++) {
        EXPECT_EQ(opa(bar(i)), LV_OPA_COVER) << i;
        EXPECT_GT(flash_peak[i], 200) << i;
        EXPECT_EQ(opa(lv_obj_get_child(bar(i), 0)), LV_OPA_TRANSP) << i;
    }
    EXPECT_GE(completed_at, lit_at[3] + 490);
    EXPECT_LE(completed_at, lit_at[3] + 520);
    EXPECT_EQ(completed, 1);
}

// A second count replaces the first run's bars and sequence: the box never holds more than the
// new count, the first run never reports, and the second reports once. A count of 0 reports too,
// so a screen waiting for the view never waits for ever.
TEST_F(SummaryViewTest, ANewCountReplacesTheRunningSequence) {
    summary_view_set_cycles_count(view, 10);
    run_for(1200);
    summary_view_set_cycles_count(view, 3);
    EXPECT_EQ(bars(), 3u);
    for(uint32_t i = 0; i < 3; i++) EXPECT_EQ(opa(bar(i)), LV_OPA_TRANSP);
    run_for(1800);
    EXPECT_EQ(completed, 0);
    run_for(400);
    EXPECT_EQ(completed, 1);

    summary_view_set_cycles_count(view, 0);
    run_for(480);
    EXPECT_EQ(completed, 1);
    run_for(40);
    EXPECT_EQ(completed, 2);
    run_for(2000);
    EXPECT_EQ(completed, 2);
}

TEST_F(SummaryViewTest, AViewFreedMidSequenceNeverReports) {
    summary_view_set_cycles_count(view, 5);
    run_for(1000);
    summary_view_free(view);
    view = nullptr;
    run_for(2000);
    EXPECT_EQ(completed, 0);
}

// Centred on the front display as the Ending screen shows it: four cycles all in, and twelve
// while the fourth bar flashes.
TEST_F(SummaryViewTest, GoldenFrames) {
    summary_view_set_cycles_count(view, 4);
    run_for(2200);
    refresh();
    EXPECT_EQ(golden("kivo_summary_view_4_done", front), "");

    summary_view_set_cycles_count(view, 12);
    for(int guard = 0; guard < 400 && opa(lv_obj_get_child(bar(3), 0)) < 200; guard++) tick();
    refresh();
    EXPECT_EQ(golden("kivo_summary_view_10_flashing", front), "");
}

}  // namespace
