// USB OTG HS in device mode: the registers the firmware's device-controller
// driver programs, and the bus side through which the simulated host talks
// to it. Firmware code uses the register constants only; the host calls are
// for the simulation side (the USB host and tests).
//
// The model keeps the chip's register layout (global, device, IN and OUT
// endpoint blocks) and its buffer DMA mode, simplified where the host side
// makes no difference:
//   - transfers move straight between memory and the bus: an endpoint is
//     armed with a DMA address (from chip_dma_address), a transfer size and
//     EPENA; the address is resolved when EPENA is written;
//   - every endpoint's MPSIZ is its packet size in bytes (EP0 too);
//   - a SETUP packet lands in DSETUP0/1 (not in memory) and raises STUP on
//     EP0 OUT; it ends any EP0 transfer and clears EP0's stall;
//   - a new device address takes effect once the status stage of the
//     request that set it is over (an empty IN packet on EP0);
//   - no FIFOs, SOF or isochronous endpoints.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t CHIP_USB_OTG_HS_BASE = 0x42040000u;
inline constexpr uint32_t CHIP_IRQ_OTG_HS = 73u;
inline constexpr uint32_t CHIP_USB_ENDPOINTS = 9u;  // EP0 to EP8, each way

// Global registers.
inline constexpr uint32_t CHIP_USB_GOTGCTL = CHIP_USB_OTG_HS_BASE + 0x000u;
inline constexpr uint32_t CHIP_USB_GAHBCFG = CHIP_USB_OTG_HS_BASE + 0x008u;
inline constexpr uint32_t CHIP_USB_GUSBCFG = CHIP_USB_OTG_HS_BASE + 0x00Cu;
inline constexpr uint32_t CHIP_USB_GRSTCTL = CHIP_USB_OTG_HS_BASE + 0x010u;
inline constexpr uint32_t CHIP_USB_GINTSTS = CHIP_USB_OTG_HS_BASE + 0x014u;
inline constexpr uint32_t CHIP_USB_GINTMSK = CHIP_USB_OTG_HS_BASE + 0x018u;
inline constexpr uint32_t CHIP_USB_GCCFG = CHIP_USB_OTG_HS_BASE + 0x038u;
inline constexpr uint32_t CHIP_USB_CID = CHIP_USB_OTG_HS_BASE + 0x03Cu;
inline constexpr uint32_t CHIP_USB_GOTGCTL_BVALOEN = 1u << 6;   // B-session valid override on
inline constexpr uint32_t CHIP_USB_GOTGCTL_BVALOVAL = 1u << 7;  // ... and its value
inline constexpr uint32_t CHIP_USB_GAHBCFG_GINTMSK = 1u << 0;   // the interrupt line
inline constexpr uint32_t CHIP_USB_GAHBCFG_DMAEN = 1u << 5;
inline constexpr uint32_t CHIP_USB_GUSBCFG_FDMOD = 1u << 30;  // force device mode
inline constexpr uint32_t CHIP_USB_GRSTCTL_CSRST = 1u << 0;   // core soft reset, self-clearing
inline constexpr uint32_t CHIP_USB_GRSTCTL_AHBIDL = 1u << 31;
inline constexpr uint32_t CHIP_USB_GCCFG_VBDEN = 1u << 21;  // VBUS detection
// GINTSTS and GINTMSK share the bit positions; IEPINT and OEPINT summarise
// DAINT, the others are cleared by writing 1.
inline constexpr uint32_t CHIP_USB_GINT_USBSUSP = 1u << 11;
inline constexpr uint32_t CHIP_USB_GINT_USBRST = 1u << 12;
inline constexpr uint32_t CHIP_USB_GINT_ENUMDNE = 1u << 13;
inline constexpr uint32_t CHIP_USB_GINT_IEPINT = 1u << 18;
inline constexpr uint32_t CHIP_USB_GINT_OEPINT = 1u << 19;
inline constexpr uint32_t CHIP_USB_GINT_WKUPINT = 1u << 31;

