/*
 * Runs the board modules' start-up steps in two passes and takes part of the first pass down
 * again. It keeps no state and returns no result. The order of the calls is what matters, so a new
 * module belongs below those it uses.
 */
#include "zelk_hal.h"

#include "zelk_hal_bus.h"
#include "zelk_hal_bus_table.h"
#include "zelk_hal_cortex.h"
#include "zelk_hal_gpio.h"
#include "zelk_hal_interrupt.h"
#include "zelk_hal_mpu.h"
#include "zelk_hal_nvm.h"
#include "zelk_hal_rtc.h"
#include "zelk_hal_sai.h"
#include "zelk_hal_serial.h"
#include "zelk_hal_spi.h"
#include "zelk_hal_usb.h"
#include "zelk_hal_version.h"

void zelk_hal_init_early() {
    zelk_hal_cortex_init_early();
    zelk_hal_interrupt_init_early();
    zelk_hal_clock_init_early();
    zelk_hal_bus_init_early();
    zelk_hal_dma_init_early();
    zelk_hal_resources_init_early();
    zelk_hal_os_init();
    // The log reaches its port from here on (see serial control).
    zelk_hal_serial_control_init_early();
    zelk_hal_spi_config_init_early();
    zelk_hal_i2c_init_early();
    zelk_hal_rtc_init_early();
    zelk_hal_nvm_init_early();
    zelk_hal_version_init();
}

void zelk_hal_init() {
    zelk_hal_mpu_init();
    zelk_hal_clock_init();
    zelk_hal_nvm_init();
    zelk_hal_random_init();
    zelk_hal_serial_control_init();
    zelk_hal_rtc_init();
    zelk_hal_interrupt_init();
    zelk_hal_flash_init();
    zelk_hal_spi_config_init();
    zelk_hal_i2c_init();
    zelk_hal_usb_init();
    // Reads its kernel clock, takes a DMA channel and installs an interrupt handler, so it stays
    // after the clock, DMA and interrupt steps.
    zelk_hal_sai_init();
}

// Takes down six of the early steps in the reverse of their start order.
void zelk_hal_deinit_early() {
    zelk_hal_rtc_deinit_early();
    zelk_hal_i2c_deinit_early();
    zelk_hal_resources_deinit_early();
    zelk_hal_dma_deinit_early();
    zelk_hal_bus_deinit_early();
    zelk_hal_clock_deinit_early();
}
