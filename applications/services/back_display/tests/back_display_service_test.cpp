// The back display service on its thread with a test card, the OLED model
// and its frame-sync line: frames reach the panel on the next FR edge, the
// contrast follows the stored brightness and the light level, and the panel
// sleeps while anyone holds it asleep. Pictures are read back from the
// panel model (what the controller received) and compared with golden PNGs
// made by this test (KIVO_UPDATE_GOLDEN=1) and looked at when made.
#include "back_display.h"

#include <light_sensor.h>

#include <zelk_hal.h>

#include <zelk/core/pubsub.h>
#include <zelk/core/record.h>
#include <zelk/core/thread.h>

#include <board/oled.h>
#include <chip/models.h>

#include "kernel_test_support.h"
#include "storage_test_support.h"

#include <lodepng.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

Storage* s_storage = nullptr;
BackDisplaySrv* s_display = nullptr;
ZelkPubSub* s_light_hub = nullptr;

bool wait_until(const std::function<bool()>& done, int limit_ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while(!done()) {
        if(std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The settings file without its white space.
std::string config() {
    std::string text, compact;
    storage_test::run_as("back_display_test",
                         [&] { text = storage_test::read_file(s_storage, "/ext/apps_data/back_display/config.json"); });
    for(char c : text) {
        if(c != ' ' && c != '\t' && c != '\n' && c != '\r') compact += c;
    }
    return compact;
}

// Removes the settings file; false while the service has it open.
bool remove_config() {
    FS_Error error = FSE_INTERNAL;
    storage_test::run_as("back_display_test",
                         [&] { error = storage_common_remove(s_storage, "/ext/apps_data/back_display/config.json"); });
    return error == FSE_OK;
}

// Steps of grey across, a frame around the edge and a diagonal.
std::vector<uint8_t> test_pattern() {
    std::vector<uint8_t> frame(BACK_DISPLAY_L8_SIZE);
    for(uint32_t y = 0; y < 80; ++y) {
        for(uint32_t x = 0; x < 160; ++x) {
            uint8_t v = (uint8_t)((x / 10) * 17);
            if(x == 0 || y == 0 || x == 159 || y == 79) v = 0xFF;
            if(x == y * 2) v = 0x00;
            frame[y * 160 + x] = v;
        }
    }
    return frame;
}

void compare_with_golden(const std::string& name) {
    std::string golden = std::string(KIVO_BACK_DISPLAY_GOLDEN_DIR) + "/" + name;
    // The process id keeps copies of this test run at once apart.
    std::string shot = testing::TempDir() + std::to_string(getpid()) + "_" + name;
    ASSERT_TRUE(board_oled_write_png(shot));
    if(getenv("KIVO_UPDATE_GOLDEN")) {
        ASSERT_TRUE(board_oled_write_png(golden));
    }
    std::vector<uint8_t> want, got;
    unsigned w = 0, h = 0, w2 = 0, h2 = 0;
    ASSERT_EQ(lodepng::decode(want, w, h, golden, LCT_GREY, 8), 0u) << golden;
    ASSERT_EQ(lodepng::decode(got, w2, h2, shot, LCT_GREY, 8), 0u);
    ASSERT_EQ(w, w2);
    ASSERT_EQ(h, h2);
    EXPECT_TRUE(want == got) << "the panel differs from " << golden << " (see " << shot << ")";
}

uint64_t data_bytes() { return board_oled_view().data_bytes; }

class BackDisplayService : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char folder[] = "/tmp/back_display_test_XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        chip_set_state_folder(folder);
        chip_set_reset_handler([] {});
        board_oled_attach();
        s_storage = storage_test::start();
        kernel_test::run_in_task([] {
            zelk_record_create(RECORD_STORAGE, s_storage);
            zelk_hal_init_early();
            zelk_hal_init();
            s_light_hub = zelk_pubsub_alloc();
            zelk_record_create(RECORD_LIGHT_SENSOR_EVENTS, s_light_hub);
        });
        // A stored brightness no owner takes: read as automatic.
        storage_test::run_as("back_display_test", [] {
            storage_common_mkdir(s_storage, "/ext/apps_data");
            storage_common_mkdir(s_storage, "/ext/apps_data/back_display");
            ASSERT_TRUE(storage_test::write_file(s_storage, "/ext/apps_data/back_display/config.json",
                                                 "{\"brightness\": 511}"));
        });
        kernel_test::run_in_task([] {
            ZelkThread* thread = zelk_thread_alloc_ex("BackDisplaySrv", 4096, back_display_srv, nullptr);
            zelk_thread_set_appid(thread, "back_display");
            zelk_thread_start(thread);
            s_display = static_cast<BackDisplaySrv*>(zelk_record_open(RECORD_BACK_DISPLAY));
        });
    }

    static void draw(const std::vector<uint8_t>& frame) {
        kernel_test::run_in_task([&] { back_display_draw(s_display, frame.data()); });
    }
    static void publish_level(uint8_t level) {
        kernel_test::run_in_task([&] {
            LightSensorEvent event = {LightSensorEventTypeLightLevelChanged, level};
            zelk_pubsub_publish(s_light_hub, &event);
        });
    }
};

TEST_F(BackDisplayService, InvalidStoredBrightnessReadsAsAutomatic) {
    uint8_t brightness = 0;
    kernel_test::run_in_task([&] { brightness = back_display_get_brightness(s_display); });
    EXPECT_EQ(brightness, 255);
    EXPECT_EQ(config(), "{\"brightness\":255}");
    EXPECT_EQ(board_oled_view().contrast, 7);  // automatic at level 0
}

TEST_F(BackDisplayService, FrameReachesThePanelOnTheNextFrameSync) {
    board_oled_set_frame_rate(0);
    uint64_t before = data_bytes();
    draw(test_pattern());
    // Without a frame-sync edge nothing is sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(data_bytes(), before);
    board_oled_set_frame_rate(100);
    ASSERT_TRUE(wait_until([&] { return data_bytes() >= before + BACK_DISPLAY_L4_SIZE; }));
    compare_with_golden("back_pattern.png");
}

TEST_F(BackDisplayService, OnlyTheLastOfTwoDrawsBetweenEdgesIsSent) {
    board_oled_set_frame_rate(0);
    std::vector<uint8_t> first(BACK_DISPLAY_L8_SIZE, 0x55), second = test_pattern();
    for(uint32_t i = 0; i < BACK_DISPLAY_L8_SIZE; ++i) second[i] = (uint8_t)(255 - second[i]);
    uint64_t before = data_bytes();
    draw(first);
    draw(second);
    board_oled_set_frame_rate(100);
    ASSERT_TRUE(wait_until([&] { return data_bytes() >= before + BACK_DISPLAY_L4_SIZE; }));
    // Further edges send nothing new.
    uint64_t frames = board_oled_view().frames;
    ASSERT_TRUE(wait_until([&] { return board_oled_view().frames >= frames + 5; }));
    EXPECT_EQ(data_bytes(), before + BACK_DISPLAY_L4_SIZE);
    compare_with_golden("back_pattern_inverted.png");
}

TEST_F(BackDisplayService, ContrastFollowsBrightnessAndLightLevel) {
    publish_level(10);
    EXPECT_TRUE(wait_until([] { return board_oled_view().contrast == 118; }));
    kernel_test::run_in_task([] { back_display_set_brightness(s_display, 0); });
    EXPECT_TRUE(wait_until([] { return board_oled_view().contrast == 1; }));
    EXPECT_TRUE(wait_until([] { return config() == "{\"brightness\":0}"; })) << config();
    // A fixed brightness ignores the light level.
    publish_level(3);
    kernel_test::run_in_task([] { back_display_set_brightness(s_display, 200); });  // as 100
    EXPECT_TRUE(wait_until([] { return board_oled_view().contrast == 118; }));
    kernel_test::run_in_task([] { back_display_set_brightness(s_display, 255); });
    EXPECT_TRUE(wait_until([] { return board_oled_view().contrast == 16; }));  // level 3
}

TEST_F(BackDisplayService, PanelSleepsWhileAnyoneHoldsIt) {
    const std::string stored = "{\"brightness\":255}";
    // One sleep change from a panel log and a settings file made empty:
    // the display on/off commands it sent. The setting is rewritten after
    // the panel is told, so its return ends the change.
    auto change = [&](bool sleep) {
        EXPECT_TRUE(wait_until([&] { return remove_config(); }));
        board_oled_command_log(true);
        kernel_test::run_in_task([&] { back_display_sleep_mode(s_display, sleep); });
        EXPECT_TRUE(wait_until([&] { return config() == stored; })) << "each sleep change rewrites the setting";
        std::vector<uint8_t> sent;
        for(const BoardOledCommand& c : board_oled_command_log(true)) {
            if(c.command == 0xAE || c.command == 0xAF) sent.push_back(c.command);
        }
        return sent;
    };
    using Sent = std::vector<uint8_t>;
    board_oled_set_frame_rate(100);
    EXPECT_EQ(change(true), Sent{0xAE});
    EXPECT_EQ(change(true), Sent{0xAE});
    EXPECT_FALSE(board_oled_view().display_on);
    // A frame drawn while asleep is the one the panel shows once awake.
    uint64_t before = data_bytes();
    draw(test_pattern());
    // One release of two keeps the panel off; the last one wakes it.
    EXPECT_EQ(change(false), Sent{0xAE});
    EXPECT_FALSE(board_oled_view().display_on);
    EXPECT_EQ(change(false), Sent{0xAF});
    ASSERT_TRUE(wait_until([&] { return data_bytes() >= before + BACK_DISPLAY_L4_SIZE; }));
    EXPECT_TRUE(board_oled_view().display_on);
    compare_with_golden("back_pattern.png");
}

TEST_F(BackDisplayService, ACardThatStallsHoldsUpNoCallerWhileTheSettingIsSaved) {
    // The panel goes to sleep, then the service saves the setting to a card that takes no
    // request: the holder's release, a light level and a brightness return all the same, and
    // take effect once the card answers again.
    board_oled_set_frame_rate(100);
    storage_test::hold(true);
    kernel_test::run_in_task([] { back_display_sleep_mode(s_display, true); });
    ASSERT_TRUE(wait_until([] { return !board_oled_view().display_on; }));
    std::atomic<bool> returned{false};
    kernel_test::spawn(
        [&] {
            back_display_sleep_mode(s_display, false);
            LightSensorEvent event = {LightSensorEventTypeLightLevelChanged, 3};
            zelk_pubsub_publish(s_light_hub, &event);
            back_display_set_brightness(s_display, 100);
            returned = true;
        },
        16, "caller");
    EXPECT_TRUE(wait_until([&] { return returned.load(); }, 3000));
    storage_test::hold(false);
    ASSERT_TRUE(wait_until([&] { return returned.load(); }));
    EXPECT_TRUE(wait_until([] { return board_oled_view().display_on && board_oled_view().contrast == 118; }));
    EXPECT_TRUE(wait_until([] { return config() == "{\"brightness\":100}"; }));
    kernel_test::run_in_task([] { back_display_set_brightness(s_display, 255); });
    EXPECT_TRUE(wait_until([] { return config() == "{\"brightness\":255}"; }));
}

}  // namespace
