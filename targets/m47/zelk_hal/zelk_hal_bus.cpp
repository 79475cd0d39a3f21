/*
 * Hands out GPDMA channels from a fixed pool and runs polled master transfers on I2C1. A user
 * acquires the I2C handle, which takes the mutex, records the handle as current, enables the
 * peripheral and then sets up pins and registers; release undoes this in reverse order. In
 * between, the read, write and register helpers all end in transfer(), which insists on the
 * current handle and polls status flags against a single deadline. The early I2C init must run
 * before the first acquire, because it creates the mutex. The DMA pool shares no state with the
 * I2C part.
 */
#include "zelk_hal_bus.h"

#include "zelk_hal_bus_table.h"
#include "zelk_hal_cortex.h"
#include "zelk_hal_gpio.h"
#include "zelk_hal_interrupt.h"
#include "zelk_hal_reg.h"

#include <zelk/core/check.h>
#include <zelk/core/kernel.h>
#include <zelk/core/log.h>
#include <zelk/core/mutex.h>

#include <algorithm>

// ---------------------------------------------------------------------------
// DMA pool: channels 11 down to 0 are handed out, 12-15 never.

namespace {

// interrupt_id is channel + 1 and counts only while allocated is true; freeing leaves the old
// value behind.
struct ZelkHalGpdmaChannel {
    bool allocated;
    uint32_t interrupt_id;
};
// Indexed by channel number. Static storage starts zeroed, so every channel is free at boot.
ZelkHalGpdmaChannel zelk_hal_gpdma_channel[16];
constexpr uint32_t kPoolTop = 11;

// Runs inside the caller's critical section, both on allocation and on freeing, so a channel gets
// the same two writes at each change of owner.
void reset_channel(uint32_t channel) {
    reg_write(CHIP_GPDMA_CH_BASE(channel) + CHIP_DMA_CCR, CHIP_DMA_CCR_RESET);
    reg_write(CHIP_GPDMA_CH_BASE(channel) + CHIP_DMA_CFCR, 0x7F00u);
}

}  // namespace

void zelk_hal_dma_init_early() {
    reg_set(CHIP_RCC_AHB1ENR, CHIP_RCC_AHB1ENR_GPDMA1EN);
    reg_set(CHIP_RCC_AHB3ENR, CHIP_RCC_AHB3ENR_LPDMA1EN);
}

void zelk_hal_dma_deinit_early() {
    reg_clear(CHIP_RCC_AHB1ENR, CHIP_RCC_AHB1ENR_GPDMA1EN);
    reg_clear(CHIP_RCC_AHB3ENR, CHIP_RCC_AHB3ENR_LPDMA1EN);
}

// Searches downward, so the first caller gets channel 11 with interrupt id 12 and the next gets
// channel 10. When all twelve are taken it returns false and leaves *channel untouched.
bool zelk_hal_dma_allocate_gpdma_channel(uint32_t* channel) {
    zelk_check(channel);
    bool found = false;
    // Finding a free entry and claiming it must be one step, or two callers could take the same
    // channel.
    ZELK_CRITICAL_ENTER();
    for(int c = (int)kPoolTop; c >= 0 && !found; --c) {
        if(zelk_hal_gpdma_channel[c].allocated) continue;
        zelk_hal_gpdma_channel[c] = {true, (uint32_t)c + 1};
        zelk_hal_interrupt_set_isr((ZelkHalInterruptId)(c + 1), nullptr, nullptr);
        reset_channel((uint32_t)c);
        *channel = (uint32_t)c;
        found = true;
    }
    ZELK_CRITICAL_EXIT();
    return found;
}

// The caller must be done with the channel: it can be handed out again as soon as the critical
// section ends.
void zelk_hal_dma_free_gpdma_channel(uint32_t channel) {
    zelk_check(channel <= kPoolTop);
    ZELK_CRITICAL_ENTER();
    zelk_hal_gpdma_channel[channel].allocated = false;
    reset_channel(channel);
    zelk_hal_interrupt_set_isr((ZelkHalInterruptId)(channel + 1), nullptr, nullptr);
    ZELK_CRITICAL_EXIT();
}

