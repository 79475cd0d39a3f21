// The countdown against the real-time clock: its formats, a time that has passed, 256 hours and
// more, a restart in the same second, and the timer that follows the clock.
#include <chip/models.h>
#include <zelk_hal_rtc.h>

#include <cstdio>
#include <string>

#include "countdown.h"
#include "drawing_test_env.h"

namespace {

class CountdownTest : public DrawingTest {
protected:
    void TearDown() override {
        chip_rtc_set_offset_ms(0);
        DrawingTest::TearDown();
    }
    static std::string text(Countdown* c) {
        return lv_label_get_text(lv_obj_get_child(&countdown_get_base(c)->base, 0));
    }
    // Begins at `offset` seconds from the clock's now and returns the text shown at once. The
    // clock runs on, so a begin that straddles a second is made again.
    static std::string begin_at(Countdown* c, int64_t offset, CountdownDirection direction, CountdownShowHour hours) {
        for(;;) {
            const time_t now = zelk_hal_rtc_get_timestamp();
            countdown_begin(c, time_t(now + offset), direction, hours);
            std::string shown = text(c);
            if(zelk_hal_rtc_get_timestamp() == now) return shown;
        }
    }
};

TEST_F(CountdownTest, FormatsTheDifferenceFromTheClock) {
    struct Case {
        int64_t offset;
        CountdownDirection direction;
        CountdownShowHour hours;
        const char* shown;
    } cases[] = {
        {90, CountdownDirectionTimeLeft, CountdownShowHourWhenNonZero, "01:30"},
        {90, CountdownDirectionTimeLeft, CountdownShowHourAlways, "00:01:30"},
        {0, CountdownDirectionTimeLeft, CountdownShowHourWhenNonZero, "00:00"},
        {-45, CountdownDirectionTimeLeft, CountdownShowHourAlways, "00:00:00"},
        {3723, CountdownDirectionTimeLeft, CountdownShowHourWhenNonZero, "01:02:03"},
        {-3 * 86400, CountdownDirectionTimeSince, CountdownShowHourWhenNonZero, "72:00:00"},
        {59, CountdownDirectionTimeSince, CountdownShowHourWhenNonZero, "00:00"},
        // 255 hours and more, not cut to 8 bits (300 h would have shown as 44).
        {255 * 3600 + 3599, CountdownDirectionTimeLeft, CountdownShowHourWhenNonZero, "255:59:59"},
        {256 * 3600, CountdownDirectionTimeLeft, CountdownShowHourWhenNonZero, "256:00:00"},
        {300 * 3600 + 61, CountdownDirectionTimeLeft, CountdownShowHourWhenNonZero, "300:01:01"},
        {-10000 * 3600LL, CountdownDirectionTimeSince, CountdownShowHourAlways, "10000:00:00"},
    };
    Countdown* c = countdown_alloc(front_main);
    for(const Case& k : cases)
        EXPECT_EQ(begin_at(c, k.offset, k.direction, k.hours), k.shown) << k.offset << " " << k.direction;
}

TEST_F(CountdownTest, RestartInTheSameSecondShowsTheNewTextAtOnce) {
    Countdown* c = countdown_alloc(front_main);
    for(;;) {
        const time_t now = zelk_hal_rtc_get_timestamp();
        countdown_begin(c, now + 90, CountdownDirectionTimeLeft, CountdownShowHourWhenNonZero);
        countdown_begin(c, now + 300, CountdownDirectionTimeLeft, CountdownShowHourWhenNonZero);
        const std::string shown = text(c);
        if(zelk_hal_rtc_get_timestamp() != now) continue;
        EXPECT_EQ(shown, "05:00");
        break;
    }
}

TEST_F(CountdownTest, TimerFollowsTheClock) {
    Countdown* c = countdown_alloc(front_main);
    const time_t now = zelk_hal_rtc_get_timestamp();
    countdown_begin(c, now + 3600, CountdownDirectionTimeLeft, CountdownShowHourWhenNonZero);
    // Ten minutes and a second later on the clock (its second changes): the next 100 ms check
    // shows it.
    chip_rtc_set_offset_ms(601 * 1000);
    run_for(104);
    const std::string shown = text(c);
    const int64_t left = int64_t(now + 3600) - zelk_hal_rtc_get_timestamp();
    // Read at the last check, a moment before `left` was.
    auto mm_ss = [](int64_t s) {
        char t[8];
        std::snprintf(t, sizeof t, "%02d:%02d", int(s / 60), int(s % 60));
        return std::string(t);
    };
    EXPECT_TRUE(shown == mm_ss(left) || shown == mm_ss(left + 1)) << shown << ", left " << left;
    EXPECT_LE(left, 2999);

    countdown_free(c);
    run_for(200);  // its timer went with it
}

TEST_F(CountdownTest, FormatsOnBothDisplays) {
    countdown_scene(front_main);
    countdown_scene(back_main);
    refresh();
    EXPECT_EQ(golden("countdown_formats_front", front), "");
    EXPECT_EQ(golden("countdown_formats_back", back), "");
}

}  // namespace
