/*
 * Runs the chip's serial ports over their registers, moving bytes by polling, by receive interrupt
 * or by DMA. A constant table gives the hardware facts for a port id, and a parallel array holds
 * the state that init allocates and deinit frees; register access goes through that array, so init
 * must come first. Settings that the USART accepts only while disabled are written between a
 * suspend and a resume, and the resume happens only if the port was running before. The two
 * interrupt handlers receive the port state as their context and report to the callbacks stored in
 * it. Async and DMA starts and stops run in critical sections, so a handler cannot see a half-made
 * change.
 */
#include "zelk_hal_serial.h"

#include "zelk_hal_bus.h"
#include "zelk_hal_bus_table.h"
#include "zelk_hal_cortex.h"
#include "zelk_hal_gpio.h"
#include "zelk_hal_interrupt.h"
#include "zelk_hal_reg.h"

#include <zelk/core/base.h>
#include <zelk/core/check.h>
#include <zelk/core/kernel.h>

#include <cstdlib>
#include <initializer_list>

namespace {

// The rate sums assume this input clock. Init selects the system clock for the port, so a system
// clock at another frequency would shift the real baud rates in proportion.
constexpr uint32_t kKernelClockHz = 160000000;
// A clear gives up when the FIFOs have not stayed empty for this long: the
// peer is still sending.
constexpr uint32_t kClearTimeoutMs = 5;

// Fixed wiring of one port. Rows of the table below are indexed by ZelkHalSerialId, so their order
// must follow the enum. A null pin means the port has no such pin here; set_pin skips it, and flow
// control needs both rts and cts.
struct ZelkHalSerialResources {
    uint32_t periph;
    uint8_t alt_fn;
    const GpioPin* tx;
    const GpioPin* rx;
    const GpioPin* rts;
    const GpioPin* cts;
    ZelkHalInterruptId irq;
    ZelkHalBus bus;
    // Register and bit position of the port's two-bit clock source field; init writes the system
    // clock choice there.
    uint32_t clock_select_register;
    uint32_t clock_select_shift;
    // Request line numbers that let the USART pace its DMA channel; dma_program puts them in CTR2.
    uint32_t tx_dma_request;
    uint32_t rx_dma_request;
};

// clang-format off
const ZelkHalSerialResources zelk_hal_serial_resources[ZelkHalSerialIdMax] = {
    {CHIP_USART1_BASE, 7, &gpio_usart1_tx, &gpio_usart1_rx, &gpio_usart1_rts, &gpio_usart1_cts, ZelkHalInterruptIdUsart1,
     ZelkHalBusUSART1, CHIP_RCC_CCIPR1, 0, 25, 24},
    {CHIP_USART2_BASE, 7, &gpio_usart2_tx, &gpio_usart2_rx, nullptr, nullptr, ZelkHalInterruptIdUsart2,
     ZelkHalBusUSART2, CHIP_RCC_CCIPR1, 2, 27, 26},
    {CHIP_USART3_BASE, 7, nullptr, nullptr, nullptr, nullptr, ZelkHalInterruptIdUsart3, ZelkHalBusUSART3,
     CHIP_RCC_CCIPR1, 4, 29, 28},
    {CHIP_UART4_BASE, 8, nullptr, nullptr, nullptr, nullptr, ZelkHalInterruptIdUart4, ZelkHalBusUART4,
     CHIP_RCC_CCIPR1, 6, 31, 30},
    {CHIP_UART5_BASE, 8, nullptr, nullptr, nullptr, nullptr, ZelkHalInterruptIdUart5, ZelkHalBusUART5,
     CHIP_RCC_CCIPR1, 8, 33, 32},
    {CHIP_USART6_BASE, 7, &gpio_log_usart_tx, &gpio_log_usart_rx, nullptr, nullptr, ZelkHalInterruptIdUsart6,
     ZelkHalBusUSART6, CHIP_RCC_CCIPR2, CHIP_RCC_CCIPR2_USART6SEL_SHIFT, 122, 121},
};
// clang-format on

struct ZelkHalSerial {
    // Passed back to the callbacks, so the caller's handle must stay valid until deinit.
    ZelkHalSerialHandle* handle;
    uint32_t periph_ptr;
    // May be null: usart_irq then discards received bytes, and dma_irq finishes a transfer without
    // reporting it.
    ZelkHalSerialRxCallback rx_callback;
    ZelkHalSerialTxCallback tx_callback;
    void* callback_context;
    // Held from init to deinit. dma_irq compares against this number to tell a finished receive
    // from a finished transmit.
    uint32_t dma_rx_channel;
    uint32_t dma_tx_channel;
};

// A non-null entry means the port is initialised. Init fills it and deinit clears it before
// freeing the state.
ZelkHalSerial* zelk_hal_serial[ZelkHalSerialIdMax];

// Gate for port operations: a null handle, an id out of range or a port that is not initialised
// fails a check here instead of reaching a wrong register.
ZelkHalSerial* port(ZelkHalSerialHandle* handle) {
    zelk_check(handle);
    zelk_check(handle->id < ZelkHalSerialIdMax);
    ZelkHalSerial* p = zelk_hal_serial[handle->id];
    zelk_check(p);
    return p;
}

// Repeats the checks of port() on each use, which is why tight loops such as zelk_hal_serial_tx
// work out their addresses once beforehand.
uint32_t reg(ZelkHalSerialHandle* handle, uint32_t offset) { return port(handle)->periph_ptr + offset; }

// Waits until the transmitter and receiver have followed a change of UE. Going up, it waits only
// for the directions enabled in CR1, since a disabled one never acknowledges; with neither enabled
// it returns at once. Going down, both acknowledge flags must be clear.
void wait_ack(ZelkHalSerialHandle* handle, bool up) {
    uint32_t bits = CHIP_USART_ISR_TEACK | CHIP_USART_ISR_REACK;
    uint32_t cr1 = reg_read(reg(handle, CHIP_USART_CR1));
    if(up) {
        bits = (cr1 & CHIP_USART_CR1_TE ? CHIP_USART_ISR_TEACK : 0u) |
               (cr1 & CHIP_USART_CR1_RE ? CHIP_USART_ISR_REACK : 0u);
        while((reg_read(reg(handle, CHIP_USART_ISR)) & bits) != bits) {
        }
    } else {
        while(reg_read(reg(handle, CHIP_USART_ISR)) & bits) {
        }
    }
}

// Gathers everything pending into one event mask and calls back once. A byte that arrives with a
// frame error gives 1 | 4 = 5, so callbacks must test bits and not compare for equality.
void usart_irq(void* context) {
    auto* p = static_cast<ZelkHalSerial*>(context);
    uint32_t isr_address = p->periph_ptr + CHIP_USART_ISR;
    uint32_t isr = reg_read(isr_address);
    uint32_t event = 0;
    if(isr & CHIP_USART_ISR_RXFNE) event |= ZelkHalSerialRxEventData;
    struct {
        uint32_t flag, clear, event;
    } errors[] = {
        {CHIP_USART_ISR_FE, CHIP_USART_ICR_FECF, ZelkHalSerialRxEventFrameError},
        {CHIP_USART_ISR_NE, CHIP_USART_ICR_NECF, ZelkHalSerialRxEventNoiseError},
        {CHIP_USART_ISR_PE, CHIP_USART_ICR_PECF, ZelkHalSerialRxEventParityError},
        {CHIP_USART_ISR_ORE, CHIP_USART_ICR_ORECF, ZelkHalSerialRxEventOverrunError},
    };
    for(const auto& e : errors) {
        if(isr & e.flag) {
            // Error flags stay set until cleared through ICR. They are cleared even without a
            // callback, or the interrupt would fire again at once.
            reg_write(p->periph_ptr + CHIP_USART_ICR, e.clear);
            event |= e.event;
        }
    }
    // The handler leaves the data in the FIFO: the callback must read it with zelk_hal_serial_rx,
    // because RXFNE keeps the interrupt pending while bytes remain.
    if(p->rx_callback) {
        p->rx_callback(p->handle, (ZelkHalSerialRxEvent)event, p->callback_context);
    } else if(event & ZelkHalSerialRxEventData) {
        (void)reg_read(p->periph_ptr + CHIP_USART_RDR);  // nobody listens: drop the byte
    }
}

// DMA channels: bytes, burst length 1, low priority with middle weight, the
// port's request line, transfer-complete interrupt. TX reads incrementing
// memory into TDR; RX writes RDR into incrementing memory. The channel is
// programmed in full on every start because a channel reset clears it.
void dma_program(uint32_t channel, bool tx, uint32_t periph, uint32_t request, const void* buffer, uint32_t size) {
    uint32_t base = CHIP_GPDMA_CH_BASE(channel);
    reg_write(base + CHIP_DMA_CCR, CHIP_DMA_CCR_RESET);
    reg_write(base + CHIP_DMA_CFCR, 0x7F00u);
    reg_write(base + CHIP_DMA_CTR1, tx ? CHIP_DMA_CTR1_SINC : CHIP_DMA_CTR1_DINC);
    // DREQ marks the destination as the side that makes the requests. That is the USART when
    // sending; when receiving the USART is the source, so the bit stays clear.
    reg_write(base + CHIP_DMA_CTR2, (request & CHIP_DMA_CTR2_REQSEL_MASK) | (tx ? CHIP_DMA_CTR2_DREQ : 0u));
    // Null comes only from the setup at init, which programs the channel with size 0 and does not
    // start it.
    uint32_t memory = buffer ? chip_dma_address(buffer) : 0u;
    reg_write(base + CHIP_DMA_CSAR, tx ? memory : periph + CHIP_USART_RDR);
    reg_write(base + CHIP_DMA_CDAR, tx ? periph + CHIP_USART_TDR : memory);
    reg_write(base + CHIP_DMA_CBR1, size & CHIP_DMA_CBR1_BNDT_MASK);
    // Written last and without EN, so the channel stays idle until dma_start.
    reg_write(base + CHIP_DMA_CCR, (1u << CHIP_DMA_CCR_PRIO_SHIFT) | CHIP_DMA_CCR_TCIE);
}

// Reads before writing to keep the priority and the completion interrupt that dma_program has just
// set.
void dma_start(uint32_t channel) {
    uint32_t ccr = CHIP_GPDMA_CH_BASE(channel) + CHIP_DMA_CCR;
    reg_write(ccr, reg_read(ccr) | CHIP_DMA_CCR_EN);
}

void dma_reset(uint32_t channel) { reg_write(CHIP_GPDMA_CH_BASE(channel) + CHIP_DMA_CCR, CHIP_DMA_CCR_RESET); }

// Shared by the port's two channels: each completed transfer is reported
// once, and the channel stays stopped until the next start.
void dma_irq(void* context) {
    auto* p = static_cast<ZelkHalSerial*>(context);
    for(uint32_t channel : {p->dma_rx_channel, p->dma_tx_channel}) {
        uint32_t base = CHIP_GPDMA_CH_BASE(channel);
        // Both channels use this handler with the same context, so the one that did not finish
        // must be skipped.
        if(!(reg_read(base + CHIP_DMA_CSR) & CHIP_DMA_CSR_TCF)) continue;
        reg_write(base + CHIP_DMA_CFCR, CHIP_DMA_CFCR_TCF);
        // The flag is cleared and the channel reset before the callback runs, so the callback may
        // start the next transfer itself. A reset afterwards would kill that new transfer.
        dma_reset(channel);
        if(channel == p->dma_rx_channel) {
            if(p->rx_callback) p->rx_callback(p->handle, ZelkHalSerialRxEventData, p->callback_context);
        } else if(p->tx_callback) {
            p->tx_callback(p->handle, ZelkHalSerialTxEventComplete, p->callback_context);
        }
    }
}

// Claims a channel, stores its number in the port state and installs dma_irq with that state as
// context. No free channel fails the check.
void dma_channel_setup(ZelkHalSerial* p, uint32_t* channel, bool tx, const ZelkHalSerialResources& r) {
    zelk_check(zelk_hal_dma_allocate_gpdma_channel(channel));
    dma_program(*channel, tx, r.periph, tx ? r.tx_dma_request : r.rx_dma_request, nullptr, 0);
    zelk_hal_interrupt_set_isr((ZelkHalInterruptId)zelk_hal_dma_get_gpdma_interrupt_id(*channel), dma_irq, p);
}

void set_pin(const GpioPin* pin, bool active, GpioMode mode, GpioPull pull, uint8_t alt_fn) {
    if(!pin) return;
    if(active) {
        zelk_hal_gpio_init_ex(pin, mode, pull, GpioSpeedHigh, alt_fn);
    } else {
        // An unused pin goes to analog without a pull, which disconnects it from the USART.
        zelk_hal_gpio_init_ex(pin, GpioModeAnalog, GpioPullNo, GpioSpeedLow, GpioAltFnUnused);
    }
}

}  // namespace