uint32_t zelk_hal_dma_get_gpdma_interrupt_id(uint32_t channel) {
    if(channel > 15) zelk_crash("Invalid GPDMA channel");
    // Also catches channels 12 to 15, which pass the range check but are never marked allocated.
    if(!zelk_hal_gpdma_channel[channel].allocated) zelk_crash("GPDMA channel is not allocated");
    return zelk_hal_gpdma_channel[channel].interrupt_id;
}

// ---------------------------------------------------------------------------
// I2C1

typedef enum {
    ZelkHalI2cBusEventInit,
    ZelkHalI2cBusEventDeinit,
    ZelkHalI2cBusEventLock,
    ZelkHalI2cBusEventUnlock,
    ZelkHalI2cBusEventActivate,
    ZelkHalI2cBusEventDeactivate
} ZelkHalI2cBusEvent;
typedef enum { ZelkHalI2cBusHandleEventActivate, ZelkHalI2cBusHandleEventDeactivate } ZelkHalI2cBusHandleEvent;

// current_handle is null while the bus is free. It is changed only with the bus mutex held, apart
// from the Init event.
struct ZelkHalI2cBus {
    uint32_t i2c;
    ZelkHalI2cBusHandle* current_handle;
    void (*callback)(ZelkHalI2cBus* bus, ZelkHalI2cBusEvent event);
};

// The bus callback deals with the lock and the peripheral clock, the handle callback with pins and
// I2C registers.
struct ZelkHalI2cBusHandle {
    ZelkHalI2cBus* bus;
    void (*callback)(ZelkHalI2cBusHandle* handle, ZelkHalI2cBusHandleEvent event);
};

