// The timer card on the back display with the GUI service running: the time left in its two
// formats, the header and time shown and hidden in place, and the whole card on the panel.
#include "widgets/timer_card.h"

#include <gtest/gtest.h>

#include <kernel/host.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "gui_test_support.h"
#include "kernel_test_support.h"

namespace {

// Made once for the suite and shared by its tests, while each test gets a card of its own.
Gui* s_gui;

// The GUI service runs beside the tests, so card calls and reads of its LVGL objects go through
// here.
void locked(const std::function<void()>& body) { gui_test::locked(s_gui, body); }

class TimerCardTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The header's marks from the build's asset pack.
        std::vector<std::pair<std::string, std::string>> files;
        for(const char* path : {TIMER_CARD_LEFT_IMAGE_PATH, TIMER_CARD_RIGHT_IMAGE_PATH}) {
            KernHostHeapScope host_heap;
            // Skips the leading "/ext", so "/ext/a.bin" would be read from "/a.bin" under the
            // host's asset folder. The full path is kept for the file handed to the GUI start,
            // where the card looks for it.
            std::ifstream in(std::string(KIVO_ASSETS_EXT_DIR) + (path + strlen("/ext")), std::ios::binary);
            std::stringstream bytes;
            bytes << in.rdbuf();
            // A file that could not be opened also ends up here as empty bytes, and the failure
            // names its path.
            ASSERT_FALSE(bytes.str().empty()) << path;
            files.emplace_back(path, bytes.str());
        }
        s_gui = gui_test::start_at_full_brightness(files);
        ASSERT_NE(s_gui, nullptr);
    }
    void SetUp() override {
        locked([this] {
            card = timer_card_alloc(gui_layer_get_root_widget(gui_get_layer(s_gui, GuiLayerIdMain), GuiDisplayIdBack));
        });
    }
    void TearDown() override {
        locked([this] { timer_card_free(card); });
    }
    // Parts by their place: header row (mark, "ACTIVE", mark), mirror, bottom row (time, "LEFT").
    lv_obj_t* part(int32_t row, int32_t index) {
        return lv_obj_get_child(lv_obj_get_child(&timer_card_get_base(card)->base, row), index);
    }
    // A label widget's text, held by its inner library label.
    static const char* text_of(lv_obj_t* label) { return lv_label_get_text(lv_obj_get_child(label, 0)); }
    static int32_t opa(lv_obj_t* obj) { return lv_obj_get_style_prop(obj, LV_PART_MAIN, LV_STYLE_OPA).num; }

    TimerCard* card = nullptr;
};

TEST_F(TimerCardTest, MinutesAndSecondsUnderAnHourThenHoursMinutesAndSeconds) {
    struct Case {
        uint32_t seconds;
        const char* text;
    };
    // The cases sit on both sides of the format change: 3599 is 59 * 60 + 59, the last value
    // without hours, and 3600 the first with them. 36061 is 10 h, 1 min and 1 s; 360000 is 100 h,
    // so hours neither wrap at 24 nor stop at two digits.
    const Case cases[] = {
        {0, "00:00"}, {59, "00:59"}, {3599, "59:59"}, {3600, "1:00:00"}, {36061, "10:01:01"}, {360000, "100:00:00"},
    };
    locked([&] {
        EXPECT_STREQ(text_of(part(0, 1)), "ACTIVE");
        EXPECT_STREQ(text_of(part(2, 1)), "LEFT");
        for(const Case& c : cases) {
            timer_card_set_time(card, c.seconds);
            EXPECT_STREQ(text_of(part(2, 0)), c.text) << c.seconds;
        }
    });
}

TEST_F(TimerCardTest, HeaderAndTimeAreShownAndHiddenInPlace) {
    locked([&] {
        // LVGL works out positions lazily, so the layout is brought up to date before the y is
        // read.
        lv_obj_update_layout(&timer_card_get_base(card)->base);
        const int32_t mirror_y = lv_obj_get_y(lv_obj_get_child(&timer_card_get_base(card)->base, 1));
        timer_card_show_header(card, false);
        for(int32_t i = 0; i < 3; i++) EXPECT_EQ(opa(part(0, i)), LV_OPA_TRANSP) << i;
        // Hiding the header must leave the time row opaque.
        for(int32_t i = 0; i < 2; i++) EXPECT_EQ(opa(part(2, i)), LV_OPA_COVER) << i;
        timer_card_show_time(card, false);
        for(int32_t i = 0; i < 2; i++) EXPECT_EQ(opa(part(2, i)), LV_OPA_TRANSP) << i;
        // Without this second update the y could still be the one from before the hiding, and a
        // moved mirror would go unnoticed.
        lv_obj_update_layout(&timer_card_get_base(card)->base);
        EXPECT_EQ(lv_obj_get_y(lv_obj_get_child(&timer_card_get_base(card)->base, 1)), mirror_y);
        timer_card_show_header(card, true);
        timer_card_show_time(card, true);
        for(int32_t i = 0; i < 3; i++) EXPECT_EQ(opa(part(0, i)), LV_OPA_COVER) << i;
        for(int32_t i = 0; i < 2; i++) EXPECT_EQ(opa(part(2, i)), LV_OPA_COVER) << i;
    });
}

TEST_F(TimerCardTest, TheCardHoldsItsTimeRowOnThePanel) {
    locked([&] {
        // 1199 seconds, so the card reads "19:59".
        timer_card_set_time(card, 19 * 60 + 59);
        timer_card_show_header(card, true);
        timer_card_show_time(card, true);
    });
    // Checked after the locked block has ended, so the GUI service can take the lock and draw.
    EXPECT_EQ(
        gui_test::check_panel_golden(GuiDisplayIdBack, std::string(KIVO_GOLDEN_DIR) + "/kivo_timer_card_back.png"), "");
}

}  // namespace
