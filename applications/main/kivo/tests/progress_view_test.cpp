// The progress bars of an Interval run: how many and how wide by cycle
// count, counts and indices from outside that are out of range, the colours
// of done, growing, blinking and later bars, the scroll of long runs, and
// how it looks (golden frames).
#include "widgets/progress_view.h"

#include <cstdint>
#include <string>
#include <vector>

#include "drawing_test_env.h"

namespace {

constexpr uint32_t kGrey = 0x656C6F;

uint32_t hex(lv_color_t c) { return uint32_t(c.red) << 16 | uint32_t(c.green) << 8 | c.blue; }

class ProgressViewTest : public DrawingTest {
protected:
    void SetUp() override {
        DrawingTest::SetUp();
        view = progress_view_alloc(front_main);
        widget_set_align(progress_view_get_base(view), AlignBottomMid);
    }
    void TearDown() override {
        progress_view_free(view);
        DrawingTest::TearDown();
    }
    lv_obj_t* row() { return &progress_view_get_base(view)->base; }
    uint32_t bar_count() { return lv_obj_get_child_count(row()); }
    lv_obj_t* bar(uint32_t i) { return lv_obj_get_child(row(), int32_t(i)); }
    std::vector<int32_t> widths() {
        lv_obj_update_layout(row());
        std::vector<int32_t> w;
        for(uint32_t i = 0; i < bar_count(); i++) w.push_back(lv_obj_get_width(bar(i)));
        return w;
    }
    static uint32_t top(lv_obj_t* obj) {
        return hex(lv_obj_get_style_prop(obj, LV_PART_MAIN, LV_STYLE_BG_COLOR).color);
    }
    static uint32_t bottom(lv_obj_t* obj) {
        if(lv_obj_get_style_prop(obj, LV_PART_MAIN, LV_STYLE_BG_GRAD_DIR).num == LV_GRAD_DIR_NONE) return top(obj);
        return hex(lv_obj_get_style_prop(obj, LV_PART_MAIN, LV_STYLE_BG_GRAD_COLOR).color);
    }
    // The grey cover of a growing bar, or nullptr.
    static lv_obj_t* cover(lv_obj_t* bar) { return lv_obj_get_child_count(bar) ? lv_obj_get_child(bar, 0) : nullptr; }