// Device registers.
inline constexpr uint32_t CHIP_USB_DCFG = CHIP_USB_OTG_HS_BASE + 0x800u;
inline constexpr uint32_t CHIP_USB_DCTL = CHIP_USB_OTG_HS_BASE + 0x804u;
inline constexpr uint32_t CHIP_USB_DSTS = CHIP_USB_OTG_HS_BASE + 0x808u;
inline constexpr uint32_t CHIP_USB_DIEPMSK = CHIP_USB_OTG_HS_BASE + 0x810u;
inline constexpr uint32_t CHIP_USB_DOEPMSK = CHIP_USB_OTG_HS_BASE + 0x814u;
inline constexpr uint32_t CHIP_USB_DAINT = CHIP_USB_OTG_HS_BASE + 0x818u;
inline constexpr uint32_t CHIP_USB_DAINTMSK = CHIP_USB_OTG_HS_BASE + 0x81Cu;
inline constexpr uint32_t CHIP_USB_DSETUP0 = CHIP_USB_OTG_HS_BASE + 0x880u;  // setup bytes 0-3
inline constexpr uint32_t CHIP_USB_DSETUP1 = CHIP_USB_OTG_HS_BASE + 0x884u;  // setup bytes 4-7
inline constexpr uint32_t CHIP_USB_DCFG_DSPD_HIGH = 0u;
inline constexpr uint32_t CHIP_USB_DCFG_DSPD_FULL = 3u;
inline constexpr uint32_t CHIP_USB_DCFG_DSPD_MASK = 3u;
inline constexpr uint32_t CHIP_USB_DCFG_DAD_SHIFT = 4;
inline constexpr uint32_t CHIP_USB_DCFG_DAD_MASK = 0x7Fu << 4;
inline constexpr uint32_t CHIP_USB_DCTL_RWUSIG = 1u << 0;
inline constexpr uint32_t CHIP_USB_DCTL_SDIS = 1u << 1;  // soft disconnect (set after reset)
inline constexpr uint32_t CHIP_USB_DSTS_SUSPSTS = 1u << 0;
inline constexpr uint32_t CHIP_USB_DSTS_ENUMSPD_SHIFT = 1;  // 0 high speed, 3 full speed
inline constexpr uint32_t CHIP_USB_DSTS_ENUMSPD_MASK = 3u << 1;
// DAINT and DAINTMSK: IN endpoint n is bit n, OUT endpoint n is bit 16 + n.

// Endpoint n: IN registers at 0x900 + 0x20 n, OUT at 0xB00 + 0x20 n.
inline constexpr uint32_t chip_usb_diepctl(uint32_t n) { return CHIP_USB_OTG_HS_BASE + 0x900u + 0x20u * n; }
inline constexpr uint32_t chip_usb_diepint(uint32_t n) { return CHIP_USB_OTG_HS_BASE + 0x908u + 0x20u * n; }
inline constexpr uint32_t chip_usb_dieptsiz(uint32_t n) { return CHIP_USB_OTG_HS_BASE + 0x910u + 0x20u * n; }
inline constexpr uint32_t chip_usb_diepdma(uint32_t n) { return CHIP_USB_OTG_HS_BASE + 0x914u + 0x20u * n; }
inline constexpr uint32_t chip_usb_doepctl(uint32_t n) { return CHIP_USB_OTG_HS_BASE + 0xB00u + 0x20u * n; }
inline constexpr uint32_t chip_usb_doepint(uint32_t n) { return CHIP_USB_OTG_HS_BASE + 0xB08u + 0x20u * n; }
inline constexpr uint32_t chip_usb_doeptsiz(uint32_t n) { return CHIP_USB_OTG_HS_BASE + 0xB10u + 0x20u * n; }
inline constexpr uint32_t chip_usb_doepdma(uint32_t n) { return CHIP_USB_OTG_HS_BASE + 0xB14u + 0x20u * n; }
// DxEPCTL.
inline constexpr uint32_t CHIP_USB_EPCTL_MPSIZ_MASK = 0x7FFu;
inline constexpr uint32_t CHIP_USB_EPCTL_USBAEP = 1u << 15;
inline constexpr uint32_t CHIP_USB_EPCTL_EPTYP_SHIFT = 18;  // 0 control, 1 isochronous, 2 bulk, 3 interrupt
inline constexpr uint32_t CHIP_USB_EPCTL_EPTYP_MASK = 3u << 18;
inline constexpr uint32_t CHIP_USB_EPCTL_STALL = 1u << 21;
inline constexpr uint32_t CHIP_USB_EPCTL_CNAK = 1u << 26;
inline constexpr uint32_t CHIP_USB_EPCTL_SNAK = 1u << 27;
inline constexpr uint32_t CHIP_USB_EPCTL_SD0PID = 1u << 28;
inline constexpr uint32_t CHIP_USB_EPCTL_EPDIS = 1u << 30;  // abandons the armed transfer
inline constexpr uint32_t CHIP_USB_EPCTL_EPENA = 1u << 31;
// DxEPINT (cleared by writing 1); DIEPMSK and DOEPMSK share the positions.
inline constexpr uint32_t CHIP_USB_EPINT_XFRC = 1u << 0;
inline constexpr uint32_t CHIP_USB_EPINT_EPDISD = 1u << 1;
inline constexpr uint32_t CHIP_USB_EPINT_STUP = 1u << 3;  // OUT 0 only: DSETUP holds a new request
// DxEPTSIZ: bytes left in the transfer and packets left.
inline constexpr uint32_t CHIP_USB_EPTSIZ_XFRSIZ_MASK = 0x7FFFFu;
inline constexpr uint32_t CHIP_USB_EPTSIZ_PKTCNT_SHIFT = 19;
inline constexpr uint32_t CHIP_USB_EPTSIZ_PKTCNT_MASK = 0x3FFu << 19;