// Brings the port up with 8 data bits, no parity, 1 stop bit, both directions on and no flow
// control. The state is zeroed, so no callbacks are set until zelk_hal_serial_set_callback.
void zelk_hal_serial_init(ZelkHalSerialHandle* handle, uint32_t baud_rate) {
    zelk_check(handle);
    if((uint32_t)handle->id > ZelkHalSerialIdUsart6) zelk_crash("Invalid serial id");
    // A second init without a deinit would leak the state and both DMA channels.
    zelk_check(zelk_hal_serial[handle->id] == nullptr);
    const ZelkHalSerialResources& r = zelk_hal_serial_resources[handle->id];
    auto* p = static_cast<ZelkHalSerial*>(calloc(1, sizeof(ZelkHalSerial)));
    p->handle = handle;
    p->periph_ptr = r.periph;
    // Must be stored before the calls below, which find the port through this array.
    zelk_hal_serial[handle->id] = p;
    dma_channel_setup(p, &p->dma_tx_channel, true, r);
    dma_channel_setup(p, &p->dma_rx_channel, false, r);
    reg_modify(r.clock_select_register, 3u << r.clock_select_shift, CHIP_RCC_CCIPR_SEL_SYSCLK << r.clock_select_shift);
    // The USART registers need their bus clock, so this comes before the first access to them.
    zelk_hal_bus_enable(r.bus);
    zelk_hal_serial_set_transfer_direction(handle, ZelkHalSerialDirectionTxRx);
    zelk_hal_serial_set_config(handle, ZelkHalSerialConfigDataBits8, ZelkHalSerialConfigParityNone,
                               ZelkHalSerialConfigStopBits_1);
    zelk_hal_serial_set_baud_rate(handle, baud_rate);
    reg_clear(reg(handle, CHIP_USART_CR3), CHIP_USART_CR3_RTSE | CHIP_USART_CR3_CTSE);
    // UE is set after the configuration, so the setters above find the port stopped and skip their
    // suspend and resume.
    reg_set(reg(handle, CHIP_USART_CR1), CHIP_USART_CR1_FIFOEN | CHIP_USART_CR1_UE);
    wait_ack(handle, true);
    // Starts with empty FIFOs, dropping anything picked up while the lines were being set up.
    reg_write(reg(handle, CHIP_USART_RQR), CHIP_USART_RQR_RXFRQ | CHIP_USART_RQR_TXFRQ);
}

