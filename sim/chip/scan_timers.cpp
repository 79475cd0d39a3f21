// TIM5, TIM8 and SPI2 as the front matrix's row scan uses them: TIM5
// counts scan lines, each of its updates triggers one byte of the scan DMA
// into SPI2 (the row shift registers) and one burst of TIM8's grey-scale
// clock; its channels 1 and 2 compare late in every line.
//
// Nothing runs per line on the host. TIM5's counter is computed from the
// host clock since it started, and its events (updates, compares, the DMA
// bytes they trigger) are brought up to date whenever someone looks: a
// register access of TIM5 or of the DMA, the bench, the matrix model. An
// alarm wakes the model only for the next edge that raises an interrupt the
// firmware has enabled (TIM5's, or the scan DMA's transfer complete at the
// end of a pass), so the scan costs nothing while no frame is armed. Events
// fall where they fall on the chip: the DMA's transfer complete comes with
// the update that ends a pass over the 24 lines, and channel 1's compare
// 170 counts into the next line. TIM8's bursts are not modelled beyond its
// registers.
#include "model.h"

#include <chip/alarm.h>
#include <chip/models.h>

#include <kernel/host.h>

#include <chrono>
#include <mutex>

namespace chip {
namespace {

constexpr uint64_t kTimerHz = 160000000;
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

using Clock = std::chrono::steady_clock;

// TIM5's counter while it counts: `base_count` at host time `base`; the
// events up to count `seen` have been taken. Chip lock held throughout.
struct Count {
    Clock::time_point base{};
    uint64_t base_count = 0;
    uint64_t seen = 0;
    uint64_t updates = 0;  // since the models' reset, for the statistics
};
Count s_count;

struct Peer {
    std::mutex lock;
    ChipSpi2Bytes on_bytes;
    ChipScanStats stats;
};
Peer& peer() {
    static Peer* p = [] {
        KernHostHeapScope host_heap;
        return new Peer();
    }();
    return *p;
}

void alarm_fired();
ChipAlarm& alarm() {
    static ChipAlarm* a = [] {
        KernHostHeapScope host_heap;
        return new ChipAlarm("sim-row-scan", alarm_fired);
    }();
    return *a;
}

bool counting() { return s_tim5.cr1 & CHIP_TIM_CR1_CEN; }
uint64_t period() { return (uint64_t)s_tim5.arr + 1; }
uint64_t count_ns(uint64_t counts) {
    return (uint64_t)((unsigned __int128)counts * ((uint64_t)s_tim5.psc + 1) * 1000000000u / kTimerHz);
}

uint64_t count_at(Clock::time_point now) {
    if(now <= s_count.base) return s_count.base_count;
    uint64_t ns = (uint64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(now - s_count.base).count();
    return s_count.base_count +
           (uint64_t)((unsigned __int128)ns * kTimerHz / (((uint64_t)s_tim5.psc + 1) * 1000000000u));
}

Clock::time_point time_of(uint64_t count) {
    uint64_t counts = count > s_count.base_count ? count - s_count.base_count : 0;
    // Rounded up: the edge has come by then.
    return s_count.base + std::chrono::nanoseconds(count_ns(counts) + 1);
}

// Updates at counts k x period (k >= 1), compares of value v at v + m x
// period (m >= 0): how many up to and including `count`.
uint64_t updates_by(uint64_t count) { return count / period(); }
uint64_t compares_by(uint64_t count, uint32_t value) {
    if(value >= period() || count < value) return 0;
    return (count - value) / period() + 1;
}

void tim5_irq_update() { irq_level(CHIP_IRQ_TIM5, (s_tim5.sr & s_tim5.dier & 0x1Fu) != 0); }

bool spi2_takes_dma() { return (s_spi2.cr1 & CHIP_SPI_CR1_SPE) && (s_spi2.cfg1 & CHIP_SPI_CFG1_TXDMAEN); }

// Brings TIM5 and the scan DMA up to `now`: the flags of the events that
// came, the bytes the updates moved. Passes nobody looked at are summed,
// not replayed: the circular scan table is one pass long, so the last pass
// or two leave the channel where every earlier one did.
void catch_up(Clock::time_point now) {
    if(!counting()) return;
    const uint64_t count = count_at(now);
    if(count <= s_count.seen) return;
    const uint64_t seen = s_count.seen;
    const uint64_t updates = updates_by(count) - updates_by(seen);
    if(updates) s_tim5.sr |= CHIP_TIM_SR_UIF;
    if(compares_by(count, s_tim5.ccr[0]) > compares_by(seen, s_tim5.ccr[0])) s_tim5.sr |= CHIP_TIM_SR_CC1IF;
    if(compares_by(count, s_tim5.ccr[1]) > compares_by(seen, s_tim5.ccr[1])) s_tim5.sr |= CHIP_TIM_SR_CC2IF;
    s_count.seen = count;
    s_count.updates += updates;
    uint64_t replay = updates <= 2 * kLinesPerPass ? updates : kLinesPerPass + updates % kLinesPerPass;
    uint8_t bytes[3 * kLinesPerPass];
    size_t taken = 0;
    if(spi2_takes_dma()) {
        for(uint64_t i = 0; i < replay; ++i) {
            uint32_t value;
            if(dma_take(CHIP_DMA_REQ_SPI2_TX, &value)) bytes[taken++] = (uint8_t)value;
        }
    }
    tim5_irq_update();
    // Bytes of the passes summed count as the replayed ones did.
    const uint64_t shifted = replay ? taken + (updates - replay) * taken / replay : 0;
    Peer& p = peer();
    std::lock_guard guard(p.lock);
    p.stats.bytes += shifted;
    p.stats.passes = s_count.updates / kLinesPerPass;
    if(taken && p.on_bytes) {
        KernHostHeapScope host_heap;
        p.on_bytes(bytes, taken, shifted);
    }
}

// Arms the alarm for the next edge that raises an enabled interrupt: a
// TIM5 event with its enable bit set and its flag clear, or the scan DMA's
// next event with its interrupt enabled (n updates ahead).
void plan() {
    if(!counting()) {
        alarm().cancel();
        return;
    }
    const uint64_t now = s_count.seen;
    uint64_t next = UINT64_MAX;
    auto consider = [&](uint64_t count) {
        if(count > now && count < next) next = count;
    };
    auto next_compare = [&](uint32_t value) {
        if(value >= period()) return UINT64_MAX;
        return value + compares_by(now, value) * period();
    };
    const uint32_t waiting = s_tim5.dier & ~s_tim5.sr;
    if(waiting & CHIP_TIM_DIER_UIE) consider((updates_by(now) + 1) * period());
    if(waiting & CHIP_TIM_DIER_CC1IE) consider(next_compare(s_tim5.ccr[0]));
    if(waiting & CHIP_TIM_DIER_CC2IE) consider(next_compare(s_tim5.ccr[1]));
    if(spi2_takes_dma()) {
        if(uint32_t units = dma_units_to_event(CHIP_DMA_REQ_SPI2_TX)) consider((updates_by(now) + units) * period());
    }
    if(next == UINT64_MAX) {
        alarm().cancel();
    } else {
        alarm().arm(time_of(next));
    }
}

void alarm_fired() {
    ChipGuard guard;
    catch_up(Clock::now());
    plan();
}

// TIM5's timing changed (started, stopped, counter or rates written): its
// counter goes on from where it is now.
void rebase(uint64_t count) {
    s_count.base = Clock::now();
    s_count.base_count = count;
    s_count.seen = count;
}

uint32_t counter_now() { return counting() ? (uint32_t)(count_at(Clock::now()) % period()) : s_tim5.cnt; }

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

uint32_t tim5_read(uint32_t offset) {
    catch_up(Clock::now());
    if(offset == CHIP_TIM_CNT) return counter_now();
    return timer_read(s_tim5, offset);
}

void tim5_write(uint32_t offset, uint32_t value) {
    catch_up(Clock::now());
    const bool was_counting = counting();
    const uint32_t count = counter_now();
    timer_write(s_tim5, offset, value);
    switch(offset) {
    case CHIP_TIM_CR1:
        if(counting() && !was_counting) rebase(s_tim5.cnt);
        if(!counting() && was_counting) s_tim5.cnt = count;
        break;
    case CHIP_TIM_CNT:
    case CHIP_TIM_EGR:
        if(counting()) rebase(s_tim5.cnt);
        break;
    case CHIP_TIM_PSC:
    case CHIP_TIM_ARR:
        if(counting()) rebase(count);
        break;
    default: break;
    }
    if(offset == CHIP_TIM_DIER || offset == CHIP_TIM_SR) tim5_irq_update();
    if(offset == CHIP_TIM_CR1) {
        Peer& p = peer();
        std::lock_guard guard(p.lock);
        p.stats.running = counting();
        p.stats.line_us = (double)(((uint64_t)s_tim5.psc + 1) * period()) * 1e6 / (double)kTimerHz;
    }
    plan();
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
    // The DMA's bytes before the change went out as SPI2 was.
    catch_up(Clock::now());
    switch(offset) {
    case CHIP_SPI_CR1: s_spi2.cr1 = value; break;
    case CHIP_SPI_CR2: s_spi2.cr2 = value; break;
    case CHIP_SPI_CFG1: s_spi2.cfg1 = value; break;
    case CHIP_SPI_CFG2: s_spi2.cfg2 = value; break;
    case CHIP_SPI_TXDR:
        if(s_spi2.cr1 & CHIP_SPI_CR1_SPE) {
            Peer& p = peer();
            std::lock_guard guard(p.lock);
            KernHostHeapScope host_heap;
            uint8_t byte = (uint8_t)value;
            if(p.on_bytes) p.on_bytes(&byte, 1, 1);
        }
        break;
    default: break;
    }
    plan();
}

}  // namespace

void scan_catch_up() { catch_up(Clock::now()); }
void scan_plan() { plan(); }

Peripheral tim5_peripheral() { return {CHIP_TIM5_BASE, 0x400u, tim5_read, tim5_write}; }
Peripheral tim8_peripheral() { return {CHIP_TIM8_BASE, 0x400u, tim8_read, tim8_write}; }
Peripheral spi2_peripheral() { return {CHIP_SPI2_BASE, 0x400u, spi2_read, spi2_write}; }

void scan_models_reset() {
    s_tim5 = Timer{};
    s_tim8 = Timer{};
    s_spi2 = Spi2{};
    s_count = Count{};
    alarm().cancel();
    Peer& p = peer();
    std::lock_guard guard(p.lock);
    p.stats = ChipScanStats{};
}

}  // namespace chip

using namespace chip;

void chip_spi2_attach(ChipSpi2Bytes on_bytes) {
    Peer& p = peer();
    std::lock_guard guard(p.lock);
    p.on_bytes = std::move(on_bytes);
}

ChipScanStats chip_scan_stats() {
    ChipGuard guard;
    catch_up(Clock::now());
    Peer& p = peer();
    std::lock_guard peer_guard(p.lock);
    return p.stats;
}