// The high-speed PHY and the USB supply, outside the controller: the PHY's
// reference clock (RCC CCIPR2 OTGHSSEL) and enable (SYSCFG OTGHSPHYCR),
// the USB supply valid (PWR SVMCR USV) and the USB power and booster (PWR
// VOSR).
inline constexpr uint32_t CHIP_RCC_CCIPR2_OTGHSSEL_MASK = 3u << 30;  // 0 = HSE
inline constexpr uint32_t CHIP_SYSCFG_OTGHSPHYCR = 0x46000474u;
inline constexpr uint32_t CHIP_SYSCFG_OTGHSPHYCR_EN = 1u << 0;
inline constexpr uint32_t CHIP_SYSCFG_OTGHSPHYCR_CLKSEL_SHIFT = 2;
inline constexpr uint32_t CHIP_SYSCFG_OTGHSPHYCR_CLKSEL_MASK = 0xFu << 2;
inline constexpr uint32_t CHIP_SYSCFG_OTGHSPHYCR_CLKSEL_16MHZ = 3u;
inline constexpr uint32_t CHIP_PWR_SVMCR_USV = 1u << 28;
inline constexpr uint32_t CHIP_PWR_VOSR_USBPWREN = 1u << 20;
inline constexpr uint32_t CHIP_PWR_VOSR_USBBOOSTEN = 1u << 21;

// ---------------------------------------------------------------------------
// Bus side, for the simulation only. Each call is one or more transactions
// as a host controller makes them; they wait (up to `timeout_ms`) while the
// device answers NAK, that is while the endpoint has no armed transfer.

enum class ChipUsbStatus {
    Ack,       // done
    Stall,     // the endpoint is stalled
    Timeout,   // still NAK at the deadline (some data may have moved)
    NoDevice,  // nothing answers: detached, soft-disconnected, another address
};

enum class ChipUsbSpeed { Full, High };

// True while the device presents itself on the bus: powered (VBUS valid or
// its override), in device mode and not soft-disconnected.
bool chip_usb_device_attached();
// Waits until the device is attached; false at the deadline.
bool chip_usb_wait_attached(int timeout_ms);
// The cable: with it out, the device is not attached whatever it does.
void chip_usb_set_cable(bool plugged);
// Bus reset: the device returns to address 0 with nothing armed, and sees
// the reset and the end of speed enumeration. High speed unless its DCFG
// asks for full speed. Returns the speed the bus runs at.
ChipUsbSpeed chip_usb_bus_reset();
// The bus goes idle (suspend) or active again (resume).
void chip_usb_set_suspended(bool suspended);

// A SETUP packet to EP0 of `address`.
ChipUsbStatus chip_usb_setup(uint8_t address, const uint8_t setup[8], int timeout_ms);
// IN packets from endpoint `ep` (1..8, or 0) until a short packet, `size`
// bytes, or the deadline. `*length` gets the bytes moved, `*ended` whether
// a short (or empty) packet ended the transfer.
ChipUsbStatus chip_usb_in(uint8_t address, uint8_t ep, uint8_t* data, size_t size, size_t* length, bool* ended,
                          int timeout_ms);
// OUT packets of the endpoint's packet size; an empty packet follows data
// whose length is a multiple of it when `zlp` is set (and `size` 0 sends
// just one empty packet).
ChipUsbStatus chip_usb_out(uint8_t address, uint8_t ep, const uint8_t* data, size_t size, bool zlp, int timeout_ms);
// Wakes every call waiting on the bus (for a host shutting down).
void chip_usb_abort_waits();

// Counters since the model's reset.
struct ChipUsbStats {
    uint64_t setups;
    uint64_t in_packets;
    uint64_t in_bytes;
    uint64_t out_packets;
    uint64_t out_bytes;
    uint64_t naks;  // waits for an endpoint to be armed
    uint64_t bus_resets;
};
ChipUsbStats chip_usb_stats();
