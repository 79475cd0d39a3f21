// SDMMC1: command path, data path with the internal DMA, status flags and
// the interrupt line, in front of the card the board attaches.
#include "model.h"

#include <chip/sdmmc.h>

#include <kernel/host.h>
#include <kernel/host_process.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace chip {

namespace {

// Plays the SD host controller towards the firmware: register writes become calls into the
// attached card, and the results come back as status flags and an interrupt level. A write to the
// command register runs send_command; an answered command that carries CMDTRANS while DTEN is set
// goes on to start_transfer, and run_transfer then moves the whole length in one card call, at
// once or later from a detached thread. Length, direction, buffer address and clock are taken from
// the registers, so they have to be written before the command.
struct Sdmmc {
    uint32_t power = 0, clkcr = 0, arg = 0, cmd = 0, respcmd = 0, resp[4] = {}, dtimer = 0, dlen = 0, dctrl = 0,
             dcount = 0, sta = 0, mask = 0, idmactrl = 0, idmabase0 = 0;
    uint32_t generation = 0;  // bumps on each data transfer start, so a late slow one is dropped
};
Sdmmc s_host;
// Owned here and freed on attach and detach; null means no card. A models' reset leaves it in
// place.
ChipSdCard* s_card = nullptr;

// A level, not an edge: it has to be recomputed after each change of `sta` or `mask`, or the line
// stays where it was.
void update_irq() { irq_level(CHIP_IRQ_SDMMC1, (s_host.sta & s_host.mask) != 0); }

bool powered() { return (s_host.power & 3u) == 3u; }

// Moves the data of the running transfer through the internal DMA.
void run_transfer() {
    const uint32_t size = s_host.dlen;
    const uint32_t divider = s_host.clkcr & CHIP_SDMMC_CLKCR_CLKDIV_MASK;
    const uint32_t widbus = s_host.clkcr & CHIP_SDMMC_CLKCR_WIDBUS_MASK;
    ChipSdBus bus;
    // A divider of 2 gives a quarter of the kernel clock; 0 passes it undivided.
    bus.clock_hz = divider ? kChipSdmmcKernelClockHz / (2 * divider) : kChipSdmmcKernelClockHz;
    bus.width = widbus == CHIP_SDMMC_CLKCR_WIDBUS_8 ? 8 : widbus == CHIP_SDMMC_CLKCR_WIDBUS_4 ? 4 : 1;
    // The host has no dual data rate with an undivided clock.
    bus.ddr = (s_host.clkcr & CHIP_SDMMC_CLKCR_DDR) && divider;
    // A missing card, a disabled internal DMA or bus settings the card refuses all end as a data
    // CRC failure. A card without bus_ok accepts every setting.
    bool ok = s_card && (s_host.idmactrl & 1u) && (!s_card->bus_ok || s_card->bus_ok(bus));
    if(ok) {
        uint8_t* memory = dma_memory(s_host.idmabase0);
        if(!memory) {
            s_host.sta |= CHIP_SDMMC_STA_DTIMEOUT;  // the DMA had nowhere to go
            s_host.sta &= ~CHIP_SDMMC_STA_DPSMACT;
            update_irq();
            return;
        }
        ok = (s_host.dctrl & CHIP_SDMMC_DCTRL_DTDIR) ? (s_card->read_data && s_card->read_data(memory, size))
                                                     : (s_card->write_data && s_card->write_data(memory, size));
    }
    s_host.sta &= ~CHIP_SDMMC_STA_DPSMACT;
    // Only success brings dcount to 0; after a failure it still shows the full length.
    if(ok) {
        s_host.dcount = 0;
        s_host.sta |= CHIP_SDMMC_STA_DATAEND;
    } else {
        s_host.sta |= CHIP_SDMMC_STA_DCRCFAIL;
    }
    update_irq();
}

void start_transfer() {
    s_host.sta |= CHIP_SDMMC_STA_DPSMACT;
    s_host.dcount = s_host.dlen;
    uint32_t delay = (s_card && s_card->data_delay_ms) ? s_card->data_delay_ms() : 0;
    // Copied, because the thread below may outlive the card object, which attach and detach
    // delete.
    std::function<bool()> held = s_card ? s_card->data_held : nullptr;
    uint32_t generation = ++s_host.generation;
    // The undelayed case finishes inside the command register write, so the firmware finds the end
    // flag already set.
    if(delay == 0 && !(held && held())) {
        run_transfer();
        return;
    }
    KernHostHeapScope host_heap;
    std::thread([delay, generation, held] {
        kern_host_thread_name("sim-sdmmc");
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        while(held && held()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Taken only after the waiting, so register accesses go on while the card is slow.
        ChipGuard guard;
        // If this transfer is number 5 and a stop has raised the count to 6, the late thread does
        // nothing.
        if(generation == s_host.generation && (s_host.sta & CHIP_SDMMC_STA_DPSMACT)) run_transfer();
    }).detach();
}

void send_command(uint32_t value) {
    s_host.cmd = value;
    if(!(value & CHIP_SDMMC_CMD_CPSMEN)) return;
    const uint32_t index = value & 0x3Fu;
    const uint32_t wait = (value >> 8) & 3u;
    uint32_t response[4] = {};
    // The response goes to a local buffer first, so an unanswered command leaves the response
    // registers as they were.
    bool answered = powered() && s_card && s_card->command && s_card->command(index, s_host.arg, response);
    if(value & CHIP_SDMMC_CMD_CMDSTOP) {
        // A stop ends a running transfer.
        ++s_host.generation;
        s_host.sta &= ~CHIP_SDMMC_STA_DPSMACT;
    }
    // A command that expects no response counts as sent even with no card or no power.
    if(wait == 0) {
        s_host.sta |= CHIP_SDMMC_STA_CMDSENT;
    } else if(!answered) {
        s_host.sta |= CHIP_SDMMC_STA_CTIMEOUT;
    } else {
        s_host.respcmd = index;
        memcpy(s_host.resp, response, sizeof response);
        s_host.sta |= CHIP_SDMMC_STA_CMDREND;
        if((value & CHIP_SDMMC_CMD_CMDTRANS) && (s_host.dctrl & CHIP_SDMMC_DCTRL_DTEN)) start_transfer();
    }
    update_irq();
}

uint32_t* reg(uint32_t offset) {
    switch(offset) {
    case 0x00: return &s_host.power;
    case 0x04: return &s_host.clkcr;
    case 0x08: return &s_host.arg;
    case 0x0C: return &s_host.cmd;
    case 0x10: return &s_host.respcmd;
    case 0x14: return &s_host.resp[0];
    case 0x18: return &s_host.resp[1];
    case 0x1C: return &s_host.resp[2];
    case 0x20: return &s_host.resp[3];
    case 0x24: return &s_host.dtimer;
    case 0x28: return &s_host.dlen;
    case 0x2C: return &s_host.dctrl;
    case 0x30: return &s_host.dcount;
    case 0x34: return &s_host.sta;
    case 0x3C: return &s_host.mask;
    case 0x50: return &s_host.idmactrl;
    case 0x58: return &s_host.idmabase0;
    default: return nullptr;
    }
}

uint32_t sdmmc_read(uint32_t offset) {
    uint32_t* r = reg(offset);
    return r ? *r : 0;
}

void sdmmc_write(uint32_t offset, uint32_t value) {
    switch(offset) {
    case 0x0C: send_command(value); return;
    case 0x10:
    case 0x14:
    case 0x18:
    case 0x1C:
    case 0x20:
    case 0x30:
    case 0x34: return;  // read-only
    case 0x38:
        s_host.sta &= ~(value & CHIP_SDMMC_STATIC_FLAGS);
        update_irq();
        return;
    case 0x2C:
        // Setting DTEN here starts nothing; send_command looks at it when a transfer command is
        // answered.
        s_host.dctrl = value & ~CHIP_SDMMC_DCTRL_FIFORST;
        if(!(value & CHIP_SDMMC_DCTRL_DTEN) && !(s_host.cmd & CHIP_SDMMC_CMD_CPSMEN)) {
            // Clearing the data path with nothing in flight.
        }
        return;
    case 0x3C:
        s_host.mask = value;
        update_irq();
        return;
    default:
        if(uint32_t* r = reg(offset)) *r = value;
    }
}

}  // namespace

Peripheral sdmmc_peripheral() { return {CHIP_SDMMC1_BASE, 0x400, sdmmc_read, sdmmc_write}; }

void sdmmc_models_reset() {
    s_host = Sdmmc{};
    update_irq();
}

}  // namespace chip

void chip_sdmmc_attach_card(ChipSdCard card) {
    chip::ChipGuard guard;
    KernHostHeapScope host_heap;
    delete chip::s_card;
    chip::s_card = new ChipSdCard(std::move(card));
}

void chip_sdmmc_detach_card() {
    chip::ChipGuard guard;
    KernHostHeapScope host_heap;
    delete chip::s_card;
    chip::s_card = nullptr;
}
