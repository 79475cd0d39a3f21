// The front display service on its thread with the power service, a test
// card and the matrix model: the newest frame wins while a transfer runs,
// a brightness change is stored and re-sends the frame, a stored value no
// owner takes reads as automatic, and a frame-done or supply-line interrupt
// that finds the queue full is not lost. Pictures come back from the matrix
// model (decoded from the bit stream) and are compared with golden PNGs
// made by this test (KIVO_UPDATE_GOLDEN=1) and looked at when made.
#include "front_display.h"

#include <light_sensor.h>
#include <power.h>

#include <zelk_hal.h>

#include <zelk/core/pubsub.h>
#include <zelk/core/record.h>
#include <zelk/core/thread.h>

#include <board/charger.h>
#include <board/led_matrix.h>
#include <chip/models.h>

#include "kernel_test_support.h"
#include "storage_test_support.h"

#include <lodepng.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

Storage* s_storage = nullptr;
FrontDisplaySrv* s_display = nullptr;
ZelkPubSub* s_light_hub = nullptr;

bool wait_until(const std::function<bool()>& done, int limit_ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while(!done()) {
        if(std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::string config() {
    std::string text;
    storage_test::run_as("front_display_test", [&] {
        text = storage_test::read_file(s_storage, "/ext/apps_data/front_display/config.json");
    });
    return text;
}

// Colour bars, a white border and a diagonal: every row and column group
// of the matrix's wiring shows in it.
std::vector<uint8_t> test_pattern() {
    std::vector<uint8_t> frame(FRONT_DISPLAY_FRAME_SIZE);
    for(uint32_t y = 0; y < 16; ++y) {
        for(uint32_t x = 0; x < 72; ++x) {
            uint8_t* p = &frame[(y * 72 + x) * 3];  // blue, green, red
            uint32_t bar = x / 12;
            p[0] = (bar & 1) ? 255 : 0;
            p[1] = (bar & 2) ? 255 : 0;
            p[2] = (bar & 4) || bar == 0 ? (uint8_t)(255 - y * 8) : 0;
            if(x == 0 || y == 0 || x == 71 || y == 15) p[0] = p[1] = p[2] = 255;
            if(x == y * 4 + 4) p[0] = p[1] = p[2] = 0;
        }
    }
    return frame;
}

// The matrix comes to show the golden picture once the frames in flight
// have landed, and keeps it: what the service sends last is what stays. A
// picture that differs is looked for again until the limit, then reported.
void expect_golden(const std::string& name) {
    std::string golden = std::string(KIVO_FRONT_DISPLAY_GOLDEN_DIR) + "/" + name;
    // The process id keeps copies of this test run at once apart.
    std::string shot = testing::TempDir() + std::to_string(getpid()) + "_" + name;
    if(getenv("KIVO_UPDATE_GOLDEN")) {
        // Made by hand on a quiet host, then looked at: the picture left
        // once 100 ms of device time brought no new frame.
        uint64_t frames;
        do {
            frames = board_led_matrix_view().frames;
            kern_tick_wait_from_host(100, 10000);
        } while(board_led_matrix_view().frames != frames);
        ASSERT_TRUE(board_led_matrix_write_png(golden));
    }
    std::vector<uint8_t> want;
    unsigned w = 0, h = 0;
    ASSERT_EQ(lodepng::decode(want, w, h, golden, LCT_RGB, 8), 0u) << golden;
    ASSERT_EQ(w * h * 3, board_led_matrix_shown().size());
    bool shown = wait_until([&] { return board_led_matrix_shown() == want; });
    if(shown) {
        // A frame sent after the golden one would be a stale one.
        kern_tick_wait_from_host(50, 10000);
        shown = board_led_matrix_shown() == want;
    }
    ASSERT_TRUE(board_led_matrix_write_png(shot));
    EXPECT_TRUE(shown) << "the matrix differs from " << golden << " (see " << shot << ")";
}

class FrontDisplayService : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char folder[] = "/tmp/front_display_test_XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        chip_set_state_folder(folder);
        chip_set_reset_handler([] {});
        board_charger_attach();
        board_charger_set_battery(true, 3900);
        board_led_matrix_attach();
        s_storage = storage_test::start();
        kernel_test::run_in_task([] {
            zelk_record_create(RECORD_STORAGE, s_storage);
            zelk_hal_init_early();
            zelk_hal_init();
            s_light_hub = zelk_pubsub_alloc();
            zelk_record_create(RECORD_LIGHT_SENSOR_EVENTS, s_light_hub);
        });
        storage_test::run_as("front_display_test", [] {
            storage_common_mkdir(s_storage, "/ext/apps_data");
            storage_common_mkdir(s_storage, "/ext/apps_data/front_display");
            ASSERT_TRUE(storage_test::write_file(s_storage, "/ext/apps_data/front_display/config.json",
                                                 "{\"brightness\": -5}"));
        });
        kernel_test::run_in_task([] {
            ZelkThread* power = zelk_thread_alloc_ex("PowerSrv", 2048, power_srv_app, nullptr);
            zelk_thread_set_appid(power, "power_srv");
            zelk_thread_start(power);
            ZelkThread* thread = zelk_thread_alloc_ex("FrontDisplaySrv", 4096, front_display_srv, nullptr);
            zelk_thread_set_appid(thread, "front_display");
            zelk_thread_start(thread);
            s_display = static_cast<FrontDisplaySrv*>(zelk_record_open(RECORD_FRONT_DISPLAY));
        });
        ASSERT_TRUE(wait_until([] { return board_led_matrix_view().shown; }, 20000));
    }

    static void draw(const std::vector<uint8_t>& frame) {
        kernel_test::run_in_task([&] { front_display_draw(s_display, frame.data()); });
    }
};

TEST_F(FrontDisplayService, InvalidStoredBrightnessReadsAsAutomatic) {
    uint8_t brightness = 0;
    kernel_test::run_in_task([&] { brightness = front_display_get_brightness_setting(s_display); });
    EXPECT_EQ(brightness, 255);
    EXPECT_NE(config().find("255"), std::string::npos) << config();
}

TEST_F(FrontDisplayService, DrawnFrameIsShownAsSent) {
    kernel_test::run_in_task([] { front_display_set_brightness(s_display, 100); });
    uint64_t frames = board_led_matrix_view().frames;
    draw(test_pattern());
    ASSERT_TRUE(wait_until([&] { return board_led_matrix_view().frames > frames; }));
    // The brightness change may have sent the old frame just before.
    expect_golden("front_pattern.png");
}

TEST_F(FrontDisplayService, NewestOfABurstIsSentAfterTheTransfer) {
    std::vector<uint8_t> a(FRONT_DISPLAY_FRAME_SIZE, 40), b(FRONT_DISPLAY_FRAME_SIZE, 80), c = test_pattern();
    for(auto& v : c) v = (uint8_t)(255 - v);
    uint64_t frames = board_led_matrix_view().frames;
    draw(a);
    draw(b);
    draw(c);
    // What stays is the newest, after at most one transfer per draw.
    expect_golden("front_pattern_inverted.png");
    EXPECT_GT(board_led_matrix_view().frames, frames);
    EXPECT_LE(board_led_matrix_view().frames - frames, 3u);
}

TEST_F(FrontDisplayService, BrightnessIsStoredAndResendsTheFrame) {
    std::vector<uint8_t> white(FRONT_DISPLAY_FRAME_SIZE, 255);
    draw(white);
    ASSERT_TRUE(wait_until([] { return board_led_matrix_shown()[0] == 255; }));
    uint64_t frames = board_led_matrix_view().frames;
    kernel_test::run_in_task([] { front_display_set_brightness(s_display, 40); });
    // 40 % of full scale, seen through the matrix's curve: 255 x 0.4 ^ 0.35.
    EXPECT_TRUE(wait_until([] { return board_led_matrix_shown()[0] == 185; }));
    EXPECT_GT(board_led_matrix_view().frames, frames);
    EXPECT_TRUE(wait_until([] { return config().find("40") != std::string::npos; })) << config();
    // Automatic at level 10 is full brightness; a level above 10 is 10.
    kernel_test::run_in_task([] { front_display_set_brightness(s_display, 255); });
    kernel_test::run_in_task([] {
        LightSensorEvent event = {LightSensorEventTypeLightLevelChanged, 12};
        zelk_pubsub_publish(s_light_hub, &event);
    });
    EXPECT_TRUE(wait_until([] { return board_led_matrix_shown()[0] == 255; }));
    kernel_test::run_in_task([] {
        LightSensorEvent event = {LightSensorEventTypeLightLevelChanged, 0};
        zelk_pubsub_publish(s_light_hub, &event);
    });
    // Level 0: 25 %, 255 x 0.25 ^ 0.35.
    EXPECT_TRUE(wait_until([] { return board_led_matrix_shown()[0] == 157; }));
}

TEST_F(FrontDisplayService, FrameDoneThatFindsTheQueueFullIsNotLost) {
    std::vector<uint8_t> a(FRONT_DISPLAY_FRAME_SIZE, 90), b = test_pattern();
    // Above the service's priority: once the frame is armed the service
    // cannot drain its queue until this task lets go.
    kernel_test::run_in_task(
        [&] {
            uint64_t frames = board_led_matrix_view().frames;
            front_display_draw(s_display, a.data());
            for(int i = 0; i < 8; ++i) front_display_set_brightness(s_display, 100);
            // The transfer completes meanwhile: its interrupt finds eight
            // messages waiting.
            while(board_led_matrix_view().frames == frames) {
            }
        },
        24);
    draw(b);
    // With the frame-done lost the service would wait for it for ever and
    // never send again.
    EXPECT_TRUE(wait_until([] {
        std::vector<uint8_t> shown = board_led_matrix_shown();
        return shown[0] == 255 && shown[1] == 255 && shown[2] == 255;
    }));
    expect_golden("front_pattern.png");
}

TEST_F(FrontDisplayService, PowerLineEdgeThatFindsTheQueueFullIsNotLost) {
    ASSERT_TRUE(wait_until([] { return board_led_matrix_view().shown; }));
    // Above the service's priority, as in the test before: the supply fails
    // while eight messages wait, so its interrupt finds the queue full.
    kernel_test::run_in_task(
        [] {
            for(int i = 0; i < 8; ++i) front_display_set_brightness(s_display, 100);
            board_led_matrix_set_supply(false);
        },
        24);
    // The service stops the matrix (its row scan) ...
    ASSERT_TRUE(wait_until([] { return !chip_scan_stats().running; }));
    // ... and so restarts it when the supply returns: with the Off lost it
    // would count the matrix as running and ignore the On.
    uint64_t cycles = board_led_matrix_view().supply_cycles;
    board_led_matrix_set_supply(true);
    EXPECT_TRUE(wait_until([] { return board_led_matrix_view().shown; }, 20000));
    EXPECT_GT(board_led_matrix_view().supply_cycles, cycles);  // its own power reset
}

}  // namespace