    ProgressView* view = nullptr;
};

// A work bar, a rest bar, ... filling the 72 px up to 7 cycles, 6 and 3 px
// from 7 on.
TEST_F(ProgressViewTest, BarsByCycleCount) {
    const struct {
        uint32_t cycles;
        int32_t work, rest;
    } cases[] = {{1, 72, 0}, {2, 31, 8}, {3, 18, 7}, {4, 12, 6}, {5, 8, 6},
                 {6, 7, 4},  {7, 6, 3},  {8, 6, 3},  {35, 6, 3}};
    for(const auto& c : cases) {
        progress_view_set_progress(view, 0, c.cycles, false);
        const std::vector<int32_t> w = widths();
        ASSERT_EQ(w.size(), 2 * c.cycles - 1) << c.cycles;
        for(size_t i = 0; i < w.size(); i++) EXPECT_EQ(w[i], i % 2 ? c.rest : c.work) << c.cycles << " bar " << i;
        EXPECT_EQ(lv_obj_get_height(bar(0)), 3);
        // 1 px apart, and up to 7 cycles the last ends at the right edge.
        if(w.size() > 1) {
            EXPECT_EQ(lv_obj_get_x(bar(1)), w[0] + 1) << c.cycles;
        }
        if(c.cycles <= 7) {
            lv_area_t a;
            lv_obj_get_coords(bar(uint32_t(w.size() - 1)), &a);
            EXPECT_EQ(a.x2, 71) << c.cycles;
        }
    }
}

// Counts and indices reach the view from settings files and snapshots: none
// of these may crash it, divide by zero or build bars without bound.
TEST_F(ProgressViewTest, CountsOutOfRangeLeaveTheRowEmptyAndAnIndexPastTheRunIsItsLastBar) {
    // clang-format off
    const struct {
        int32_t idx;
        uint32_t cycles;
        bool wait_next;
        uint32_t bars;
    } cases[] = {
        {0, 0, false, 0},           {-1, 0, true, 0},       {3, 36, false, 0},
        {0, 4294967295u, true, 0},  {2147483647, 3, false, 5}, {1000, 35, true, 69},
    };
    // clang-format on
    for(const auto& c : cases) {
        progress_view_set_progress(view, 3, 4, false);  // bars of a former call go
        progress_view_set_progress(view, c.idx, c.cycles, c.wait_next);
        EXPECT_EQ(bar_count(), c.bars) << c.idx << "/" << c.cycles;
        run_for(200);
    }
    // Past the run: every bar done, the last one growing in.
    progress_view_set_progress(view, 2147483647, 3, false);
    for(uint32_t i = 0; i < 5; i++) EXPECT_NE(top(bar(i)), kGrey) << i;
    EXPECT_EQ(cover(bar(3)), nullptr);
    EXPECT_NE(cover(bar(4)), nullptr);
}

// Done bars in their state's gradient; the current one covered in grey
// that shrinks away after a second.
TEST_F(ProgressViewTest, DoneBarsAreColouredAndTheCurrentOneGrowsIn) {
    progress_view_set_progress(view, 2, 3, false);
    ASSERT_EQ(bar_count(), 5u);
    const uint32_t tops[] = {0xFF0002, 0x00E96B, 0xFF0002, kGrey, kGrey};
    const uint32_t bottoms[] = {0x9B0000, 0x00833D, 0x9B0000, kGrey, kGrey};
    for(uint32_t i = 0; i < 5; i++) {
        EXPECT_EQ(top(bar(i)), tops[i]) << i;
        EXPECT_EQ(bottom(bar(i)), bottoms[i]) << i;
        EXPECT_EQ(cover(bar(i)) != nullptr, i == 2) << i;
    }
    lv_obj_t* grey = cover(bar(2));
    auto cover_width = [&] {
        lv_obj_update_layout(grey);
        return lv_obj_get_width(grey);
    };
    EXPECT_EQ(cover_width(), 18);
    run_for(960);
    EXPECT_EQ(cover_width(), 18);
    run_for(200);
    const int32_t shrinking = cover_width();
    EXPECT_GT(shrinking, 0);
    EXPECT_LT(shrinking, 18);
    // It shrinks towards the bar's right end.
    lv_area_t c, b;
    lv_obj_get_coords(grey, &c);
    lv_obj_get_coords(bar(2), &b);
    EXPECT_EQ(c.x2, b.x2);
    run_for(200);
    EXPECT_EQ(cover_width(), 0);
}

// Waiting for the next interval: done bars dimmed to half, the next one
// blinking between grey and its highlight for as long as it is shown.
TEST_F(ProgressViewTest, WaitingDimsTheDoneBarsAndBlinksTheNextOne) {
    progress_view_set_progress(view, 2, 3, true);
    const lv_color_t work_top = lv_color_darken(lv_color_hex(0xFF0002), LV_OPA_50);
    EXPECT_EQ(top(bar(0)), hex(work_top));
    EXPECT_EQ(bottom(bar(1)), hex(lv_color_darken(lv_color_hex(0x00833D), LV_OPA_50)));
    EXPECT_EQ(top(bar(2)), hex(work_top));
    for(uint32_t i = 0; i < 5; i++) EXPECT_EQ(cover(bar(i)), nullptr) << i;
    EXPECT_EQ(top(bar(4)), kGrey);

    // Rest's highlight is 0x00FB91 top and bottom.
    EXPECT_EQ(top(bar(3)), kGrey);
    run_for(960);
    EXPECT_EQ(top(bar(3)), kGrey);
    for(int round = 0; round < 3; round++) {
        bool lit = false, dark = false;
        for(uint32_t t = 0; t < 2000; t += 8) {
            tick();
            lit = lit || (top(bar(3)) == 0x00FB91 && bottom(bar(3)) == 0x00FB91);
            dark = dark || top(bar(3)) == kGrey;
        }
        EXPECT_TRUE(lit) << round;
        EXPECT_TRUE(dark) << round;
    }

    // Before the first interval is done, the first bar is the one to come.
    progress_view_set_progress(view, -1, 3, true);
    run_for(1500);
    EXPECT_EQ(top(bar(0)), 0xFE567A);
    EXPECT_EQ(bottom(bar(0)), 0xE80919);
    for(uint32_t i = 1; i < 5; i++) EXPECT_EQ(top(bar(i)), kGrey) << i;
}

// Past the sixth interval the row scrolls to show the bar seven ahead (or
// the last), animated after 600 ms, or at once while waiting.
TEST_F(ProgressViewTest, LongRunsScrollToTheBarsAhead) {
    auto right_edge_of = [&](uint32_t i) {
        lv_obj_update_layout(row());
        lv_area_t a;
        lv_obj_get_coords(bar(i), &a);
        return a.x2;
    };
    progress_view_set_progress(view, 5, 35, false);
    run_for(1500);
    EXPECT_EQ(lv_obj_get_scroll_x(row()), 0);

    progress_view_set_progress(view, 10, 35, false);
    run_for(560);
    EXPECT_EQ(lv_obj_get_scroll_x(row()), 0);
    run_for(600);
    EXPECT_GT(lv_obj_get_scroll_x(row()), 0);
    EXPECT_LE(right_edge_of(17), 71);
    EXPECT_GT(right_edge_of(18), 71);

    progress_view_set_progress(view, 12, 35, true);
    EXPECT_LE(right_edge_of(19), 71);
    EXPECT_GT(right_edge_of(20), 71);

    progress_view_set_progress(view, 66, 35, true);
    EXPECT_EQ(right_edge_of(68), 71);
}

TEST_F(ProgressViewTest, GoldenFrames) {
    // The third interval (work) just done, grown in.
    progress_view_set_progress(view, 2, 4, false);
    run_for(1500);
    refresh();
    EXPECT_EQ(golden("kivo_progress_view_4_cycles_grown", front), "");
    // Waiting for the fourth (rest): done bars dimmed, the next one lit.
    progress_view_set_progress(view, 2, 4, true);
    run_for(1504);
    refresh();
    EXPECT_EQ(golden("kivo_progress_view_4_cycles_waiting", front), "");
}

}  // namespace
