/*
 * Drives SPI1 for the back display through two layers of callbacks: one for the bus, which owns
 * the mutex and the peripheral clock, and one for the device handle, which owns the pins and the
 * register setup. An acquire locks and clocks the bus, records the handle as current and lets it
 * configure the peripheral; a release undoes this in reverse. Transfers poll the status flags and
 * accept only the current handle. The bus and the handle must be initialised before the first
 * acquire, since the mutex is created there.
 */
#include "zelk_hal_spi.h"

#include "zelk_hal_bus_table.h"
#include "zelk_hal_gpio.h"
#include "zelk_hal_reg.h"

#include <zelk/core/check.h>
#include <zelk/core/log.h>
#include <zelk/core/mutex.h>

typedef enum {
    ZelkHalSpiBusEventInit = 0,
    ZelkHalSpiBusEventDeinit = 1,
    ZelkHalSpiBusEventLock = 2,
    ZelkHalSpiBusEventUnlock = 3,
    ZelkHalSpiBusEventActivate = 4,
    ZelkHalSpiBusEventDeactivate = 5,
} ZelkHalSpiBusEvent;

typedef enum {
    ZelkHalSpiBusHandleEventInit = 0,
    ZelkHalSpiBusHandleEventDeinit = 1,
    ZelkHalSpiBusHandleEventActivate = 2,
    ZelkHalSpiBusHandleEventDeactivate = 3,
} ZelkHalSpiBusHandleEvent;

struct ZelkHalSpiBus {
    uint32_t spi;
    void (*callback)(ZelkHalSpiBus* bus, ZelkHalSpiBusEvent event);
    // Null while the bus is free. It is changed with the mutex held, apart from the reset at bus
    // init.
    ZelkHalSpiBusHandle* current_handle;
};

struct ZelkHalSpiBusHandle {
    ZelkHalSpiBus* bus;
    void (*callback)(ZelkHalSpiBusHandle* handle, ZelkHalSpiBusHandleEvent event);
    // Null for a device that sends nothing back, as with the back display.
    const GpioPin* miso;
    const GpioPin* mosi;
    const GpioPin* sck;
    const GpioPin* cs;
};

const ZelkHalSpiBusCfg zelk_hal_spi_preset_back_display = {
    CHIP_SPI_CFG2_MASTER,
    1u << CHIP_SPI_CFG2_COMM_SHIFT,  // transmit-only simplex
    7u,                              // 8-bit frames
    CHIP_SPI_CFG2_CPOL,
    CHIP_SPI_CFG2_CPHA,
    CHIP_SPI_CFG2_SSM,
    0u << CHIP_SPI_CFG1_MBR_SHIFT,
    0u,  // MSB first
    0u,  // no CRC
    7u,
};

