// USB OTG HS in device mode (see include/chip/usb_otg.h for what the model
// keeps of the chip and what it leaves out).
//
// The firmware reaches the registers through the bus, with the chip lock
// held; the simulated host calls the bus side from its own threads and
// waits on `s_changed` (under the same lock) while an endpoint answers NAK.
#include "model.h"

#include <chip/usb_otg.h>

#include <kernel/host.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>

namespace chip {
namespace {

// One direction of one endpoint: the four registers as the firmware sees them, then the progress
// of the transfer they started. The last three fields matter only while EPENA is set in `ctl`.
struct Endpoint {
    uint32_t ctl = 0, intr = 0, tsiz = 0, dma = 0;
    uint8_t* memory = nullptr;  // resolved when armed
    // Taken from `tsiz` when the endpoint is armed, so a later write to `tsiz` cannot change a
    // transfer under way.
    uint32_t programmed = 0;    // bytes of the armed transfer
    uint32_t done = 0;          // bytes moved so far
};

// All of this is read and written under the chip lock. SDIS starts out set, so the device stays
// off the bus until the firmware clears it.
struct Controller {
    uint32_t gotgctl = 0, gahbcfg = 0, gusbcfg = 0, gintsts = 0, gintmsk = 0, gccfg = 0;
    uint32_t dcfg = 0, dctl = CHIP_USB_DCTL_SDIS, dsts = 0, diepmsk = 0, doepmsk = 0, daintmsk = 0;
    uint32_t setup[2] = {};
    Endpoint in[CHIP_USB_ENDPOINTS];
    Endpoint out[CHIP_USB_ENDPOINTS];
    // Kept apart from the DAD field in `dcfg`: the firmware writes that field before the status
    // stage, which must still be answered at the old address.
    uint8_t address = 0;  // the address the device answers to now
    bool cable = true;
    bool abort = false;
    ChipUsbStats stats = {};
};

Controller s_usb;

// Created once on the host heap and never freed. It is the `_any` kind because the waiters hold a
// ChipLock rather than a std::mutex.
std::condition_variable_any& changed() {
    static std::condition_variable_any* cv = [] {
        KernHostHeapScope host_heap;
        return new std::condition_variable_any();
    }();
    return *cv;
}

// The latched events that a one written to GINTSTS clears. The endpoint summary bits are absent
// because gintsts() computes them.
constexpr uint32_t kGintClearable =
    CHIP_USB_GINT_USBSUSP | CHIP_USB_GINT_USBRST | CHIP_USB_GINT_ENUMDNE | CHIP_USB_GINT_WKUPINT;

// IN endpoints fill the low half and OUT endpoints the high half: pending events on IN 1 and OUT 2
// give 0x00040002.
uint32_t daint() {
    uint32_t bits = 0;
    for(uint32_t n = 0; n < CHIP_USB_ENDPOINTS; ++n) {
        if(s_usb.in[n].intr & s_usb.diepmsk) bits |= 1u << n;
        if(s_usb.out[n].intr & s_usb.doepmsk) bits |= 1u << (16 + n);
    }
    return bits;
}

// IEPINT and OEPINT are worked out afresh on each call, so they fall only when the endpoint's own
// flag is cleared or masked.
uint32_t gintsts() {
    uint32_t value = s_usb.gintsts & ~(CHIP_USB_GINT_IEPINT | CHIP_USB_GINT_OEPINT);
    uint32_t pending = daint() & s_usb.daintmsk;
    if(pending & 0xFFFFu) value |= CHIP_USB_GINT_IEPINT;
    if(pending >> 16) value |= CHIP_USB_GINT_OEPINT;
    return value;
}

// Has to follow a change of registers or cable: it recomputes the interrupt level and wakes the
// host threads. All are woken because waiters for different endpoints share one condition
// variable.
void update() {
    irq_level(CHIP_IRQ_OTG_HS, (s_usb.gahbcfg & CHIP_USB_GAHBCFG_GINTMSK) && (gintsts() & s_usb.gintmsk));
    changed().notify_all();
}

// An unplugged cable overrules everything. Otherwise the firmware's override decides if it is
// enabled, and sensing counts only if that is not.
bool vbus_valid() {
    if(!s_usb.cable) return false;
    if(s_usb.gotgctl & CHIP_USB_GOTGCTL_BVALOEN) return (s_usb.gotgctl & CHIP_USB_GOTGCTL_BVALOVAL) != 0;
    return (s_usb.gccfg & CHIP_USB_GCCFG_VBDEN) != 0;  // sensed from the cable
}

bool attached() {
    return vbus_valid() && (s_usb.gusbcfg & CHIP_USB_GUSBCFG_FDMOD) && !(s_usb.dctl & CHIP_USB_DCTL_SDIS);
}

uint32_t packet_size(const Endpoint& e) { return e.ctl & CHIP_USB_EPCTL_MPSIZ_MASK; }

// The DMA address is resolved once, here. A zero-length transfer has no memory, which is fine
// because the packet loops skip the copy when there is nothing to move.
void arm(Endpoint& e) {
    e.programmed = e.tsiz & CHIP_USB_EPTSIZ_XFRSIZ_MASK;
    e.done = 0;
    e.memory = e.programmed ? dma_memory(e.dma) : nullptr;
}

void disarm(Endpoint& e) {
    e.ctl &= ~CHIP_USB_EPCTL_EPENA;
    e.memory = nullptr;
}

// The firmware learns the length from what is left: 64 bytes armed and 18 received leave 46 in
// `tsiz`.
void complete(Endpoint& e) {
    disarm(e);
    e.tsiz = e.programmed - e.done;  // bytes not moved, no packets left
    e.intr |= CHIP_USB_EPINT_XFRC;
}

// EPENA is set by the firmware and cleared by the controller: writing it
// again (a read-modify-write of other bits) leaves the armed transfer be.
void write_epctl(Endpoint& e, uint32_t value) {
    // Bits stored just as written. EPENA and EPDIS are requests, handled below, and must not be
    // copied into `ctl`.
    constexpr uint32_t kKept =
        CHIP_USB_EPCTL_MPSIZ_MASK | CHIP_USB_EPCTL_USBAEP | CHIP_USB_EPCTL_EPTYP_MASK | CHIP_USB_EPCTL_STALL;
    const bool enabled = (e.ctl & CHIP_USB_EPCTL_EPENA) != 0;
    e.ctl = (e.ctl & ~kKept) | (value & kKept);
    // A disable wins over an enable in the same write, and raises EPDISD only if a transfer was
    // armed.
    if((value & CHIP_USB_EPCTL_EPDIS) && enabled) {
        disarm(e);
        e.intr |= CHIP_USB_EPINT_EPDISD;
    } else if((value & CHIP_USB_EPCTL_EPENA) && !enabled) {
        e.ctl |= CHIP_USB_EPCTL_EPENA;
        arm(e);
    }
}

// Register file: offset -> endpoint register, or a device/global one.
Endpoint* endpoint_of(uint32_t offset, bool* in, uint32_t* reg) {
    // Each endpoint takes 0x20 bytes: offset 0x950 is 0x50 into the block, so IN endpoint 2,
    // register 0x10. The outputs stay untouched when null is returned.
    if(offset >= 0x900 && offset < 0x900 + 0x20 * CHIP_USB_ENDPOINTS) {
        *in = true;
        *reg = (offset - 0x900) % 0x20;
        return &s_usb.in[(offset - 0x900) / 0x20];
    }
    if(offset >= 0xB00 && offset < 0xB00 + 0x20 * CHIP_USB_ENDPOINTS) {
        *in = false;
        *reg = (offset - 0xB00) % 0x20;
        return &s_usb.out[(offset - 0xB00) / 0x20];
    }
    return nullptr;
}

// What the host side owns (cable, statistics) survives, as do the VBUS settings and the
// soft-disconnect bit. FDMOD is lost, so attached() is false until the firmware sets it again.
void soft_reset() {
    const uint32_t gotgctl = s_usb.gotgctl, gccfg = s_usb.gccfg, dctl = s_usb.dctl;
    const bool cable = s_usb.cable;
    const ChipUsbStats stats = s_usb.stats;
    s_usb = Controller{};
    s_usb.gotgctl = gotgctl;
    s_usb.gccfg = gccfg;
    s_usb.dctl = dctl;
    s_usb.cable = cable;
    s_usb.stats = stats;
}

uint32_t usb_read(uint32_t offset) {
    bool in = false;
    uint32_t reg = 0;
    if(Endpoint* e = endpoint_of(offset, &in, &reg)) {
        switch(reg) {
        case 0x00: return e->ctl;
        case 0x08: return e->intr;
        case 0x10: return e->tsiz;
        case 0x14: return e->dma;
        default: return 0;
        }
    }
    switch(offset) {
    case 0x000: return s_usb.gotgctl;
    case 0x008: return s_usb.gahbcfg;
    case 0x00C: return s_usb.gusbcfg;
    // A core reset finishes within the write that asks for it, so a firmware polling here sees an
    // idle core at once.
    case 0x010: return CHIP_USB_GRSTCTL_AHBIDL;
    case 0x014: return gintsts();
    case 0x018: return s_usb.gintmsk;
    case 0x038: return s_usb.gccfg;
    case 0x03C: return 0x00006100u;
    case 0x800: return s_usb.dcfg;
    case 0x804: return s_usb.dctl;
    case 0x808: return s_usb.dsts;
    case 0x810: return s_usb.diepmsk;
    case 0x814: return s_usb.doepmsk;
    case 0x818: return daint();
    case 0x81C: return s_usb.daintmsk;
    case 0x880: return s_usb.setup[0];
    case 0x884: return s_usb.setup[1];
    default: return 0;
    }
}

void usb_write(uint32_t offset, uint32_t value) {
    bool in = false;
    uint32_t reg = 0;
    if(Endpoint* e = endpoint_of(offset, &in, &reg)) {
        switch(reg) {
        case 0x00: write_epctl(*e, value); break;
        case 0x08: e->intr &= ~value; break;
        case 0x10: e->tsiz = value; break;
        case 0x14: e->dma = value; break;
        default: break;
        }
        // Arming an endpoint or lifting a stall has to wake a host thread that waits on it.
        update();
        return;
    }
    switch(offset) {
    case 0x000: s_usb.gotgctl = value; break;
    case 0x008: s_usb.gahbcfg = value; break;
    case 0x00C: s_usb.gusbcfg = value; break;
    case 0x010:
        if(value & CHIP_USB_GRSTCTL_CSRST) soft_reset();
        break;
    case 0x014: s_usb.gintsts &= ~(value & kGintClearable); break;
    case 0x018: s_usb.gintmsk = value; break;
    case 0x038: s_usb.gccfg = value; break;
    case 0x800: s_usb.dcfg = value; break;
    case 0x804: s_usb.dctl = value; break;
    case 0x810: s_usb.diepmsk = value; break;
    case 0x814: s_usb.doepmsk = value; break;
    case 0x81C: s_usb.daintmsk = value; break;
    default: break;
    }
    update();
}

// Waits for a change of the model until `deadline`; false once it passed
// (or the waits are aborted).
using Clock = std::chrono::steady_clock;
// The lock is released during the wait and wakeups may be for another endpoint, so callers must
// check every condition again after true. One wait counts as one NAK, however long it lasts.
bool wait_change(std::unique_lock<chip::ChipLock>& lock, Clock::time_point deadline) {
    if(s_usb.abort) return false;
    ++s_usb.stats.naks;
    // An endless wait takes its own path, since time_point::max() can overflow inside wait_until.
    if(deadline == Clock::time_point::max()) {
        changed().wait(lock);
    } else if(changed().wait_until(lock, deadline) == std::cv_status::timeout) {
        return false;
    }
    return !s_usb.abort;
}

// A negative timeout means no limit. The deadline is absolute, so all the waits of one call share
// a single allowance.
Clock::time_point deadline_of(int timeout_ms) {
    return timeout_ms < 0 ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(timeout_ms);
}

bool reachable(uint8_t address) { return attached() && address == s_usb.address; }

}  // namespace

Peripheral usb_otg_peripheral() { return {CHIP_USB_OTG_HS_BASE, 0x1000, usb_read, usb_write}; }

// Unlike soft_reset(), this also puts the cable back in and zeroes the statistics.
void usb_otg_models_reset() {
    s_usb = Controller{};
    update();
}

}  // namespace chip

