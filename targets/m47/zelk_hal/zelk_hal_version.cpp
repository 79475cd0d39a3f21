/*
 * Reads the device's identity from one-time-programmable memory and the chip's unique ID, programs
 * flash and option bytes, and reports the identity as key and value pairs. `zelk_hal_version_init`
 * checks the four OTP records once and caches the result; the getters rely on these flags and give
 * zero or null for a record that is not valid. The flash functions share one pattern: unlock, wait
 * until idle, clear old error flags, operate, check the errors, lock. The information report also
 * needs the build record, which is handed over separately.
 */
#include "zelk_hal_version.h"

#include "zelk_hal_cortex.h"
#include "zelk_hal_options.h"
#include "zelk_hal_reg.h"

#include <zelk/core/check.h>
#include <zelk/core/kernel.h>
#include <zelk/core/log.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr uint16_t kOtpMagic = 0x3713;
constexpr uint32_t kOtpBlockSize = 128;
// Bytes used by each record, indexed by block number; entry 0 is a filler, as blocks count from 1.
constexpr size_t kRecordSize[5] = {0, 26, 10, 61, 128};
constexpr size_t kKeySize = 56;

typedef struct {
    bool otp1_valid, otp2_valid, otp3_valid, otp4_valid;
    // Eight characters from OTP and a terminator, which the record itself does not supply.
    char model_code[9];
    uint8_t usb_mac[6];
    uint8_t hw_uid[12];
} ZelkHalVersionState;

ZelkHalVersionState zelk_hal_version_state;
// Null until set. The pointer is kept, not a copy, so the record must outlive its use here.
const ZelkHalBuildRecord* s_build = nullptr;

// Blocks count from 1: block 1 starts at the OTP base, block 4 at base + 384.
const uint8_t* otp(uint32_t block) {
    return const_cast<const uint8_t*>(chip_memory(CHIP_OTP_BASE + (block - 1) * kOtpBlockSize, kOtpBlockSize));
}

// A record counts as valid when it is not all 0xFF, carries the magic and names its own block
// number. The last test rejects a record written to the wrong block. The contents are not verified
// beyond that.
bool record_valid(uint32_t block) {
    const uint8_t* r = otp(block);
    bool blank = true;
    for(size_t i = 0; i < kRecordSize[block]; ++i) blank = blank && r[i] == 0xFF;
    ZelkHalFlashOtpHeader header;
    memcpy(&header, r, sizeof(header));
    return !blank && header.magic == kOtpMagic && header.index == block;
}

bool valid(uint32_t block) {
    switch(block) {
    case 1: return zelk_hal_version_state.otp1_valid;
    case 2: return zelk_hal_version_state.otp2_valid;
    case 3: return zelk_hal_version_state.otp3_valid;
    case 4: return zelk_hal_version_state.otp4_valid;
    default: return false;
    }
}

// A zero can mean a stored zero or an invalid record; `zelk_hal_version_is_otp_valid` tells them
// apart.
uint8_t byte_at(uint32_t block, size_t offset) { return valid(block) ? otp(block)[offset] : 0; }
uint32_t word_at(uint32_t block, size_t offset) {
    if(!valid(block)) return 0;
    uint32_t v;
    // Copied bytewise, so the offset needs no alignment.
    memcpy(&v, otp(block) + offset, 4);
    return v;
}
// Points straight into OTP memory, so the caller has nothing to free.
const uint8_t* pointer_at(uint32_t block, size_t offset) { return valid(block) ? otp(block) + offset : nullptr; }

// Crashes when the flash stays busy too long, instead of hanging.
void wait_idle() {
    ZelkHalCortexTimer timer = zelk_hal_cortex_timer_get(1000000);
    while(reg_read(CHIP_FLASH_NSSR) & CHIP_FLASH_SR_BSY) {
        if(zelk_hal_cortex_timer_is_expired(timer)) zelk_crash("Flash timeout");
    }
}

}  // namespace

void zelk_hal_version_set_build_record(const ZelkHalBuildRecord* record) { s_build = record; }

