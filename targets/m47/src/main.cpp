// The firmware's entry point after the reset handler: runtime init, early
// hardware init, then either the update boot stage or the thread "Init" and
// the scheduler.
#include <varnock/varnock.h>
#include <version/version.h>
#include <zelk/core/check.h>
#include <zelk/core/kernel.h>
#include <zelk/core/thread.h>
#include <zelk/zelk.h>
#include <zelk_hal.h>
#include <zelk_hal_cortex.h>
#include <zelk_hal_nvm.h>
#include <zelk_hal_serial.h>
#include <zelk_hal_version.h>

#include <storage_bsp.h>

#include "build_record.h"
#include "update_boot.h"

namespace {

int32_t init_task(void*) {
    zelk_hal_init();
    zelk_hal_serial_control_set_logging_config(ZelkHalSerialIdUsart6, 230400);
    varnock_init();
    zelk_background();
}

}  // namespace

int main() {
    zelk_init();
    firmware_register_build_record();
    zelk_hal_init_early();

    ZelkThread* init = zelk_thread_alloc_ex("Init", 4096, init_task, nullptr);
    zelk_thread_set_priority(init, ZelkThreadPriorityInit);

    if(zelk_hal_nvm_get_boot_mode() == ZelkHalNvmBootModeUpdate) {
        zelk_delay_ms(200);
        zelk_hal_nvm_set_boot_mode(ZelkHalNvmBootModeNormal);
        platform_boot_to_update();
        // The update stage did not start: the next start is a normal one.
        zelk_hal_power_reset();
    }

    storage_bsp_install();
    zelk_thread_start(init);
    zelk_run();
}
