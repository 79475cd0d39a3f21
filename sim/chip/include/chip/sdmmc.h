// SDMMC1, the card host: the registers the firmware's card driver programs
// and the hook through which the board's card answers commands and moves
// data. Firmware code uses the register constants only; the card hook is
// for the board model and tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

inline constexpr uint32_t CHIP_SDMMC1_BASE = 0x420C8000u;
inline constexpr uint32_t CHIP_IRQ_SDMMC1 = 78u;

inline constexpr uint32_t CHIP_SDMMC_POWER = CHIP_SDMMC1_BASE + 0x00u;  // PWRCTRL bits 0-1: 3 = on
inline constexpr uint32_t CHIP_SDMMC_CLKCR = CHIP_SDMMC1_BASE + 0x04u;
inline constexpr uint32_t CHIP_SDMMC_ARG = CHIP_SDMMC1_BASE + 0x08u;
inline constexpr uint32_t CHIP_SDMMC_CMD = CHIP_SDMMC1_BASE + 0x0Cu;
inline constexpr uint32_t CHIP_SDMMC_RESPCMD = CHIP_SDMMC1_BASE + 0x10u;
inline constexpr uint32_t CHIP_SDMMC_RESP1 = CHIP_SDMMC1_BASE + 0x14u;  // RESP1..RESP4 at +0x14..+0x20
inline constexpr uint32_t CHIP_SDMMC_DTIMER = CHIP_SDMMC1_BASE + 0x24u;
inline constexpr uint32_t CHIP_SDMMC_DLEN = CHIP_SDMMC1_BASE + 0x28u;
inline constexpr uint32_t CHIP_SDMMC_DCTRL = CHIP_SDMMC1_BASE + 0x2Cu;
inline constexpr uint32_t CHIP_SDMMC_DCOUNT = CHIP_SDMMC1_BASE + 0x30u;
inline constexpr uint32_t CHIP_SDMMC_STA = CHIP_SDMMC1_BASE + 0x34u;
inline constexpr uint32_t CHIP_SDMMC_ICR = CHIP_SDMMC1_BASE + 0x38u;
inline constexpr uint32_t CHIP_SDMMC_MASK = CHIP_SDMMC1_BASE + 0x3Cu;
inline constexpr uint32_t CHIP_SDMMC_IDMACTRL = CHIP_SDMMC1_BASE + 0x50u;   // IDMAEN bit 0
inline constexpr uint32_t CHIP_SDMMC_IDMABASE0 = CHIP_SDMMC1_BASE + 0x58u;  // from chip_dma_address

// CLKCR: CLKDIV bits 0-9 (card clock = kernel clock / (2 x CLKDIV), 0 = undivided).
inline constexpr uint32_t CHIP_SDMMC_CLKCR_CLKDIV_MASK = 0x3FFu;
inline constexpr uint32_t CHIP_SDMMC_CLKCR_WIDBUS_4 = 1u << 14;
inline constexpr uint32_t CHIP_SDMMC_CLKCR_WIDBUS_8 = 2u << 14;
inline constexpr uint32_t CHIP_SDMMC_CLKCR_WIDBUS_MASK = 3u << 14;
inline constexpr uint32_t CHIP_SDMMC_CLKCR_HWFC_EN = 1u << 17;
inline constexpr uint32_t CHIP_SDMMC_CLKCR_DDR = 1u << 18;  // dual data rate; needs CLKDIV > 0
// CMD: index bits 0-5, data command, stop command, response bits 8-9
// (0 none, 1 short, 2 short without CRC check, 3 long), path enable.
inline constexpr uint32_t CHIP_SDMMC_CMD_CMDTRANS = 1u << 6;
inline constexpr uint32_t CHIP_SDMMC_CMD_CMDSTOP = 1u << 7;
inline constexpr uint32_t CHIP_SDMMC_CMD_WAITRESP_SHORT = 1u << 8;
inline constexpr uint32_t CHIP_SDMMC_CMD_WAITRESP_NOCRC = 2u << 8;
inline constexpr uint32_t CHIP_SDMMC_CMD_WAITRESP_LONG = 3u << 8;
inline constexpr uint32_t CHIP_SDMMC_CMD_CPSMEN = 1u << 12;
// DCTRL: DTEN, DTDIR (1 = card to host), DBLOCKSIZE bits 4-7 (log2 bytes).
inline constexpr uint32_t CHIP_SDMMC_DCTRL_DTEN = 1u << 0;
inline constexpr uint32_t CHIP_SDMMC_DCTRL_DTDIR = 1u << 1;
inline constexpr uint32_t CHIP_SDMMC_DCTRL_FIFORST = 1u << 13;
// STA, ICR and MASK share the bit positions.
inline constexpr uint32_t CHIP_SDMMC_STA_CCRCFAIL = 1u << 0;
inline constexpr uint32_t CHIP_SDMMC_STA_DCRCFAIL = 1u << 1;
inline constexpr uint32_t CHIP_SDMMC_STA_CTIMEOUT = 1u << 2;
inline constexpr uint32_t CHIP_SDMMC_STA_DTIMEOUT = 1u << 3;
inline constexpr uint32_t CHIP_SDMMC_STA_TXUNDERR = 1u << 4;
inline constexpr uint32_t CHIP_SDMMC_STA_RXOVERR = 1u << 5;
inline constexpr uint32_t CHIP_SDMMC_STA_CMDREND = 1u << 6;
inline constexpr uint32_t CHIP_SDMMC_STA_CMDSENT = 1u << 7;
inline constexpr uint32_t CHIP_SDMMC_STA_DATAEND = 1u << 8;
inline constexpr uint32_t CHIP_SDMMC_STA_DPSMACT = 1u << 12;
inline constexpr uint32_t CHIP_SDMMC_STA_CPSMACT = 1u << 13;
inline constexpr uint32_t CHIP_SDMMC_STATIC_FLAGS = 0x1FFFu;

// How the host drives the bus during a data transfer: the card clock, the
// data lines in use (1, 4 or 8) and dual data rate.
struct ChipSdBus {
    uint32_t clock_hz;
    uint32_t width;
    bool ddr;
};

// The card on the bus. `command` answers one command: false when the card
// does not respond (the host then flags a command timeout); `response` gets
// RESP1..RESP4 (long responses: RESP1 holds bits 127..96). `read_data` and
// `write_data` move the data of the last data command, in the host's data
// length; false is a data CRC error. `data_delay_ms` is how long the card
// takes for a data transfer (a slow card); while `data_held` is true a data
// transfer does not end (a card that stalls), and it ends once it is false.
// `bus_ok` tells whether the card,
// in the mode it is in, takes data on the bus the host drives: data moved
// faster than the card's mode allows, on another bus width or at the wrong
// data rate arrives corrupted (a data CRC error). Unset: any bus works.
struct ChipSdCard {
    std::function<bool(uint32_t index, uint32_t argument, uint32_t response[4])> command;
    std::function<bool(uint8_t* data, size_t size)> read_data;
    std::function<bool(const uint8_t* data, size_t size)> write_data;
    std::function<uint32_t()> data_delay_ms;
    std::function<bool()> data_held;
    std::function<bool(const ChipSdBus& bus)> bus_ok;
};
// The host's kernel clock (PLL1 P) that CLKCR divides.
inline constexpr uint32_t kChipSdmmcKernelClockHz = 160000000u;
void chip_sdmmc_attach_card(ChipSdCard card);
void chip_sdmmc_detach_card();
