// UCPD1: the USB Type-C port controller with its Power Delivery physical
// layer, as a sink (Rd on both CC lines).
//
// Type-C: each CC line shows the voltage state the peer's Rp gives it
// while the line is enabled. A line whose detector is on (UCPDEN, its
// CCENABLE bit, CCxTCDIS clear) raises TYPECEVTx whenever its state differs
// from the one it last reported, so a detector switched back on reports a
// change made while it was off.
//
// Power Delivery: messages from the peer arrive whole (ordered set
// detected, the bytes through the receive DMA, message end) on the line the
// receiver listens on; a transmission takes its bytes from the transmit DMA
// when the firmware sets TXSEND and hands them to the peer. GoodCRC is the
// firmware's business, as on the chip.
#include "model.h"

#include <chip/models.h>

#include <kernel/host.h>
#include <kernel/kernel.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace chip {
namespace {

constexpr uint32_t kEventMask = 0x0010FFFFu;  // SR bits that are events (not the CC states)

struct Ucpd {
    uint32_t cfg1, cfg2, cfg3, cr, imr, sr, tx_ordset, tx_paysz, rx_ordset, rx_paysz, rxdr;
    uint8_t cc[2];        // what the peer's Rp gives each line
    uint8_t reported[2];  // the state each detector last reported
    bool suppress_typec;
    bool discard_next;
    ChipUcpdStats stats;
};
Ucpd s_ucpd;
ChipUcpdPeer* s_peer = nullptr;

bool enabled() { return s_ucpd.cfg1 & CHIP_UCPD_CFG1_UCPDEN; }

bool line_enabled(int line) {
    uint32_t cc_enable = (s_ucpd.cr & CHIP_UCPD_CR_CCENABLE_MASK) >> CHIP_UCPD_CR_CCENABLE_SHIFT;
    return enabled() && (cc_enable & (1u << line));
}

uint8_t vstate(int line) { return line_enabled(line) ? s_ucpd.cc[line] : 0; }

void update_irq() { irq_level(CHIP_UCPD_IRQ, (s_ucpd.sr & s_ucpd.imr & kEventMask) != 0); }

void update_typec() {
    const uint32_t disable[2] = {CHIP_UCPD_CR_CC1TCDIS, CHIP_UCPD_CR_CC2TCDIS};
    const uint32_t event[2] = {CHIP_UCPD_SR_TYPECEVT1, CHIP_UCPD_SR_TYPECEVT2};
    for(int line = 0; line < 2; ++line) {
        bool detecting = line_enabled(line) && !(s_ucpd.cr & disable[line]) && !s_ucpd.suppress_typec;
        if(!detecting || vstate(line) == s_ucpd.reported[line]) continue;
        s_ucpd.reported[line] = vstate(line);
        s_ucpd.sr |= event[line];
    }
    update_irq();
}

// The line the peer's Rp is on: 1 or 2, 0 when it shows on neither or both.
int peer_line() {
    bool on1 = s_ucpd.cc[0] != 0, on2 = s_ucpd.cc[1] != 0;
    if(on1 == on2) return 0;
    return on1 ? 1 : 2;
}

int receiver_line() { return (s_ucpd.cr & CHIP_UCPD_CR_PHYCCSEL) ? 2 : 1; }

bool receiver_on() { return enabled() && (s_ucpd.cr & CHIP_UCPD_CR_PHYRXEN); }

// On the chip a message's preamble and bytes take longer on the wire than
// the interrupt that takes the last one (its end acknowledged, the receive
// DMA set up again). Here a message arrives whole at once, so the peer
// waits until the firmware is that far, for up to kReceiverWaitMs of the
// device's time (which stands still while the host holds the device up).
constexpr KernTick kReceiverWaitMs = 100;

bool receiver_busy() {
    if(s_ucpd.sr & CHIP_UCPD_SR_RXMSGEND) return true;
    return receiver_on() && (s_ucpd.cfg1 & CHIP_UCPD_CFG1_RXDMAEN) && !dma_block_unstarted(CHIP_DMA_REQ_UCPD1_RX);
}

void transmit() {
    if((s_ucpd.cr & CHIP_UCPD_CR_TXMODE_MASK) != 0 || s_ucpd.tx_ordset != CHIP_UCPD_ORDSET_SOP) {
        s_ucpd.sr |= CHIP_UCPD_SR_TXMSGABT;  // only SOP packets are modelled
        return;
    }
    uint32_t size = s_ucpd.tx_paysz & 0x3FFu;
    static uint8_t bytes[0x400];  // under the chip lock
    for(uint32_t i = 0; i < size; ++i) {
        uint32_t value = 0;
        if(!(s_ucpd.cfg1 & CHIP_UCPD_CFG1_TXDMAEN) || !dma_take(CHIP_DMA_REQ_UCPD1_TX, &value)) {
            s_ucpd.sr |= CHIP_UCPD_SR_TXMSGABT;  // transmit underrun
            return;
        }
        bytes[i] = (uint8_t)value;
    }
    if(s_ucpd.discard_next) {
        s_ucpd.discard_next = false;
        s_ucpd.stats.discarded++;
        s_ucpd.sr |= CHIP_UCPD_SR_TXMSGDISC;
        return;
    }
    s_ucpd.stats.sent++;
    s_ucpd.sr |= CHIP_UCPD_SR_TXMSGSENT;
    if(s_peer && s_peer->on_message) s_peer->on_message(bytes, size);
}

uint32_t ucpd_read(uint32_t offset) {
    switch(offset) {
    case CHIP_UCPD_CFG1: return s_ucpd.cfg1;
    case CHIP_UCPD_CFG2: return s_ucpd.cfg2;
    case CHIP_UCPD_CFG3: return s_ucpd.cfg3;
    case CHIP_UCPD_CR: return s_ucpd.cr;
    case CHIP_UCPD_IMR: return s_ucpd.imr;
    case CHIP_UCPD_SR:
        return s_ucpd.sr | ((uint32_t)vstate(0) << CHIP_UCPD_SR_VSTATE_CC1_SHIFT) |
               ((uint32_t)vstate(1) << CHIP_UCPD_SR_VSTATE_CC2_SHIFT);
    case CHIP_UCPD_TX_ORDSET: return s_ucpd.tx_ordset;
    case CHIP_UCPD_TX_PAYSZ: return s_ucpd.tx_paysz;
    case CHIP_UCPD_RX_ORDSET: return s_ucpd.rx_ordset;
    case CHIP_UCPD_RX_PAYSZ: return s_ucpd.rx_paysz;
    case CHIP_UCPD_RXDR:
        s_ucpd.sr &= ~CHIP_UCPD_SR_RXNE;
        update_irq();
        return s_ucpd.rxdr;
    default: return 0;
    }
}

void ucpd_write(uint32_t offset, uint32_t value) {
    switch(offset) {
    case CHIP_UCPD_CFG1:
        s_ucpd.cfg1 = value;
        if(!enabled()) {
            // Disabling the peripheral resets its state machines and flags.
            s_ucpd.sr = 0;
            s_ucpd.reported[0] = s_ucpd.reported[1] = 0;
        }
        update_typec();
        break;
    case CHIP_UCPD_CFG2: s_ucpd.cfg2 = value; break;
    case CHIP_UCPD_CFG3: s_ucpd.cfg3 = value; break;
    case CHIP_UCPD_CR:
        s_ucpd.cr = value & ~(CHIP_UCPD_CR_TXSEND | CHIP_UCPD_CR_TXHRST);
        if(enabled() && (value & CHIP_UCPD_CR_TXHRST)) {
            s_ucpd.stats.hard_resets_sent++;
            s_ucpd.sr |= CHIP_UCPD_SR_HRSTSENT;
            if(s_peer && s_peer->on_hard_reset) s_peer->on_hard_reset();
        }
        if(enabled() && (value & CHIP_UCPD_CR_TXSEND)) transmit();
        update_typec();
        break;
    case CHIP_UCPD_IMR:
        s_ucpd.imr = value;
        update_irq();
        break;
    case CHIP_UCPD_ICR:
        s_ucpd.sr &= ~(value & kEventMask);
        if(value & CHIP_UCPD_SR_RXMSGEND) s_ucpd.sr &= ~CHIP_UCPD_SR_RXERR;
        update_irq();
        break;
    case CHIP_UCPD_TX_ORDSET: s_ucpd.tx_ordset = value; break;
    case CHIP_UCPD_TX_PAYSZ: s_ucpd.tx_paysz = value; break;
    default: break;
    }
}

}  // namespace