// Undoes init. The caller must not use the handle for port operations afterwards until a new init.
void zelk_hal_serial_deinit(ZelkHalSerialHandle* handle) {
    ZelkHalSerial* p = port(handle);
    const ZelkHalSerialResources& r = zelk_hal_serial_resources[handle->id];
    reg_clear(reg(handle, CHIP_USART_CR1), CHIP_USART_CR1_UE);
    reg_clear(reg(handle, CHIP_USART_CR3), CHIP_USART_CR3_DMAT | CHIP_USART_CR3_DMAR);
    zelk_hal_dma_free_gpdma_channel(p->dma_tx_channel);
    zelk_hal_dma_free_gpdma_channel(p->dma_rx_channel);
    // Needs both the bus clock and the array entry, because it clears TE and RE in CR1 as well as
    // releasing the pins; hence its place before the next two steps.
    zelk_hal_serial_set_transfer_direction(handle, ZelkHalSerialDirectionNone);
    zelk_hal_bus_disable(r.bus);
    zelk_hal_serial[handle->id] = nullptr;
    free(p);
}

// Stops the USART and returns once both directions have acknowledged, after which the locked
// settings may be written.
void zelk_hal_serial_suspend(ZelkHalSerialHandle* handle) {
    reg_clear(reg(handle, CHIP_USART_CR1), CHIP_USART_CR1_UE);
    wait_ack(handle, false);
}

