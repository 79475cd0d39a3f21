// The BLE service behind the real link with a co-processor that refuses one
// of the GATT services: the service ends in its error state, and a caller's
// Enable, asked for while the services come up, ends false instead of
// waiting for ever.
#include "intercom_link_test_support.h"
#include "kernel_test_support.h"
#include "storage_test_support.h"

#include "ble.h"

#include <board/charger.h>
#include <device_name.h>
#include <network.h>
#include <power.h>

#include <zelk/core/kernel.h>
#include <zelk/core/record.h>
#include <zelk/core/thread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

using namespace intercom_test;

TEST(BleRefusedService, ACallersEnableEndsFalseAndNothingIsEnabled) {
    Storage* storage = storage_test::start();
    board_charger_attach();
    board_charger_set_battery(true, 3900);
    start_link_with_simulator();
    control("ble fault refuse-init hm10");
    std::atomic<int> result{-1};
    std::atomic<int64_t> ms{-1};
    kernel_test::run_in_task([&] {
        zelk_record_create(RECORD_STORAGE, storage);
        ZelkThread* power = zelk_thread_alloc_ex("PowerSrv", 2048, power_srv_app, nullptr);
        zelk_thread_set_appid(power, "power_srv");
        zelk_thread_start(power);
        device_name_startup();
        network_on_system_start();
        ZelkThread* thread = zelk_thread_alloc_ex("BleSrv", 2048, ble_srv, nullptr);
        zelk_thread_set_appid(thread, "ble");
        zelk_thread_start(thread);
        auto* ble = static_cast<Ble*>(zelk_record_open(RECORD_BLE));
        kernel_test::spawn(
            [ble, &result, &ms] {
                const uint32_t start = zelk_get_tick();
                result = ble_start(ble) ? 1 : 0;
                ms = (int64_t)(zelk_get_tick() - start);
            },
            16, "caller", 2048);
    });
    const int64_t end = now_ms() + 10000;
    while(result < 0 && now_ms() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(result.load(), 0) << "the Enable never ended\n" << log_text();
    EXPECT_GE(wait_log("[BLE] \x1b[0mError: HM10 UART - ", 1000), 0) << log_text();
    for(const std::string& line : control("trace show 1000")) {
        EXPECT_EQ(line.find("System Request Enable"), std::string::npos) << line;
    }
    std::string settings;
    storage_test::run_as("test", [&] { settings = storage_test::read_file(storage, "/ext/apps_data/ble/settings.json"); });
    EXPECT_EQ(settings, "<missing>");
}

}  // namespace
