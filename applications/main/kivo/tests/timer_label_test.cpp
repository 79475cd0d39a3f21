// The time label of the timer screen: its formats by length, the colour of
// its last seconds, its show and hide, and how it looks (golden frames).
#include "widgets/timer_label.h"

#include <golden.h>
#include <lv_test_env.h>
#include <lv_themes.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// The label's parts, by their place in its tree.
struct Parts {
    lv_obj_t* gradient;
    lv_obj_t* layout;
    lv_obj_t* main;
    lv_obj_t* seconds;
    lv_obj_t* bottom;
};

Parts parts_of(TimerLabel* label) {
    lv_obj_t* obj = &timer_label_get_base(label)->base;
    lv_obj_t* layout = lv_obj_get_child(obj, 1);
    lv_obj_t* top = lv_obj_get_child(layout, 0);
    return {lv_obj_get_child(obj, 0), layout, lv_obj_get_child(top, 0), lv_obj_get_child(top, 1),
            lv_obj_get_child(layout, 1)};
}

std::string rgb(lv_obj_t* obj) {
    const lv_color_t c = lv_obj_get_style_prop(obj, LV_PART_MAIN, LV_STYLE_TEXT_COLOR).color;
    return std::to_string(c.red) + "," + std::to_string(c.green) + "," + std::to_string(c.blue);
}

bool near(lv_obj_t* obj, int r, int g, int b) {
    const lv_color_t c = lv_obj_get_style_prop(obj, LV_PART_MAIN, LV_STYLE_TEXT_COLOR).color;
    return std::abs(c.red - r) <= 4 && std::abs(c.green - g) <= 4 && std::abs(c.blue - b) <= 4;
}

// The position as the next frame lays it out.
int32_t x_of(lv_obj_t* obj) {
    lv_obj_update_layout(obj);
    return lv_obj_get_x(obj);
}

int32_t opa(lv_obj_t* obj) { return lv_obj_get_style_prop(obj, LV_PART_MAIN, LV_STYLE_OPA).num; }

const TimerLabelPreset kWork = {{{.b = 119, .g = 96, .r = 255, .a = 255}, {.b = 57, .g = 41, .r = 139, .a = 255}}};

class TimerLabelTest : public LvTest {
protected:
    void SetUp() override {
        LvTest::SetUp();
        lv_display_set_theme(front, lv_theme_front_alloc(front));
        screen = reinterpret_cast<Widget*>(lv_display_get_screen_active(front));
        label = timer_label_alloc(screen);
        p = parts_of(label);
    }
    void TearDown() override {
        timer_label_free(label);
        LvTest::TearDown();
    }
    Widget* screen = nullptr;
    TimerLabel* label = nullptr;
    Parts p{};
};

TEST_F(TimerLabelTest, MinutesAndSecondsUnderAnHourThenHoursAndMinutesWithTheSecondsBeside) {
    struct Case {
        uint32_t seconds;
        const char* main;
        const char* seconds_text;  // nullptr: hidden
        const lv_font_t* font;
    };
    const Case cases[] = {
        {0, "00:00", nullptr, &lv_font_ark_numerals_regular_10},
        {59, "00:59", nullptr, &lv_font_ark_numerals_regular_10},
        {3599, "59:59", nullptr, &lv_font_ark_numerals_regular_10},
        {3600, "1:00", "00", &lv_font_ark_numerals_regular_10},
        {35999, "9:59", "59", &lv_font_ark_numerals_regular_10},
        {36000, "10:00", "00", &lv_font_ark_numerals_condensed_10},
        {86400 + 61, "24:01", "01", &lv_font_ark_numerals_condensed_10},
    };
    for(const Case& c : cases) {
        timer_label_set_time(label, c.seconds);
        EXPECT_STREQ(lv_label_get_text(p.main), c.main) << c.seconds;
        EXPECT_EQ(lv_obj_get_style_prop(p.main, LV_PART_MAIN, LV_STYLE_TEXT_FONT).ptr, c.font) << c.seconds;
        EXPECT_EQ(lv_obj_has_flag(p.seconds, LV_OBJ_FLAG_HIDDEN), c.seconds_text == nullptr) << c.seconds;
        if(c.seconds_text) {
            EXPECT_STREQ(lv_label_get_text(p.seconds), c.seconds_text) << c.seconds;
        }
    }
}