void zelk_hal_serial_resume(ZelkHalSerialHandle* handle) {
    reg_set(reg(handle, CHIP_USART_CR1), CHIP_USART_CR1_UE);
    wait_ack(handle, true);
}

bool zelk_hal_serial_is_enabled(ZelkHalSerialHandle* handle) {
    return reg_read(reg(handle, CHIP_USART_CR1)) & CHIP_USART_CR1_UE;
}

void zelk_hal_serial_set_config(ZelkHalSerialHandle* handle, ZelkHalSerialConfigDataBits data_bits,
                                ZelkHalSerialConfigParity parity, ZelkHalSerialConfigStopBits stop_bits) {
    // The limit on stop_bits also keeps the index into stop_field in range.
    zelk_check((uint32_t)data_bits <= 2 && (uint32_t)parity <= 2 && (uint32_t)stop_bits <= 3);
    bool running = zelk_hal_serial_is_enabled(handle);
    if(running) zelk_hal_serial_suspend(handle);
    uint32_t cr1 =
        reg_read(reg(handle, CHIP_USART_CR1)) &
        ~(CHIP_USART_CR1_M0 | CHIP_USART_CR1_M1 | CHIP_USART_CR1_PCE | CHIP_USART_CR1_PS | CHIP_USART_CR1_PEIE);
    // With parity the parity bit counts as a data bit of the frame.
    uint32_t frame = (uint32_t)data_bits + (parity != ZelkHalSerialConfigParityNone ? 1u : 0u);
    // Frame 0 is 7 bits, 1 is 8 bits (neither M bit) and 2 is 9 bits. So 7 data bits with even
    // parity give 0 + 1 = 1, an 8-bit frame, and 8 data bits with odd parity give 2, which sets
    // M0.
    if(frame == 0) cr1 |= CHIP_USART_CR1_M1;
    if(frame == 2 || frame == 3) cr1 |= CHIP_USART_CR1_M0;
    if(parity != ZelkHalSerialConfigParityNone) cr1 |= CHIP_USART_CR1_PCE | CHIP_USART_CR1_PEIE;
    if(parity == ZelkHalSerialConfigParityOdd) cr1 |= CHIP_USART_CR1_PS;
    reg_write(reg(handle, CHIP_USART_CR1), cr1);
    // The enum runs by length but the chip's STOP codes do not: 0.5, 1, 1.5 and 2 stop bits become
    // 1, 0, 3 and 2.
    static const uint32_t stop_field[4] = {1, 0, 3, 2};
    reg_modify(reg(handle, CHIP_USART_CR2), CHIP_USART_CR2_STOP_MASK,
               stop_field[stop_bits] << CHIP_USART_CR2_STOP_SHIFT);
    if(running) zelk_hal_serial_resume(handle);
}