namespace {

constexpr uint8_t kSpi1AltFn = 5;
ZelkMutex* zelk_hal_spi_bus_1_mutex = nullptr;

// The mutex exists between Init and Deinit only, so Lock and Unlock are valid just in that span.
// Activate and Deactivate switch the peripheral's clock and are called with the mutex held.
void bus_1_event(ZelkHalSpiBus* bus, ZelkHalSpiBusEvent event) {
    switch(event) {
    case ZelkHalSpiBusEventInit:
        zelk_hal_spi_bus_1_mutex = zelk_mutex_alloc(ZelkMutexTypeNormal);
        bus->current_handle = nullptr;
        break;
    case ZelkHalSpiBusEventDeinit:
        zelk_mutex_free(zelk_hal_spi_bus_1_mutex);
        zelk_hal_spi_bus_1_mutex = nullptr;
        break;
    case ZelkHalSpiBusEventLock:
        zelk_check(zelk_mutex_acquire(zelk_hal_spi_bus_1_mutex, ZelkWaitForever) == ZelkStatusOk);
        break;
    case ZelkHalSpiBusEventUnlock: zelk_check(zelk_mutex_release(zelk_hal_spi_bus_1_mutex) == ZelkStatusOk); break;
    case ZelkHalSpiBusEventActivate: zelk_hal_bus_enable(ZelkHalBusSPI1); break;
    case ZelkHalSpiBusEventDeactivate: zelk_hal_bus_disable(ZelkHalBusSPI1); break;
    }
}

void back_display_event(ZelkHalSpiBusHandle* handle, ZelkHalSpiBusHandleEvent event) {
    uint32_t cr1 = handle->bus->spi + CHIP_SPI_CR1;
    switch(event) {
    case ZelkHalSpiBusHandleEventInit:
        // The level is set before the pin becomes an output, so that CS does not dip low and
        // select the display.
        zelk_hal_gpio_write(handle->cs, true);
        zelk_hal_gpio_init(handle->cs, GpioModeOutputPushPull, GpioPullUp, GpioSpeedMedium);
        zelk_hal_gpio_init_ex(handle->mosi, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium, kSpi1AltFn);
        zelk_hal_gpio_init_ex(handle->sck, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium, kSpi1AltFn);
        break;
    case ZelkHalSpiBusHandleEventDeinit:
        zelk_hal_gpio_write(handle->cs, true);
        zelk_hal_gpio_init(handle->cs, GpioModeAnalog, GpioPullUp, GpioSpeedLow);
        break;
    case ZelkHalSpiBusHandleEventActivate:
        // Must come before SPE is set, because the configuration is ignored on an enabled
        // peripheral.
        zelk_hal_spi_bus_set_config(handle->bus->spi, &zelk_hal_spi_preset_back_display);
        reg_set(cr1, CHIP_SPI_CR1_SPE);
        // The master transfer can be started only once SPE is set. No clock runs until data is
        // written, so CS can still go low afterwards.
        reg_set(cr1, CHIP_SPI_CR1_CSTART);
        zelk_hal_gpio_write(handle->cs, false);
        break;
    case ZelkHalSpiBusHandleEventDeactivate:
        // Deselects the display first, so that it ignores whatever the lines do while the
        // peripheral goes off. Clearing SPE also lets the next acquire write its configuration.
        zelk_hal_gpio_write(handle->cs, true);
        reg_clear(cr1, CHIP_SPI_CR1_SPE | CHIP_SPI_CR1_CSTART);
        break;
    }
}

// Catches a transfer or release without an acquire, or through another handle. It compares
// handles, not threads, so a second thread using the current handle is not noticed.
void check_current(ZelkHalSpiBusHandle* handle) {
    zelk_check(handle);
    zelk_check(handle->bus->current_handle == handle);
}

}  // namespace

ZelkHalSpiBus zelk_hal_spi_bus_1 = {CHIP_SPI1_BASE, bus_1_event, nullptr};
ZelkHalSpiBusHandle zelk_hal_spi_bus_handle_back_display = {
    &zelk_hal_spi_bus_1,         back_display_event,          nullptr,
    &gpio_back_display_spi_sdin, &gpio_back_display_spi_sclk, &gpio_back_display_cs};

void zelk_hal_spi_bus_init(ZelkHalSpiBus* bus) {
    zelk_check(bus);
    bus->callback(bus, ZelkHalSpiBusEventInit);
}

void zelk_hal_spi_bus_deinit(ZelkHalSpiBus* bus) {
    zelk_check(bus);
    bus->callback(bus, ZelkHalSpiBusEventDeinit);
}

void zelk_hal_spi_bus_handle_init(ZelkHalSpiBusHandle* handle) {
    zelk_check(handle);
    handle->callback(handle, ZelkHalSpiBusHandleEventInit);
}

void zelk_hal_spi_bus_handle_deinit(ZelkHalSpiBusHandle* handle) {
    zelk_check(handle);
    handle->callback(handle, ZelkHalSpiBusHandleEventDeinit);
}

void zelk_hal_spi_config_init_early() {
    zelk_hal_spi_bus_init(&zelk_hal_spi_bus_1);
    zelk_hal_spi_bus_handle_init(&zelk_hal_spi_bus_handle_back_display);
}

void zelk_hal_spi_config_init() { ZELK_LOG_I("ZelkHalSpiConfig", "Init OK"); }

void zelk_hal_spi_acquire(ZelkHalSpiBusHandle* handle) {
    zelk_check(handle);
    ZelkHalSpiBus* bus = handle->bus;
    bus->callback(bus, ZelkHalSpiBusEventLock);
    // The clock must run before the handle's Activate, which reads and writes SPI registers.
    bus->callback(bus, ZelkHalSpiBusEventActivate);
    // Holding the mutex implies that the last user has released the bus and cleared this field.
    zelk_check(bus->current_handle == nullptr);
    bus->current_handle = handle;
    handle->callback(handle, ZelkHalSpiBusHandleEventActivate);
}

