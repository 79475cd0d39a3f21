// What the application shows of the timer outside the displays, behind the
// real link with the co-processor simulator: the status lights' preset and
// colour, and the Matter switch, which is on exactly for a work interval
// that is not paused.
#include "kivo_app_i.h"

#include <light_sensor.h>

#include <zelk/core/pubsub.h>
#include <zelk/core/record.h>
#include <zelk/core/thread.h>

#include "intercom_link_test_support.h"
#include "kernel_test_support.h"
#include "storage_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace {

// Looks for the first status line that starts with the key, a colon and a space, and returns the
// rest: "matter switch: on" gives "on" for the key "matter switch", the 2 skipping the colon and
// the space. With no such line the result is empty, so a misspelt key looks like a value that has
// not come yet.
std::string simulator(const std::string& key) {
    for(const std::string& line : intercom_test::control("status")) {
        if(line.rfind(key + ": ", 0) == 0) return line.substr(key.size() + 2);
    }
    return "";
}

// Polls the simulator's status until `key` shows `value`, for at most 10 s.
bool wait_simulator(const std::string& key, const std::string& value) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while(simulator(key) != value) {
        // The deadline is looked at only after a mismatch, so a value that has arrived counts even
        // if the time has just run out.
        if(std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

KivoApp s_app;

class KivoAppStatus : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Storage* storage = storage_test::start();
        intercom_test::start_link_with_simulator();
        kernel_test::run_in_task([storage] {
            // Both records are created before the two service threads start, and the services' own
            // records are opened only after that.
            zelk_record_create(RECORD_STORAGE, storage);
            zelk_record_create(RECORD_LIGHT_SENSOR_EVENTS, zelk_pubsub_alloc());
            ZelkThread* lights = zelk_thread_alloc_ex("StatusLightsSrv", 1024, status_lights_srv, nullptr);
            zelk_thread_set_appid(lights, "status_lights");
            zelk_thread_start(lights);
            zelk_thread_start(zelk_thread_alloc_service("MatterSrv", 4096, matter_srv, nullptr));
            // Clearing has to come before the two handles are stored, or it would wipe them. They
            // are the only fields set here; the rest of the application stays zero.
            memset(&s_app, 0, sizeof s_app);
            s_app.status_lights = static_cast<StatusLights*>(zelk_record_open(RECORD_STATUS_LIGHTS));
            s_app.matter = static_cast<MatterSrv*>(zelk_record_open(RECORD_MATTER));
        });
    }
    static void apply(KivoTimerState state, bool paused) {
        // The lambda holds references to the arguments, so it must have run before this method
        // returns.
        kernel_test::run_in_task([&] { kivo_apply_timer_status(&s_app, state, paused); });
    }
};

TEST_F(KivoAppStatus, LightsAndSwitchFollowWorkRestAndPause) {
    struct Step {
        KivoTimerState state;
        bool paused;
        const char* lights;
        const char* matter;
    };
    // The steps share one application and build on each other: the idle step expects green because
    // rest came just before it, and would expect red straight after work.
    const Step steps[] = {
        {KivoTimerStateWork, false, "StaticColor rgb 150,0,0", "on"},
        {KivoTimerStateWork, true, "Off rgb 0,0,0", "off"},
        {KivoTimerStateWork, false, "StaticColor rgb 150,0,0", "on"},
        {KivoTimerStateRest, false, "StaticColor rgb 10,150,5", "off"},
        {KivoTimerStateIdle, false, "StaticColor rgb 10,150,5", "off"},  // Idle leaves the lights
        {KivoTimerStateRest, true, "Off rgb 0,0,0", "off"},
    };
    for(const Step& step : steps) {
        apply(step.state, step.paused);
        // The new state travels over the link, so it is polled for and not read once.
        EXPECT_TRUE(wait_simulator("status lights", step.lights))
            << int(step.state) << " paused " << step.paused << ": " << simulator("status lights");
        EXPECT_TRUE(wait_simulator("matter switch", step.matter)) << int(step.state) << " paused " << step.paused;
    }
}

}  // namespace