using namespace chip;

bool chip_usb_device_attached() {
    ChipGuard guard;
    return attached();
}

bool chip_usb_wait_attached(int timeout_ms) {
    std::unique_lock<chip::ChipLock> guard(lock());
    const auto deadline = deadline_of(timeout_ms);
    while(!attached()) {
        // One last look, for an attach that arrived just as the wait ended.
        if(!wait_change(guard, deadline)) return attached();
    }
    return true;
}

void chip_usb_set_cable(bool plugged) {
    ChipGuard guard;
    s_usb.cable = plugged;
    update();
}

ChipUsbSpeed chip_usb_bus_reset() {
    ChipGuard guard;
    ++s_usb.stats.bus_resets;
    s_usb.address = 0;
    // Armed transfers are dropped without XFRC or EPDISD; USBRST is what tells the firmware they
    // are gone.
    for(uint32_t n = 0; n < CHIP_USB_ENDPOINTS; ++n) {
        disarm(s_usb.in[n]);
        disarm(s_usb.out[n]);
        s_usb.in[n].ctl &= ~CHIP_USB_EPCTL_STALL;
        s_usb.out[n].ctl &= ~CHIP_USB_EPCTL_STALL;
    }
    const bool full = (s_usb.dcfg & CHIP_USB_DCFG_DSPD_MASK) == CHIP_USB_DCFG_DSPD_FULL;
    s_usb.dsts = (full ? 3u : 0u) << CHIP_USB_DSTS_ENUMSPD_SHIFT;
    s_usb.gintsts |= CHIP_USB_GINT_USBRST | CHIP_USB_GINT_ENUMDNE;
    update();
    return full ? ChipUsbSpeed::Full : ChipUsbSpeed::High;
}

