/*
 * Finds, checks and starts the update-stage program from the card. After the hardware setup,
 * platform_boot_exec_update passes the result of each step to the next: mounted volumes, pointer
 * text, manifest, folder, stage buffer. A step that fails ends the chain early, while success ends
 * in a jump that does not come back. The steps share the two mount points, which the init must
 * allocate before the mount and the deinit releases.
 */
#include "update_boot.h"

#include <ff.h>
#include <sd_diskio.h>
#include <toolbox/crc32_calc.h>
#include <zelk_hal.h>
#include <zelk_hal_cortex.h>
#include <zelk_hal_interrupt.h>
#include <zelk_hal_mpu.h>
#include <zelk_hal_sdmmc.h>

#include <chip/bus.h>
#include <chip/core.h>
#include <chip/regs.h>

#include <zelk/core/kernel.h>

#include <cstdlib>
#include <cstring>

namespace {

// FatFs keeps a pointer to the FATFS object from f_mount on, so this block must stay allocated
// until the drive is unmounted.
struct MountPoint {
    FATFS fs;
    char path[256];
};

// Index 0: "0:/" ("/bkp", logical unit 0); index 1: "1:/" ("/ext").
MountPoint* mount_point[2] = {nullptr, nullptr};

constexpr const char* kDrivePath[2] = {"0:/", "1:/"};
constexpr const char* kPointerFile = "1:/.sys_update.txt";

// Reads the whole open file into `buffer`; false on an error or short read.
bool read_all(FIL* file, void* buffer, size_t size) {
    auto* at = static_cast<uint8_t*>(buffer);
    while(size > 0) {
        // Reads go in pieces of at most 64 KiB: 150000 bytes take 65536, 65536 and 18928. A short
        // piece is a failure even with FR_OK, since that is how f_read signals the end of the
        // file.
        UINT chunk = size > 0x10000 ? 0x10000 : UINT(size);
        UINT got = 0;
        if(f_read(file, at, chunk, &got) != FR_OK || got != chunk) return false;
        at += got;
        size -= got;
    }
    return true;
}

}  // namespace

void platform_boot_update_sys_init() {
    zelk_hal_mpu_init();
    zelk_hal_clock_init();
    zelk_hal_interrupt_init();
    zelk_hal_sdmmc_init(false);
    for(size_t unit = 0; unit < 2; ++unit) {
        mount_point[unit] = static_cast<MountPoint*>(malloc(sizeof(MountPoint)));
        // strncpy also zero-fills up to byte 254, so the short path is terminated although malloc
        // does not clear the block.
        strncpy(mount_point[unit]->path, kDrivePath[unit], sizeof(mount_point[unit]->path) - 1);
        fatfs_init(mount_point[unit]->path, unit);
    }
}

void platform_boot_update_sys_deinit() {
    for(int unit = 1; unit >= 0; --unit) {
        if(!mount_point[unit]) continue;
        // Unmounting comes before the free, as FatFs still refers to the object; the null pointer
        // then makes a second call skip this drive.
        f_mount(nullptr, mount_point[unit]->path, 0);
        free(mount_point[unit]);
        mount_point[unit] = nullptr;
    }
}

bool platform_boot_update_mount_fs() {
    if(!mount_point[0] || !mount_point[1]) return false;
    if(!zelk_hal_sdmmc_init_card()) return false;
    for(size_t unit = 0; unit < 2; ++unit) {
        // Option 1 mounts at once, so a missing or unreadable volume fails here and not at the
        // first f_open.
        if(f_mount(&mount_point[unit]->fs, mount_point[unit]->path, 1) != FR_OK) return false;
    }
    for(size_t unit = 0; unit < 2; ++unit) {
        DWORD free_clusters = 0;
        FATFS* fs = nullptr;
        // The free count is unused; only whether FatFs can determine it matters.
        if(f_getfree(mount_point[unit]->path, &free_clusters, &fs) != FR_OK) return false;
    }
    return true;
}

ZelkString* platform_boot_read_manifest_path(const char* pointer_path) {
    FIL file;
    if(f_open(&file, pointer_path, FA_READ) != FR_OK) return nullptr;
    char buffer[256];
    memset(buffer, 0, sizeof(buffer));
    UINT got = 0;
    // Asking for 256 bytes tells a 255-byte text, which leaves a terminating zero in the cleared
    // buffer, from a longer one, which fills the buffer and is refused.
    FRESULT read = f_read(&file, buffer, sizeof(buffer), &got);
    f_close(&file);
    if(read != FR_OK || got == 0 || got > kPlatformBootPointerMax) return nullptr;
    ZelkString* text = zelk_string_alloc_set_str(buffer);
    // The storage paths' prefixes become drives; the separator after the
    // prefix stays, which FatFs reads as one.
    if(zelk_string_start_with_str(text, "/ext")) {
        zelk_string_replace_at(text, 0, 4, "1:/");
    } else if(zelk_string_start_with_str(text, "/bkp")) {
        zelk_string_replace_at(text, 0, 4, "0:/");
    }
    return text;
}