void zelk_hal_spi_release(ZelkHalSpiBusHandle* handle) {
    check_current(handle);
    ZelkHalSpiBus* bus = handle->bus;
    handle->callback(handle, ZelkHalSpiBusHandleEventDeactivate);
    // Cleared before the unlock: a thread waiting in acquire may run at once and checks that the
    // field is null.
    bus->current_handle = nullptr;
    bus->callback(bus, ZelkHalSpiBusEventDeactivate);
    bus->callback(bus, ZelkHalSpiBusEventUnlock);
}

bool zelk_hal_spi_bus_tx(ZelkHalSpiBusHandle* handle, const uint8_t* buffer, size_t size, uint32_t timeout) {
    (void)timeout;
    check_current(handle);
    zelk_check(buffer);
    zelk_check(size > 0);
    uint32_t spi = handle->bus->spi;
    for(size_t i = 0; i < size; ++i) {
        // TXP reports room in the transmit FIFO, so bytes are queued while earlier ones are still
        // being shifted out.
        while(!(reg_read(spi + CHIP_SPI_SR) & CHIP_SPI_SR_TXP)) {
        }
        reg_write(spi + CHIP_SPI_TXDR, buffer[i]);
    }
    // Room in the FIFO is not enough here. The last bytes may still be on their way, and a release
    // straight after would raise CS in the middle of them.
    while(!(reg_read(spi + CHIP_SPI_SR) & CHIP_SPI_SR_TXC)) {
    }
    // Transmit-only: nothing reads the receive side, whose overrun is expected.
    reg_write(spi + CHIP_SPI_IFCR, CHIP_SPI_IFCR_OVRC);
    return true;
}

void zelk_hal_spi_bus_set_config(uint32_t spi, const ZelkHalSpiBusCfg* cfg) {
    zelk_check(cfg);
    // An attempt on an enabled peripheral returns silently; the caller gets no sign that the old
    // configuration stays.
    if(reg_read(spi + CHIP_SPI_CR1) & CHIP_SPI_CR1_SPE) return;
    constexpr uint32_t kCfg1Mask = CHIP_SPI_CFG1_DSIZE_MASK | CHIP_SPI_CFG1_CRCEN | (7u << CHIP_SPI_CFG1_MBR_SHIFT);
    constexpr uint32_t kCfg2Mask = CHIP_SPI_CFG2_MASTER | (3u << CHIP_SPI_CFG2_COMM_SHIFT) | CHIP_SPI_CFG2_LSBFRST |
                                   CHIP_SPI_CFG2_CPHA | CHIP_SPI_CFG2_CPOL | CHIP_SPI_CFG2_SSM;
    // Only the masked fields are replaced, and other bits of the register keep their values. The
    // display preset gives 7 | 0 | 0: 8-bit frames, the smallest divider and no CRC.
    reg_modify(spi + CHIP_SPI_CFG1, kCfg1Mask, cfg->data_width | cfg->baud_prescaller | cfg->crc_mode);
    reg_modify(spi + CHIP_SPI_CFG2, kCfg2Mask,
               cfg->mode | cfg->transfer_dir | cfg->clk_polarity | cfg->clk_phase | cfg->nss_mode | cfg->bit_order);
    // With software slave select the internal select level stands in for the
    // NSS pin: high keeps a master in master mode (low would be a mode fault).
    if(cfg->nss_mode == CHIP_SPI_CFG2_SSM) {
        if(cfg->mode == CHIP_SPI_CFG2_MASTER) {
            reg_set(spi + CHIP_SPI_CR1, CHIP_SPI_CR1_SSI);
        } else {
            reg_clear(spi + CHIP_SPI_CR1, CHIP_SPI_CR1_SSI);
        }
    }
    // The display preset holds a polynomial of 7, but its CRC mode is 0, so the value is not
    // written.
    if(cfg->crc_mode == CHIP_SPI_CFG1_CRCEN) reg_write(spi + CHIP_SPI_CRCPOLY, cfg->crc_poly);
}