bool zelk_hal_serial_is_baud_rate_supported(ZelkHalSerialHandle* handle, uint32_t baud_rate) {
    zelk_check(handle);
    // The upper limit is the 160 MHz clock divided by 8, the fewest clocks per bit. At the lower
    // limit the divisor still fits its 16 bits with the largest prescaler.
    return baud_rate >= 10 && baud_rate <= 20000000;
}

void zelk_hal_serial_set_baud_rate(ZelkHalSerialHandle* handle, uint32_t baud_rate) {
    zelk_check(zelk_hal_serial_is_baud_rate_supported(handle, baud_rate));
    // Sampling 16 times per bit reaches 160 MHz / 16 = 10 MHz at most; faster rates need 8
    // samples.
    bool over8 = baud_rate > 10000000;
    // Shows how far the undivided divisor overflows 16 bits; the chain below picks the smallest
    // prescaler greater than q. For 1200 baud, 133333 >> 16 is 2, so presc is 2, a division by 4,
    // and the divisor becomes 33333.
    uint32_t q = (kKernelClockHz / baud_rate) >> (over8 ? 15 : 16);
    static const uint32_t kPresc[] = {1, 2, 4, 6, 8, 10, 12, 16, 32, 64, 128, 256};
    uint32_t presc;
    if(q == 0)
        presc = 0;
    else if(q == 1)
        presc = 1;
    else if(q <= 3)
        presc = 2;
    else if(q <= 5)
        presc = 3;
    else if(q <= 7)
        presc = 4;
    else if(q <= 9)
        presc = 5;
    else if(q <= 11)
        presc = 6;
    else if(q <= 15)
        presc = 7;
    else if(q <= 31)
        presc = 8;
    else if(q <= 63)
        presc = 9;
    else if(q <= 127)
        presc = 10;
    else
        presc = 11;
    uint32_t f = kKernelClockHz / kPresc[presc];
    uint32_t brr;
    if(over8) {
        // With 8 samples the divisor is doubled, and its low four bits are stored shifted right by
        // one. For 12000000 baud d is 27 (0x1B), stored as 0x15. Adding half the baud rate rounds
        // to the nearest divisor.
        uint32_t d = (2 * f + baud_rate / 2) / baud_rate;
        brr = (d & ~0xFu) | ((d & 0xFu) >> 1);
    } else {
        brr = (f + baud_rate / 2) / baud_rate;
    }
    // PRESC, OVER8 and BRR may change only while the USART is disabled, and the three must agree
    // before it runs again.
    bool running = zelk_hal_serial_is_enabled(handle);
    if(running) zelk_hal_serial_suspend(handle);
    reg_write(reg(handle, CHIP_USART_PRESC), presc);
    if(over8) {
        reg_set(reg(handle, CHIP_USART_CR1), CHIP_USART_CR1_OVER8);
    } else {
        reg_clear(reg(handle, CHIP_USART_CR1), CHIP_USART_CR1_OVER8);
    }
    reg_write(reg(handle, CHIP_USART_BRR), brr);
    if(running) zelk_hal_serial_resume(handle);
}