// At 4 s the text fades to the base colour in a second; each of the last
// three seconds and 0 blinks to the blink colour and back; above 4 s it
// is white again.
TEST_F(TimerLabelTest, TheLastSecondsFadeToTheBaseColourAndBlink) {
    timer_label_set_preset(label, &kWork);
    timer_label_set_time(label, 5);
    run_for(1000);
    EXPECT_EQ(rgb(p.main), "255,255,255");

    timer_label_set_time(label, 4);
    run_for(496);
    const std::string halfway = rgb(p.main);
    EXPECT_NE(halfway, "255,255,255");
    EXPECT_NE(halfway, "255,96,119");
    run_for(512);
    for(lv_obj_t* text : {p.main, p.seconds, p.bottom}) EXPECT_EQ(rgb(text), "255,96,119");

    for(uint32_t seconds : {3u, 2u, 1u, 0u}) {
        timer_label_set_time(label, seconds);
        // Ticks of 8 ms land next to the turn at 333 ms, not on it.
        bool blinked = false;
        for(uint32_t t = 0; t < 400; t += 8) {
            tick();
            blinked = blinked || near(p.bottom, 139, 41, 57);
        }
        EXPECT_TRUE(blinked) << seconds;
        run_for(720);
        EXPECT_EQ(rgb(p.bottom), "255,96,119") << seconds;
    }

    // Time added back: white at once, and no blink left running.
    timer_label_set_time(label, 3);
    run_for(100);
    timer_label_set_time(label, 300);
    EXPECT_EQ(rgb(p.main), "255,255,255");
    run_for(1000);
    EXPECT_EQ(rgb(p.main), "255,255,255");
}

TEST_F(TimerLabelTest, HideAndShowSlideTheBackgroundAndFadeTheTextOnceEach) {
    timer_label_enable_background(label, true);
    timer_label_hide(label, true);
    run_for(160);
    const int32_t x_midway = x_of(p.gradient);
    EXPECT_GT(x_midway, 0);
    EXPECT_LT(x_midway, TIMER_LABEL_WIDTH);
    // A second hide does not start the slide again.
    timer_label_hide(label, true);
    EXPECT_GE(x_of(p.gradient), x_midway);
    run_for(200);
    EXPECT_EQ(x_of(p.gradient), TIMER_LABEL_WIDTH);
    EXPECT_EQ(opa(p.layout), LV_OPA_TRANSP);

    timer_label_show(label, true);
    run_for(240);
    EXPECT_EQ(opa(p.layout), LV_OPA_TRANSP);  // the text waits 250 ms
    run_for(400);
    EXPECT_EQ(opa(p.layout), LV_OPA_COVER);
    run_for(100);
    EXPECT_EQ(x_of(p.gradient), 0);

    timer_label_hide(label, false);
    EXPECT_EQ(x_of(p.gradient), TIMER_LABEL_WIDTH);
    EXPECT_EQ(opa(p.layout), LV_OPA_TRANSP);
    timer_label_show(label, false);
    EXPECT_EQ(x_of(p.gradient), 0);
    EXPECT_EQ(opa(p.layout), LV_OPA_COVER);
}

// The label as the Timer scene places it (right-middle) over a lit
// background, with and without its gradient.
TEST_F(TimerLabelTest, GoldenFrames) {
    lv_obj_set_style_bg_color(&screen->base, lv_color_make(40, 40, 120), LV_PART_MAIN);
    lv_obj_set_style_bg_opa(&screen->base, LV_OPA_COVER, LV_PART_MAIN);
    widget_set_align(timer_label_get_base(label), AlignRightMid);
    timer_label_set_time(label, 25 * 60);
    run_for(16);
    EXPECT_EQ(golden_check_in(KIVO_GOLDEN_DIR, "timer_label_25m", front), "");

    timer_label_enable_background(label, true);
    timer_label_set_time(label, 3600 + 5 * 60 + 9);
    run_for(16);
    EXPECT_EQ(golden_check_in(KIVO_GOLDEN_DIR, "timer_label_1h05_background", front), "");
}

}  // namespace