Peripheral ucpd_peripheral() { return {CHIP_UCPD1_BASE, 0x400u, ucpd_read, ucpd_write}; }

void ucpd_models_reset() {
    uint8_t cc0 = s_ucpd.cc[0], cc1 = s_ucpd.cc[1];
    s_ucpd = Ucpd{};
    s_ucpd.cc[0] = cc0;  // the cable stays plugged
    s_ucpd.cc[1] = cc1;
}

}  // namespace chip

using namespace chip;

void chip_ucpd_attach_peer(ChipUcpdPeer peer) {
    ChipGuard guard;
    KernHostHeapScope host_heap;
    delete s_peer;
    s_peer = new ChipUcpdPeer(std::move(peer));
}

void chip_ucpd_set_cc(uint8_t cc1, uint8_t cc2) {
    ChipGuard guard;
    s_ucpd.cc[0] = cc1 & 3u;
    s_ucpd.cc[1] = cc2 & 3u;
    update_typec();
}

bool chip_ucpd_deliver(const uint8_t* data, size_t size, bool bad_crc) {
    const KernTick since = kern_tick_count();
    for(;;) {
        {
            ChipGuard guard;
            if(!receiver_busy()) break;
            if(kern_tick_count() - since > kReceiverWaitMs) {
                if(!(s_ucpd.sr & CHIP_UCPD_SR_RXMSGEND)) break;  // into a receive DMA that is not ready
                s_ucpd.sr |= CHIP_UCPD_SR_RXOVR;
                update_irq();
                return false;
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    ChipGuard guard;
    if(!receiver_on() || !(s_ucpd.cfg1 & CHIP_UCPD_CFG1_RXORDSETEN_SOP) || peer_line() != receiver_line()) {
        return false;
    }
    s_ucpd.rx_ordset = CHIP_UCPD_RX_ORDSET_SOP;
    s_ucpd.rx_paysz = (uint32_t)std::min<size_t>(size, 1023);  // bytes received, header included
    s_ucpd.sr |= CHIP_UCPD_SR_RXORDDET;
    bool overrun = false;
    for(size_t i = 0; i < size; ++i) {
        if(s_ucpd.cfg1 & CHIP_UCPD_CFG1_RXDMAEN) {
            if(!dma_give_byte(CHIP_DMA_REQ_UCPD1_RX, data[i])) overrun = true;
        } else {
            if(s_ucpd.sr & CHIP_UCPD_SR_RXNE) overrun = true;
            s_ucpd.rxdr = data[i];
            s_ucpd.sr |= CHIP_UCPD_SR_RXNE;
        }
    }
    s_ucpd.sr |= CHIP_UCPD_SR_RXMSGEND;
    if(bad_crc) s_ucpd.sr |= CHIP_UCPD_SR_RXERR;
    if(overrun) s_ucpd.sr |= CHIP_UCPD_SR_RXOVR;
    s_ucpd.stats.delivered++;
    update_irq();
    return !overrun && !bad_crc;
}

bool chip_ucpd_deliver_hard_reset() {
    ChipGuard guard;
    if(!receiver_on() || !(s_ucpd.cfg1 & CHIP_UCPD_CFG1_RXORDSETEN_HRST)) return false;
    s_ucpd.sr |= CHIP_UCPD_SR_RXHRSTDET;
    update_irq();
    return true;
}

void chip_ucpd_discard_next_transmission() {
    ChipGuard guard;
    s_ucpd.discard_next = true;
}

void chip_ucpd_suppress_typec_events(bool suppress) {
    ChipGuard guard;
    s_ucpd.suppress_typec = suppress;
    update_typec();
}

ChipUcpdStats chip_ucpd_stats() {
    ChipGuard guard;
    ChipUcpdStats stats = s_ucpd.stats;
    stats.receiver_on = receiver_on();
    stats.cc_selected = (uint8_t)receiver_line();
    return stats;
}