// Works the rate out from the registers, so it returns what the divisor really gives: 115200 is
// set with divisor 1389 and reads back as 115190.
uint32_t zelk_hal_serial_get_baud_rate(ZelkHalSerialHandle* handle) {
    static const uint32_t kPresc[] = {1, 2, 4, 6, 8, 10, 12, 16, 32, 64, 128, 256};
    uint32_t presc = reg_read(reg(handle, CHIP_USART_PRESC));
    // Register values past the end of the table count as its last entry, 256.
    uint32_t f = kKernelClockHz / kPresc[presc < 12 ? presc : 11];
    uint32_t brr = reg_read(reg(handle, CHIP_USART_BRR));
    if(brr == 0) return 0;
    if(reg_read(reg(handle, CHIP_USART_CR1)) & CHIP_USART_CR1_OVER8) {
        // Reverses the shift made when setting. The bit dropped there is lost: 12000000 baud was
        // stored as 0x15, which gives d = 26 and reads back as 12307692.
        uint32_t d = (brr & ~0xFu) | ((brr & 7u) << 1);
        return d ? 2 * f / d : 0;
    }
    return f / brr;
}

void zelk_hal_serial_set_transfer_direction(ZelkHalSerialHandle* handle, ZelkHalSerialDirection direction) {
    // Called for its checks: the id must be valid before it indexes the table below.
    ZelkHalSerial* p = port(handle);
    (void)p;
    if((uint32_t)direction > ZelkHalSerialDirectionTxRx) zelk_crash("Serial: Invalid transfer direction");
    const ZelkHalSerialResources& r = zelk_hal_serial_resources[handle->id];
    bool tx = direction & ZelkHalSerialDirectionTx;
    bool rx = direction & ZelkHalSerialDirectionRx;
    set_pin(r.tx, tx, GpioModeAltFunctionPushPull, GpioPullNo, r.alt_fn);
    // The pull-up holds an unconnected receive line at its idle level, so noise is not taken for
    // start bits.
    set_pin(r.rx, rx, GpioModeAltFunctionPushPull, GpioPullUp, r.alt_fn);
    reg_modify(reg(handle, CHIP_USART_CR1), CHIP_USART_CR1_TE | CHIP_USART_CR1_RE,
               (tx ? CHIP_USART_CR1_TE : 0u) | (rx ? CHIP_USART_CR1_RE : 0u));
}

// Call this before starting interrupts or DMA. The fields are written one by one, so an interrupt
// in between could pair a new callback with the old context.
void zelk_hal_serial_set_callback(ZelkHalSerialHandle* handle, ZelkHalSerialTxCallback tx_callback,
                                  ZelkHalSerialRxCallback rx_callback, void* context) {
    ZelkHalSerial* p = port(handle);
    p->tx_callback = tx_callback;
    p->rx_callback = rx_callback;
    p->callback_context = context;
}

// Returns how many bytes went into the FIFO, fewer than size after a timeout. The last ones may
// still be on their way out when it returns.
size_t zelk_hal_serial_tx(ZelkHalSerialHandle* handle, const uint8_t* buffer, size_t size, uint32_t timeout_ms) {
    zelk_check(buffer);
    zelk_check(size > 0);
    uint32_t isr = reg(handle, CHIP_USART_ISR);
    uint32_t tdr = reg(handle, CHIP_USART_TDR);
    bool limited = timeout_ms != ZelkWaitForever;
    uint32_t start = zelk_get_tick();
    size_t sent = 0;
    while(sent < size) {
        if(reg_read(isr) & CHIP_USART_ISR_TXFNF) {
            reg_write(tdr, buffer[sent++]);
        } else if(limited && zelk_get_tick() - start > timeout_ms) {
            break;
        }
    }
    return sent;
}

bool zelk_hal_serial_tx_wait_complete(ZelkHalSerialHandle* handle, uint32_t timeout_ms) {
    uint32_t start = zelk_get_tick();
    // TXFE tells that the FIFO is empty; the last byte may still be in the shift register.
    while(!(reg_read(reg(handle, CHIP_USART_ISR)) & CHIP_USART_ISR_TXFE)) {
        if(timeout_ms != ZelkWaitForever && zelk_get_tick() - start > timeout_ms) return false;
    }
    return true;
}

bool zelk_hal_serial_rx_available(ZelkHalSerialHandle* handle) {
    return reg_read(reg(handle, CHIP_USART_ISR)) & CHIP_USART_ISR_RXFNE;
}

