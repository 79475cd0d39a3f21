// SPI bus driver (SPI1, the back display). Bus discipline as for I2C:
// zelk_hal_spi_acquire takes the bus mutex and makes the handle current,
// transfers follow, zelk_hal_spi_release gives the bus back. Only the thread
// that acquired the bus uses it until it releases it; using a handle that is
// not current is a crash. Thread context only (the transfers spin on the
// peripheral's flags, the acquire blocks on the mutex).
#pragma once

#include <cstddef>
#include <cstdint>

// A device configuration. Each field holds the value of the chip's register
// field at its place in the register (CFG1 / CFG2 of regs.h), so that the
// driver ORs them together: `mode` CFG2 MASTER or 0, `transfer_dir` CFG2 COMM
// (0 full duplex, 1 transmit only, 2 receive only, 3 half duplex),
// `data_width` CFG1 DSIZE (frame bits - 1), `clk_polarity` CFG2 CPOL or 0,
// `clk_phase` CFG2 CPHA or 0, `nss_mode` CFG2 SSM (software slave select) or
// 0, `baud_prescaller` CFG1 MBR (0 divides the kernel clock by 2),
// `bit_order` CFG2 LSBFRST or 0, `crc_mode` CFG1 CRCEN or 0, `crc_poly` the
// CRC polynomial (written only with CRC enabled).
typedef struct {
    uint32_t mode;
    uint32_t transfer_dir;
    uint32_t data_width;
    uint32_t clk_polarity;
    uint32_t clk_phase;
    uint32_t nss_mode;
    uint32_t baud_prescaller;
    uint32_t bit_order;
    uint32_t crc_mode;
    uint32_t crc_poly;
} ZelkHalSpiBusCfg;

typedef struct ZelkHalSpiBus ZelkHalSpiBus;
typedef struct ZelkHalSpiBusHandle ZelkHalSpiBusHandle;

extern ZelkHalSpiBus zelk_hal_spi_bus_1;
extern ZelkHalSpiBusHandle zelk_hal_spi_bus_handle_back_display;
// Master, transmit only, 8-bit frames, SPI mode 3, software slave select,
// kernel clock / 2, MSB first, no CRC.
extern const ZelkHalSpiBusCfg zelk_hal_spi_preset_back_display;

// Start-up: Init of bus 1 (its mutex) and of the back-display handle (CS
// high and driven, MOSI and SCK on the SPI alternate function).
void zelk_hal_spi_config_init_early();
void zelk_hal_spi_config_init();
void zelk_hal_spi_bus_init(ZelkHalSpiBus* bus);
void zelk_hal_spi_bus_handle_init(ZelkHalSpiBusHandle* handle);
// Deinit of the handle (CS high, then released) and of the bus (mutex freed).
void zelk_hal_spi_bus_handle_deinit(ZelkHalSpiBusHandle* handle);
void zelk_hal_spi_bus_deinit(ZelkHalSpiBus* bus);

// Blocks without limit on the bus mutex; on return SPI1 is clocked,
// configured for the handle, enabled, and the device's CS is low.
void zelk_hal_spi_acquire(ZelkHalSpiBusHandle* handle);
// CS high, peripheral off, clock off, mutex released.
void zelk_hal_spi_release(ZelkHalSpiBusHandle* handle);
// Sends `size` bytes and waits until the last has left the shift register.
// Always true; `timeout` is not used (the transfer cannot stall in master
// transmit mode).
bool zelk_hal_spi_bus_tx(ZelkHalSpiBusHandle* handle, const uint8_t* buffer, size_t size, uint32_t timeout);
// Programs the configuration registers of the SPI at `spi` (its register
// base); ignored while that peripheral is enabled, as the chip locks them.
void zelk_hal_spi_bus_set_config(uint32_t spi, const ZelkHalSpiBusCfg* cfg);
