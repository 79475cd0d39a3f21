// The overview of an Interval run: the lengths as minutes, whole hours or
// hours and minutes, the two columns splitting the width, the pulse of each
// column in turn, and how it looks (golden frame).
#include "widgets/overview_label.h"

#include <string>

#include "drawing_test_env.h"

namespace {

class OverviewLabelTest : public DrawingTest {
protected:
    void SetUp() override {
        DrawingTest::SetUp();
        label = overview_label_alloc(front_main);
    }
    void TearDown() override {
        overview_label_free(label);
        DrawingTest::TearDown();
    }
    // Column 0 is work, 1 rest; part 0 the name, 1 the length.
    lv_obj_t* column(int c) { return lv_obj_get_child(&overview_label_get_base(label)->base, c); }
    lv_obj_t* text_of(int c, int part) { return lv_obj_get_child(lv_obj_get_child(column(c), part), 0); }
    const char* text(int c, int part) { return lv_label_get_text(text_of(c, part)); }
    uint32_t color(int c, int part) {
        const lv_color_t v = lv_obj_get_style_prop(text_of(c, part), LV_PART_MAIN, LV_STYLE_TEXT_COLOR).color;
        return uint32_t(v.red) << 16 | uint32_t(v.green) << 8 | v.blue;
    }

    OverviewLabel* label = nullptr;
};

TEST_F(OverviewLabelTest, LengthsAreMinutesWholeHoursOrHoursAndMinutes) {
    // clang-format off
    const struct {
        uint32_t work_mn, rest_mn;
        const char *work, *rest;
    } cases[] = {
        {25, 5, "25m", "5m"},     {0, 59, "0m", "59m"},        {60, 120, "1h", "2h"},
        {90, 61, "1:30", "1:01"}, {1440, 485, "24h", "8:05"},   {4294967295u, 1439, "71582788:15", "23:59"},
    };
    // clang-format on
    for(const auto& c : cases) {
        overview_label_set_intervals(label, c.work_mn, c.rest_mn);
        EXPECT_STREQ(text(0, 1), c.work) << c.work_mn;
        EXPECT_STREQ(text(1, 1), c.rest) << c.rest_mn;
    }
    EXPECT_STREQ(text(0, 0), "WORK");
    EXPECT_STREQ(text(1, 0), "REST");
}

TEST_F(OverviewLabelTest, TheColumnsShareTheWidthAndCentreTheirTexts) {
    overview_label_set_intervals(label, 25, 5);
    lv_obj_update_layout(column(0));
    for(int c = 0; c < 2; c++) {
        EXPECT_EQ(lv_obj_get_width(column(c)), 36) << c;
        EXPECT_EQ(lv_obj_get_x(column(c)), 36 * c) << c;
        for(int part = 0; part < 2; part++) {
            lv_obj_t* text = lv_obj_get_child(column(c), part);
            const int32_t centre = lv_obj_get_x(text) + lv_obj_get_width(text) / 2;
            EXPECT_NEAR(centre, 18, 1) << c << "/" << part;
        }
    }
}

// Work lights up first (its name red, its length white), holds, and goes
// back to grey; rest does the same a second later.
TEST_F(OverviewLabelTest, EachColumnPulsesOnceInTurn) {
    constexpr uint32_t kGrey = 0x3F444D;
    overview_label_set_intervals(label, 25, 5);
    // clang-format off
    const struct {
        uint32_t at_ms;
        uint32_t work_name, work_length, rest_name, rest_length;
    } steps[] = {
        {0, kGrey, kGrey, kGrey, kGrey},
        {400, 0xFF0000, 0xFFFFFF, kGrey, kGrey},
        {900, 0xFF0000, 0xFFFFFF, kGrey, kGrey},
        {1400, kGrey, kGrey, 0x13F562, 0xFFFFFF},
        {1900, kGrey, kGrey, 0x13F562, 0xFFFFFF},
        {2600, kGrey, kGrey, kGrey, kGrey},
        {6000, kGrey, kGrey, kGrey, kGrey},
    };
    // clang-format on
    uint32_t now = 0;
    bool work_between = false;
    for(const auto& s : steps) {
        for(; now < s.at_ms; now += 8) {
            tick();
            const uint32_t c = color(0, 0);
            work_between = work_between || (c != kGrey && c != 0xFF0000);
        }
        EXPECT_EQ(color(0, 0), s.work_name) << std::hex << s.at_ms;
        EXPECT_EQ(color(0, 1), s.work_length) << std::hex << s.at_ms;
        EXPECT_EQ(color(1, 0), s.rest_name) << std::hex << s.at_ms;
        EXPECT_EQ(color(1, 1), s.rest_length) << std::hex << s.at_ms;
    }
    EXPECT_TRUE(work_between);  // it fades, it does not jump
}

// Work lit, rest still grey.
TEST_F(OverviewLabelTest, GoldenFrame) {
    overview_label_set_intervals(label, 25, 5);
    run_for(600);
    refresh();
    EXPECT_EQ(golden("kivo_overview_label_work_lit", front), "");
}

}  // namespace