void chip_usb_set_suspended(bool suspended) {
    ChipGuard guard;
    // A repeated suspend raises its event again, but a resume raises one only if the bus was
    // suspended.
    if(suspended) {
        s_usb.dsts |= CHIP_USB_DSTS_SUSPSTS;
        s_usb.gintsts |= CHIP_USB_GINT_USBSUSP;
    } else if(s_usb.dsts & CHIP_USB_DSTS_SUSPSTS) {
        s_usb.dsts &= ~CHIP_USB_DSTS_SUSPSTS;
        s_usb.gintsts |= CHIP_USB_GINT_WKUPINT;
    }
    update();
}

// Never waits, hence the unnamed timeout: a SETUP is taken even when endpoint 0 is stalled or not
// armed.
ChipUsbStatus chip_usb_setup(uint8_t address, const uint8_t setup[8], int) {
    ChipGuard guard;
    if(!reachable(address)) return ChipUsbStatus::NoDevice;
    ++s_usb.stats.setups;
    // The firmware reads these as two words: on a little-endian host, bytes 80 06 00 01 read as
    // 0x01000680.
    memcpy(s_usb.setup, setup, 8);
    // A SETUP starts a new control transfer whatever the last one left.
    for(Endpoint* e : {&s_usb.in[0], &s_usb.out[0]}) {
        disarm(*e);
        e->ctl &= ~CHIP_USB_EPCTL_STALL;
    }
    s_usb.out[0].intr |= CHIP_USB_EPINT_STUP;
    update();
    return ChipUsbStatus::Ack;
}

