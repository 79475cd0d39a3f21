// The eMMC chip: a high-capacity (sector-addressed) device over the card
// image, answering the commands of the eMMC standard that the card host
// sends, with its extended CSD register and the bus modes it switches to
// (bus width, high-speed timing, dual data rate). It does not answer the SD
// commands (CMD55, CMD8 as interface condition).
#include "card_internal.h"

#include <kernel/host.h>

#include <cstring>

namespace board_card {

namespace {

constexpr uint32_t kLegacyHz = 26000000;
constexpr uint32_t kHighSpeedHz = 52000000;

// Extended CSD bytes.
enum : uint32_t {
    kExtBusWidth = 183,
    kExtHsTiming = 185,
    kExtPowerClass = 187,
    kExtRev = 192,
    kExtCsdStructure = 194,
    kExtDeviceType = 196,
    kExtPwrCl52_360 = 202,
    kExtPwrCl26_360 = 203,
    kExtSecCount = 212,
    kExtPwrClDdr52_360 = 239,
};
enum : uint8_t { kTypeHs26 = 1, kTypeHs52 = 2, kTypeDdr52 = 4 };

// Guarded by lock().
struct Emmc {
    BoardCardOptions options;
    State state = Idle;
    uint32_t rca = 0;
    uint32_t op_polls = 0;  // CMD1 answers busy the first time
    bool switch_error = false;
    uint32_t busy_polls = 0;  // CMD13 sees Programming after a switch
    uint32_t data_cmd = 0;
    uint64_t address = 0;
    uint8_t ext_csd[512] = {};
};
Emmc s_emmc;

uint32_t status() {
    State shown = s_emmc.busy_polls ? Programming : s_emmc.state;
    return uint32_t(shown) << 9 | (s_emmc.busy_polls ? 0 : 1u << 8) | (s_emmc.switch_error ? 1u << 7 : 0);
}

// CID: manufacturer 0x45, BGA device, OEM 'K', product "KIVOEM", revision
// 1.0, serial 0x00C0FFEE, made in March 2026 (year 2013 + 13 for devices of
// extended CSD revision above 4).
void cid(uint32_t r[4]) {
    r[0] = 0x45u << 24 | 0x01u << 16 | uint32_t('K') << 8 | 'K';
    r[1] = uint32_t('I') << 24 | 'V' << 16 | 'O' << 8 | 'E';
    r[2] = uint32_t('M') << 24 | 0x10u << 16 | (0x00C0FFEEu >> 16);
    r[3] = (0x00C0FFEEu & 0xFFFFu) << 16 | (3u << 12 | 13u << 8) | 1u;
}

// CSD structure 1.2, 512-byte blocks, C_SIZE 0xFFF and C_SIZE_MULT 7: the
// size of a sector-addressed device is in the extended CSD (SEC_COUNT).
void csd(uint32_t r[4]) {
    r[0] = 0x90260032u;
    r[1] = 0x5F5903FFu;
    r[2] = 0xC0000000u | 7u << 15;
    r[3] = 0x0A400001u;
}

void reset_ext_csd() {
    uint8_t* e = s_emmc.ext_csd;
    memset(e, 0, 512);
    e[kExtRev] = 8;
    e[kExtCsdStructure] = 2;
    e[kExtDeviceType] = kTypeHs26 | kTypeHs52 | (s_emmc.options.emmc_ddr ? kTypeDdr52 : 0);
    e[kExtPwrCl52_360] = 0x21;  // class 1 on 4 bits, class 2 on 8 bits
    e[kExtPwrCl26_360] = 0x10;
    e[kExtPwrClDdr52_360] = 0x32;
}

void set_sec_count() {
    const uint32_t n = uint32_t(image_blocks());
    for(int i = 0; i < 4; ++i) s_emmc.ext_csd[kExtSecCount + i] = uint8_t(n >> (8 * i));
}

// SWITCH (CMD6) writing one byte of the extended CSD; what the device does
// not support sets SWITCH_ERROR and changes nothing.
void do_switch(uint32_t arg) {
    const uint32_t access = (arg >> 24) & 3u, index = (arg >> 16) & 0xFFu, value = (arg >> 8) & 0xFFu;
    uint8_t* e = s_emmc.ext_csd;
    bool ok = access == 3;
    if(ok) {
        switch(index) {
        case kExtPowerClass: ok = value <= 15; break;
        case kExtHsTiming: ok = value == 0 || (value == 1 && (e[kExtDeviceType] & kTypeHs52)); break;
        case kExtBusWidth:
            ok = value == 0 || value == 1 || value == 2 ||
                 ((value == 5 || value == 6) && (e[kExtDeviceType] & kTypeDdr52) && e[kExtHsTiming] == 1);
            break;
        default: ok = false;
        }
    }
    s_emmc.switch_error = !ok;
    if(ok) e[index] = uint8_t(value);
    s_emmc.busy_polls = 1;
}

bool command(uint32_t index, uint32_t arg, uint32_t r[4]) {
    if(fault() == BoardCardFault::Absent) return false;
    std::lock_guard<std::mutex> guard(lock());
    if(s_emmc.busy_polls && index == 13) {
        r[0] = status();
        --s_emmc.busy_polls;
        return true;
    }
    switch(index) {
    case 0:
        s_emmc.state = Idle;
        s_emmc.op_polls = 0;
        s_emmc.switch_error = false;
        s_emmc.busy_polls = 0;
        reset_ext_csd();
        return false;
    case 1:  // SEND_OP_COND: 1.70-1.95 and 2.7-3.6 V, sector mode, busy once
        if(s_emmc.state != Idle && s_emmc.state != Ready) return false;
        if(!open_image()) return false;
        set_sec_count();
        r[0] = 0x40FF8080u | (s_emmc.op_polls++ ? 0x80000000u : 0);
        if(r[0] & 0x80000000u) s_emmc.state = Ready;
        return true;
    case 2:
        if(s_emmc.state != Ready) return false;
        s_emmc.state = Ident;
        cid(r);
        return true;
    case 3:  // SET_RELATIVE_ADDR: the host gives the address
        if(s_emmc.state != Ident) return false;
        s_emmc.rca = arg >> 16;
        s_emmc.state = Standby;
        r[0] = uint32_t(Ident) << 9 | 1u << 8;
        return true;
    case 9:
        if(s_emmc.state != Standby || (arg >> 16) != s_emmc.rca) return false;
        csd(r);
        return true;
    case 7:
        if((arg >> 16) != s_emmc.rca) {
            if(s_emmc.state == Transfer) s_emmc.state = Standby;
            return false;  // deselected cards do not answer
        }
        r[0] = status();
        s_emmc.state = Transfer;
        return true;
    case 8:  // SEND_EXT_CSD: 512 bytes follow
        if(s_emmc.state != Transfer) return false;
        r[0] = status();
        s_emmc.data_cmd = 8;
        s_emmc.state = Data;
        return true;
    case 6:
        if(s_emmc.state != Transfer) return false;
        r[0] = status();
        do_switch(arg);
        return true;
    case 13:
        if((arg >> 16) != s_emmc.rca) return false;
        r[0] = status();
        s_emmc.switch_error = false;
        return true;
    case 16:
        r[0] = status() | (arg != kBlock ? 1u << 29 : 0);  // BLOCK_LEN_ERROR
        return true;
    case 12:
        r[0] = status();
        if(s_emmc.state == Data || s_emmc.state == Receive) s_emmc.state = Transfer;
        return true;
    case 17:
    case 18:
    case 24:
    case 25:
        if(!start_blocks(s_emmc.state, s_emmc.data_cmd, s_emmc.address, index, arg)) {
            r[0] = status() | 1u << 31;  // ADDRESS_OUT_OF_RANGE
            return true;
        }
        r[0] = status();
        return true;
    default: return false;  // CMD55 and the other SD commands: illegal, no answer
    }
}

bool read_data(uint8_t* data, size_t size) {
    std::lock_guard<std::mutex> guard(lock());
    const uint32_t cmd = s_emmc.data_cmd;
    if(cmd == 8) {
        if(size != 512) return false;
        memcpy(data, s_emmc.ext_csd, 512);
        s_emmc.data_cmd = 0;
        s_emmc.state = Transfer;
        return true;
    }
    return read_block_data(s_emmc.state, cmd, s_emmc.address, data, size);
}

bool write_data(const uint8_t* data, size_t size) {
    std::lock_guard<std::mutex> guard(lock());
    return write_block_data(s_emmc.state, s_emmc.data_cmd, s_emmc.address, data, size);
}

// Data moves on the bus width and data rate of BUS_WIDTH, no faster than
// the timing of HS_TIMING allows.
bool bus_ok(const ChipSdBus& bus) {
    std::lock_guard<std::mutex> guard(lock());
    const uint8_t width = s_emmc.ext_csd[kExtBusWidth];
    const uint32_t lines = (width == 1 || width == 5) ? 4 : (width == 2 || width == 6) ? 8 : 1;
    const bool ddr = width == 5 || width == 6;
    const uint32_t limit = s_emmc.ext_csd[kExtHsTiming] == 1 ? kHighSpeedHz : kLegacyHz;
    return bus.width == lines && bus.ddr == ddr && bus.clock_hz <= limit;
}

}  // namespace

ChipSdCard emmc_card(const BoardCardOptions& options) {
    {
        std::lock_guard<std::mutex> guard(lock());
        s_emmc.options = options;
        s_emmc.state = Idle;
        reset_ext_csd();
    }
    ChipSdCard card;
    card.command = command;
    card.read_data = read_data;
    card.write_data = write_data;
    card.bus_ok = bus_ok;
    card.data_delay_ms = data_delay_ms;
    card.data_held = data_held;
    return card;
}

}  // namespace board_card
