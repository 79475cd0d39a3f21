// OTP identity records, the flash controller (unlock, lock, option bytes,
// OTP programming) and the device-information keys. The identity state is
// written once during the early init and only read afterwards.
#pragma once

#include <cstddef>
#include <cstdint>

typedef enum {
    ZelkHalOtpBlockOtp1 = 1,
    ZelkHalOtpBlockOtp2 = 2,
    ZelkHalOtpBlockOtp3 = 3,
    ZelkHalOtpBlockOtp4 = 4,
} ZelkHalFlashOtpBlock;

typedef struct __attribute__((packed)) {
    uint16_t magic;  // 0x3713
    uint8_t index;   // block number 1-4
    uint8_t version;
} ZelkHalFlashOtpHeader;

typedef enum { ZelkHalVersionColorUnknown = 0, ZelkHalVersionColorWhite = 1 } ZelkHalVersionColor;
typedef enum { ZelkHalVersionKeyCurveNone = 0, ZelkHalVersionKeyCurveSecp224r1 = 1 } ZelkHalVersionKeyCurve;

// The firmware's build record (filled in by the build, registered by the
// start-up code before zelk_hal_init_early). Without it no device
// information key is reported and the firmware target reads 0.
typedef struct {
    const char* commit;
    const char* branch;
    bool dirty;
    const char* version;
    const char* build_date;
    uint8_t target;
    const char* origin_fork;
    const char* origin_git;
} ZelkHalBuildRecord;
void zelk_hal_version_set_build_record(const ZelkHalBuildRecord* record);

// Flash
void zelk_hal_flash_init();
void zelk_hal_flash_unlock();
void zelk_hal_flash_lock();
void zelk_hal_flash_ob_unlock();
uint32_t zelk_hal_flash_otp_get_block_address(ZelkHalFlashOtpBlock block);
bool zelk_hal_flash_otp_program(ZelkHalFlashOtpBlock block, const uint8_t* data, size_t length);
bool zelk_hal_flash_program_otp_block(uint32_t address, const uint8_t* data, size_t length);

// The main flash's second bank, beside the image that runs: a new image is
// written there and taken by swapping the banks. The bank's address and size;
// erasing it whole; programming `length` bytes at `offset` into it (16-byte
// aligned, onto erased cells; the last quad-word is padded with 0xFF), false
// on a programming error; the option byte SWAP_BANK flipped, which the chip
// takes at its next reset (the bank written becomes the one that starts).
// Each call unlocks the controller and locks it again.
uint32_t zelk_hal_flash_other_bank_address();
uint32_t zelk_hal_flash_bank_size();
bool zelk_hal_flash_erase_other_bank();
bool zelk_hal_flash_program_other_bank(uint32_t offset, const uint8_t* data, size_t length);
bool zelk_hal_flash_swap_banks();

// Identity
void zelk_hal_version_init();
bool zelk_hal_version_is_otp_valid(ZelkHalFlashOtpBlock block);
uint8_t zelk_hal_version_get_hw_version();
uint8_t zelk_hal_version_get_hw_target_otp();
uint8_t zelk_hal_version_get_hw_target();
uint8_t zelk_hal_version_get_hw_body();
uint8_t zelk_hal_version_get_hw_connect();
uint32_t zelk_hal_version_get_hw_timestamp();
uint32_t zelk_hal_version_get_hw_timestamp_qc();
ZelkHalVersionColor zelk_hal_version_get_hw_color();
uint8_t zelk_hal_version_get_hw_region();
ZelkHalVersionKeyCurve zelk_hal_version_get_sign_curve();
const uint8_t* zelk_hal_version_get_sign_pubkey();
size_t zelk_hal_version_get_sign_pubkey_size();
const uint8_t* zelk_hal_version_get_otp_mcu_uid();
const uint8_t* zelk_hal_version_get_otp1_signature();
const uint8_t* zelk_hal_version_get_otp2_signature();
size_t zelk_hal_version_get_signature_size();
size_t zelk_hal_version_uid_size();
const uint8_t* zelk_hal_version_uid();
const char* zelk_hal_version_get_model_code();
const uint8_t* zelk_hal_version_get_usb_mac();

// Device information: out(key, value, last, context) once per key.
typedef void (*PropertyValueCallback)(const char* key, const char* value, bool last, void* context);
void zelk_hal_info_get(PropertyValueCallback out, char sep, void* context);
void zelk_hal_info_get_api_version(uint16_t* major, uint16_t* minor);