// Takes one byte out of the FIFO without waiting. Check zelk_hal_serial_rx_available first, since
// an empty FIFO gives no valid byte.
uint8_t zelk_hal_serial_rx(ZelkHalSerialHandle* handle) { return (uint8_t)reg_read(reg(handle, CHIP_USART_RDR)); }

bool zelk_hal_serial_clear(ZelkHalSerialHandle* handle, ZelkHalSerialDirection direction) {
    const uint32_t isr = reg(handle, CHIP_USART_ISR);
    const uint32_t rqr = reg(handle, CHIP_USART_RQR);
    // One deadline covers both directions: time spent on the transmit FIFO is taken from the
    // receive part.
    const uint32_t start = zelk_get_tick();
    const uint32_t limit = zelk_ms_to_ticks(kClearTimeoutMs);
    if(direction & ZelkHalSerialDirectionTx) {
        reg_write(rqr, CHIP_USART_RQR_TXFRQ);
        while(!(reg_read(isr) & CHIP_USART_ISR_TXFE)) {
            if(zelk_get_tick() - start > limit) return false;
        }
    }
    if(direction & ZelkHalSerialDirectionRx) {
        // A peer that goes on sending refills the FIFO after the flush.
        reg_write(rqr, CHIP_USART_RQR_RXFRQ);
        while(reg_read(isr) & CHIP_USART_ISR_RXFNE) {
            if(zelk_get_tick() - start > limit) return false;
            reg_write(rqr, CHIP_USART_RQR_RXFRQ);
        }
    }
    return true;
}

// Set the receive callback first, or incoming bytes are dropped. Without report_errors, errors
// raise no interrupt through EIE, but those found during a data interrupt are still in the event
// mask.
void zelk_hal_serial_async_rx_start(ZelkHalSerialHandle* handle, bool report_errors) {
    ZelkHalSerial* p = port(handle);
    const ZelkHalSerialResources& r = zelk_hal_serial_resources[handle->id];
    ZELK_CRITICAL_ENTER();
    // The handler goes in before the interrupt is enabled, so a byte already waiting finds it in
    // place.
    zelk_hal_interrupt_set_isr(r.irq, usart_irq, p);
    reg_set(reg(handle, CHIP_USART_CR1), CHIP_USART_CR1_RXNEIE);
    if(report_errors) reg_set(reg(handle, CHIP_USART_CR3), CHIP_USART_CR3_EIE);
    ZELK_CRITICAL_EXIT();
}

void zelk_hal_serial_async_rx_stop(ZelkHalSerialHandle* handle) {
    const ZelkHalSerialResources& r = zelk_hal_serial_resources[handle->id];
    ZELK_CRITICAL_ENTER();
    // The reverse order of the start: the sources are switched off before the handler is removed.
    reg_clear(reg(handle, CHIP_USART_CR1), CHIP_USART_CR1_RXNEIE);
    reg_clear(reg(handle, CHIP_USART_CR3), CHIP_USART_CR3_EIE);
    zelk_hal_interrupt_set_isr(r.irq, nullptr, nullptr);
    ZELK_CRITICAL_EXIT();
}

// Returns at once; the transmit callback reports the end. A start while an earlier transfer runs
// resets the channel, so the earlier one is cut off and gets no completion.
void zelk_hal_serial_dma_tx(ZelkHalSerialHandle* handle, const uint8_t* buffer, size_t size) {
    ZelkHalSerial* p = port(handle);
    zelk_check(buffer);
    // The channel's byte counter is 16 bits wide, so a longer buffer must be sent in pieces.
    zelk_check(size > 0 && size <= CHIP_DMA_CBR1_BNDT_MASK);
    const ZelkHalSerialResources& r = zelk_hal_serial_resources[handle->id];
    uint32_t cr3 = reg(handle, CHIP_USART_CR3);
    ZELK_CRITICAL_ENTER();
    // The USART's requests are held off while the channel is reprogrammed and let through again
    // only once it is running.
    reg_clear(cr3, CHIP_USART_CR3_DMAT);
    dma_program(p->dma_tx_channel, true, r.periph, r.tx_dma_request, buffer, (uint32_t)size);
    dma_start(p->dma_tx_channel);
    reg_set(cr3, CHIP_USART_CR3_DMAT);
    ZELK_CRITICAL_EXIT();
}

