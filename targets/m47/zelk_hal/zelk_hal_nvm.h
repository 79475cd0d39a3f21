// Persistent state block: the first 24 bytes of the backup SRAM (debug and
// shipping flags, the boot mode of the update boot stage). Survives resets
// while the backup domain keeps power. No lock: writers run at known moments
// and each write is a single word or byte.
#pragma once

#include <cstdint>

typedef enum {
    ZelkHalNvmFlagDebug = 0,
    ZelkHalNvmFlagDetailedFilename = 1,
    ZelkHalNvmFlagStorageFormatInternal = 2,
    ZelkHalNvmFlagRebootIntoShippingMode = 3,
    ZelkHalNvmFlagCount = 4,
} ZelkHalNvmFlag;

typedef enum {
    ZelkHalNvmBootModeNormal = 0,
    ZelkHalNvmBootModeUpdate = 1,
} ZelkHalNvmBootMode;

void zelk_hal_nvm_init_early();
void zelk_hal_nvm_init();
void zelk_hal_nvm_reset();
bool zelk_hal_nvm_is_flag_set(ZelkHalNvmFlag flag);
void zelk_hal_nvm_set_flag(ZelkHalNvmFlag flag);
void zelk_hal_nvm_reset_flag(ZelkHalNvmFlag flag);
ZelkHalNvmBootMode zelk_hal_nvm_get_boot_mode();
void zelk_hal_nvm_set_boot_mode(ZelkHalNvmBootMode mode);
