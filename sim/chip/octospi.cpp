// OCTOSPI1 in indirect write mode, as the front matrix's LED driver chips
// use it: the data lines IO0 and IO1 and the clock, nothing read back.
//
// A byte written into the data register goes out at once (four clock
// cycles). A DMA channel serving the OCTOSPI1 request is emptied when the
// firmware enables it, all but the block's last byte; that one is taken
// once the clock time has passed (four cycles a byte at the kernel clock
// over the prescaler), so the channel completes, and interrupts, that much
// later and never inside the call that enabled it. Only that edge wakes the
// model on the host (an alarm); the peer gets the block then.
#include "model.h"

#include <chip/alarm.h>
#include <chip/models.h>

#include <kernel/host.h>

#include <chrono>
#include <mutex>
#include <vector>

namespace chip {
namespace {

constexpr double kKernelHz = 160e6;

struct Octospi {
    uint32_t cr = 0, dcr1 = 0, dcr2 = 0, dcr3 = 0, sr = 0, dlr = 0, ccr = 0, wccr = 0;
    uint32_t pcr1 = 0;
    bool busy = false;
};
Octospi s_ospi;

struct Peer {
    std::mutex lock;
    ChipOctospiPeer peer;
    ChipOctospiStats stats;
};
Peer& peer() {
    static Peer* p = [] {
        KernHostHeapScope host_heap;
        return new Peer();
    }();
    return *p;
}

// The block in flight (chip lock held): the bytes taken so far and its clock.
struct Transfer {
    std::vector<uint8_t> block;
    double hz = 0;
};
Transfer& transfer() {
    static Transfer* t = [] {
        KernHostHeapScope host_heap;
        return new Transfer();
    }();
    return *t;
}

void transfer_ends();
ChipAlarm& alarm() {
    static ChipAlarm* a = [] {
        KernHostHeapScope host_heap;
        return new ChipAlarm("sim-octospi", transfer_ends);
    }();
    return *a;
}

double clock_hz() { return kKernelHz / ((s_ospi.dcr2 & CHIP_OCTOSPI_DCR2_PRESCALER_MASK) + 1); }

bool dma_armed() {
    return (s_ospi.cr & CHIP_OCTOSPI_CR_EN) && (s_ospi.cr & CHIP_OCTOSPI_CR_DMAEN) &&
           (s_ospi.cr & CHIP_OCTOSPI_CR_FMODE_MASK) == 0;
}

void deliver(const uint8_t* data, size_t size, double hz) {
    std::function<void(const uint8_t*, size_t)> on_transfer;
    {
        Peer& p = peer();
        std::lock_guard guard(p.lock);
        p.stats.transfers++;
        p.stats.bytes += size;
        p.stats.clock_hz = hz;
        on_transfer = p.peer.on_transfer;
    }
    if(on_transfer) on_transfer(data, size);
}

// The block's clock time has passed: its last byte completes the channel.
void transfer_ends() {
    std::vector<uint8_t> block;
    double hz;
    {
        ChipGuard chip_guard;
        Transfer& t = transfer();
        uint32_t value;
        if(dma_armed() && dma_take(CHIP_DMA_REQ_OCTOSPI1, &value)) t.block.push_back((uint8_t)value);
        s_ospi.busy = false;
        s_ospi.sr |= CHIP_OCTOSPI_SR_TCF;
        KernHostHeapScope host_heap;
        block.swap(t.block);
        hz = t.hz;
    }
    deliver(block.data(), block.size(), hz);
    // Enabled again while this one ran out: the next block goes now.
    ChipGuard chip_guard;
    octospi_dma_ready();
}

uint32_t ospi_read(uint32_t offset) {
    switch(offset) {
    case CHIP_OCTOSPI_CR: return s_ospi.cr;
    case CHIP_OCTOSPI_DCR1: return s_ospi.dcr1;
    case CHIP_OCTOSPI_DCR2: return s_ospi.dcr2;
    case CHIP_OCTOSPI_DCR3: return s_ospi.dcr3;
    case CHIP_OCTOSPI_SR: return s_ospi.sr | (s_ospi.busy ? CHIP_OCTOSPI_SR_BUSY : 0u);
    case CHIP_OCTOSPI_DLR: return s_ospi.dlr;
    case CHIP_OCTOSPI_CCR: return s_ospi.ccr;
    case CHIP_OCTOSPI_WCCR: return s_ospi.wccr;
    default: return 0;
    }
}

void ospi_write(uint32_t offset, uint32_t value) {
    switch(offset) {
    case CHIP_OCTOSPI_CR: s_ospi.cr = value; break;
    case CHIP_OCTOSPI_DCR1: s_ospi.dcr1 = value; break;
    case CHIP_OCTOSPI_DCR2: s_ospi.dcr2 = value; break;
    case CHIP_OCTOSPI_DCR3: s_ospi.dcr3 = value; break;
    case CHIP_OCTOSPI_FCR: s_ospi.sr &= ~(value & CHIP_OCTOSPI_SR_TCF); break;
    case CHIP_OCTOSPI_DLR: s_ospi.dlr = value; break;
    case CHIP_OCTOSPI_CCR: s_ospi.ccr = value; break;
    case CHIP_OCTOSPI_WCCR: s_ospi.wccr = value; break;
    case CHIP_OCTOSPI_DR:
        if(s_ospi.cr & CHIP_OCTOSPI_CR_EN) {
            uint8_t byte = (uint8_t)value;
            KernHostHeapScope host_heap;
            deliver(&byte, 1, clock_hz());
        }
        break;
    default: break;
    }
    if(offset == CHIP_OCTOSPI_CR) octospi_dma_ready();
}

}  // namespace

// The DMA model: a channel serving the OCTOSPI1 request was enabled (or
// OCTOSPI1 itself was). Chip lock held.
void octospi_dma_ready() {
    if(s_ospi.busy || !dma_armed()) return;
    const uint32_t total = dma_remaining(CHIP_DMA_REQ_OCTOSPI1);
    if(total == 0) return;
    Transfer& t = transfer();
    t.hz = clock_hz();
    {
        KernHostHeapScope host_heap;
        t.block.resize(total - 1);
    }
    t.block.resize(dma_take_bytes(CHIP_DMA_REQ_OCTOSPI1, t.block.data(), total - 1));
    s_ospi.busy = true;
    const auto duration = std::chrono::duration<double>((double)total * 4.0 / t.hz);
    alarm().arm(ChipAlarm::Clock::now() + std::chrono::duration_cast<ChipAlarm::Clock::duration>(duration));
}

Peripheral octospi_peripheral() { return {CHIP_OCTOSPI1_BASE, 0x400u, ospi_read, ospi_write}; }

uint32_t octospim_read(uint32_t offset) { return offset == CHIP_OCTOSPIM_PCR1 ? s_ospi.pcr1 : 0; }
void octospim_write(uint32_t offset, uint32_t value) {
    if(offset == CHIP_OCTOSPIM_PCR1) s_ospi.pcr1 = value;
}
Peripheral octospim_peripheral() { return {CHIP_OCTOSPIM_BASE, 0x400u, octospim_read, octospim_write}; }

void octospi_models_reset() {
    s_ospi = Octospi{};
    alarm().cancel();
    {
        KernHostHeapScope host_heap;
        transfer().block.clear();
    }
    Peer& p = peer();
    std::lock_guard guard(p.lock);
    p.stats = ChipOctospiStats{};
}

}  // namespace chip

using namespace chip;

void chip_octospi_attach(ChipOctospiPeer attached) {
    Peer& p = peer();
    std::lock_guard guard(p.lock);
    p.peer = std::move(attached);
}

ChipOctospiStats chip_octospi_stats() {
    Peer& p = peer();
    std::lock_guard guard(p.lock);
    return p.stats;
}
