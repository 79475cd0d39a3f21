// TinyUSB's device-controller driver for the chip's high-speed OTG
// controller in device mode with its buffer DMA: transfers are armed with
// a buffer address and a size, and end with an interrupt.
//
// Interrupt context: dcd_int_handler (the USB interrupt, installed by the
// USB service) only reads and clears the controller's flags and hands
// events to the stack's queue. Every other call comes from the stack on its
// task (or, for transmissions, from a thread that holds the stack's
// endpoint claim).
#include "tusb.h"
#include "device/dcd.h"

#include <zelk_hal_interrupt.h>
#include <zelk_hal_reg.h>

#include <chip/bus.h>
#include <chip/usb_otg.h>

#include <zelk/core/check.h>

#include <initializer_list>

namespace {

constexpr uint32_t kEndpoints = CHIP_USB_ENDPOINTS;
constexpr uint32_t kPriorityNormal = 10;  // the interrupt module's Normal

// Bytes of the armed transfer, per endpoint and direction, to tell the
// stack how many moved.
uint32_t s_armed[2][kEndpoints];

uint32_t epctl(uint8_t number, bool in) { return in ? chip_usb_diepctl(number) : chip_usb_doepctl(number); }
uint32_t daint_bit(uint8_t number, bool in) { return in ? 1u << number : 1u << (16 + number); }

uint32_t usb_irqn() { return zelk_hal_interrupt_irqn[ZelkHalInterruptIdUSBHS]; }

void open_ep0() {
    for(bool in : {true, false}) {
        reg_write(epctl(0, in), CFG_TUD_ENDPOINT0_SIZE | CHIP_USB_EPCTL_USBAEP);
    }
    reg_write(CHIP_USB_DAINTMSK, daint_bit(0, true) | daint_bit(0, false));
}

void bus_reset() {
    reg_modify(CHIP_USB_DCFG, CHIP_USB_DCFG_DAD_MASK, 0);
    for(uint8_t n = 1; n < kEndpoints; ++n) {
        for(bool in : {true, false}) reg_write(epctl(n, in), 0);
    }
    open_ep0();
}

void handle_out(uint8_t rhport, uint8_t n) {
    const uint32_t flags = reg_read(chip_usb_doepint(n));
    reg_write(chip_usb_doepint(n), flags);
    // A finished status stage comes before the request that follows it.
    if(flags & CHIP_USB_EPINT_XFRC) {
        const uint32_t left = reg_read(chip_usb_doeptsiz(n)) & CHIP_USB_EPTSIZ_XFRSIZ_MASK;
        dcd_event_xfer_complete(rhport, n, s_armed[0][n] - left, XFER_RESULT_SUCCESS, true);
    }
    if(n == 0 && (flags & CHIP_USB_EPINT_STUP)) {
        uint32_t setup[2] = {reg_read(CHIP_USB_DSETUP0), reg_read(CHIP_USB_DSETUP1)};
        dcd_event_setup_received(rhport, reinterpret_cast<const uint8_t*>(setup), true);
    }
}

void handle_in(uint8_t rhport, uint8_t n) {
    const uint32_t flags = reg_read(chip_usb_diepint(n));
    reg_write(chip_usb_diepint(n), flags);
    if(flags & CHIP_USB_EPINT_XFRC) {
        const uint32_t left = reg_read(chip_usb_dieptsiz(n)) & CHIP_USB_EPTSIZ_XFRSIZ_MASK;
        dcd_event_xfer_complete(rhport, (uint8_t)(n | TUSB_DIR_IN_MASK), s_armed[1][n] - left, XFER_RESULT_SUCCESS,
                                true);
    }
}

}  // namespace

