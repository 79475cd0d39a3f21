/*
 * Keeps a small block of settings in backup SRAM and reads and writes it in place, without a copy
 * in normal RAM. The early init opens access to that memory, rebuilds the block if its header does
 * not match, and then applies the debug flag to the debug port and the log level. It must run
 * before the other calls, as they touch the block directly.
 */
#include "zelk_hal_nvm.h"

#include "zelk_hal_debug.h"
#include "zelk_hal_reg.h"

#include <zelk/core/check.h>
#include <zelk/core/log.h>

#include <cstring>

namespace {

constexpr uint32_t kMagic = 0xB00B0005u;
constexpr uint32_t kVersion = 1;

// Layout of the block, little-endian as the chip stores it.
struct __attribute__((packed)) NvmBlock {
    uint32_t magic;
    uint32_t version;
    uint32_t flags;
    uint8_t boot_mode;
    // Puts fault_data at offset 16, so the words stay aligned although the struct is packed.
    uint8_t padding[3];
    uint32_t fault_data;
    uint32_t switch_pos;
};
static_assert(sizeof(NvmBlock) == 24);

volatile NvmBlock* block() {
    return reinterpret_cast<volatile NvmBlock*>(chip_memory(CHIP_BKPSRAM_BASE, sizeof(NvmBlock)));
}

}  // namespace

void zelk_hal_nvm_init_early() {
    reg_set(CHIP_RCC_AHB3ENR, CHIP_RCC_AHB3ENR_PWREN);
    reg_set(CHIP_RCC_AHB1ENR, CHIP_RCC_AHB1ENR_BKPSRAMEN);
    // Backup-domain writes are ignored until this bit reads back as set, so the block is not
    // touched earlier.
    reg_set(CHIP_PWR_DBPR, CHIP_PWR_DBPR_DBP);
    while(!reg_is_set(CHIP_PWR_DBPR, CHIP_PWR_DBPR_DBP)) {
    }
    // A wrong magic or version discards the whole block, fault_data and switch_pos included.
    if(block()->magic != kMagic || block()->version != kVersion) zelk_hal_nvm_reset();
    if(zelk_hal_nvm_is_flag_set(ZelkHalNvmFlagDebug)) {
        zelk_hal_debug_enable();
        zelk_log_set_level(ZelkLogLevelDebug);
    } else {
        zelk_hal_debug_disable();
        zelk_log_set_level(ZelkLogLevelDefault);
    }
}

void zelk_hal_nvm_init() { ZELK_LOG_I("ZelkHalNvm", "Init OK"); }

void zelk_hal_nvm_reset() {
    volatile uint8_t* bytes = chip_memory(CHIP_BKPSRAM_BASE, sizeof(NvmBlock));
    for(size_t i = 0; i < sizeof(NvmBlock); ++i) bytes[i] = 0;
    block()->magic = kMagic;
    block()->version = kVersion;
    block()->flags = 0;
    block()->boot_mode = ZelkHalNvmBootModeNormal;
}

bool zelk_hal_nvm_is_flag_set(ZelkHalNvmFlag flag) {
    zelk_check((uint32_t)flag < ZelkHalNvmFlagCount);
    return (block()->flags >> flag) & 1u;
}

// Changing the debug flag has no effect on the debug port or log level until the next early init.
void zelk_hal_nvm_set_flag(ZelkHalNvmFlag flag) {
    zelk_check((uint32_t)flag < ZelkHalNvmFlagCount);
    block()->flags = block()->flags | (1u << flag);
    zelk_assert(zelk_hal_nvm_is_flag_set(flag));
}

void zelk_hal_nvm_reset_flag(ZelkHalNvmFlag flag) {
    zelk_check((uint32_t)flag < ZelkHalNvmFlagCount);
    block()->flags = block()->flags & ~(1u << flag);
    zelk_assert(!zelk_hal_nvm_is_flag_set(flag));
}

ZelkHalNvmBootMode zelk_hal_nvm_get_boot_mode() { return (ZelkHalNvmBootMode)block()->boot_mode; }

void zelk_hal_nvm_set_boot_mode(ZelkHalNvmBootMode mode) { block()->boot_mode = (uint8_t)mode; }