// ---------------------------------------------------------------------------
// Flash

void zelk_hal_flash_unlock() {
    // Insists on a locked flash, so unlocks do not nest: each one needs its lock before the next.
    // The two keys must be written in this order.
    zelk_check(reg_read(CHIP_FLASH_NSCR) & CHIP_FLASH_CR_LOCK);
    reg_write(CHIP_FLASH_NSKEYR, CHIP_FLASH_KEY1);
    reg_write(CHIP_FLASH_NSKEYR, CHIP_FLASH_KEY2);
    zelk_check(!(reg_read(CHIP_FLASH_NSCR) & CHIP_FLASH_CR_LOCK));
}

void zelk_hal_flash_lock() {
    reg_set(CHIP_FLASH_NSCR, CHIP_FLASH_CR_LOCK);
    zelk_check(reg_read(CHIP_FLASH_NSCR) & CHIP_FLASH_CR_LOCK);
}

void zelk_hal_flash_ob_unlock() {
    // The option lock can be opened only after the flash itself has been unlocked.
    zelk_check(!(reg_read(CHIP_FLASH_NSCR) & CHIP_FLASH_CR_LOCK));
    if(reg_read(CHIP_FLASH_NSCR) & CHIP_FLASH_CR_OPTLOCK) {
        reg_write(CHIP_FLASH_OPTKEYR, CHIP_FLASH_OPTKEY1);
        reg_write(CHIP_FLASH_OPTKEYR, CHIP_FLASH_OPTKEY2);
    }
    zelk_check(!(reg_read(CHIP_FLASH_NSCR) & CHIP_FLASH_CR_OPTLOCK));
}

void zelk_hal_flash_init() {
    // Makes the change a one-time matter: once the bit is clear, later starts leave here without
    // touching the flash.
    if(!(reg_read(CHIP_FLASH_OPTR) & CHIP_FLASH_OPTR_PA15_PUPEN)) return;
    wait_idle();
    zelk_hal_flash_unlock();
    zelk_hal_flash_ob_unlock();
    reg_clear(CHIP_FLASH_OPTR, CHIP_FLASH_OPTR_PA15_PUPEN);
    reg_set(CHIP_FLASH_NSCR, CHIP_FLASH_CR_OPTSTRT);
    wait_idle();
    zelk_check(!(reg_read(CHIP_FLASH_NSSR) & (CHIP_FLASH_SR_OPERR | CHIP_FLASH_SR_PGSERR)));
    reg_set(CHIP_FLASH_NSCR, CHIP_FLASH_CR_OBL_LAUNCH);  // reloads the option bytes: resets the chip
    zelk_hal_flash_lock();
    zelk_check(!(reg_read(CHIP_FLASH_OPTR) & CHIP_FLASH_OPTR_PA15_PUPEN));
}

uint32_t zelk_hal_flash_otp_get_block_address(ZelkHalFlashOtpBlock block) {
    if(block < ZelkHalOtpBlockOtp1 || block > ZelkHalOtpBlockOtp4) zelk_crash(nullptr);
    // Block 3, for example, gives the OTP base + 256.
    return CHIP_OTP_BASE + (uint32_t)(block - 1) * kOtpBlockSize;
}

bool zelk_hal_flash_otp_program(ZelkHalFlashOtpBlock block, const uint8_t* data, size_t length) {
    return zelk_hal_flash_program_otp_block(zelk_hal_flash_otp_get_block_address(block), data, length);
}

