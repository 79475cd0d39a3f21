// The update boot stage: runs in main's context before the kernel starts
// when the persistent boot mode was Update. It follows the pointer file on
// the card to the manifest, loads the update-stage program that the
// manifest names, checks its CRC-32 against the manifest, copies it to the
// start of RAM and jumps to it. Every failure is silent and returns, and
// main then resets the device into a normal start; the stage never writes
// to the card.
//
// The steps are public so that tests can run them one at a time on a card
// image; the device calls only platform_boot_to_update.
#pragma once

#include <update_manifest.h>

#include <zelk/core/zelk_string.h>

#include <cstddef>
#include <cstdint>

// Size limits of what the stage reads.
inline constexpr size_t kPlatformBootPointerMax = 255;             // bytes of the pointer text
inline constexpr size_t kPlatformBootManifestMax = 2047;           // bytes of update.json
inline constexpr size_t kPlatformBootStageMax = 2u * 1024 * 1024;  // bytes of the stage program

// Returns only on failure; nothing is reported.
void platform_boot_to_update();

// Clocks, interrupts, the card host by polling, and the two drives "0:/"
// ("/bkp") and "1:/" ("/ext") linked to the card's disk driver.
void platform_boot_update_sys_init();
// Unmounts "1:/" and "0:/" and frees the mount points.
void platform_boot_update_sys_deinit();
// Brings up the card and mounts both volumes, reading their allocation data.
bool platform_boot_update_mount_fs();
// The pointer text with "/ext" or "/bkp" turned into its drive; NULL on
// failure. The caller frees it.
ZelkString* platform_boot_read_manifest_path(const char* pointer_path);
// NULL on failure.
UpdateManifest* platform_boot_load_update_config(const char* manifest_path);
// On success `data` is a heap buffer of `size` bytes whose CRC-32 matches the
// manifest's; on failure both are NULL and 0 and nothing stays allocated.
bool platform_boot_load_and_verify_stage(UpdateManifest* manifest, void** data, size_t* size);
[[noreturn]] void platform_boot_jump_to_stage(void* data, size_t size);
// Steps 2 to 7: mount, pointer, manifest, folder, stage, jump. Reports what
// it left for the caller to release.
void platform_boot_exec_update(ZelkString** pointer_text, bool* mounted);
