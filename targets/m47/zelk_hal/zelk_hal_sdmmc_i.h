// The card host driver's insides shared by its units: the card's state and
// the command path (zelk_hal_sdmmc.cpp), and the SD and eMMC start-up
// sequences (zelk_hal_sdmmc_card.cpp). Not for use outside the driver.
#pragma once

#include "zelk_hal_sdmmc.h"

#include <cstdint>

namespace sdmmc {

constexpr uint32_t kBlockSize = 512;
constexpr uint32_t kMaxPolls = 65535;
constexpr uint32_t kInitClockHz = 400000;
constexpr uint32_t kDataTimeoutClocks = 5000000;
// After each data transfer the card must be back in Transfer state within
// this time: long enough for the programming time of multi-block writes
// (the SD standard allows 500 ms per block for high-capacity cards).
constexpr uint32_t kTransferStateWaitUs = 1000000;
constexpr uint32_t kInitTransferStateWaitUs = 5000000;

enum SdCardState : uint32_t {
    SdCardStateReady = 1,
    SdCardStateIdentification = 2,
    SdCardStateStandby = 3,
    SdCardStateTransfer = 4,
    SdCardStateSending = 5,
    SdCardStateReceiving = 6,
    SdCardStateProgramming = 7,
    SdCardStateDisconnected = 8,
    SdCardStateError = 255,
};

struct CardCSDInfo {
    uint8_t structure;
    uint32_t device_size;  // C_SIZE
    uint8_t read_bl_len;
    uint8_t device_size_mul;
};

struct CardStatus {
    uint8_t speed_class;
    uint8_t uhs_speed_grade;
    uint8_t uhs_au_size;
};

// The eMMC extended CSD, in the device's own byte layout.
struct CardExtendedCSDRegister {
    alignas(4) uint8_t raw[512];
};

struct SdMmc {
    CardCSDInfo csd;
    CardStatus status;
    ZelkHalSdInfo info;
    uint32_t card_rca;
    bool card_alive;
    CardExtendedCSDRegister ext_csd;
};

extern SdMmc sdmmc1;

enum class Resp { None, Short, ShortNoCrc, Long };

// The command path (zelk_hal_sdmmc.cpp).
uint32_t send_command(uint32_t index, uint32_t argument, Resp resp, uint32_t extra = 0);
uint32_t command_r1(uint32_t index, uint32_t argument, uint32_t extra = 0);
uint32_t app_command_r1(uint32_t index, uint32_t argument, uint32_t extra = 0);
bool wait_for_transfer_state(uint32_t timeout_us);
void set_clock_divider(uint32_t divider);
void host_power_on();
void read_long_response(uint32_t r[4]);
void cid_decode(const uint32_t r[4]);
void csd_decode(const uint32_t r[4], bool mmc = false);
uint32_t read_register_data(uint32_t index, bool app, uint32_t argument, uint8_t* buffer, uint32_t size,
                            uint32_t block_log2, uint32_t timeout_us = 1000000);

// The start-up sequences (zelk_hal_sdmmc_card.cpp): true when the card is
// in Transfer state at its bus width and speed, with sdmmc1.info filled.
bool init_mmc();
bool init_sd();

}  // namespace sdmmc