// Completion comes only when all size bytes have arrived; a shorter message leaves the transfer
// waiting until zelk_hal_serial_dma_rx_stop.
void zelk_hal_serial_dma_rx_start(ZelkHalSerialHandle* handle, uint8_t* buffer, size_t size) {
    ZelkHalSerial* p = port(handle);
    zelk_check(buffer);
    zelk_check(size > 0 && size <= CHIP_DMA_CBR1_BNDT_MASK);
    const ZelkHalSerialResources& r = zelk_hal_serial_resources[handle->id];
    uint32_t cr3 = reg(handle, CHIP_USART_CR3);
    ZELK_CRITICAL_ENTER();
    reg_clear(cr3, CHIP_USART_CR3_DMAR);
    dma_program(p->dma_rx_channel, false, r.periph, r.rx_dma_request, buffer, (uint32_t)size);
    dma_start(p->dma_rx_channel);
    reg_set(cr3, CHIP_USART_CR3_DMAR);
    ZELK_CRITICAL_EXIT();
}

// Ends reception without a callback and does not tell how many bytes had reached the buffer.
void zelk_hal_serial_dma_rx_stop(ZelkHalSerialHandle* handle) {
    ZelkHalSerial* p = port(handle);
    ZELK_CRITICAL_ENTER();
    reg_clear(reg(handle, CHIP_USART_CR3), CHIP_USART_CR3_DMAR);
    dma_reset(p->dma_rx_channel);
    ZELK_CRITICAL_EXIT();
}

void zelk_hal_serial_set_hw_flow_control(ZelkHalSerialHandle* handle, ZelkHalSerialHwFlowControl mode) {
    port(handle);
    zelk_check((uint32_t)mode <= ZelkHalSerialHwFlowControlRtsCts);
    const ZelkHalSerialResources& r = zelk_hal_serial_resources[handle->id];
    // A port lacking either pin is left untouched, even if only one direction was asked for.
    if(!r.rts || !r.cts) return;
    bool rts = mode & ZelkHalSerialHwFlowControlRts;
    bool cts = mode & ZelkHalSerialHwFlowControlCts;
    bool running = zelk_hal_serial_is_enabled(handle);
    if(running) zelk_hal_serial_suspend(handle);
    set_pin(r.rts, rts, GpioModeAltFunctionPushPull, GpioPullNo, r.alt_fn);
    // CTS is active low, so with the pull-up an unconnected line reads as "do not send" and the
    // transmitter waits.
    set_pin(r.cts, cts, GpioModeAltFunctionPushPull, GpioPullUp, r.alt_fn);
    reg_modify(reg(handle, CHIP_USART_CR3), CHIP_USART_CR3_RTSE | CHIP_USART_CR3_CTSE,
               (rts ? CHIP_USART_CR3_RTSE : 0u) | (cts ? CHIP_USART_CR3_CTSE : 0u));
    if(running) zelk_hal_serial_resume(handle);
}

bool zelk_hal_serial_set_auto_baud_rate(ZelkHalSerialHandle* handle, ZelkHalSerialAutoBaudRateMode mode,
                                        uint32_t timeout_ms) {
    port(handle);
    zelk_check((uint32_t)mode <= ZelkHalSerialAutoBaudRateMode0x55Frame);
    // The mode and the enable are fixed while the USART runs.
    bool running = zelk_hal_serial_is_enabled(handle);
    if(running) zelk_hal_serial_suspend(handle);
    reg_modify(reg(handle, CHIP_USART_CR2), CHIP_USART_CR2_ABRMOD_MASK | CHIP_USART_CR2_ABREN,
               ((uint32_t)mode << CHIP_USART_CR2_ABRMOD_SHIFT) | CHIP_USART_CR2_ABREN);
    if(running) zelk_hal_serial_resume(handle);
    // Requests a new measurement and clears the old result flags, so the loop cannot take an
    // earlier success for this one.
    reg_write(reg(handle, CHIP_USART_RQR), CHIP_USART_RQR_ABRRQ);
    uint32_t start = zelk_get_tick();
    uint32_t isr = 0;
    for(;;) {
        // The flags are read before the time is checked, so even a timeout of 0 looks at them
        // once.
        isr = reg_read(reg(handle, CHIP_USART_ISR));
        if(isr & (CHIP_USART_ISR_ABRF | CHIP_USART_ISR_ABRE)) break;
        if(zelk_get_tick() - start >= timeout_ms) break;
        zelk_delay_ms(1);
    }
    // Success needs a finished measurement: a timeout is a failure too.
    return (isr & CHIP_USART_ISR_ABRF) && !(isr & CHIP_USART_ISR_ABRE);
}
