/*
 * Turns CC line levels and received PD packets into queued events and acts on them one at a time
 * to reach a power contract. The interrupt copies a packet out of the DMA buffer, queues it and
 * acknowledges it; handle() later dispatches it on the power thread, where handle_sop() parses
 * capabilities, sends a request and waits for Accept and then PS_RDY before anything is reported.
 * A one-token semaphore shared by the interrupt and the power thread tracks the transmitter, and a
 * mutex covers the published capabilities. power_usb_pd_alloc() must come first, on the thread
 * that drains the queue, and power_usb_pd_start() may take effect only once.
 */
#include "power_usb_pd_i.h"

#include <zelk_hal_bus.h>
#include <zelk_hal_bus_table.h>
#include <zelk_hal_gpio.h>
#include <zelk_hal_interrupt.h>
#include <zelk_hal_reg.h>

#include <zelk/core/check.h>
#include <zelk/core/kernel.h>
#include <zelk/core/log.h>
#include <zelk/core/mutex.h>
#include <zelk/core/record.h>
#include <zelk/core/semaphore.h>
#include <zelk/core/thread.h>
#include <zelk/core/timer.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* kTag = "UsbPD";
constexpr uint32_t kQueueLength = 16;
// The interrupt switches the Type-C detectors off after an event, and this period switches them on
// again, so it also bounds how late a plug or unplug is noticed.
constexpr uint32_t kCcPollMs = 500;
// A programmable source drops its contract when requests stop coming, so the same request is
// repeated at this interval.
constexpr uint32_t kPpsKeepAliveMs = 10000;
// How long the first Type-C event of the peripheral set-up is awaited, and
// how long a sender waits for the transmitter.
constexpr uint32_t kFirstTypecEventMs = 200;
constexpr uint32_t kTxIdleWaitMs = 50;
constexpr uint32_t kPassiveDefaultMa = 500;
// This is the two-bit code in the message header, where 2 stands for revision 3.0.
constexpr uint8_t kRevision30 = 2;
constexpr uint32_t kUcpd = CHIP_UCPD1_BASE;
// The longest unextended message is a 2-byte header plus 7 objects of 4 bytes, 30 bytes in all, so
// it fits. The value must not exceed PdMessage's data array, which the DMA fills.
constexpr uint32_t kRxLength = 32;
// These are unmasked only while a line is attached. Type-C events and hard reset detection are
// unmasked separately in ucpd_init and stay on after phy_off.
constexpr uint32_t kPhyInterrupts =
    CHIP_UCPD_SR_RXORDDET | CHIP_UCPD_SR_RXMSGEND | CHIP_UCPD_SR_TXMSGSENT | CHIP_UCPD_SR_TXMSGDISC;

}  // namespace

struct PowerUsbPd {
    ZelkMessageQueue* message_queue;
    ZelkTimer* cc_poll_timer;
    ZelkTimer* pps_keep_alive_timer;
    // Holds one token while the transmitter is free. A sender takes it, and the interrupt gives it
    // back when the message is sent or discarded.
    ZelkSemaphore* tx_idle_sem;
    ZelkMutex* cap_mutex;
    PowerUsbPdCapability caps;
    // Object position in the last request. It becomes caps.cap_id_current only when the source
    // accepts.
    uint8_t req_cap_id;
    // Voltage and current of the last request, kept because PS_RDY carries neither and because the
    // PPS renewal repeats them.
    uint32_t req_voltage;
    uint32_t req_current;
    uint32_t rx_dma_ch;
    uint32_t tx_dma_ch;
    uint8_t cc_line;
    uint8_t cc_line_level;
    // Both CC levels packed as cc1 * 4 + cc2, so cc1 = 3 with cc2 = 0 is 12. The interrupt
    // compares against it to queue only real changes.
    uint8_t cc_irq_last;
    // Only rx_done.data is used, as the receive DMA's target. The interrupt copies it into a fresh
    // message before arming the channel again.
    PdMessage rx_msg;
    uint8_t rx_irq_ord_set;
    uint8_t tx_buf[32];
    uint8_t tx_len;
    uint8_t tx_ord_set;
    // Advances when the source's GoodCRC arrives, not when a message is sent.
    uint8_t tx_msg_id;
    uint8_t src_rev_id;
    uint8_t hrst_count;
    bool started;
    // Set while a PPS renewal is under way, so that the PS_RDY answering it is not reported as a
    // new contract.
    bool pps_keep_alive;
    // The id of the last message taken from the source (-1: none since the
    // last attach or reset), so that a message the source sends again
    // because it missed our GoodCRC is not acted on twice.
    int8_t rx_msg_id_last;
    // GoodCRC is sent from the interrupt: its own buffer, so that it never
    // overwrites a message the power thread is putting together.
    uint8_t goodcrc_buf[2];
    ZelkThreadId thread;  // the power thread (which allocates the sink and drains its queue)
};

// ---------------------------------------------------------------------------
// Message layout, capabilities, requests

PdHeader pd_header_parse(uint16_t h) {
    // For example 0x11A1 gives type 1, DFP, revision code 2, power source, id 0 and 1 object.
    return {(uint8_t)(h & 0x1F),     (bool)(h & (1u << 5)),    (uint8_t)((h >> 6) & 3), (bool)(h & (1u << 8)),
            (uint8_t)((h >> 9) & 7), (uint8_t)((h >> 12) & 7), (bool)(h & (1u << 15))};
}

