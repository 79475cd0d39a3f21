// The status lights service behind the real co-processor simulator: what
// it sends on the StatusLights channel is what the simulator reports on its
// control socket. With a test card for the stored brightness and a light
// hub the test publishes on.
#include "status_lights.h"

#include <light_sensor.h>

#include <zelk/core/pubsub.h>
#include <zelk/core/record.h>
#include <zelk/core/thread.h>

#include "intercom_link_test_support.h"
#include "kernel_test_support.h"
#include "storage_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace {

// Set once in SetUpTestSuite and shared by all tests, so each test starts from the state the one
// before it left. The check for 0.05 relies on no light level having been published yet.
Storage* s_storage = nullptr;
StatusLights* s_lights = nullptr;
ZelkPubSub* s_light_hub = nullptr;

// The ": " belongs to the match, so "status lights" does not pick up the line of "status lights
// brightness". Gives an empty string when no line has the key.
std::string simulator(const std::string& key) {
    for(const std::string& line : intercom_test::control("status")) {
        if(line.rfind(key + ": ", 0) == 0) return line.substr(key.size() + 2);
    }
    return "";
}

// Polls because a command reaches the simulator some time after the call that caused it. The
// deadline is tested only after a mismatch, so the value is compared at least once whatever the
// limit.
bool wait_simulator(const std::string& key, const std::string& value, int limit_ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while(simulator(key) != value) {
        if(std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::string config() {
    std::string text;
    storage_test::run_as("status_lights_test", [&] {
        text = storage_test::read_file(s_storage, "/ext/apps_data/status_lights/config.json");
    });
    return text;
}

class StatusLightsService : public ::testing::Test {
protected:
    // The order matters: both records and the stored file are in place before the service thread
    // starts, so its first look at the configuration finds the value 101.
    static void SetUpTestSuite() {
        s_storage = storage_test::start();
        intercom_test::start_link_with_simulator();
        kernel_test::run_in_task([] {
            zelk_record_create(RECORD_STORAGE, s_storage);
            s_light_hub = zelk_pubsub_alloc();
            zelk_record_create(RECORD_LIGHT_SENSOR_EVENTS, s_light_hub);
        });
        // A stored value the service does not take: read as automatic.
        storage_test::run_as("status_lights_test", [] {
            // Parent first, one level per call. The results are ignored, since a folder may
            // already be there.
            storage_common_mkdir(s_storage, "/ext/apps_data");
            storage_common_mkdir(s_storage, "/ext/apps_data/status_lights");
            ASSERT_TRUE(storage_test::write_file(s_storage, "/ext/apps_data/status_lights/config.json",
                                                 "{\"brightness\": 101}"));
        });
        kernel_test::run_in_task([] {
            ZelkThread* thread = zelk_thread_alloc_ex("StatusLightsSrv", 1024, status_lights_srv, nullptr);
            zelk_thread_set_appid(thread, "status_lights");
            zelk_thread_start(thread);
            s_lights = static_cast<StatusLights*>(zelk_record_open(RECORD_STATUS_LIGHTS));
        });
    }

    static void publish_level(uint8_t level) {
        kernel_test::run_in_task([&] {
            LightSensorEvent event = {LightSensorEventTypeLightLevelChanged, level};
            zelk_pubsub_publish(s_light_hub, &event);
        });
    }
};

TEST_F(StatusLightsService, StartsAutomaticWhenTheStoredValueIsInvalid) {
    // 0 x 85 / 10 + 5 is 5 percent, sent as 0.05.
    EXPECT_TRUE(wait_simulator("status lights brightness", "0.05"));  // level 0
    // 255 stands for automatic, and the file is expected to hold it in place of the refused 101.
    EXPECT_NE(config().find("255"), std::string::npos) << config();
}

TEST_F(StatusLightsService, PresetsReachTheCoprocessor) {
    kernel_test::run_in_task([] {
        status_lights_run_preset(s_lights, StatusLightsPresetStaticColor, Color{0, 0, 255, 255});
    });
    // Color lists blue, green, red, alpha, while the simulator prints red first.
    EXPECT_TRUE(wait_simulator("status lights", "StaticColor rgb 255,0,0"));
    kernel_test::run_in_task([] {
        status_lights_run_preset(s_lights, StatusLightsPresetBlink, Color{0x30, 0x20, 0x10, 0xFF});
    });
    EXPECT_TRUE(wait_simulator("status lights", "Blink rgb 16,32,48"));
}

TEST_F(StatusLightsService, BrightnessFixedOrFollowingTheLightLevel) {
    publish_level(10);
    EXPECT_TRUE(wait_simulator("status lights brightness", "0.90"));
    kernel_test::run_in_task([] { status_lights_set_brightness(s_lights, 40); });
    EXPECT_TRUE(wait_simulator("status lights brightness", "0.40"));
    EXPECT_NE(config().find("40"), std::string::npos) << config();
    // Fixed: a level change is only stored.
    publish_level(2);
    // Waiting for this preset to show up gives a wrongly sent brightness time to arrive, so the
    // 0.40 below is checked without a fixed delay.
    kernel_test::run_in_task([] { status_lights_run_preset(s_lights, StatusLightsPresetFade, Color{0, 0, 0, 0}); });
    EXPECT_TRUE(wait_simulator("status lights", "Fade rgb 0,0,0"));
    EXPECT_EQ(simulator("status lights brightness"), "0.40");
    kernel_test::run_in_task([] { status_lights_set_brightness(s_lights, 255); });
    // The level published while the brightness was fixed takes effect now: 2 x 85 / 10 + 5 = 22.
    EXPECT_TRUE(wait_simulator("status lights brightness", "0.22"));  // level 2
    kernel_test::run_in_task([] { status_lights_set_brightness(s_lights, 100); });
    EXPECT_TRUE(wait_simulator("status lights brightness", "1.00"));
}

TEST_F(StatusLightsService, FullQueueDropsWithALogLine) {
    // Above the service's priority: it cannot take a message until this
    // task ends, so the ninth and later find the queue full.
    size_t before = intercom_test::count_log("Queue full");
    kernel_test::run_in_task(
        [] {
            // The index goes into the blue byte, so the report tells which call came through last:
            // 7 is the eighth, and 8 and 9 must never arrive.
            for(int i = 0; i < 10; ++i) {
                status_lights_run_preset(s_lights, StatusLightsPresetStaticColor, Color{(uint8_t)i, 0, 0, 255});
            }
        },
        24);
    // Ten calls against eight places leave two dropped, hence two lines more than were counted
    // before.
    EXPECT_GE(intercom_test::wait_log("Queue full", 5000, before + 2), 0);
    // The eight queued ones are carried out, in order.
    EXPECT_TRUE(wait_simulator("status lights", "StaticColor rgb 0,0,7"));
}

}  // namespace