namespace {

ZelkMutex* zelk_hal_i2c_bus_1_mutex = nullptr;

uint32_t i2c_reg(ZelkHalI2cBusHandle* handle, uint32_t offset) { return handle->bus->i2c + offset; }

void bus_1_event(ZelkHalI2cBus* bus, ZelkHalI2cBusEvent event) {
    switch(event) {
    case ZelkHalI2cBusEventInit:
        zelk_hal_i2c_bus_1_mutex = zelk_mutex_alloc(ZelkMutexTypeNormal);
        bus->current_handle = nullptr;
        break;
    case ZelkHalI2cBusEventDeinit:
        zelk_mutex_free(zelk_hal_i2c_bus_1_mutex);
        zelk_hal_i2c_bus_1_mutex = nullptr;
        break;
    case ZelkHalI2cBusEventLock:
        zelk_check(zelk_mutex_acquire(zelk_hal_i2c_bus_1_mutex, ZelkWaitForever) == ZelkStatusOk);
        break;
    case ZelkHalI2cBusEventUnlock: zelk_check(zelk_mutex_release(zelk_hal_i2c_bus_1_mutex) == ZelkStatusOk); break;
    // zelk_hal_bus_enable() crashes unless I2C1 is unclocked and held in reset, so activations and
    // deactivations must strictly alternate.
    case ZelkHalI2cBusEventActivate:
        reg_modify(CHIP_RCC_CCIPR1, 3u << CHIP_RCC_CCIPR1_I2C1SEL_SHIFT, 0);  // PCLK1
        zelk_hal_bus_enable(ZelkHalBusI2C1);
        break;
    case ZelkHalI2cBusEventDeactivate: zelk_hal_bus_disable(ZelkHalBusI2C1); break;
    }
}

// Disabling the bus puts I2C1 back into reset, so the whole configuration is written again on each
// acquire.
void handle_1_event(ZelkHalI2cBusHandle* handle, ZelkHalI2cBusHandleEvent event) {
    if(event == ZelkHalI2cBusHandleEventActivate) {
        // Open drain without internal pulls: the lines depend on external pull-up resistors to go
        // high.
        zelk_hal_gpio_init_ex(&gpio_i2c_sda, GpioModeAltFunctionOpenDrain, GpioPullNo, GpioSpeedLow, 4);
        zelk_hal_gpio_init_ex(&gpio_i2c_scl, GpioModeAltFunctionOpenDrain, GpioPullNo, GpioSpeedLow, 4);
        // The filter and timing settings may only be changed while the peripheral is disabled, so
        // PE goes off first and on last.
        reg_clear(i2c_reg(handle, CHIP_I2C_CR1), CHIP_I2C_CR1_PE);
        reg_modify(i2c_reg(handle, CHIP_I2C_CR1),
                   CHIP_I2C_CR1_ANFOFF | CHIP_I2C_CR1_DNF_MASK | CHIP_I2C_CR1_NOSTRETCH | CHIP_I2C_CR1_GCEN, 0);
        reg_write(i2c_reg(handle, CHIP_I2C_OAR1), 0);
        reg_write(i2c_reg(handle, CHIP_I2C_OAR2), 0);
        reg_write(i2c_reg(handle, CHIP_I2C_TIMINGR), 0x10F02A89u);
        reg_set(i2c_reg(handle, CHIP_I2C_CR2), CHIP_I2C_CR2_AUTOEND);
        reg_set(i2c_reg(handle, CHIP_I2C_CR1), CHIP_I2C_CR1_PE);
    } else {
        // Needs the I2C1 clock, which is why release calls the handle callback before the bus
        // callback.
        reg_clear(i2c_reg(handle, CHIP_I2C_CR1), CHIP_I2C_CR1_PE);
        zelk_hal_gpio_write(&gpio_i2c_sda, true);
        zelk_hal_gpio_write(&gpio_i2c_scl, true);
        zelk_hal_gpio_init_simple(&gpio_i2c_sda, GpioModeAnalog);
        zelk_hal_gpio_init_simple(&gpio_i2c_scl, GpioModeAnalog);
    }
}

ZelkHalI2cBus zelk_hal_i2c_bus_1 = {CHIP_I2C1_BASE, nullptr, bus_1_event};

// Compares handles, not threads; keeping other threads out is the job of the mutex taken in
// acquire.
void check_current(ZelkHalI2cBusHandle* handle) {
    zelk_check(handle);
    zelk_check(handle->bus->current_handle == handle);
}

// A non-null rx selects a read, otherwise tx is written. The size must be above zero, which both
// callers check. One deadline covers the whole call, including the wait for an idle bus.
bool transfer(ZelkHalI2cBusHandle* handle, uint16_t address, bool ten_bit, uint8_t* rx, const uint8_t* tx, size_t size,
              ZelkHalI2cBegin begin, ZelkHalI2cEnd end, uint32_t timeout_ms) {
    check_current(handle);
    bool reading = rx != nullptr;
    ZelkHalCortexTimer timer = zelk_hal_cortex_timer_get(timeout_ms * 1000);
    uint32_t isr = i2c_reg(handle, CHIP_I2C_ISR);
    // Restart and Resume skip this wait because the bus is still held by the preceding transfer
    // and would read as busy.
    if(begin == ZelkHalI2cBeginStart) {
        while(reg_read(isr) & CHIP_I2C_ISR_BUSY) {
            if(zelk_hal_cortex_timer_is_expired(timer)) return false;
        }
    }
    bool ok = true;
    size_t done = 0;
    bool first = true;
    do {
        // NBYTES is eight bits wide, so longer transfers are split: 600 bytes go out as 255, 255
        // and 90.
        size_t chunk = std::min<size_t>(size - done, 255);
        bool last = done + chunk == size;
        uint32_t cr2 = (address & CHIP_I2C_CR2_SADD_MASK) | ((uint32_t)chunk << CHIP_I2C_CR2_NBYTES_SHIFT);
        if(ten_bit) cr2 |= CHIP_I2C_CR2_ADD10;
        if(reading) cr2 |= CHIP_I2C_CR2_RD_WRN;
        // RELOAD keeps the transfer open after the chunk, for the next chunk or a later Resume.
        // AUTOEND sends the stop by itself. With neither, for AwaitRestart, the bus is held until
        // a new start.
        if(!last || end == ZelkHalI2cEndPause)
            cr2 |= CHIP_I2C_CR2_RELOAD;
        else if(end == ZelkHalI2cEndStop)
            cr2 |= CHIP_I2C_CR2_AUTOEND;
        if(first && begin != ZelkHalI2cBeginResume) {
            cr2 |= CHIP_I2C_CR2_START;
            // After a restart, a ten-bit read needs only the address header, since the preceding
            // write already sent the full address.
            if(begin == ZelkHalI2cBeginRestart && reading && ten_bit) cr2 |= CHIP_I2C_CR2_HEAD10R;
        }
        // A resumed transfer keeps the direction still in CR2. The polling below goes by rx, so
        // the caller must resume in the direction it paused.
        if(first && begin == ZelkHalI2cBeginResume) {
            cr2 = (cr2 & ~CHIP_I2C_CR2_RD_WRN) | (reg_read(i2c_reg(handle, CHIP_I2C_CR2)) & CHIP_I2C_CR2_RD_WRN);
        }
        reg_write(i2c_reg(handle, CHIP_I2C_CR2), cr2);
        first = false;
        // i advances only when a byte moves; other passes just poll again.
        for(size_t i = 0; i < chunk && ok;) {
            uint32_t s = reg_read(isr);
            // Data flags are tested before stop and timeout, so a byte that is ready still gets
            // moved.
            if(reading && (s & CHIP_I2C_ISR_RXNE)) {
                rx[done + i++] = (uint8_t)reg_read(i2c_reg(handle, CHIP_I2C_RXDR));
            } else if(!reading && (s & CHIP_I2C_ISR_TXIS)) {
                reg_write(i2c_reg(handle, CHIP_I2C_TXDR), tx[done + i++]);
            } else if(((s & CHIP_I2C_ISR_STOPF) && !(s & (CHIP_I2C_ISR_TC | CHIP_I2C_ISR_TCR))) ||
                      zelk_hal_cortex_timer_is_expired(timer)) {
                ok = false;  // the target or the bus ended the transfer (NACK), or time ran out
            }
        }
        done += chunk;
        if(ok && !last) {
            // The next chunk length may be written only once the peripheral reports the current
            // one complete. A stop here means that the target ended the transfer early.
            while(!(reg_read(isr) & CHIP_I2C_ISR_TCR)) {
                if(zelk_hal_cortex_timer_is_expired(timer) || (reg_read(isr) & CHIP_I2C_ISR_STOPF)) {
                    ok = false;
                    break;
                }
            }
        }
    } while(ok && done < size);
    if(ok) {
        // A stop is expected only for EndStop. AwaitRestart finishes with TC and Pause with TCR,
        // because RELOAD is set.
        uint32_t wanted = end == ZelkHalI2cEndStop ? CHIP_I2C_ISR_STOPF : (CHIP_I2C_ISR_TC | CHIP_I2C_ISR_TCR);
        while(!(reg_read(isr) & wanted)) {
            if(zelk_hal_cortex_timer_is_expired(timer)) {
                ok = false;
                break;
            }
        }
    }
    // A target that refused the last byte of a write ends the transfer with
    // the same stop as a completed one: only the NACK flag tells them apart.
    if(reg_read(isr) & CHIP_I2C_ISR_NACKF) ok = false;
    // Leftover stop or NACK flags would make the next transfer fail at once, so they are cleared
    // after failures too.
    reg_write(i2c_reg(handle, CHIP_I2C_ICR), CHIP_I2C_ICR_STOPCF | CHIP_I2C_ICR_NACKCF);
    return ok;
}

}  // namespace

