// The BLE service behind the real link with a co-processor that refuses one
// of the GATT services: the service ends in its error state, and a caller's
// Enable, asked for while the services come up, ends false instead of
// waiting for ever.
#include "ble_test_device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

using namespace intercom_test;

TEST(BleRefusedService, ACallersEnableEndsFalseAndNothingIsEnabled) {
    Storage* storage = ble_test::start_device();
    control("ble fault refuse-init hm10");
    Ble* ble = ble_test::start_ble();
    std::atomic<int> result{-1};
    kernel_test::spawn([ble, &result] { result = ble_start(ble) ? 1 : 0; }, 16, "caller", 2048);
    const int64_t end = now_ms() + 10000;
    while(result < 0 && now_ms() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(result.load(), 0) << "the Enable never ended\n" << log_text();
    EXPECT_GE(wait_log("[BLE] \x1b[0mError: HM10 UART - ", 1000), 0) << log_text();
    for(const std::string& line : control("trace show 1000")) {
        EXPECT_EQ(line.find("System Request Enable"), std::string::npos) << line;
    }
    std::string settings;
    storage_test::run_as("test",
                         [&] { settings = storage_test::read_file(storage, "/ext/apps_data/ble/settings.json"); });
    EXPECT_EQ(settings, "<missing>");
}

}  // namespace
