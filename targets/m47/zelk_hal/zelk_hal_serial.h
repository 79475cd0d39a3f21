// Serial ports (USART1/2/6 on this board) and serial control, which hands
// ports out and keeps the log on its port while nobody has acquired it.
//
// Port operations are not locked: each port has one owner thread. Acquire,
// release and log configuration run on the thread "SerialControlDriver";
// callers block until it is done. Callbacks run in interrupt context.
#pragma once

#include <cstddef>
#include <cstdint>

typedef enum {
    ZelkHalSerialIdUsart1 = 0,
    ZelkHalSerialIdUsart2 = 1,
    ZelkHalSerialIdUsart3 = 2,
    ZelkHalSerialIdUart4 = 3,
    ZelkHalSerialIdUart5 = 4,
    ZelkHalSerialIdUsart6 = 5,
    ZelkHalSerialIdMax = 6,
} ZelkHalSerialId;

typedef struct {
    ZelkHalSerialId id;
    bool in_use;
} ZelkHalSerialHandle;

typedef enum {
    ZelkHalSerialRxEventData = 1,
    ZelkHalSerialRxEventIdle = 2,
    ZelkHalSerialRxEventFrameError = 4,
    ZelkHalSerialRxEventNoiseError = 8,
    ZelkHalSerialRxEventParityError = 16,
    ZelkHalSerialRxEventOverrunError = 32,
} ZelkHalSerialRxEvent;
typedef enum { ZelkHalSerialTxEventComplete = 1 } ZelkHalSerialTxEvent;

typedef void (*ZelkHalSerialRxCallback)(ZelkHalSerialHandle* handle, ZelkHalSerialRxEvent event, void* context);
typedef void (*ZelkHalSerialTxCallback)(ZelkHalSerialHandle* handle, ZelkHalSerialTxEvent event, void* context);

typedef enum {
    ZelkHalSerialConfigDataBits7 = 0,
    ZelkHalSerialConfigDataBits8 = 1,
    ZelkHalSerialConfigDataBits9 = 2
} ZelkHalSerialConfigDataBits;
typedef enum {
    ZelkHalSerialConfigParityNone = 0,
    ZelkHalSerialConfigParityEven = 1,
    ZelkHalSerialConfigParityOdd = 2
} ZelkHalSerialConfigParity;
typedef enum {
    ZelkHalSerialConfigStopBits_0_5 = 0,
    ZelkHalSerialConfigStopBits_1 = 1,
    ZelkHalSerialConfigStopBits_1_5 = 2,
    ZelkHalSerialConfigStopBits_2 = 3,
} ZelkHalSerialConfigStopBits;
typedef enum {
    ZelkHalSerialDirectionNone = 0,
    ZelkHalSerialDirectionTx = 1,
    ZelkHalSerialDirectionRx = 2,
    ZelkHalSerialDirectionTxRx = 3,
} ZelkHalSerialDirection;

typedef enum {
    ZelkHalSerialHwFlowControlNone = 0,
    ZelkHalSerialHwFlowControlRts = 1,
    ZelkHalSerialHwFlowControlCts = 2,
    ZelkHalSerialHwFlowControlRtsCts = 3,
} ZelkHalSerialHwFlowControl;
// The chip's ABRMOD values.
typedef enum {
    ZelkHalSerialAutoBaudRateModeStartBit = 0,
    ZelkHalSerialAutoBaudRateModeFallingEdge = 1,
    ZelkHalSerialAutoBaudRateMode0x7FFrame = 2,
    ZelkHalSerialAutoBaudRateMode0x55Frame = 3,
} ZelkHalSerialAutoBaudRateMode;

// Serial control
void zelk_hal_serial_control_init_early();
void zelk_hal_serial_control_init();
ZelkHalSerialHandle* zelk_hal_serial_control_acquire(ZelkHalSerialId id);
void zelk_hal_serial_control_release(ZelkHalSerialHandle* handle);
bool zelk_hal_serial_control_is_busy(ZelkHalSerialId id);
void zelk_hal_serial_control_set_logging_config(ZelkHalSerialId id, uint32_t baud_rate);

// Port driver
void zelk_hal_serial_init(ZelkHalSerialHandle* handle, uint32_t baud_rate);
void zelk_hal_serial_deinit(ZelkHalSerialHandle* handle);
void zelk_hal_serial_suspend(ZelkHalSerialHandle* handle);
void zelk_hal_serial_resume(ZelkHalSerialHandle* handle);
bool zelk_hal_serial_is_enabled(ZelkHalSerialHandle* handle);
void zelk_hal_serial_set_config(ZelkHalSerialHandle* handle, ZelkHalSerialConfigDataBits data_bits,
                                ZelkHalSerialConfigParity parity, ZelkHalSerialConfigStopBits stop_bits);
bool zelk_hal_serial_is_baud_rate_supported(ZelkHalSerialHandle* handle, uint32_t baud_rate);
void zelk_hal_serial_set_baud_rate(ZelkHalSerialHandle* handle, uint32_t baud_rate);
uint32_t zelk_hal_serial_get_baud_rate(ZelkHalSerialHandle* handle);
void zelk_hal_serial_set_transfer_direction(ZelkHalSerialHandle* handle, ZelkHalSerialDirection direction);
void zelk_hal_serial_set_callback(ZelkHalSerialHandle* handle, ZelkHalSerialTxCallback tx_callback,
                                  ZelkHalSerialRxCallback rx_callback, void* context);
size_t zelk_hal_serial_tx(ZelkHalSerialHandle* handle, const uint8_t* buffer, size_t size, uint32_t timeout_ms);
bool zelk_hal_serial_tx_wait_complete(ZelkHalSerialHandle* handle, uint32_t timeout_ms);
bool zelk_hal_serial_rx_available(ZelkHalSerialHandle* handle);
uint8_t zelk_hal_serial_rx(ZelkHalSerialHandle* handle);
// Flushes the FIFOs of `direction` and waits until they are empty; a receive
// FIFO that bytes keep filling is flushed again. False when they are not
// empty within a few milliseconds of the device's time.
bool zelk_hal_serial_clear(ZelkHalSerialHandle* handle, ZelkHalSerialDirection direction);
void zelk_hal_serial_async_rx_start(ZelkHalSerialHandle* handle, bool report_errors);
void zelk_hal_serial_async_rx_stop(ZelkHalSerialHandle* handle);

// DMA in both directions (each port holds two GPDMA channels while it is
// initialised). One start, one completion: the transmit callback gets
// ZelkHalSerialTxEventComplete, the receive callback ZelkHalSerialRxEventData
// once `size` bytes (1 to 65535) have moved. The buffer must stay valid
// until then. Callable from threads and interrupt handlers.
void zelk_hal_serial_dma_tx(ZelkHalSerialHandle* handle, const uint8_t* buffer, size_t size);
void zelk_hal_serial_dma_rx_start(ZelkHalSerialHandle* handle, uint8_t* buffer, size_t size);
void zelk_hal_serial_dma_rx_stop(ZelkHalSerialHandle* handle);
// RTS/CTS on ports that have both pins (USART1 here); others ignore it.
void zelk_hal_serial_set_hw_flow_control(ZelkHalSerialHandle* handle, ZelkHalSerialHwFlowControl mode);
// Measures the peer's rate from its next frame; yields the thread while it
// waits. True when the measurement finished without error within
// `timeout_ms`.
bool zelk_hal_serial_set_auto_baud_rate(ZelkHalSerialHandle* handle, ZelkHalSerialAutoBaudRateMode mode,
                                        uint32_t timeout_ms);