ZelkHalI2cBusHandle zelk_hal_i2c_handle_1 = {&zelk_hal_i2c_bus_1, handle_1_event};

// Creates the mutex without touching the peripheral, which is set up on acquire.
void zelk_hal_i2c_init_early() { zelk_hal_i2c_bus_1.callback(&zelk_hal_i2c_bus_1, ZelkHalI2cBusEventInit); }
void zelk_hal_i2c_deinit_early() { zelk_hal_i2c_bus_1.callback(&zelk_hal_i2c_bus_1, ZelkHalI2cBusEventDeinit); }
void zelk_hal_i2c_init() { ZELK_LOG_I("ZelkHalI2c", "Init OK"); }

// Blocks without a time limit until the bus is free. The clock must run before the handle callback
// writes I2C registers.
void zelk_hal_i2c_acquire(ZelkHalI2cBusHandle* handle) {
    zelk_check(handle);
    handle->bus->callback(handle->bus, ZelkHalI2cBusEventLock);
    zelk_check(handle->bus->current_handle == nullptr);
    handle->bus->current_handle = handle;
    handle->bus->callback(handle->bus, ZelkHalI2cBusEventActivate);
    handle->callback(handle, ZelkHalI2cBusHandleEventActivate);
}

void zelk_hal_i2c_release(ZelkHalI2cBusHandle* handle) {
    check_current(handle);
    handle->callback(handle, ZelkHalI2cBusHandleEventDeactivate);
    handle->bus->callback(handle->bus, ZelkHalI2cBusEventDeactivate);
    // Cleared before the unlock, since the next owner checks for null right after getting the
    // mutex.
    handle->bus->current_handle = nullptr;
    handle->bus->callback(handle->bus, ZelkHalI2cBusEventUnlock);
}