UpdateManifest* platform_boot_load_update_config(const char* manifest_path) {
    FIL file;
    if(f_open(&file, manifest_path, FA_READ) != FR_OK) return nullptr;
    UpdateManifest* manifest = nullptr;
    const FSIZE_t size = f_size(&file);
    if(size >= 1 && size <= kPlatformBootManifestMax) {
        char* text = static_cast<char*>(malloc(size_t(size) + 1));
        if(read_all(&file, text, size_t(size))) {
            text[size] = '\0';
            manifest = updater_manifest_alloc();
            if(!updater_manifest_init_from_memory(manifest, text, size_t(size))) {
                updater_manifest_free(manifest);
                manifest = nullptr;
            }
        }
        free(text);
    }
    f_close(&file);
    return manifest;
}

bool platform_boot_load_and_verify_stage(UpdateManifest* manifest, void** data, size_t* size) {
    *data = nullptr;
    *size = 0;
    const ZelkString* path = updater_manifest_get_path(manifest, UpdateManifestPathStage);
    if(!path || zelk_string_size(path) == 0) return false;
    FIL file;
    if(f_open(&file, zelk_string_get_cstr(path), FA_READ) != FR_OK) return false;
    bool ok = false;
    const FSIZE_t stage_size = f_size(&file);
    if(stage_size >= 1 && stage_size <= kPlatformBootStageMax) {
        void* buffer = malloc(size_t(stage_size));
        // The CRC-32 is computed only after a complete read, because && stops at the first
        // failure.
        ok = read_all(&file, buffer, size_t(stage_size)) &&
             crc32_calc_buffer(0, buffer, size_t(stage_size)) == updater_manifest_get_updater_stage_crc32(manifest);
        if(ok) {
            *data = buffer;
            *size = size_t(stage_size);
        } else {
            free(buffer);
        }
    }
    f_close(&file);
    return ok;
}

void platform_boot_jump_to_stage(void* data, size_t size) {
    // Interrupts go off before the copy, since a handler running during it could use data that the
    // stage has already overwritten.
    __zelk_critical_enter();
    // The stage lands over the firmware's data and heap, often over part of
    // its own buffer: the copy must tolerate the overlap.
    memmove((void*)chip_memory(CHIP_SRAM_BASE, size), data, size);
    zelk_hal_cortex_jump(ZelkHalCortexJumpSRAM);
}

void platform_boot_exec_update(ZelkString** pointer_text, bool* mounted) {
    *mounted = false;
    *pointer_text = nullptr;
    if(!platform_boot_update_mount_fs()) return;
    *mounted = true;
    *pointer_text = platform_boot_read_manifest_path(kPointerFile);
    if(!*pointer_text) return;
    UpdateManifest* manifest = platform_boot_load_update_config(zelk_string_get_cstr(*pointer_text));
    if(!manifest) return;
    // The folder is cut from a copy, because the caller still owns the full text.
    ZelkString* folder = zelk_string_alloc_set_str(zelk_string_get_cstr(*pointer_text));
    const size_t slash = zelk_string_search_rchar(folder, '/', 0);
    if(slash != ZELK_STRING_NOT_FOUND) zelk_string_left(folder, slash);
    updater_manifest_prefix_paths(manifest, zelk_string_get_cstr(folder));
    zelk_string_free(folder);
    void* stage = nullptr;
    size_t stage_size = 0;
    const bool loaded = platform_boot_load_and_verify_stage(manifest, &stage, &stage_size);
    updater_manifest_free(manifest);
    if(!loaded) return;
    platform_boot_jump_to_stage(stage, stage_size);
}

void platform_boot_to_update() {
    platform_boot_update_sys_init();
    ZelkString* pointer_text = nullptr;
    bool mounted = false;
    // Coming back from this call means that no stage was started.
    platform_boot_exec_update(&pointer_text, &mounted);
    if(mounted) platform_boot_update_sys_deinit();
    if(pointer_text) zelk_string_free(pointer_text);
}