bool zelk_hal_flash_program_otp_block(uint32_t address, const uint8_t* data, size_t length) {
    zelk_assert(address >= CHIP_OTP_BASE && address + length <= CHIP_OTP_BASE + CHIP_OTP_SIZE);
    zelk_assert(address % 16 == 0);
    zelk_assert(data);
    // Flash is programmed in units of 16 bytes, so the length is rounded up: 26 becomes 32.
    size_t padded = (length + 15) & ~(size_t)15;
    for(size_t offset = 0; offset < padded; offset += 4) {
        // OTP cannot be erased. The whole padded range must be blank, or nothing is written and
        // the caller gets false.
        if(reg_read(address + (uint32_t)offset) != 0xFFFFFFFFu) return false;
    }
    // Keeps other code from running between the words of a unit and while the flash is unlocked.
    ZELK_CRITICAL_ENTER();
    zelk_hal_flash_unlock();
    for(size_t offset = 0; offset < padded; offset += 16) {
        wait_idle();
        // Writing ones clears these flags, so that the check below sees errors of this unit only.
        reg_write(CHIP_FLASH_NSSR, CHIP_FLASH_SR_ERRORS | CHIP_FLASH_SR_EOP);
        reg_set(CHIP_FLASH_NSCR, CHIP_FLASH_CR_PG);
        for(size_t w = 0; w < 16; w += 4) {
            // Bytes past the end stay 0xFF. With a length of 26, the word at offset 24 takes two
            // data bytes and two of 0xFF, and the word at 28 is all 0xFF.
            uint8_t bytes[4] = {0xFF, 0xFF, 0xFF, 0xFF};
            for(size_t b = 0; b < 4; ++b) {
                if(offset + w + b < length) bytes[b] = data[offset + w + b];
            }
            uint32_t word;
            memcpy(&word, bytes, 4);
            reg_write(address + (uint32_t)(offset + w), word);
        }
        wait_idle();
        // An error here crashes, whereas the functions for the other bank report false.
        zelk_check(!(reg_read(CHIP_FLASH_NSSR) & CHIP_FLASH_SR_ERRORS));
        reg_write(CHIP_FLASH_NSSR, CHIP_FLASH_SR_EOP);
        reg_clear(CHIP_FLASH_NSCR, CHIP_FLASH_CR_PG);
    }
    zelk_hal_flash_lock();
    ZELK_CRITICAL_EXIT();
    return true;
}

uint32_t zelk_hal_flash_other_bank_address() { return CHIP_FLASH_BANK2_BASE; }
uint32_t zelk_hal_flash_bank_size() { return CHIP_FLASH_BANK_SIZE; }

bool zelk_hal_flash_erase_other_bank() {
    zelk_hal_flash_unlock();
    wait_idle();
    reg_write(CHIP_FLASH_NSSR, CHIP_FLASH_SR_ERRORS | CHIP_FLASH_SR_EOP);
    // The kind of erase is selected first, and a second write starts it.
    reg_write(CHIP_FLASH_NSCR, CHIP_FLASH_CR_MER2);
    reg_write(CHIP_FLASH_NSCR, CHIP_FLASH_CR_MER2 | CHIP_FLASH_CR_STRT);
    wait_idle();
    const bool ok = !(reg_read(CHIP_FLASH_NSSR) & CHIP_FLASH_SR_ERRORS);
    reg_write(CHIP_FLASH_NSSR, CHIP_FLASH_SR_ERRORS | CHIP_FLASH_SR_EOP);
    // Removes the erase selection, so that it is not left set for the next flash operation.
    reg_write(CHIP_FLASH_NSCR, 0);
    zelk_hal_flash_lock();
    return ok;
}

