// TIM5, TIM8 and SPI2 as the front matrix's row scan uses them: TIM5
// counts scan lines, each of its updates triggers one byte of the scan DMA
// into SPI2 (the row shift registers) and one burst of TIM8's grey-scale
// clock; its channel 1 compares late in every line.
//
// While TIM5 counts, a host thread stands for the hardware, one pass over
// the row-select table (24 lines) at a time on host time: first the
// channel-1 compare of the pass's lines (CC1IF, with its interrupt when
// enabled), then the 24 DMA triggers, each moving one byte from the channel
// serving the SPI2 request into SPI2 and so to the peer. The DMA's
// transfer-complete at the end of the pass is therefore followed by a
// channel-1 compare one pass later, not one line later as on the chip: the
// order of the interrupts is the chip's, only the gap is wider. TIM8's
// bursts are not modelled beyond its registers.
#include "model.h"

#include <chip/models.h>

#include <kernel/host.h>
#include <kernel/host_process.h>
#include <kernel/kernel.h>

#include <chrono>
#include <condition_variable>
#include <thread>

namespace chip {
namespace {

constexpr double kTimerHz = 160e6;
constexpr uint32_t kLinesPerPass = 24;

struct Timer {
    uint32_t cr1 = 0, cr2 = 0, smcr = 0, dier = 0, sr = 0, ccmr1 = 0, ccmr2 = 0, ccer = 0, cnt = 0, psc = 0,
             arr = 0xFFFFu, rcr = 0, ccr[4] = {}, bdtr = 0;
};
Timer s_tim5, s_tim8;

struct Spi2 {
    uint32_t cr1 = 0, cr2 = 0, cfg1 = 0, cfg2 = 0;
};
Spi2 s_spi2;

struct Scan {
    std::mutex lock;
    std::condition_variable wake;
    bool running = false;
    bool thread_started = false;
    std::function<void(uint8_t)> on_byte;
    ChipScanStats stats;
};
Scan& scan() {
    static Scan* s = new Scan();
    return *s;
}

void tim5_irq_update() { irq_level(CHIP_IRQ_TIM5, (s_tim5.sr & s_tim5.dier & 0x1Fu) != 0); }

double line_seconds() { return (double)(s_tim5.psc + 1) * (double)(s_tim5.arr + 1) / kTimerHz; }

bool spi2_takes_dma() { return (s_spi2.cr1 & CHIP_SPI_CR1_SPE) && (s_spi2.cfg1 & CHIP_SPI_CFG1_TXDMAEN); }

// One pass, under the chip lock; the bytes shifted out are collected for
// the peer, which gets them without the lock.
uint32_t run_pass(uint8_t* out) {
    ChipGuard guard;
    if(!(s_tim5.cr1 & CHIP_TIM_CR1_CEN)) return 0;
    s_tim5.sr |= CHIP_TIM_SR_CC1IF | CHIP_TIM_SR_CC2IF | CHIP_TIM_SR_UIF;
    tim5_irq_update();
    uint32_t count = 0;
    for(uint32_t line = 0; line < kLinesPerPass; ++line) {
        uint32_t value;
        if(spi2_takes_dma() && dma_take(CHIP_DMA_REQ_SPI2_TX, &value)) out[count++] = (uint8_t)value;
    }
    return count;
}

void scan_thread() {
    kern_host_thread_name("sim-row-scan");
    kern_host_thread_realtime();
    Scan& s = scan();
    auto next = std::chrono::steady_clock::now();
    for(;;) {
        {
            std::unique_lock guard(s.lock);
            if(!s.running) {
                s.wake.wait(guard, [&] { return s.running; });
                next = std::chrono::steady_clock::now();
            }
        }
        double pass_seconds;
        {
            ChipGuard guard;
            pass_seconds = line_seconds() * kLinesPerPass;
        }
        next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(pass_seconds));
        auto now = std::chrono::steady_clock::now();
        // Held off (a loaded host): go on from now rather than burst passes.
        if(next < now - std::chrono::milliseconds(5)) next = now;
        std::this_thread::sleep_until(next);
        uint8_t bytes[kLinesPerPass];
        uint32_t count = run_pass(bytes);
        std::function<void(uint8_t)> on_byte;
        {
            std::lock_guard guard(s.lock);
            s.stats.passes++;
            s.stats.bytes += count;
            s.stats.line_us = line_seconds() * 1e6;
            on_byte = s.on_byte;
        }
        if(on_byte) {
            for(uint32_t i = 0; i < count; ++i) on_byte(bytes[i]);
        }
    }
}

// Runs with the chip lock held: only notes the change.
void tim5_running_changed() {
    Scan& s = scan();
    std::lock_guard guard(s.lock);
    s.running = s_tim5.cr1 & CHIP_TIM_CR1_CEN;
    s.stats.running = s.running;
    if(s.running && !s.thread_started) {
        s.thread_started = true;
        KernHostHeapScope host_heap;
        std::thread(scan_thread).detach();
    }
    s.wake.notify_all();
}

uint32_t timer_read(const Timer& t, uint32_t offset) {
    switch(offset) {
    case CHIP_TIM_CR1: return t.cr1;
    case CHIP_TIM_CR2: return t.cr2;
    case CHIP_TIM_SMCR: return t.smcr;
    case CHIP_TIM_DIER: return t.dier;
    case CHIP_TIM_SR: return t.sr;
    case CHIP_TIM_CCMR1: return t.ccmr1;
    case CHIP_TIM_CCMR2: return t.ccmr2;
    case CHIP_TIM_CCER: return t.ccer;
    case CHIP_TIM_CNT: return t.cnt;
    case CHIP_TIM_PSC: return t.psc;
    case CHIP_TIM_ARR: return t.arr;
    case CHIP_TIM_RCR: return t.rcr;
    case CHIP_TIM_CCR1: return t.ccr[0];
    case CHIP_TIM_CCR2: return t.ccr[1];
    case CHIP_TIM_CCR3: return t.ccr[2];
    case CHIP_TIM_CCR4: return t.ccr[3];
    case CHIP_TIM_BDTR: return t.bdtr;
    default: return 0;
    }
}

void timer_write(Timer& t, uint32_t offset, uint32_t value) {
    switch(offset) {
    case CHIP_TIM_CR1: t.cr1 = value; break;
    case CHIP_TIM_CR2: t.cr2 = value; break;
    case CHIP_TIM_SMCR: t.smcr = value; break;
    case CHIP_TIM_DIER: t.dier = value; break;
    case CHIP_TIM_SR: t.sr &= value; break;  // flags are cleared by writing 0
    case CHIP_TIM_EGR:
        if(value & CHIP_TIM_EGR_UG) t.cnt = 0;
        break;
    case CHIP_TIM_CCMR1: t.ccmr1 = value; break;
    case CHIP_TIM_CCMR2: t.ccmr2 = value; break;
    case CHIP_TIM_CCER: t.ccer = value; break;
    case CHIP_TIM_CNT: t.cnt = value; break;
    case CHIP_TIM_PSC: t.psc = value & 0xFFFFu; break;
    case CHIP_TIM_ARR: t.arr = value; break;
    case CHIP_TIM_RCR: t.rcr = value; break;
    case CHIP_TIM_CCR1: t.ccr[0] = value; break;
    case CHIP_TIM_CCR2: t.ccr[1] = value; break;
    case CHIP_TIM_CCR3: t.ccr[2] = value; break;
    case CHIP_TIM_CCR4: t.ccr[3] = value; break;
    case CHIP_TIM_BDTR: t.bdtr = value; break;
    default: break;
    }
}

uint32_t tim5_read(uint32_t offset) { return timer_read(s_tim5, offset); }
void tim5_write(uint32_t offset, uint32_t value) {
    timer_write(s_tim5, offset, value);
    if(offset == CHIP_TIM_DIER || offset == CHIP_TIM_SR) tim5_irq_update();
    if(offset == CHIP_TIM_CR1) tim5_running_changed();
}
uint32_t tim8_read(uint32_t offset) { return timer_read(s_tim8, offset); }
void tim8_write(uint32_t offset, uint32_t value) { timer_write(s_tim8, offset, value); }

uint32_t spi2_read(uint32_t offset) {
    switch(offset) {
    case CHIP_SPI_CR1: return s_spi2.cr1;
    case CHIP_SPI_CR2: return s_spi2.cr2;
    case CHIP_SPI_CFG1: return s_spi2.cfg1;
    case CHIP_SPI_CFG2: return s_spi2.cfg2;
    case CHIP_SPI_SR: return CHIP_SPI_SR_TXP;  // the shift register is always ready
    default: return 0;
    }
}

void spi2_write(uint32_t offset, uint32_t value) {
    switch(offset) {
    case CHIP_SPI_CR1: s_spi2.cr1 = value; break;
    case CHIP_SPI_CR2: s_spi2.cr2 = value; break;
    case CHIP_SPI_CFG1: s_spi2.cfg1 = value; break;
    case CHIP_SPI_CFG2: s_spi2.cfg2 = value; break;
    case CHIP_SPI_TXDR:
        if(s_spi2.cr1 & CHIP_SPI_CR1_SPE) {
            Scan& s = scan();
            std::function<void(uint8_t)> on_byte;
            {
                std::lock_guard guard(s.lock);
                on_byte = s.on_byte;
            }
            KernHostHeapScope host_heap;
            if(on_byte) on_byte((uint8_t)value);
        }
        break;
    default: break;
    }
}

}  // namespace

Peripheral tim5_peripheral() { return {CHIP_TIM5_BASE, 0x400u, tim5_read, tim5_write}; }
Peripheral tim8_peripheral() { return {CHIP_TIM8_BASE, 0x400u, tim8_read, tim8_write}; }
Peripheral spi2_peripheral() { return {CHIP_SPI2_BASE, 0x400u, spi2_read, spi2_write}; }

void scan_models_reset() {
    s_tim5 = Timer{};
    s_tim8 = Timer{};
    s_spi2 = Spi2{};
    Scan& s = scan();
    std::lock_guard guard(s.lock);
    s.running = false;
    s.stats = ChipScanStats{};
}

}  // namespace chip

using namespace chip;

void chip_spi2_attach(std::function<void(uint8_t byte)> on_byte) {
    Scan& s = scan();
    std::lock_guard guard(s.lock);
    s.on_byte = std::move(on_byte);
}

ChipScanStats chip_scan_stats() {
    // A task reading this (a test's) must take no interrupt while it holds
    // the scan's lock: a handler that starts or stops the scan takes the
    // chip's lock and then this one.
    FirmwareHold hold;
    Scan& s = scan();
    std::lock_guard guard(s.lock);
    return s.stats;
}