size_t pd_message_size(uint16_t header) { return 2 + 4 * (size_t)pd_header_parse(header).objects; }

// Each field is masked to its width, so an oversized value cannot spill into its neighbour. Type
// 2, revision 2, id 3 and 1 object give 0x1682.
uint16_t pd_header_make(uint8_t type, uint8_t revision, uint8_t id, uint8_t objects) {
    return (uint16_t)((type & 0x1Fu) | ((revision & 3u) << 6) | ((id & 7u) << 9) | ((objects & 7u) << 12));
}

bool pd_msg_parse_capabilities(const uint32_t* objects, size_t count, PowerUsbPdCapability* caps) {
    zelk_check(objects || count == 0);
    zelk_check(caps);
    if(count == 0) return false;
    // Work on a copy, so the CC line, the passive current and the accepted position carry over and
    // the caller's structure is replaced in one step.
    PowerUsbPdCapability parsed = *caps;
    uint32_t n = 0;
    for(size_t i = 0; i < count && i < 7; ++i) {
        uint32_t o = objects[i];
        // The slot index n trails the object index i once an object is skipped; a skipped object
        // leaves its slot to the next one.
        PowerPdCapabilityEntry& e = parsed.cap[n];
        // Fixed supply: voltage in 50 mV steps, current in 10 mA steps. 0x0002D12C holds 180 and
        // 300, so 9000 mV and 3000 mA. Current is capped at 3000 mA whatever the source offers.
        if((o >> 30) == 0) {
            e.voltage_max = ((o >> 10) & 0x3FFu) * 50;
            e.voltage_min = e.voltage_max;
            e.current_max = std::min<uint32_t>((o & 0x3FFu) * 10, 3000);
            e.is_fixed = true;
        } else if((o >> 30) == 3 && ((o >> 28) & 3) == 0) {
            // Programmable supply: voltages in 100 mV steps, current in 50 mA steps. Fields of
            // 110, 33 and 60 mean 3300 to 11000 mV at 3000 mA.
            e.voltage_max = ((o >> 17) & 0xFFu) * 100;
            e.voltage_min = ((o >> 8) & 0xFFu) * 100;
            e.current_max = std::min<uint32_t>((o & 0x7Fu) * 50, 3000);
            e.is_fixed = false;
        } else {
            continue;  // neither fixed nor programmable: its position still counts
        }
        // Requests name an object by its position in the source's list, not by the slot here. If
        // the second object is skipped, the third lands in cap[1] with pdo_id 3.
        e.pdo_id = (uint8_t)(i + 1);
        n++;
    }
    parsed.cap_number = n;
    // Clear the unused tail, or entries of an earlier, longer list would remain in the copies
    // handed out.
    for(uint32_t i = n; i < 7; ++i) parsed.cap[i] = PowerPdCapabilityEntry{};
    *caps = parsed;
    return true;
}

int pd_choose_capability(const PowerUsbPdCapability* caps, uint32_t voltage_mv, uint32_t current_ma) {
    zelk_check(caps);
    int chosen = -1;
    // The loop does not stop at a match, so a later one replaces an earlier one. A current of 0 is
    // met by every entry, leaving only the voltage to decide.
    for(uint32_t i = 0; i < caps->cap_number; ++i) {
        const PowerPdCapabilityEntry& e = caps->cap[i];
        if(e.is_fixed && e.voltage_max == voltage_mv && e.current_max >= current_ma) chosen = (int)i;
    }
    if(chosen >= 0) return chosen;
    for(uint32_t i = 0; i < caps->cap_number; ++i) {
        const PowerPdCapabilityEntry& e = caps->cap[i];
        if(!e.is_fixed && e.voltage_min <= voltage_mv && voltage_mv <= e.voltage_max && e.current_max >= current_ma) {
            chosen = (int)i;
        }
    }
    return chosen;
}

uint32_t pd_request_fixed(uint8_t position, uint32_t current_ma) {
    // The current is rounded down to 10 mA steps and used as both operating and maximum current.
    // Position 2 at 3000 mA gives 300 units and the object 0x2304B12C.
    uint32_t units = (current_ma / 10) & 0x3FFu;
    return ((uint32_t)position << 28) | (1u << 25) | (1u << 24) | (units << 10) | units;
}

uint32_t pd_request_pps(uint8_t position, uint32_t voltage_mv, uint32_t current_ma) {
    // Voltage goes in 20 mV steps and current in 50 mA steps, both rounded down. Position 3 at
    // 9000 mV and 2000 mA gives 450 and 40, and the object 0x33038428.
    return ((uint32_t)position << 28) | (1u << 25) | (1u << 24) | (((voltage_mv / 20) & 0xFFFu) << 9) |
           ((current_ma / 50) & 0x7Fu);
}