// Writes a piece of an image into the bank at `CHIP_FLASH_BANK2_BASE`. The range has to be erased
// beforehand, as it is not checked here. The first error ends the loop, and units already written
// stay.
bool zelk_hal_flash_program_other_bank(uint32_t offset, const uint8_t* data, size_t length) {
    zelk_assert(offset % 16 == 0);
    zelk_assert(data || length == 0);
    // Written as a subtraction so that a huge length cannot wrap around. An offset equal to the
    // bank size passes only with length 0.
    if(offset > CHIP_FLASH_BANK_SIZE || length > CHIP_FLASH_BANK_SIZE - offset) return false;
    const uint32_t base = CHIP_FLASH_BANK2_BASE + offset;
    bool ok = true;
    zelk_hal_flash_unlock();
    for(size_t at = 0; at < length && ok; at += 16) {
        uint8_t quad[16];
        memset(quad, 0xFF, sizeof(quad));
        // A length of 20 makes two units, the second with 4 data bytes and 12 of 0xFF. Only the
        // last piece of an image should therefore have a length that is not a multiple of 16.
        memcpy(quad, data + at, length - at < 16 ? length - at : 16);
        wait_idle();
        reg_write(CHIP_FLASH_NSSR, CHIP_FLASH_SR_ERRORS | CHIP_FLASH_SR_EOP);
        reg_set(CHIP_FLASH_NSCR, CHIP_FLASH_CR_PG);
        for(size_t w = 0; w < 16; w += 4) {
            uint32_t word;
            memcpy(&word, quad + w, 4);
            reg_write(base + (uint32_t)(at + w), word);
        }
        wait_idle();
        ok = !(reg_read(CHIP_FLASH_NSSR) & CHIP_FLASH_SR_ERRORS);
        reg_write(CHIP_FLASH_NSSR, CHIP_FLASH_SR_ERRORS | CHIP_FLASH_SR_EOP);
        reg_clear(CHIP_FLASH_NSCR, CHIP_FLASH_CR_PG);
    }
    zelk_hal_flash_lock();
    return ok;
}

// Toggles the bank selection in the option bytes. It does not launch their reload, so the call
// returns to the running program.
bool zelk_hal_flash_swap_banks() {
    zelk_hal_flash_unlock();
    zelk_hal_flash_ob_unlock();
    wait_idle();
    reg_write(CHIP_FLASH_NSSR, CHIP_FLASH_SR_ERRORS | CHIP_FLASH_SR_EOP);
    const uint32_t optr = reg_read(CHIP_FLASH_OPTR);
    reg_write(CHIP_FLASH_OPTR, optr ^ CHIP_FLASH_OPTR_SWAP_BANK);
    reg_set(CHIP_FLASH_NSCR, CHIP_FLASH_CR_OPTSTRT);
    wait_idle();
    // Success needs both no error flag and a bit that really changed against the value read
    // before.
    const bool ok = !(reg_read(CHIP_FLASH_NSSR) & CHIP_FLASH_SR_ERRORS) &&
                    ((reg_read(CHIP_FLASH_OPTR) ^ optr) & CHIP_FLASH_OPTR_SWAP_BANK);
    zelk_hal_flash_lock();
    return ok;
}

// ---------------------------------------------------------------------------
// Identity

void zelk_hal_version_init() {
    ZelkHalVersionState& s = zelk_hal_version_state;
    uint32_t uid_words[3];
    for(uint32_t i = 0; i < 3; ++i) {
        uint32_t w;
        memcpy(&w, const_cast<const uint8_t*>(chip_memory(CHIP_UID_BASE + 4 * i, 4)), 4);
        uid_words[i] = w;
    }
    // Most significant byte first: word 2 down to word 0.
    for(uint32_t i = 0; i < 12; ++i) s.hw_uid[i] = (uint8_t)(uid_words[2 - i / 4] >> (8 * (3 - i % 4)));
    s.otp1_valid = record_valid(1);
    s.otp2_valid = record_valid(2);
    s.otp3_valid = record_valid(3);
    s.otp4_valid = record_valid(4);
    if(s.otp1_valid) {
        // In record 1 the MAC takes bytes 8 to 13 and the model code bytes 14 to 21; the four
        // single-byte fields at 22 to 25 complete its 26 bytes.
        memcpy(s.model_code, otp(1) + 14, 8);
        s.model_code[8] = '\0';
        memcpy(s.usb_mac, otp(1) + 8, 6);
    } else {
        strcpy(s.model_code, "Unknown");
        memcpy(s.usb_mac, ZELK_HAL_USB_MAC_FALLBACK_PREFIX, 3);
        // The last three bytes come from the unique ID, so a device keeps the same address across
        // restarts. Words 0x00420017 and 0x3130510A give 42:17:30.
        s.usb_mac[3] = (uint8_t)(uid_words[0] >> 16);
        s.usb_mac[4] = (uint8_t)(uid_words[0]);
        s.usb_mac[5] = (uint8_t)(uid_words[1] >> 16);
    }
    auto text = [](bool v) { return v ? "valid" : "empty"; };
    ZELK_LOG_I("ZelkHalVersion", "OTP1: %s, OTP2: %s, OTP3: %s, OTP4: %s", text(s.otp1_valid), text(s.otp2_valid),
               text(s.otp3_valid), text(s.otp4_valid));
}

