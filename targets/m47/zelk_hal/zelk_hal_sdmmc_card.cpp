// The card host driver's start-up sequences: an eMMC device (CMD1, the
// extended CSD, its bus width and timing switches), else an SD card (CMD8,
// ACMD41, its status, SCR and high-speed switch).
#include "zelk_hal_sdmmc_i.h"

#include "zelk_hal_reg.h"

#include <chip/sdmmc.h>

#include <zelk/core/log.h>

#define TAG "ZelkHalSDMMC"

namespace sdmmc {

namespace {

// eMMC extended CSD bytes and SWITCH (CMD6) arguments.
enum : uint32_t {
    kExtBusWidth = 183,
    kExtHsTiming = 185,
    kExtPowerClass = 187,
    kExtRev = 192,
    kExtDeviceType = 196,
    kExtPwrCl52_360 = 202,
    kExtPwrCl26_360 = 203,
    kExtSecCount = 212,
};
enum : uint8_t { kMmcTypeHs52 = 2, kMmcTypeDdr52 = 4 };
enum : uint8_t { kMmcBus4 = 1, kMmcBus4Ddr = 5 };
constexpr uint32_t kMmcRca = 2;
constexpr uint32_t kMmcHighSpeedHz = 52000000;
constexpr uint32_t kR1ReadyForData = 1u << 8;
constexpr uint32_t kR1SwitchError = 1u << 7;

// Writes one byte of the extended CSD by CMD6 and waits until the card is
// ready for data again; a switch error fails.
uint32_t mmc_switch(uint32_t index, uint8_t value) {
    uint32_t error = command_r1(6, 3u << 24 | index << 16 | uint32_t(value) << 8);
    if(error) return error;
    for(uint32_t i = 0; i < kMaxPolls; ++i) {
        error = command_r1(13, sdmmc1.card_rca << 16);
        if(error) return error;
        const uint32_t status = reg_read(CHIP_SDMMC_RESP1);
        if(status & kR1SwitchError) return ZelkHalSdErrorGeneralUnknownErr;
        if(status & kR1ReadyForData) return ZelkHalSdErrorNone;
    }
    return ZelkHalSdErrorTimeout;
}

// The CID of an eMMC device: an 8-bit OEM id, a 6-character product name
// (which fills `product_name` with no terminator) and a manufacturing year
// counted from 2013 for devices of extended CSD revision above 4, else from
// 1997.
void mmc_cid_decode(const uint32_t r[4]) {
    ZelkHalSdInfo& info = sdmmc1.info;
    info.manufacturer_id = r[0] >> 24;
    info.oem_id[0] = char(r[0] >> 8);
    info.oem_id[1] = 0;
    info.oem_id[2] = 0;
    info.product_name[0] = char(r[0]);
    info.product_name[1] = char(r[1] >> 24);
    info.product_name[2] = char(r[1] >> 16);
    info.product_name[3] = char(r[1] >> 8);
    info.product_name[4] = char(r[1]);
    info.product_name[5] = char(r[2] >> 24);
    info.product_revision_major = (r[2] >> 20) & 0xF;
    info.product_revision_minor = (r[2] >> 16) & 0xF;
    info.product_serial_number = (r[2] & 0xFFFFu) << 16 | r[3] >> 16;
    info.manufacturing_month = (r[3] >> 12) & 0xF;
    const uint16_t base = sdmmc1.ext_csd.raw[kExtRev] > 4 ? 2013 : 1997;
    info.manufacturing_year = uint16_t(base + ((r[3] >> 8) & 0xF));
}

// Power-up: 400 kHz on one bit, CMD0, then CMD1 until the device is done;
// bits 31..24 of the OCR at 0xC0 mean sector addressing.
uint32_t mmc_power_on() {
    host_power_on();
    send_command(0, 0, Resp::None);
    uint32_t ocr = 0;
    for(uint32_t i = 0; i < kMaxPolls; ++i) {
        uint32_t error = send_command(1, 0xC0FF8000u, Resp::ShortNoCrc);
        if(error) return error;
        ocr = reg_read(CHIP_SDMMC_RESP1);
        if(ocr & 0x80000000u) break;
    }
    if(!(ocr & 0x80000000u)) return ZelkHalSdErrorInvalidVoltRange;
    if((ocr >> 24) == 0xC0) {
        ZELK_LOG_D(TAG, "Found high capacity MMC");
        sdmmc1.info.type = ZelkHalSdTypeMMCHighCapacity;
    } else {
        ZELK_LOG_D(TAG, "Found low capacity MMC");
        sdmmc1.info.type = ZelkHalSdTypeMMCLowCapacity;
    }
    return ZelkHalSdErrorNone;
}

// Identification: CID, relative address 2, CSD, select, status, the
// extended CSD, then the card information from them.
uint32_t mmc_init_card() {
    uint32_t cid[4], csd[4];
    uint32_t error = send_command(2, 0, Resp::Long);
    if(error) return error;
    read_long_response(cid);
    sdmmc1.card_rca = kMmcRca;
    if((error = command_r1(3, kMmcRca << 16))) return error;
    if((error = send_command(9, kMmcRca << 16, Resp::Long))) return error;
    read_long_response(csd);
    if((error = command_r1(7, kMmcRca << 16))) return error;
    if((error = command_r1(13, kMmcRca << 16))) return error;
    if((error = read_register_data(8, false, 0, sdmmc1.ext_csd.raw, sizeof sdmmc1.ext_csd.raw, 9,
                                   kInitTransferStateWaitUs)))
        return error;
    csd_decode(csd, true);
    mmc_cid_decode(cid);
    sdmmc1.info.version = ZelkHalSdVersion2;
    sdmmc1.info.speed = ZelkHalSdSpeedNormal;
    if(sdmmc1.info.type == ZelkHalSdTypeMMCHighCapacity) {
        const uint8_t* e = sdmmc1.ext_csd.raw + kExtSecCount;
        sdmmc1.info.logical_block_count =
            uint32_t(e[0]) | uint32_t(e[1]) << 8 | uint32_t(e[2]) << 16 | uint32_t(e[3]) << 24;
    }
    return command_r1(13, kMmcRca << 16);
}

// 4-bit bus: the power class of 4-bit operation first (from the class the
// device gives for its fastest timing), then BUS_WIDTH, then the host.
uint32_t mmc_wide_bus() {
    const uint8_t* e = sdmmc1.ext_csd.raw;
    const uint8_t classes = (e[kExtDeviceType] & kMmcTypeHs52) ? e[kExtPwrCl52_360] : e[kExtPwrCl26_360];
    const uint8_t power_class = classes & 0x0F;
    uint32_t error = ZelkHalSdErrorNone;
    if(power_class != e[kExtPowerClass]) error = mmc_switch(kExtPowerClass, power_class);
    if(!error) error = mmc_switch(kExtBusWidth, kMmcBus4);
    if(!error) reg_modify(CHIP_SDMMC_CLKCR, CHIP_SDMMC_CLKCR_WIDBUS_MASK, CHIP_SDMMC_CLKCR_WIDBUS_4);
    return error;
}

// High speed: HS_TIMING 1, then the host clock (undivided up to 52 MHz of
// kernel clock, else (kernel / 104 MHz) + 1: 40 MHz from 160 MHz).
uint32_t mmc_high_speed() {
    uint32_t error = mmc_switch(kExtHsTiming, 1);
    if(error) return error;
    const uint32_t divider =
        kZelkHalSdmmcKernelClockHz <= kMmcHighSpeedHz ? 0 : kZelkHalSdmmcKernelClockHz / (2 * kMmcHighSpeedHz) + 1;
    set_clock_divider(divider);
    return ZelkHalSdErrorNone;
}

// The fastest mode the device and the bus offer: high-speed DDR on a wide
// bus with a divided host clock, else 52 MHz high speed; then the Transfer
// state.
uint32_t mmc_config_speed_bus_mode() {
    const uint8_t type = sdmmc1.ext_csd.raw[kExtDeviceType];
    const bool wide = (reg_read(CHIP_SDMMC_CLKCR) & CHIP_SDMMC_CLKCR_WIDBUS_MASK) != 0;
    uint32_t error = ZelkHalSdErrorNone;
    if(wide && (type & kMmcTypeDdr52)) {
        error = mmc_high_speed();
        if(!error && (reg_read(CHIP_SDMMC_CLKCR) & CHIP_SDMMC_CLKCR_CLKDIV_MASK)) {
            error = mmc_switch(kExtBusWidth, kMmcBus4Ddr);
            if(!error) reg_set(CHIP_SDMMC_CLKCR, CHIP_SDMMC_CLKCR_DDR);
        }
        if(!error) sdmmc1.info.speed = ZelkHalSdSpeedHigh;
    } else if(type & kMmcTypeHs52) {
        error = mmc_high_speed();
        if(!error) sdmmc1.info.speed = ZelkHalSdSpeedHigh;
    }
    if(!error && !wait_for_transfer_state(kInitTransferStateWaitUs)) error = ZelkHalSdErrorTimeout;
    return error;
}

}  // namespace

bool init_mmc() {
    uint32_t error = mmc_power_on();
    if(error) {
        ZELK_LOG_E(TAG, "sdmmc_mmc_power_on failed with error 0x%08x", (unsigned)error);
        ZELK_LOG_E(TAG, "sdmmc_init_mmc failed");
        return false;
    }
    if((error = mmc_init_card())) {
        ZELK_LOG_E(TAG, "sdmmc_mmc_init_card failed with error 0x%08x", (unsigned)error);
        ZELK_LOG_E(TAG, "sdmmc_init_mmc failed");
        return false;
    }
    if((error = command_r1(16, kBlockSize))) {
        ZELK_LOG_E(TAG, "SDMMC_CmdBlockLength failed with error 0x%08x", (unsigned)error);
        ZELK_LOG_E(TAG, "sdmmc_init_mmc failed");
        return false;
    }
    if(mmc_wide_bus()) {
        ZELK_LOG_E(TAG, "sdmmc_mmc_wide_bus_mode failed");
        return false;
    }
    if(mmc_config_speed_bus_mode()) {
        ZELK_LOG_E(TAG, "sdmmc_mmc_config_speed_bus_mode failed");
        return false;
    }
    return true;
}

namespace {

// CMD6 in switch mode asking for high speed in function group 1; true when
// the switch status shows it selected. Cards before SD 1.10 (SCR SD_SPEC 0)
// do not know CMD6.
bool switch_to_high_speed(const uint8_t* scr) {
    if((scr[0] & 0x0F) == 0) return false;
    alignas(4) uint8_t status[64];
    if(read_register_data(6, false, 0x80FFFFF1u, status, sizeof status, 6)) return false;
    return (status[16] & 0x0F) == 1;
}

}  // namespace

bool init_sd() {
    host_power_on();
    send_command(0, 0, Resp::None);
    ZelkHalSdInfo& info = sdmmc1.info;
    sdmmc1.card_rca = 0;
    if(send_command(8, 0x1AA, Resp::Short) != ZelkHalSdErrorNone) {
        ZELK_LOG_D(TAG, "No response to CMD8, assume SD card v1.x");
        info.version = ZelkHalSdVersion1;
        send_command(0, 0, Resp::None);
    } else {
        ZELK_LOG_D(TAG, "Response to CMD8, assume SD card v2.x");
        info.version = ZelkHalSdVersion2;
    }
    uint32_t error = ZelkHalSdErrorInvalidVoltRange;
    uint32_t ocr = 0;
    for(uint32_t i = 0; i < kMaxPolls; ++i) {
        error = command_r1(55, 0);
        if(!error) error = send_command(41, 0xC1100000u, Resp::ShortNoCrc);
        if(error) break;
        ocr = reg_read(CHIP_SDMMC_RESP1);
        if(ocr & 0x80000000u) break;
        error = ZelkHalSdErrorInvalidVoltRange;
    }
    uint32_t r[4];
    if(!error) {
        info.type = (ocr & 0x40000000u) ? ZelkHalSdTypeHCXC : ZelkHalSdTypeSC;
        error = send_command(2, 0, Resp::Long);
    }
    if(!error) {
        read_long_response(r);
        cid_decode(r);
        error = send_command(3, 0, Resp::Short);
    }
    if(!error) {
        sdmmc1.card_rca = reg_read(CHIP_SDMMC_RESP1) >> 16;
        error = send_command(9, sdmmc1.card_rca << 16, Resp::Long);
    }
    if(!error) {
        read_long_response(r);
        csd_decode(r);
        error = command_r1(7, sdmmc1.card_rca << 16);
    }
    if(!error) error = command_r1(16, kBlockSize);
    if(error) {
        ZELK_LOG_E(TAG, "sdmmc_init_card failed");
        return false;
    }
    alignas(4) uint8_t sd_status[64];
    if(read_register_data(13, true, 0, sd_status, sizeof sd_status, 6)) {
        ZELK_LOG_E(TAG, "sd_mmc_get_card_status failed");
        return false;
    }
    sdmmc1.status.speed_class = sd_status[8];
    sdmmc1.status.uhs_speed_grade = sd_status[14] >> 4;
    sdmmc1.status.uhs_au_size = sd_status[14] & 0xF;
    if(info.type == ZelkHalSdTypeHCXC) {
        info.speed =
            (sdmmc1.status.uhs_speed_grade || sdmmc1.status.uhs_au_size) ? ZelkHalSdSpeedUltraHigh : ZelkHalSdSpeedHigh;
    } else {
        info.speed = ZelkHalSdSpeedNormal;
    }
    alignas(4) uint8_t scr[8];
    error = read_register_data(51, true, 0, scr, sizeof scr, 3);
    // 4-bit bus when the SCR offers it (SD_BUS_WIDTHS bit 2).
    if(!error && (scr[1] & 0x04)) {
        error = app_command_r1(6, 2);
        if(!error) reg_set(CHIP_SDMMC_CLKCR, CHIP_SDMMC_CLKCR_WIDBUS_4);
    }
    if(!error) {
        // Every card starts at default speed (25 MHz). High and UltraHigh
        // cards run faster only once CMD6 has switched them to high speed;
        // the UHS modes would also need the 1.8 V signalling switch, which
        // this board does not make, so high speed is the most any card gets.
        ZelkHalSdSpeed bus_speed = ZelkHalSdSpeedNormal;
        if(info.speed != ZelkHalSdSpeedNormal && switch_to_high_speed(scr)) bus_speed = ZelkHalSdSpeedHigh;
        set_clock_divider(zelk_hal_sdmmc_sd_clock_divider(kZelkHalSdmmcKernelClockHz, bus_speed));
        error = command_r1(16, kBlockSize);
    }
    if(error) {
        ZELK_LOG_E(TAG, "sdmmc_config_wide_bus_operation failed");
        return false;
    }
    if(!wait_for_transfer_state(kInitTransferStateWaitUs)) {
        ZELK_LOG_E(TAG, "sdmmc_wait_for_transfer_state failed");
        return false;
    }
    return true;
}

}  // namespace sdmmc
