// DMA channel pool, I2C1 and SPI1. Bus discipline: acquire (takes the bus
// mutex), transfer, release; only the acquiring thread uses the bus in
// between. Failures of a transfer return false and leave the bus usable;
// misuse is a crash. Timeouts are in milliseconds.
#pragma once

#include <cstddef>
#include <cstdint>

// DMA
void zelk_hal_dma_init_early();
void zelk_hal_dma_deinit_early();
// Returns false when no channel is free. The pointer must not be null.
bool zelk_hal_dma_allocate_gpdma_channel(uint32_t* channel);
// Takes channels 0 to 11 and crashes on higher numbers.
void zelk_hal_dma_free_gpdma_channel(uint32_t channel);
// Valid only for an allocated channel; any other crashes.
uint32_t zelk_hal_dma_get_gpdma_interrupt_id(uint32_t channel);

// I2C
typedef enum { ZelkHalI2cBeginStart = 0, ZelkHalI2cBeginRestart = 1, ZelkHalI2cBeginResume = 2 } ZelkHalI2cBegin;
// The end of one transfer fixes the begin of the next: Stop is followed by Start, AwaitRestart by
// Restart, and Pause by Resume in the same direction.
typedef enum { ZelkHalI2cEndStop = 0, ZelkHalI2cEndAwaitRestart = 1, ZelkHalI2cEndPause = 2 } ZelkHalI2cEnd;

typedef struct ZelkHalI2cBusHandle ZelkHalI2cBusHandle;
extern ZelkHalI2cBusHandle zelk_hal_i2c_handle_1;

void zelk_hal_i2c_init_early();
void zelk_hal_i2c_deinit_early();
void zelk_hal_i2c_init();
// Waits as long as it takes; every acquire needs one release with the same handle.
void zelk_hal_i2c_acquire(ZelkHalI2cBusHandle* handle);
void zelk_hal_i2c_release(ZelkHalI2cBusHandle* handle);
// For split transfers, such as a register read without a stop: tx_ext with Start and AwaitRestart,
// then rx_ext with Restart and Stop. Size must be above zero.
bool zelk_hal_i2c_tx_ext(ZelkHalI2cBusHandle* handle, uint16_t address, bool ten_bit, const uint8_t* data, size_t size,
                         ZelkHalI2cBegin begin, ZelkHalI2cEnd end, uint32_t timeout_ms);
bool zelk_hal_i2c_rx_ext(ZelkHalI2cBusHandle* handle, uint16_t address, bool ten_bit, uint8_t* data, size_t size,
                         ZelkHalI2cBegin begin, ZelkHalI2cEnd end, uint32_t timeout_ms);
// A complete transfer from start to stop; a zero timeout crashes.
bool zelk_hal_i2c_tx(ZelkHalI2cBusHandle* handle, uint8_t address, const uint8_t* data, size_t size,
                     uint32_t timeout_ms);
bool zelk_hal_i2c_rx(ZelkHalI2cBusHandle* handle, uint8_t address, uint8_t* data, size_t size, uint32_t timeout_ms);
// Sends a stop between the two halves, and timeout_ms applies to each half separately.
bool zelk_hal_i2c_trx(ZelkHalI2cBusHandle* handle, uint8_t address, const uint8_t* tx_data, size_t tx_size,
                      uint8_t* rx_data, size_t rx_size, uint32_t timeout_ms);
bool zelk_hal_i2c_read_reg_8(ZelkHalI2cBusHandle* handle, uint8_t i2c_addr, uint8_t reg_addr, uint8_t* data,
                             uint32_t timeout_ms);
bool zelk_hal_i2c_read_mem(ZelkHalI2cBusHandle* handle, uint8_t i2c_addr, uint8_t mem_addr, uint8_t* data, size_t len,
                           uint32_t timeout_ms);
bool zelk_hal_i2c_write_reg_8(ZelkHalI2cBusHandle* handle, uint8_t i2c_addr, uint8_t reg_addr, uint8_t data,
                              uint32_t timeout_ms);
// Sends the high byte of data first.
bool zelk_hal_i2c_write_reg_16(ZelkHalI2cBusHandle* handle, uint8_t i2c_addr, uint8_t reg_addr, uint16_t data,
                               uint32_t timeout_ms);