bool zelk_hal_version_is_otp_valid(ZelkHalFlashOtpBlock block) { return valid((uint32_t)block); }
uint32_t zelk_hal_version_get_hw_timestamp() { return word_at(1, 4); }
uint8_t zelk_hal_version_get_hw_version() { return byte_at(1, 22); }
uint8_t zelk_hal_version_get_hw_target_otp() { return byte_at(1, 23); }
// Falls back to the target of the build record, unlike the getter above, which gives 0 without a
// valid record 1.
uint8_t zelk_hal_version_get_hw_target() {
    if(valid(1)) return byte_at(1, 23);
    return s_build ? s_build->target : 0;
}
uint8_t zelk_hal_version_get_hw_body() { return byte_at(1, 24); }
uint8_t zelk_hal_version_get_hw_connect() { return byte_at(1, 25); }
uint32_t zelk_hal_version_get_hw_timestamp_qc() { return word_at(2, 4); }
ZelkHalVersionColor zelk_hal_version_get_hw_color() { return (ZelkHalVersionColor)byte_at(2, 8); }
uint8_t zelk_hal_version_get_hw_region() { return byte_at(2, 9); }
ZelkHalVersionKeyCurve zelk_hal_version_get_sign_curve() { return (ZelkHalVersionKeyCurve)byte_at(3, 4); }
// The key takes bytes 5 to 60, which ends record 3 at its 61 bytes.
const uint8_t* zelk_hal_version_get_sign_pubkey() { return pointer_at(3, 5); }
size_t zelk_hal_version_get_sign_pubkey_size() { return kKeySize; }
const uint8_t* zelk_hal_version_get_otp_mcu_uid() { return pointer_at(4, 4); }
const uint8_t* zelk_hal_version_get_otp1_signature() { return pointer_at(4, 16); }
// Record 4 is filled completely: 12 bytes from 4, then two signatures of 56 bytes from 16 and 72,
// ending at 128.
const uint8_t* zelk_hal_version_get_otp2_signature() { return pointer_at(4, 72); }
size_t zelk_hal_version_get_signature_size() { return kKeySize; }
size_t zelk_hal_version_uid_size() { return 12; }
const uint8_t* zelk_hal_version_uid() { return zelk_hal_version_state.hw_uid; }
const char* zelk_hal_version_get_model_code() { return zelk_hal_version_state.model_code; }
const uint8_t* zelk_hal_version_get_usb_mac() { return zelk_hal_version_state.usb_mac; }

// ---------------------------------------------------------------------------
// Device information

namespace {

std::string hex(const uint8_t* data, size_t size) {
    // Null comes from a getter whose record is not valid, and is reported as the word "null".
    if(!data) return "null";
    std::string out;
    char two[3];
    for(size_t i = 0; i < size; ++i) {
        snprintf(two, sizeof(two), "%02x", data[i]);
        out += two;
    }
    return out;
}

std::string number(unsigned long v) { return std::to_string(v); }

}  // namespace