// Gathers packets until a short one ends the transfer or the buffer is full. `*length` holds what
// has arrived even when the result is Stall, Timeout or NoDevice.
ChipUsbStatus chip_usb_in(uint8_t address, uint8_t ep, uint8_t* data, size_t size, size_t* length, bool* ended,
                          int timeout_ms) {
    std::unique_lock<chip::ChipLock> guard(lock());
    const auto deadline = deadline_of(timeout_ms);
    *length = 0;
    *ended = false;
    if(ep >= CHIP_USB_ENDPOINTS) return ChipUsbStatus::NoDevice;
    Endpoint& e = s_usb.in[ep];
    for(;;) {
        // Checked on each pass, because the device may have been unplugged, reset or stalled while
        // the lock was released.
        if(!reachable(address)) return ChipUsbStatus::NoDevice;
        if(e.ctl & CHIP_USB_EPCTL_STALL) return ChipUsbStatus::Stall;
        if(!(e.ctl & CHIP_USB_EPCTL_EPENA)) {
            if(!wait_change(guard, deadline)) return ChipUsbStatus::Timeout;
            continue;
        }
        // At least 1, since a packet size of zero would move nothing and the loop would not
        // advance.
        const uint32_t mps = std::max<uint32_t>(packet_size(e), 1);
        const size_t n = std::min<size_t>({mps, e.programmed - e.done, size - *length});
        if(n) memcpy(data + *length, e.memory + e.done, n);
        e.done += (uint32_t)n;
        *length += n;
        ++s_usb.stats.in_packets;
        s_usb.stats.in_bytes += n;
        const bool short_packet = n < mps;
        // With 64-byte packets, 130 bytes go as 64, 64 and 2, and the last ends the read. Exactly
        // 128 completes the endpoint's transfer without a short packet, so a host with room left
        // waits for the firmware to arm another.
        if(short_packet || e.done == e.programmed) {
            complete(e);
            // The status stage of SET_ADDRESS is over: the new address holds.
            if(ep == 0 && n == 0)
                s_usb.address = (uint8_t)((s_usb.dcfg & CHIP_USB_DCFG_DAD_MASK) >> CHIP_USB_DCFG_DAD_SHIFT);
            update();
        }
        if(short_packet) {
            *ended = true;
            return ChipUsbStatus::Ack;
        }
        if(*length == size) return ChipUsbStatus::Ack;
    }
}