extern "C" {

bool dcd_init(uint8_t, const tusb_rhport_init_t* rh_init) {
    reg_set(CHIP_USB_GRSTCTL, CHIP_USB_GRSTCTL_CSRST);
    while(!(reg_read(CHIP_USB_GRSTCTL) & CHIP_USB_GRSTCTL_AHBIDL)) {
    }
    reg_set(CHIP_USB_GUSBCFG, CHIP_USB_GUSBCFG_FDMOD);
    const bool full = rh_init && rh_init->speed == TUSB_SPEED_FULL;
    reg_write(CHIP_USB_DCFG, full ? CHIP_USB_DCFG_DSPD_FULL : CHIP_USB_DCFG_DSPD_HIGH);
    reg_write(CHIP_USB_DIEPMSK, CHIP_USB_EPINT_XFRC);
    reg_write(CHIP_USB_DOEPMSK, CHIP_USB_EPINT_XFRC | CHIP_USB_EPINT_STUP);
    open_ep0();
    reg_write(CHIP_USB_GINTMSK, CHIP_USB_GINT_USBRST | CHIP_USB_GINT_ENUMDNE | CHIP_USB_GINT_USBSUSP |
                                    CHIP_USB_GINT_WKUPINT | CHIP_USB_GINT_IEPINT | CHIP_USB_GINT_OEPINT);
    reg_write(CHIP_USB_GAHBCFG, CHIP_USB_GAHBCFG_DMAEN | CHIP_USB_GAHBCFG_GINTMSK);
    dcd_connect(0);
    return true;
}

bool dcd_deinit(uint8_t rhport) {
    dcd_disconnect(rhport);
    reg_write(CHIP_USB_GAHBCFG, 0);
    return true;
}

void dcd_int_enable(uint8_t) { zelk_hal_nvic_enable(usb_irqn(), kPriorityNormal, 0); }

void dcd_int_disable(uint8_t) { zelk_hal_nvic_disable(usb_irqn()); }

void dcd_int_handler(uint8_t rhport) {
    const uint32_t status = reg_read(CHIP_USB_GINTSTS) & reg_read(CHIP_USB_GINTMSK);
    if(status & CHIP_USB_GINT_USBRST) {
        reg_write(CHIP_USB_GINTSTS, CHIP_USB_GINT_USBRST);
        bus_reset();
    }
    if(status & CHIP_USB_GINT_ENUMDNE) {
        reg_write(CHIP_USB_GINTSTS, CHIP_USB_GINT_ENUMDNE);
        const uint32_t speed = (reg_read(CHIP_USB_DSTS) & CHIP_USB_DSTS_ENUMSPD_MASK) >> CHIP_USB_DSTS_ENUMSPD_SHIFT;
        dcd_event_bus_reset(rhport, speed == 0 ? TUSB_SPEED_HIGH : TUSB_SPEED_FULL, true);
    }
    if(status & CHIP_USB_GINT_USBSUSP) {
        reg_write(CHIP_USB_GINTSTS, CHIP_USB_GINT_USBSUSP);
        dcd_event_bus_signal(rhport, DCD_EVENT_SUSPEND, true);
    }
    if(status & CHIP_USB_GINT_WKUPINT) {
        reg_write(CHIP_USB_GINTSTS, CHIP_USB_GINT_WKUPINT);
        dcd_event_bus_signal(rhport, DCD_EVENT_RESUME, true);
    }
    if(status & (CHIP_USB_GINT_OEPINT | CHIP_USB_GINT_IEPINT)) {
        // IN before OUT: a SETUP ends every earlier EP0 transfer, so an EP0 IN
        // completion found beside it is older (the host may send the next
        // request as soon as the last status stage is over).
        const uint32_t pending = reg_read(CHIP_USB_DAINT) & reg_read(CHIP_USB_DAINTMSK);
        for(uint8_t n = 0; n < kEndpoints; ++n) {
            if(pending & daint_bit(n, true)) handle_in(rhport, n);
            if(pending & daint_bit(n, false)) handle_out(rhport, n);
        }
    }
}

void dcd_set_address(uint8_t rhport, uint8_t dev_addr) {
    reg_modify(CHIP_USB_DCFG, CHIP_USB_DCFG_DAD_MASK, (uint32_t)dev_addr << CHIP_USB_DCFG_DAD_SHIFT);
    // The status stage is ours: the controller takes the address after it.
    dcd_edpt_xfer(rhport, TUSB_DIR_IN_MASK, nullptr, 0);
}

void dcd_remote_wakeup(uint8_t) { reg_set(CHIP_USB_DCTL, CHIP_USB_DCTL_RWUSIG); }

void dcd_connect(uint8_t) { reg_clear(CHIP_USB_DCTL, CHIP_USB_DCTL_SDIS); }

void dcd_disconnect(uint8_t) { reg_set(CHIP_USB_DCTL, CHIP_USB_DCTL_SDIS); }

// The controller raises no start-of-frame events.
void dcd_sof_enable(uint8_t, bool) {}

void dcd_edpt0_status_complete(uint8_t, const tusb_control_request_t*) {}

bool dcd_edpt_open(uint8_t, const tusb_desc_endpoint_t* desc) {
    const uint8_t n = tu_edpt_number(desc->bEndpointAddress);
    const bool in = tu_edpt_dir(desc->bEndpointAddress) == TUSB_DIR_IN;
    if(n == 0 || n >= kEndpoints) return false;
    const uint32_t type = desc->bmAttributes.xfer;
    if(type == TUSB_XFER_ISOCHRONOUS) return false;
    reg_write(epctl(n, in), (tu_edpt_packet_size(desc) & CHIP_USB_EPCTL_MPSIZ_MASK) | CHIP_USB_EPCTL_USBAEP |
                                (type << CHIP_USB_EPCTL_EPTYP_SHIFT) | CHIP_USB_EPCTL_SD0PID);
    reg_set(CHIP_USB_DAINTMSK, daint_bit(n, in));
    return true;
}

void dcd_edpt_close_all(uint8_t) {
    for(uint8_t n = 1; n < kEndpoints; ++n) {
        for(bool in : {true, false}) {
            if(reg_read(epctl(n, in)) & CHIP_USB_EPCTL_EPENA) reg_set(epctl(n, in), CHIP_USB_EPCTL_EPDIS);
            reg_write(epctl(n, in), 0);
        }
    }
    reg_write(CHIP_USB_DAINTMSK, daint_bit(0, true) | daint_bit(0, false));
}

// No isochronous endpoints on this device.
bool dcd_edpt_iso_alloc(uint8_t, uint8_t, uint16_t) { return false; }
bool dcd_edpt_iso_activate(uint8_t, const tusb_desc_endpoint_t*) { return false; }

bool dcd_edpt_xfer(uint8_t, uint8_t ep_addr, uint8_t* buffer, uint16_t total_bytes) {
    const uint8_t n = tu_edpt_number(ep_addr);
    const bool in = tu_edpt_dir(ep_addr) == TUSB_DIR_IN;
    zelk_check(n < kEndpoints);
    zelk_check(buffer != nullptr || total_bytes == 0);
    const uint32_t mps = reg_read(epctl(n, in)) & CHIP_USB_EPCTL_MPSIZ_MASK;
    const uint32_t packets = total_bytes == 0 ? 1 : (total_bytes + mps - 1) / mps;
    s_armed[in ? 1 : 0][n] = total_bytes;
    reg_write(in ? chip_usb_diepdma(n) : chip_usb_doepdma(n), buffer ? chip_dma_address(buffer) : 0);
    reg_write(in ? chip_usb_dieptsiz(n) : chip_usb_doeptsiz(n),
              total_bytes | (packets << CHIP_USB_EPTSIZ_PKTCNT_SHIFT));
    reg_set(epctl(n, in), CHIP_USB_EPCTL_EPENA | CHIP_USB_EPCTL_CNAK);
    return true;
}

void dcd_edpt_stall(uint8_t, uint8_t ep_addr) {
    reg_set(epctl(tu_edpt_number(ep_addr), tu_edpt_dir(ep_addr) == TUSB_DIR_IN), CHIP_USB_EPCTL_STALL);
}

void dcd_edpt_clear_stall(uint8_t, uint8_t ep_addr) {
    const uint32_t reg = epctl(tu_edpt_number(ep_addr), tu_edpt_dir(ep_addr) == TUSB_DIR_IN);
    reg_modify(reg, CHIP_USB_EPCTL_STALL, CHIP_USB_EPCTL_SD0PID);
}

}  // extern "C"
