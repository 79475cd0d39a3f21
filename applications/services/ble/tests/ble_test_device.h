// The device around the BLE service in its link tests: a card with the
// storage service, the board's charger with a battery, the link with the
// co-processor simulator, and the power, device name and network services.
// Once per process.
#pragma once

#include "intercom_link_test_support.h"
#include "kernel_test_support.h"
#include "storage_test_support.h"

#include "ble.h"

#include <board/charger.h>
#include <device_name.h>
#include <network.h>
#include <power.h>

#include <zelk/core/record.h>
#include <zelk/core/thread.h>

namespace ble_test {

inline Storage* start_device() {
    Storage* storage = storage_test::start();
    board_charger_attach();
    board_charger_set_battery(true, 3900);
    intercom_test::start_link_with_simulator();
    kernel_test::run_in_task([storage] {
        zelk_record_create(RECORD_STORAGE, storage);
        ZelkThread* power = zelk_thread_alloc_ex("PowerSrv", 2048, power_srv_app, nullptr);
        zelk_thread_set_appid(power, "power_srv");
        zelk_thread_start(power);
        device_name_startup();
        network_on_system_start();
    });
    return storage;
}

// Starts "BleSrv" as the start-up table does; returns once its record exists.
inline Ble* start_ble() {
    Ble* ble = nullptr;
    kernel_test::run_in_task([&ble] {
        ZelkThread* thread = zelk_thread_alloc_ex("BleSrv", 2048, ble_srv, nullptr);
        zelk_thread_set_appid(thread, "ble");
        zelk_thread_start(thread);
        ble = static_cast<Ble*>(zelk_record_open(RECORD_BLE));
    });
    return ble;
}

}  // namespace ble_test