// Sends `data` packet by packet across as many armed transfers as it takes. A `size` of zero still
// sends one empty packet.
ChipUsbStatus chip_usb_out(uint8_t address, uint8_t ep, const uint8_t* data, size_t size, bool zlp, int timeout_ms) {
    std::unique_lock<chip::ChipLock> guard(lock());
    const auto deadline = deadline_of(timeout_ms);
    if(ep >= CHIP_USB_ENDPOINTS) return ChipUsbStatus::NoDevice;
    Endpoint& e = s_usb.out[ep];
    size_t sent = 0;
    bool empty_packet_due = size == 0;
    bool zlp_checked = false;
    for(;;) {
        if(sent == size && !empty_packet_due) return ChipUsbStatus::Ack;
        if(!reachable(address)) return ChipUsbStatus::NoDevice;
        if(e.ctl & CHIP_USB_EPCTL_STALL) return ChipUsbStatus::Stall;
        if(!(e.ctl & CHIP_USB_EPCTL_EPENA)) {
            if(!wait_change(guard, deadline)) return ChipUsbStatus::Timeout;
            continue;
        }
        const uint32_t mps = std::max<uint32_t>(packet_size(e), 1);
        // Left until the endpoint is armed, because only then is its packet size sure to be set
        // up. With `zlp` and 64-byte packets, 128 bytes go as 64, 64, 0, but 130 as 64, 64, 2.
        if(!zlp_checked) {
            empty_packet_due = empty_packet_due || (zlp && size % mps == 0);
            zlp_checked = true;
        }
        // A packet longer than the room left is cut to it (the chip would
        // flag babble; the data past the buffer is lost either way).
        const size_t n = std::min<size_t>({mps, size - sent, e.programmed - e.done});
        // What the host puts on the wire, as opposed to `n`, what fits: with 10 bytes of room a
        // 64-byte packet stores 10, yet `sent` moves on by 64.
        const size_t packet = std::min<size_t>(mps, size - sent);
        if(n) memcpy(e.memory + e.done, data + sent, n);
        e.done += (uint32_t)n;
        sent += packet;
        if(packet == 0) empty_packet_due = false;
        ++s_usb.stats.out_packets;
        s_usb.stats.out_bytes += n;
        // A full-sized packet that leaves room keeps the transfer armed for the next one, which
        // may come from a later call.
        if(packet < mps || e.done == e.programmed) {
            complete(e);
            update();
        }
    }
}

// The flag stays set, so later waits fail at once too; a transfer cut off this way reports
// Timeout.
void chip_usb_abort_waits() {
    ChipGuard guard;
    s_usb.abort = true;
    changed().notify_all();
}

ChipUsbStats chip_usb_stats() {
    ChipGuard guard;
    return s_usb.stats;
}
