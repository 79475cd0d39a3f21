// The card host (SDMMC1): brings up the card behind it (eMMC first, then an
// SD card), and reads and writes 512-byte blocks by the host's internal DMA.
//
// Threading: not thread-safe; one user at a time (the storage service
// thread, or the boot stage before the scheduler). Calls block until the
// card answers or their timeout runs out. The interrupt handler touches only
// the transfer context.
#pragma once

#include <cstddef>
#include <cstdint>

typedef enum { ZelkHalSdVersion1 = 0, ZelkHalSdVersion2 = 1 } ZelkHalSdVersion;
typedef enum {
    ZelkHalSdTypeSC = 0,
    ZelkHalSdTypeHCXC = 1,
    ZelkHalSdTypeMMCLowCapacity = 2,
    ZelkHalSdTypeMMCHighCapacity = 3,
} ZelkHalSdType;
typedef enum { ZelkHalSdSpeedNormal = 0, ZelkHalSdSpeedHigh = 1, ZelkHalSdSpeedUltraHigh = 2 } ZelkHalSdSpeed;

typedef struct {
    uint32_t logical_block_count;
    uint32_t logical_block_size;  // bytes
    ZelkHalSdVersion version;
    ZelkHalSdType type;
    ZelkHalSdSpeed speed;
    uint8_t manufacturer_id;
    char oem_id[3];
    char product_name[6];
    uint8_t product_revision_major;
    uint8_t product_revision_minor;
    uint32_t product_serial_number;
    uint8_t manufacturing_month;
    uint16_t manufacturing_year;
} ZelkHalSdInfo;

typedef enum : uint32_t {
    ZelkHalSdErrorNone = 0,
    ZelkHalSdErrorDataCrcFail = 2,
    ZelkHalSdErrorDataTimeout = 8,
    ZelkHalSdErrorTxUnderrun = 16,
    ZelkHalSdErrorRxOverrun = 32,
    ZelkHalSdErrorAddrMisaligned = 64,
    ZelkHalSdErrorBlockLenErr = 128,
    ZelkHalSdErrorEraseSeqErr = 256,
    ZelkHalSdErrorBadEraseParam = 512,
    ZelkHalSdErrorWriteProtViolation = 1024,
    ZelkHalSdErrorLockUnlockFailed = 2048,
    ZelkHalSdErrorComCrcFailed = 4096,
    ZelkHalSdErrorIllegalCmd = 8192,
    ZelkHalSdErrorCardEccFailed = 16384,
    ZelkHalSdErrorCcErr = 32768,
    ZelkHalSdErrorGeneralUnknownErr = 65536,
    ZelkHalSdErrorStreamReadUnderrun = 131072,
    ZelkHalSdErrorStreamWriteOverrun = 262144,
    ZelkHalSdErrorCidCsdOverwrite = 524288,
    ZelkHalSdErrorWpEraseSkip = 1048576,
    ZelkHalSdErrorCardEccDisabled = 2097152,
    ZelkHalSdErrorEraseReset = 4194304,
    ZelkHalSdErrorAkeSeqErr = 8388608,
    ZelkHalSdErrorInvalidVoltRange = 16777216,
    ZelkHalSdErrorAddrOutOfRange = 33554432,
    ZelkHalSdErrorRequestNotApplicable = 67108864,
    ZelkHalSdErrorParam = 134217728,
    ZelkHalSdErrorUnsupportedFeature = 268435456,
    ZelkHalSdErrorBusy = 536870912,
    ZelkHalSdErrorDma = 1073741824,
    ZelkHalSdErrorTimeout = 2147483648u,
} ZelkHalSdError;

// The SDMMC kernel clock: PLL1 P.
inline constexpr uint32_t kZelkHalSdmmcKernelClockHz = 160000000u;

// with `have_rtos` completion is signalled by an event flag, otherwise polled.
void zelk_hal_sdmmc_init(bool have_rtos);
// Initialises the card; true when one answered and is ready for transfers.
bool zelk_hal_sdmmc_init_card();
// Block transfers of `count` blocks from block `address`; count 0 is true.
// On a failed transfer the card is marked not alive.
bool zelk_hal_sdmmc_read_blocks(uint8_t* buffer, uint32_t address, uint32_t count, size_t timeout_ms);
bool zelk_hal_sdmmc_write_blocks(const uint8_t* buffer, uint32_t address, uint32_t count, size_t timeout_ms);
// Copies the card information; `info` NULL is a crash. Returns true.
bool zelk_hal_sdmmc_get_card_info(ZelkHalSdInfo* info);
bool zelk_hal_sd_alive();

// The host clock divider (CLKCR CLKDIV) for an SD card running in `speed`
// at the kernel clock `kernel_hz`, and the card clock it gives (kernel clock
// divided by twice the divider; 0 is undivided). High speed runs at most at
// 50 MHz, default (Normal) speed at most at 25 MHz; UltraHigh, without the
// 1.8 V signalling switch, is high speed.
uint32_t zelk_hal_sdmmc_sd_clock_divider(uint32_t kernel_hz, ZelkHalSdSpeed speed);
uint32_t zelk_hal_sdmmc_card_clock_hz(uint32_t kernel_hz, uint32_t divider);
