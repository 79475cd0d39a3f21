#include "gui_test_support.h"

#include <chrono>
#include <thread>

#include <back_display.h>
#include <front_display.h>
#include <light_sensor.h>
#include <power.h>

#include <zelk_hal.h>

#include <zelk/core/record.h>
#include <zelk/core/thread.h>

#include <board/charger.h>
#include <board/led_matrix.h>
#include <board/oled.h>
#include <chip/models.h>

#include "kernel_test_support.h"
#include "storage_test_support.h"

#include <chrono>
#include <cstdlib>
#include <thread>

namespace gui_test {

Services start() {
    static Services services{};
    if(services.gui) return services;
    char folder[] = "/tmp/gui_test_XXXXXX";
    if(!mkdtemp(folder)) abort();
    chip_set_state_folder(folder);
    chip_set_reset_handler([] {});
    board_charger_attach();
    board_charger_set_battery(true, 3900);
    board_led_matrix_attach();
    board_oled_attach();
    Storage* storage = storage_test::start();
    kernel_test::run_in_task([&] {
        zelk_record_create(RECORD_STORAGE, storage);
        zelk_hal_init_early();
        zelk_hal_init();
        zelk_record_create(RECORD_LIGHT_SENSOR_EVENTS, zelk_pubsub_alloc());
        services.input_hub = zelk_pubsub_alloc();
        zelk_record_create(RECORD_INPUT_EVENTS, services.input_hub);
        const struct {
            const char* name;
            const char* appid;
            uint32_t stack;
            ZelkThreadCallback entry;
        } threads[] = {
            {"PowerSrv", "power_srv", 2048, power_srv_app},
            {"BackDisplaySrv", "back_display", 4096, back_display_srv},
            {"FrontDisplaySrv", "front_display", 4096, front_display_srv},
            {"Gui", "gui", 8192, gui_srv},
        };
        for(const auto& t : threads) {
            ZelkThread* thread = zelk_thread_alloc_service(t.name, t.stack, t.entry, nullptr);
            zelk_thread_set_appid(thread, t.appid);
            zelk_thread_start(thread);
        }
        services.gui = static_cast<Gui*>(zelk_record_open(RECORD_GUI));
    });
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while(!board_led_matrix_view().shown || !board_oled_view().lit) {
        if(std::chrono::steady_clock::now() > end) return Services{nullptr, services.input_hub};
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return services;
}

void locked(Gui* gui, const std::function<void()>& body) {
    kernel_test::run_in_task([&] {
        gui_lock(gui);
        body();
        gui_unlock(gui);
    });
}

bool wait_until(const std::function<bool()>& done, int limit_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while(!done()) {
        if(std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace gui_test
