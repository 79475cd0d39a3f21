// The co-processor flasher: writes an RPS image into the co-processor through
// its ROM boot loader on USART2. A run resets the co-processor into the boot
// loader, follows its text menu (rate change with auto-baud, image type,
// slot), sends the file with the Kermit sender (kermit.h) and waits for the
// boot loader's verdict; a probe only reads the boot loader's version. After
// every run the co-processor restarts into its firmware, and the port, the
// link's error handling and the boot lines are as they were.
//
// Threading: a SlUpdater belongs to the thread that allocated it, which runs
// its event loop inside sl_updater_run and sl_update_probe for the whole
// run. The serial interrupt only moves bytes into a 512-byte buffer (bytes
// that find it full are dropped; the Kermit checks and the watchdog catch
// what that breaks).
#pragma once

#include <zelk/core/zelk_string.h>

#include <cstddef>
#include <cstdint>

typedef enum {
    Si917BootloaderStateInit = 0,
    Si917BootloaderStateBoot = 1,
    Si917BootloaderStateChangeBaudRate = 2,
    Si917BootloaderStateChangeBaudRateNewLeader = 3,
    Si917BootloaderStateChangeBaudRateSuccess = 4,
    Si917BootloaderStateSetImageType = 5,
    Si917BootloaderStateSetImageSlot = 6,
    Si917BootloaderStateKermitInit = 7,
    Si917BootloaderStateKermitSend = 8,
    Si917BootloaderStateWaitInstall = 9,
    Si917BootloaderStateInstallSuccess = 10,
    Si917BootloaderStateInstallFail = 11,
} Si917BootloaderState;

typedef enum {
    Si917BootloaderModeDefault = 0,
    Si917BootloaderModeProbe = 1,
} Si917BootloaderMode;

#define SL_UPDATER_PROGRESS_PHASE_UPLOADING 0
#define SL_UPDATER_PROGRESS_PHASE_AWAITING_INSTALL 1

typedef void (*SlUpdaterProgressCallback)(uint8_t phase, uint8_t percentage, void* context);

// The rate table, indexed by the speed reduction: the boot loader's menu key
// and the rate it selects.
typedef struct {
    const char* choice;
    uint32_t baudrate;
} SlUpdaterBaudeRate;
inline constexpr size_t kSlUpdaterBaudrateCount = 6;
extern const SlUpdaterBaudeRate sl_updater_baudrate[kSlUpdaterBaudrateCount];

typedef struct SlUpdater SlUpdater;

SlUpdater* sl_updater_alloc();
void sl_updater_free(SlUpdater* updater);
void sl_updater_set_progress_callback(SlUpdater* updater, SlUpdaterProgressCallback callback, void* context);

// Flashes the RPS file at `firmware_path`: the network-processor image with
// `is_stack_image`, else the application image. True on the boot loader's
// success message. A speed reduction above 6 is a crash; above 5 selects the
// last row. False without touching the co-processor when the file cannot be
// opened.
bool sl_updater_run(SlUpdater* updater, const char* firmware_path, bool is_stack_image,
                    uint32_t install_timeout_seconds, uint8_t baud_throttle);

// Probes the boot loader; on success `version` holds its version line, from
// "BootLoader Version" up to its last CR.
bool sl_update_probe(SlUpdater* updater, uint8_t baud_throttle, ZelkString* version);