namespace {

// ---------------------------------------------------------------------------
// The peripheral

uint32_t dma_reg(uint32_t channel, uint32_t offset) { return CHIP_GPDMA_CH_BASE(channel) + offset; }

void dma_reset(uint32_t channel) {
    reg_write(dma_reg(channel, CHIP_DMA_CCR), CHIP_DMA_CCR_RESET);
    reg_write(dma_reg(channel, CHIP_DMA_CFCR), 0x7F00u);
}

void dma_program(uint32_t channel, bool tx, const void* memory, uint32_t size) {
    dma_reset(channel);
    uint32_t address = chip_dma_address(memory);
    // Only the memory address advances; the peripheral side stays on its one data register.
    reg_write(dma_reg(channel, CHIP_DMA_CTR1), tx ? CHIP_DMA_CTR1_SINC : CHIP_DMA_CTR1_DINC);
    reg_write(dma_reg(channel, CHIP_DMA_CTR2),
              tx ? (CHIP_DMA_REQ_UCPD1_TX | CHIP_DMA_CTR2_DREQ) : CHIP_DMA_REQ_UCPD1_RX);
    reg_write(dma_reg(channel, CHIP_DMA_CSAR), tx ? address : kUcpd + CHIP_UCPD_RXDR);
    reg_write(dma_reg(channel, CHIP_DMA_CDAR), tx ? kUcpd + CHIP_UCPD_TXDR : address);
    reg_write(dma_reg(channel, CHIP_DMA_CBR1), size);
    // The priority is written first and the enable bit last, once addresses, size and request line
    // are all in place.
    uint32_t ccr = 2u << CHIP_DMA_CCR_PRIO_SHIFT;
    reg_write(dma_reg(channel, CHIP_DMA_CCR), ccr);
    reg_write(dma_reg(channel, CHIP_DMA_CCR), ccr | CHIP_DMA_CCR_EN);
}

// Must run again after each received message, since the interrupt resets the channel to read the
// buffer.
void rx_arm(PowerUsbPd* pd) { dma_program(pd->rx_dma_ch, false, pd->rx_msg.rx_done.data, kRxLength); }

void cc_detectors(bool on) {
    if(on) {
        // These are disable bits, so clearing them turns the detectors on.
        reg_clear(kUcpd + CHIP_UCPD_CR, CHIP_UCPD_CR_CC1TCDIS | CHIP_UCPD_CR_CC2TCDIS);
    } else {
        reg_set(kUcpd + CHIP_UCPD_CR, CHIP_UCPD_CR_CC1TCDIS | CHIP_UCPD_CR_CC2TCDIS);
    }
}

void cc_read(uint8_t* cc1, uint8_t* cc2) {
    uint32_t sr = reg_read(kUcpd + CHIP_UCPD_SR);
    *cc1 = (uint8_t)((sr >> CHIP_UCPD_SR_VSTATE_CC1_SHIFT) & 3u);
    *cc2 = (uint8_t)((sr >> CHIP_UCPD_SR_VSTATE_CC2_SHIFT) & 3u);
}

// Only SOP packets are sent.
void ucpd_transmit(PowerUsbPd* pd, uint8_t ord_set, const uint8_t* data, uint8_t size) {
    zelk_check(ord_set == CHIP_UCPD_RX_ORDSET_SOP);
    // The DMA channel must be ready before TXSEND below starts the transmitter, which then pulls
    // its bytes from it. The data must stay unchanged until the transmission ends.
    dma_program(pd->tx_dma_ch, true, data, size);
    reg_write(kUcpd + CHIP_UCPD_TX_ORDSET, CHIP_UCPD_ORDSET_SOP);
    reg_write(kUcpd + CHIP_UCPD_TX_PAYSZ, size);
    reg_modify(kUcpd + CHIP_UCPD_CR, CHIP_UCPD_CR_TXMODE_MASK | CHIP_UCPD_CR_TXSEND, CHIP_UCPD_CR_TXSEND);
}

bool queue_from_isr(PowerUsbPd* pd, const PdMessage& message) {
    return zelk_message_queue_put(pd->message_queue, &message, 0) == ZelkStatusOk;
}

// Acknowledge rule: SOP messages from a source acting as DFP; such a
// message also gives the revision for our headers. Control messages 2..24
// and data messages 1..12 and 15 are acknowledged.
bool pd_is_ack_required(PowerUsbPd* pd, uint8_t ord_set, const uint8_t* data) {
    if(ord_set != CHIP_UCPD_RX_ORDSET_SOP) return false;
    PdHeader h = pd_header_parse((uint16_t)(data[0] | (data[1] << 8)));
    if(!h.power_role_source || !h.data_role_dfp) return false;
    // Recorded even for messages that get no acknowledgement, so the headers sent next follow the
    // source's revision.
    pd->src_rev_id = h.revision;
    // Type 1 is GoodCRC itself, left out because acknowledgements are never acknowledged.
    if(h.objects == 0) return h.type >= 2 && h.type <= 24;
    return (h.type >= 1 && h.type <= 12) || h.type == 15;
}

void send_goodcrc_from_isr(PowerUsbPd* pd, uint8_t id) {
    (void)zelk_semaphore_acquire(pd->tx_idle_sem, 0);  // sent whether or not the transmitter was free
    uint16_t header = pd_header_make(PdControlGoodCrc, pd->src_rev_id, id, 0);
    pd->goodcrc_buf[0] = (uint8_t)header;
    pd->goodcrc_buf[1] = (uint8_t)(header >> 8);
    ucpd_transmit(pd, CHIP_UCPD_RX_ORDSET_SOP, pd->goodcrc_buf, 2);
}

void ucpd_irq_handler(void* context) {
    auto* pd = static_cast<PowerUsbPd*>(context);
    // All branches work from this one snapshot, so their order matters when several flags are set
    // together.
    uint32_t sr = reg_read(kUcpd + CHIP_UCPD_SR);
    if(sr & (CHIP_UCPD_SR_TYPECEVT1 | CHIP_UCPD_SR_TYPECEVT2)) {
        reg_write(kUcpd + CHIP_UCPD_ICR, CHIP_UCPD_SR_TYPECEVT1 | CHIP_UCPD_SR_TYPECEVT2);
        uint8_t cc1, cc2;
        cc_read(&cc1, &cc2);
        // Detectors stay off until the next poll turns them on, which keeps a bouncing line from
        // flooding the queue.
        cc_detectors(false);
        uint8_t combined = (uint8_t)((cc1 << 2) | cc2);
        if(combined != pd->cc_irq_last) {
            pd->cc_irq_last = combined;
            PdMessage m{};
            m.event = PdEventIdCCState;
            m.cc_state = {cc1, cc2};
            queue_from_isr(pd, m);
        }
    }
    if(sr & CHIP_UCPD_SR_TXMSGSENT) {
        reg_write(kUcpd + CHIP_UCPD_ICR, CHIP_UCPD_SR_TXMSGSENT);
        // Done before the receive branch, so a GoodCRC sent in the same interrupt finds the token
        // back.
        zelk_semaphore_release(pd->tx_idle_sem);
    }
    if(sr & CHIP_UCPD_SR_RXORDDET) {
        reg_write(kUcpd + CHIP_UCPD_ICR, CHIP_UCPD_SR_RXORDDET);
        // Kept until the message ends; this branch comes first so that a start and an end seen in
        // one snapshot still pair up.
        pd->rx_irq_ord_set = (uint8_t)(reg_read(kUcpd + CHIP_UCPD_RX_ORDSET) & 7u);
    }
    if(sr & CHIP_UCPD_SR_RXMSGEND) {
        reg_write(kUcpd + CHIP_UCPD_ICR, CHIP_UCPD_SR_RXMSGEND);
        // Stop the channel before the buffer is read, so that no further bytes land in it during
        // the checks and the copy.
        dma_reset(pd->rx_dma_ch);
        PdMessage m{};
        // A message is taken whole: its size must be what its header says
        // (a shorter one would be read with the bytes of the one before).
        uint32_t size = reg_read(kUcpd + CHIP_UCPD_RX_PAYSZ) & 0x3FFu;
        bool whole =
            size >= 2 && size <= kRxLength &&
            size == pd_message_size((uint16_t)(pd->rx_msg.rx_done.data[0] | (pd->rx_msg.rx_done.data[1] << 8)));
        if(!(sr & CHIP_UCPD_SR_RXERR) && whole) {
            m.event = PdEventIdRxDone;
            m.rx_done.ord_set_type = pd->rx_irq_ord_set;
            memcpy(m.rx_done.data, pd->rx_msg.rx_done.data, sizeof(m.rx_done.data));
            // Queue first, acknowledge second: a message that finds the queue full gets no
            // GoodCRC, and the source sends it again.
            if(queue_from_isr(pd, m) && pd_is_ack_required(pd, m.rx_done.ord_set_type, m.rx_done.data)) {
                send_goodcrc_from_isr(pd, pd_header_parse((uint16_t)(m.rx_done.data[0] | (m.rx_done.data[1] << 8))).id);
            }
        } else {
            m.event = PdEventIdRxError;
            queue_from_isr(pd, m);
        }
        if(sr & CHIP_UCPD_SR_RXOVR) reg_write(kUcpd + CHIP_UCPD_ICR, CHIP_UCPD_SR_RXOVR);
        // Runs after good and bad messages alike, and only after the copy above, because the next
        // message overwrites the buffer.
        rx_arm(pd);
    }
    if(sr & CHIP_UCPD_SR_RXHRSTDET) {
        reg_write(kUcpd + CHIP_UCPD_ICR, CHIP_UCPD_SR_RXHRSTDET);
        PdMessage m{};
        m.event = PdEventIdHrst;
        queue_from_isr(pd, m);
    }
    if(sr & CHIP_UCPD_SR_TXMSGDISC) {
        // A discarded transmission never reports itself sent: free the
        // transmitter here, or the next sender would wait for ever.
        reg_write(kUcpd + CHIP_UCPD_ICR, CHIP_UCPD_SR_TXMSGDISC);
        zelk_semaphore_release(pd->tx_idle_sem);
    }
}

void ucpd_dma_init(PowerUsbPd* pd) {
    zelk_check(zelk_hal_dma_allocate_gpdma_channel(&pd->rx_dma_ch));
    zelk_check(zelk_hal_dma_allocate_gpdma_channel(&pd->tx_dma_ch));
    dma_reset(pd->rx_dma_ch);
    dma_reset(pd->tx_dma_ch);
}

void ucpd_init(PowerUsbPd* pd) {
    zelk_hal_gpio_init(&gpio_ucpd_cc1, GpioModeAnalog, GpioPullNo, GpioSpeedLow);
    zelk_hal_gpio_init(&gpio_ucpd_cc2, GpioModeAnalog, GpioPullNo, GpioSpeedLow);
    zelk_hal_bus_enable(ZelkHalBusUCPD1);
    // The peripheral is held disabled while its timing is written, and enabled again below.
    reg_clear(kUcpd + CHIP_UCPD_CFG1, CHIP_UCPD_CFG1_UCPDEN);
    // Kernel clock / 2, transition window 9, inter-frame gap 14, half-bit divider 13.
    reg_write(kUcpd + CHIP_UCPD_CFG1, (1u << CHIP_UCPD_CFG1_PSC_SHIFT) | (9u << CHIP_UCPD_CFG1_TRANSWIN_SHIFT) |
                                          (14u << CHIP_UCPD_CFG1_IFRGAP_SHIFT) | 13u);
    ucpd_dma_init(pd);
    // Message interrupts are left masked here; pd_cc_line_change unmasks them once a line is
    // chosen and the DMA is armed.
    reg_write(kUcpd + CHIP_UCPD_IMR, CHIP_UCPD_SR_TYPECEVT1 | CHIP_UCPD_SR_TYPECEVT2 | CHIP_UCPD_SR_RXHRSTDET);
    reg_set(kUcpd + CHIP_UCPD_CFG1, CHIP_UCPD_CFG1_RXORDSETEN_SOP | CHIP_UCPD_CFG1_RXORDSETEN_HRST);
    reg_set(CHIP_PWR_UCPDR, CHIP_PWR_UCPDR_UCPD_DBDIS);
    reg_set(kUcpd + CHIP_UCPD_CFG1, CHIP_UCPD_CFG1_UCPDEN);
    // Selects the sink role and turns on both CC lines, since the plug may be in either way round.
    reg_modify(kUcpd + CHIP_UCPD_CR, CHIP_UCPD_CR_ANAMODE | CHIP_UCPD_CR_CCENABLE_MASK,
               CHIP_UCPD_CR_ANAMODE | (3u << CHIP_UCPD_CR_CCENABLE_SHIFT));
    reg_set(kUcpd + CHIP_UCPD_CFG1, CHIP_UCPD_CFG1_TXDMAEN | CHIP_UCPD_CFG1_RXDMAEN);
    // The first Type-C event, within a bound: a supply without CC (a cable
    // that is not Type-C compliant) gives none, and the power thread must
    // not wait for ever. The CC state is read afterwards either way.
    constexpr uint32_t kEvents = CHIP_UCPD_SR_TYPECEVT1 | CHIP_UCPD_SR_TYPECEVT2;
    uint32_t waited = 0;
    while(!(reg_read(kUcpd + CHIP_UCPD_SR) & kEvents) && waited < kFirstTypecEventMs) {
        zelk_delay_ms(1);
        waited++;
    }
    if(!(reg_read(kUcpd + CHIP_UCPD_SR) & kEvents)) ZELK_LOG_W(kTag, "No Type-C event");
    // Clear the awaited event before the handler is installed; on_start reads the CC state itself.
    reg_write(kUcpd + CHIP_UCPD_ICR, kEvents);
    zelk_hal_interrupt_set_isr_ex(ZelkHalInterruptIdUCPD1, ZelkHalInterruptPriorityHighest, ucpd_irq_handler, pd);
}

// ---------------------------------------------------------------------------
// Sending (on the power thread)

bool send_message(PowerUsbPd* pd, uint8_t type, const uint32_t* objects, uint8_t count) {
    // The interrupt returns the token. True from this function means the transmission was started,
    // not that the source received it.
    if(zelk_semaphore_acquire(pd->tx_idle_sem, kTxIdleWaitMs) != ZelkStatusOk) {
        ZELK_LOG_E(kTag, "Transmitter busy, message %u not sent", type);
        return false;
    }
    uint16_t header = pd_header_make(type, pd->src_rev_id, pd->tx_msg_id, count);
    pd->tx_buf[0] = (uint8_t)header;
    pd->tx_buf[1] = (uint8_t)(header >> 8);
    for(uint8_t i = 0; i < count; ++i) {
        // Objects go out lowest byte first: 0x0401912C is sent as 2C 91 01 04.
        for(int b = 0; b < 4; ++b) pd->tx_buf[2 + 4 * i + b] = (uint8_t)(objects[i] >> (8 * b));
    }
    pd->tx_len = (uint8_t)(2 + 4 * count);
    pd->tx_ord_set = CHIP_UCPD_RX_ORDSET_SOP;
    ucpd_transmit(pd, pd->tx_ord_set, pd->tx_buf, pd->tx_len);
    return true;
}

void send_not_supported(PowerUsbPd* pd) {
    // Not_Supported exists only from revision 3.0 on; an older source is answered with Reject.
    send_message(pd, pd->src_rev_id == kRevision30 ? PdControlNotSupported : PdControlReject, nullptr, 0);
}

void report(uint32_t millivolts, uint32_t milliamps) {
    auto* power = static_cast<Power*>(zelk_record_open(RECORD_POWER));
    power_on_usb_pd_update(power, millivolts, milliamps);
    zelk_record_close(RECORD_POWER);
}

void set_request(PowerUsbPd* pd, uint32_t millivolts, uint32_t milliamps) {
    pd->req_voltage = millivolts;
    pd->req_current = milliamps;
}

bool pd_send_request(PowerUsbPd* pd, uint32_t voltage, uint32_t current) {
    zelk_check(zelk_mutex_acquire(pd->cap_mutex, ZelkWaitForever) == ZelkStatusOk);
    int chosen = pd_choose_capability(&pd->caps, voltage, current);
    // The entry is copied out so the mutex is free again before send_message, which may wait for
    // the transmitter.
    PowerPdCapabilityEntry entry{};
    if(chosen >= 0) entry = pd->caps.cap[chosen];
    zelk_check(zelk_mutex_release(pd->cap_mutex) == ZelkStatusOk);
    // With no fitting entry nothing is sent, and the previous request and its timer stay as they
    // were.
    if(chosen < 0) return false;
    if(current == 0) current = entry.current_max;
    pd->req_voltage = voltage;
    pd->req_current = current;
    pd->req_cap_id = entry.pdo_id;
    uint32_t rdo;
    if(entry.is_fixed) {
        ZELK_LOG_D(kTag, "Request fixed cap %u", entry.pdo_id);
        rdo = pd_request_fixed(entry.pdo_id, current);
        // A fixed contract needs no renewal. Clearing the flag also makes sure that its PS_RDY is
        // reported.
        zelk_timer_stop(pd->pps_keep_alive_timer);
        pd->pps_keep_alive = false;
    } else {
        ZELK_LOG_D(kTag, "Request PPS cap %u", entry.pdo_id);
        rdo = pd_request_pps(entry.pdo_id, voltage, current);
        // The timer fires once, so each PPS request starts the wait for the next; the renewals
        // form a chain through the queue and this function.
        zelk_check(zelk_timer_start(pd->pps_keep_alive_timer, kPpsKeepAliveMs) == ZelkStatusOk);
    }
    return send_message(pd, PdDataRequest, &rdo, 1);
}

// ---------------------------------------------------------------------------
// Line changes

void update_caps_for_line(PowerUsbPd* pd, uint32_t passive_ma) {
    zelk_check(zelk_mutex_acquire(pd->cap_mutex, ZelkWaitForever) == ZelkStatusOk);
    pd->caps.cc_line = pd->cc_line;
    pd->caps.passive_mode_current = passive_ma;
    // With the count at zero the old entries can no longer be chosen, and requests fail until the
    // source announces itself again.
    pd->caps.cap_number = 0;
    pd->caps.cap_id_current = 0;
    zelk_check(zelk_mutex_release(pd->cap_mutex) == ZelkStatusOk);
    report(5000, passive_ma);
}

uint32_t passive_current(uint8_t level) { return level == 2 ? 1500 : level == 3 ? 3000 : kPassiveDefaultMa; }

void phy_off(PowerUsbPd* pd) {
    reg_clear(kUcpd + CHIP_UCPD_CR, CHIP_UCPD_CR_PHYRXEN);
    dma_reset(pd->rx_dma_ch);
    reg_clear(kUcpd + CHIP_UCPD_IMR, kPhyInterrupts);
}

void reset_protocol(PowerUsbPd* pd) {
    pd->tx_msg_id = 0;
    // Ids run from 0 to 7, so -1 matches none and the next message is always taken as new.
    pd->rx_msg_id_last = -1;
}

void pd_cc_line_change(PowerUsbPd* pd) {
    uint32_t passive = kPassiveDefaultMa;
    if(pd->cc_line != 0) {
        reg_modify(kUcpd + CHIP_UCPD_CR, CHIP_UCPD_CR_PHYCCSEL, pd->cc_line == 2 ? CHIP_UCPD_CR_PHYCCSEL : 0);
        reset_protocol(pd);
        // Assumed until the first message from the source shows its own revision.
        pd->src_rev_id = kRevision30;
        rx_arm(pd);
        reg_set(kUcpd + CHIP_UCPD_IMR, kPhyInterrupts);
        passive = passive_current(pd->cc_line_level);
    } else {
        phy_off(pd);
    }
    update_caps_for_line(pd, passive);
}

void pd_fallback(PowerUsbPd* pd) {
    // apply_cc_state turns the receiver on again only when the line changes, so PD stays off until
    // then while the advertised Type-C current remains in use.
    phy_off(pd);
    update_caps_for_line(pd, passive_current(pd->cc_line_level));
}

void receiver_on() { reg_set(kUcpd + CHIP_UCPD_CR, CHIP_UCPD_CR_PHYRXEN); }

void apply_cc_state(PowerUsbPd* pd, uint8_t cc1, uint8_t cc2) {
    uint8_t line = 0, level = 0;
    // Exactly one line must show a level. Both or neither count as detached.
    if(cc1 && !cc2) {
        line = 1;
        level = cc1;
    } else if(cc2 && !cc1) {
        line = 2;
        level = cc2;
    }
    if(line == pd->cc_line) return;
    pd->cc_line = line;
    pd->cc_line_level = level;
    ZELK_LOG_D(kTag, "CC change line:%u level:%u", line, level);
    pd->pps_keep_alive = false;
    pd->hrst_count = 0;
    set_request(pd, 5000, 0);
    pd_cc_line_change(pd);
    // Last on purpose: the line selection, DMA and interrupts set up by pd_cc_line_change must be
    // in place before packets arrive.
    if(line != 0) receiver_on();
}

// ---------------------------------------------------------------------------
// Messages from the source

void handle_sop(PowerUsbPd* pd, const uint8_t* data) {
    PdHeader h = pd_header_parse((uint16_t)(data[0] | (data[1] << 8)));
    if(!h.power_role_source || !h.data_role_dfp) return;
    // A GoodCRC carries the id of our message, not one of the source's, so it must stay out of the
    // repeat check.
    bool goodcrc = h.objects == 0 && !h.extended && h.type == PdControlGoodCrc;
    // A soft reset starts the ids over and may carry the id seen last, so it is never dropped as a
    // repeat.
    bool soft_reset = h.objects == 0 && !h.extended && h.type == PdControlSoftReset;
    if(!goodcrc) {
        // A message sent again (the source missed our GoodCRC) is taken once.
        if(!soft_reset && (int)h.id == pd->rx_msg_id_last) {
            ZELK_LOG_D(kTag, "Repeated msg id %u", h.id);
            return;
        }
        pd->rx_msg_id_last = (int8_t)h.id;
    }
    if(h.extended) {
        ZELK_LOG_W(kTag, "Unsupported ext msg %u", h.type);
        send_not_supported(pd);
        return;
    }
    if(h.objects > 0) {
        if(h.type == PdDataSourceCapabilities) {
            // The object count is a 3-bit field, so 7 slots always suffice.
            uint32_t objects[7];
            for(uint8_t i = 0; i < h.objects; ++i) {
                const uint8_t* p = data + 2 + 4 * i;
                objects[i] = (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
            }
            zelk_check(zelk_mutex_acquire(pd->cap_mutex, ZelkWaitForever) == ZelkStatusOk);
            bool parsed = pd_msg_parse_capabilities(objects, h.objects, &pd->caps);
            zelk_check(zelk_mutex_release(pd->cap_mutex) == ZelkStatusOk);
            // Each new list starts over at 5 V with the largest current offered. The mutex must be
            // released by now, because a full queue makes the request run at once and take it
            // again.
            if(parsed) power_usb_pd_request_power(pd, 5000, 0);
            return;
        }
        ZELK_LOG_W(kTag, "Unsupported data msg %u", h.type);
        send_not_supported(pd);
        return;
    }
    switch(h.type) {
    // Our message has arrived, so the next one takes the next id; 7 wraps to 0.
    case PdControlGoodCrc: pd->tx_msg_id = (uint8_t)((pd->tx_msg_id + 1) % 8); break;
    // Accept only records which object was agreed. The new supply is reported when PS_RDY says it
    // is in place.
    case PdControlAccept:
        zelk_check(zelk_mutex_acquire(pd->cap_mutex, ZelkWaitForever) == ZelkStatusOk);
        pd->caps.cap_id_current = pd->req_cap_id;
        zelk_check(zelk_mutex_release(pd->cap_mutex) == ZelkStatusOk);
        break;
    case PdControlPsRdy:
        if(pd->pps_keep_alive) {
            pd->pps_keep_alive = false;  // the renewal is complete
        } else {
            report(pd->req_voltage, pd->req_current);
        }
        break;
    case PdControlGetSinkCap: send_message(pd, PdDataSinkCapabilities, kPdSinkCapabilities, 2); break;
    case PdControlSoftReset:
        // A source expects Accept; both sides start their message ids over.
        ZELK_LOG_W(kTag, "Soft reset");
        // Reset before replying, so that Accept goes out with id 0.
        reset_protocol(pd);
        send_message(pd, PdControlAccept, nullptr, 0);
        break;
    default:
        ZELK_LOG_W(kTag, "Unsupported control msg %u", h.type);
        send_not_supported(pd);
        break;
    }
}

void on_hard_reset(PowerUsbPd* pd) {
    set_request(pd, 5000, 0);
    pd->pps_keep_alive = false;
    // Otherwise a pending renewal would ask for the lost contract again.
    zelk_timer_stop(pd->pps_keep_alive_timer);
    zelk_check(zelk_mutex_acquire(pd->cap_mutex, ZelkWaitForever) == ZelkStatusOk);
    pd->caps.cap_id_current = 0;
    zelk_check(zelk_mutex_release(pd->cap_mutex) == ZelkStatusOk);
    reset_protocol(pd);
    ZELK_LOG_W(kTag, "HRST");
    // The first two resets leave PD running and the third falls back. The count starts over on a
    // line change, not on a successful contract.
    if(++pd->hrst_count >= 3) {
        pd->hrst_count = 0;
        pd_fallback(pd);
        ZELK_LOG_W(kTag, "Fallback to passive mode");
    }
}

void on_start(PowerUsbPd* pd) {
    zelk_check(!pd->started);
    ucpd_init(pd);
    uint8_t cc1, cc2;
    cc_read(&cc1, &cc2);
    // Seeds the interrupt's comparison, so an event that only repeats this state is not queued.
    pd->cc_irq_last = (uint8_t)((cc1 << 2) | cc2);
    apply_cc_state(pd, cc1, cc2);
    if(pd->cc_line != 0) {
        // The source restarts and announces its capabilities.
        reg_set(kUcpd + CHIP_UCPD_CR, CHIP_UCPD_CR_TXHRST);
        receiver_on();
    }
    cc_detectors(false);
    zelk_check(zelk_timer_start(pd->cc_poll_timer, kCcPollMs) == ZelkStatusOk);
    set_request(pd, 5000, 0);
    pd->started = true;
}

// Timers run on the kernel's timer task: they only queue.
void cc_poll_timer_callback(void* context) {
    auto* pd = static_cast<PowerUsbPd*>(context);
    PdMessage m{};
    m.event = PdEventIdCCPoll;
    (void)zelk_message_queue_put(pd->message_queue, &m, 0);  // a poll missed is taken at the next
}

void pps_timer_callback(void* context) {
    auto* pd = static_cast<PowerUsbPd*>(context);
    PdMessage m{};
    m.event = PdEventIdPpsKeepAlive;
    if(zelk_message_queue_put(pd->message_queue, &m, 0) != ZelkStatusOk) {
        // Without the retry the chain of renewals would end here, since the timer fires only once.
        zelk_timer_start(pd->pps_keep_alive_timer, 100);  // try again shortly
    }
}

void handle(PowerUsbPd* pd, const PdMessage& m) {
    switch(m.event) {
    case PdEventIdCCState: apply_cc_state(pd, m.cc_state.cc1, m.cc_state.cc2); break;
    case PdEventIdRxDone:
        // A packet queued before the unplug was handled no longer concerns anyone and is dropped.
        if(pd->cc_line == 0) break;
        if(m.rx_done.ord_set_type == CHIP_UCPD_RX_ORDSET_SOP) {
            handle_sop(pd, m.rx_done.data);
        } else {
            ZELK_LOG_W(kTag, "Unknown Ordered Set type %u", m.rx_done.ord_set_type);
        }
        break;
    case PdEventIdRxError: ZELK_LOG_W(kTag, "Rx error"); break;
    case PdEventIdHrst: on_hard_reset(pd); break;
    case PdEventIdCCPoll: cc_detectors(true); break;
    case PdEventIdStart: on_start(pd); break;
    case PdEventIdRequest: pd_send_request(pd, m.request_power.voltage_mv, m.request_power.current_ma); break;
    case PdEventIdPpsKeepAlive:
        // Set before the request, because pd_send_request clears it again if a fixed entry is
        // chosen.
        pd->pps_keep_alive = true;
        pd_send_request(pd, pd->req_voltage, pd->req_current);
        break;
    default: zelk_crash(nullptr);
    }
}

// Posts to the sink's own queue. On the power thread, which drains that
// queue, a full queue is not waited on: the message is handled at once.
void post(PowerUsbPd* pd, const PdMessage& m) {
    if(zelk_thread_get_current_id() != pd->thread) {
        zelk_check(zelk_message_queue_put(pd->message_queue, &m, ZelkWaitForever) == ZelkStatusOk);
        return;
    }
    // Handled this way, the message overtakes those already queued. Waiting instead would block
    // the only thread that can make room.
    if(zelk_message_queue_put(pd->message_queue, &m, 0) != ZelkStatusOk) handle(pd, m);
}

}  // namespace

PowerUsbPd* power_usb_pd_alloc(ZelkMessageQueue** queue_out) {
    zelk_check(queue_out);
    auto* pd = static_cast<PowerUsbPd*>(malloc(sizeof(PowerUsbPd)));
    pd->message_queue = zelk_message_queue_alloc(kQueueLength, sizeof(PdMessage));
    pd->cc_poll_timer = zelk_timer_alloc(cc_poll_timer_callback, ZelkTimerTypePeriodic, pd);
    pd->pps_keep_alive_timer = zelk_timer_alloc(pps_timer_callback, ZelkTimerTypeOnce, pd);
    // Starts with its token available: the transmitter is idle.
    pd->tx_idle_sem = zelk_semaphore_alloc(1, 1);
    pd->cap_mutex = zelk_mutex_alloc(ZelkMutexTypeNormal);
    pd->src_rev_id = kRevision30;
    pd->rx_msg_id_last = -1;
    pd->started = false;
    // post() compares against this id, so the allocation must happen on the thread that will run
    // the queue's handler.
    pd->thread = zelk_thread_get_current_id();
    *queue_out = pd->message_queue;
    return pd;
}

void power_usb_pd_start(PowerUsbPd* pd) {
    zelk_check(pd);
    PdMessage m{};
    m.event = PdEventIdStart;
    post(pd, m);
}

// Returns without an outcome: a granted request shows up later through power_on_usb_pd_update, and
// one that fits no capability is dropped silently.
void power_usb_pd_request_power(PowerUsbPd* pd, uint32_t voltage_mv, uint32_t current_ma) {
    zelk_check(pd);
    PdMessage m{};
    m.event = PdEventIdRequest;
    m.request_power = {voltage_mv, current_ma};
    post(pd, m);
}

void power_usb_pd_get_capabilities(PowerUsbPd* pd, PowerUsbPdCapability* out) {
    zelk_check(pd && out);
    zelk_check(zelk_mutex_acquire(pd->cap_mutex, ZelkWaitForever) == ZelkStatusOk);
    *out = pd->caps;
    zelk_check(zelk_mutex_release(pd->cap_mutex) == ZelkStatusOk);
}

void power_usb_pd_msg_handler(void* queue, void* context) {
    auto* pd = static_cast<PowerUsbPd*>(context);
    zelk_check(pd && queue == pd->message_queue);
    PdMessage m;
    // Does not wait, so it may be called only when the event loop has seen a message in the queue.
    zelk_check(zelk_message_queue_get(pd->message_queue, &m, 0) == ZelkStatusOk);
    handle(pd, m);
}