void zelk_hal_info_get(PropertyValueCallback out, char sep, void* context) {
    zelk_check(out);
    // Without a build record nothing is reported, not even the OTP values.
    if(!s_build) return;
    // Joins the parts with the caller's separator: '_' gives "u5_firmware_version", '.' gives
    // "u5.firmware.version".
    auto key = [sep](std::initializer_list<const char*> parts) {
        std::string k;
        for(const char* p : parts) {
            if(!k.empty()) k += sep;
            k += p;
        }
        return k;
    };
    // The text lives only during the callback, which must copy what it wants to keep.
    auto emit = [&](const std::string& k, const std::string& v) { out(k.c_str(), v.c_str(), false, context); };
    auto flag = [](bool v) { return std::string(v ? "true" : "false"); };
    // With dots, the commit and the branch get an additional last part, "hash" and "name", so that
    // "u5.firmware.commit" is only a parent of other keys and has no value itself.
    bool dot = sep == '.';
    emit(dot ? key({"u5", "firmware", "commit", "hash"}) : key({"u5", "firmware", "commit"}), s_build->commit);
    emit(dot ? key({"u5", "firmware", "branch", "name"}) : key({"u5", "firmware", "branch"}), s_build->branch);
    emit(key({"u5", "firmware", "commit", "dirty"}), flag(s_build->dirty));
    emit(key({"u5", "firmware", "version"}), s_build->version);
    emit(key({"u5", "firmware", "builddate"}), s_build->build_date);
    emit(key({"u5", "firmware", "target"}), number(s_build->target));
    uint16_t major, minor;
    zelk_hal_info_get_api_version(&major, &minor);
    emit(key({"u5", "firmware", "api", "major"}), number(major));
    emit(key({"u5", "firmware", "api", "minor"}), number(minor));
    emit(key({"u5", "firmware", "origin", "fork"}), s_build->origin_fork);
    emit(key({"u5", "firmware", "origin", "git"}), s_build->origin_git);
    const uint8_t* mac = zelk_hal_version_get_usb_mac();
    // Six pairs of digits, five colons and the terminator make 18.
    char mac_text[18];
    snprintf(mac_text, sizeof(mac_text), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
             mac[5]);
    emit(key({"u5", "usb", "mac"}), mac_text);
    emit(key({"u5", "hardware", "uid"}), hex(zelk_hal_version_uid(), zelk_hal_version_uid_size()));
    emit(key({"u5", "otp1", "valid"}), flag(valid(1)));
    emit(key({"u5", "otp1", "model"}), zelk_hal_version_get_model_code());
    emit(key({"u5", "otp1", "version"}), number(zelk_hal_version_get_hw_version()));
    emit(key({"u5", "otp1", "target"}), number(zelk_hal_version_get_hw_target_otp()));
    emit(key({"u5", "otp1", "body"}), number(zelk_hal_version_get_hw_body()));
    emit(key({"u5", "otp1", "connect"}), number(zelk_hal_version_get_hw_connect()));
    emit(key({"u5", "otp1", "timestamp"}), number(zelk_hal_version_get_hw_timestamp()));
    emit(key({"u5", "otp2", "valid"}), flag(valid(2)));
    emit(key({"u5", "otp2", "color"}), number(zelk_hal_version_get_hw_color()));
    emit(key({"u5", "otp2", "region"}), number(zelk_hal_version_get_hw_region()));
    emit(key({"u5", "otp2", "timestamp"}), number(zelk_hal_version_get_hw_timestamp_qc()));
    emit(key({"u5", "otp3", "valid"}), flag(valid(3)));
    emit(key({"u5", "otp3", "curve"}), number(zelk_hal_version_get_sign_curve()));
    emit(key({"u5", "otp3", "pubkey"}), hex(zelk_hal_version_get_sign_pubkey(), kKeySize));
    emit(key({"u5", "otp4", "valid"}), flag(valid(4)));
    emit(key({"u5", "otp4", "mcu_uid"}), hex(zelk_hal_version_get_otp_mcu_uid(), 12));
    emit(key({"u5", "otp4", "otp1_sig"}), hex(zelk_hal_version_get_otp1_signature(), kKeySize));
    emit(key({"u5", "otp4", "otp2_sig"}), hex(zelk_hal_version_get_otp2_signature(), kKeySize));
}

// Reports version 0.0; both pointers must be valid, as they are written without a check.
void zelk_hal_info_get_api_version(uint16_t* major, uint16_t* minor) {
    *major = 0;
    *minor = 0;
}