bool zelk_hal_i2c_tx_ext(ZelkHalI2cBusHandle* handle, uint16_t address, bool ten_bit, const uint8_t* data, size_t size,
                         ZelkHalI2cBegin begin, ZelkHalI2cEnd end, uint32_t timeout_ms) {
    zelk_check(data && size > 0);
    return transfer(handle, address, ten_bit, nullptr, data, size, begin, end, timeout_ms);
}

bool zelk_hal_i2c_rx_ext(ZelkHalI2cBusHandle* handle, uint16_t address, bool ten_bit, uint8_t* data, size_t size,
                         ZelkHalI2cBegin begin, ZelkHalI2cEnd end, uint32_t timeout_ms) {
    // A null data pointer would make transfer() treat this read as a write.
    zelk_check(data && size > 0);
    return transfer(handle, address, ten_bit, data, nullptr, size, begin, end, timeout_ms);
}

bool zelk_hal_i2c_tx(ZelkHalI2cBusHandle* handle, uint8_t address, const uint8_t* data, size_t size,
                     uint32_t timeout_ms) {
    zelk_check(timeout_ms > 0);
    return zelk_hal_i2c_tx_ext(handle, address, false, data, size, ZelkHalI2cBeginStart, ZelkHalI2cEndStop, timeout_ms);
}

bool zelk_hal_i2c_rx(ZelkHalI2cBusHandle* handle, uint8_t address, uint8_t* data, size_t size, uint32_t timeout_ms) {
    zelk_check(timeout_ms > 0);
    return zelk_hal_i2c_rx_ext(handle, address, false, data, size, ZelkHalI2cBeginStart, ZelkHalI2cEndStop, timeout_ms);
}

// Two complete transfers with a stop between them, each with its own timeout, so the call may take
// about twice timeout_ms. The read is skipped if the write fails.
bool zelk_hal_i2c_trx(ZelkHalI2cBusHandle* handle, uint8_t address, const uint8_t* tx_data, size_t tx_size,
                      uint8_t* rx_data, size_t rx_size, uint32_t timeout_ms) {
    return zelk_hal_i2c_tx(handle, address, tx_data, tx_size, timeout_ms) &&
           zelk_hal_i2c_rx(handle, address, rx_data, rx_size, timeout_ms);
}

bool zelk_hal_i2c_read_reg_8(ZelkHalI2cBusHandle* handle, uint8_t i2c_addr, uint8_t reg_addr, uint8_t* data,
                             uint32_t timeout_ms) {
    zelk_check(handle);
    return zelk_hal_i2c_trx(handle, i2c_addr, &reg_addr, 1, data, 1, timeout_ms);
}

bool zelk_hal_i2c_read_mem(ZelkHalI2cBusHandle* handle, uint8_t i2c_addr, uint8_t mem_addr, uint8_t* data, size_t len,
                           uint32_t timeout_ms) {
    zelk_check(handle);
    return zelk_hal_i2c_trx(handle, i2c_addr, &mem_addr, 1, data, len, timeout_ms);
}

bool zelk_hal_i2c_write_reg_8(ZelkHalI2cBusHandle* handle, uint8_t i2c_addr, uint8_t reg_addr, uint8_t data,
                              uint32_t timeout_ms) {
    zelk_check(handle);
    uint8_t bytes[2] = {reg_addr, data};
    return zelk_hal_i2c_tx(handle, i2c_addr, bytes, sizeof(bytes), timeout_ms);
}

bool zelk_hal_i2c_write_reg_16(ZelkHalI2cBusHandle* handle, uint8_t i2c_addr, uint8_t reg_addr, uint16_t data,
                               uint32_t timeout_ms) {
    zelk_check(handle);
    // High byte first: 0x1234 for register 0x05 is sent as 05 12 34.
    uint8_t bytes[3] = {reg_addr, (uint8_t)(data >> 8), (uint8_t)data};
    return zelk_hal_i2c_tx(handle, i2c_addr, bytes, sizeof(bytes), timeout_ms);
}
