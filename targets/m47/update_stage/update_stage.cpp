// The update-stage program: the program that the update boot stage copies to
// the start of RAM and starts. It follows the pointer file to the manifest,
// applies what the session file names and resets into the result.
//
// The write order keeps a bootable device after a cut at any write:
//   1. the co-processor's images (radio stack, then firmware), each stored by
//      its boot loader whole or not at all;
//   2. the resources, unpacked over "/ext" file by file;
//   3. the firmware image, written into the flash bank beside the running
//      one, read back and compared, and only then taken by swapping the banks
//      (one option-byte write, at the next reset);
//   4. the session file and the pointer file removed.
// A cut before step 3 ends leaves the old firmware starting (the boot mode is
// Normal again by now); a cut after it, the new one. A step that fails stops
// the stage there: the firmware is not switched after a failed co-processor
// image, and the session file stays behind as the sign of an unfinished
// update.
//
// It runs as the firmware does, on the kernel, with the storage service and,
// when the session names co-processor images, the link service.
#include <build_record.h>
#include <intercom.h>
#include <sl_updater.h>
#include <storage.h>
#include <storage_bsp.h>
#include <toolbox/tar/tar_archive.h>
#include <update_config.h>
#include <update_session.h>
#include <version/version.h>

#include <toolbox/crc32_calc.h>

#include <zelk/core/kernel.h>
#include <zelk/core/log.h>
#include <zelk/core/record.h>
#include <zelk/core/semaphore.h>
#include <zelk/core/thread.h>
#include <zelk/zelk.h>
#include <zelk_hal.h>
#include <zelk_hal_cortex.h>
#include <zelk_hal_serial.h>
#include <zelk_hal_version.h>

#include <chip/bus.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char* kTag = "UpdateStage";

// The co-processor's images: attempts at falling line rates, and how long
// its boot loader may take to install each.
constexpr uint8_t kCoprocessorAttempts = 3;
constexpr uint32_t kRadioStackInstallSeconds = 30;
constexpr uint32_t kFirmwareInstallSeconds = 15;
constexpr uint32_t kLinkSyncTimeoutMs = 30000;

constexpr size_t kPointerMax = 255;
constexpr size_t kChunk = 4096;  // a multiple of the flash's 16-byte unit

// The start of a host executable: the form of a firmware image here.
constexpr uint8_t kImageMagic[4] = {0x7F, 'E', 'L', 'F'};

void start_service(const char* name, const char* appid, uint32_t stack, ZelkThreadCallback entry) {
    ZelkThread* thread = zelk_thread_alloc_service(name, stack, entry, nullptr);
    zelk_thread_set_appid(thread, appid);
    zelk_thread_start(thread);
}

bool read_pointer(Storage* storage, std::string* manifest_path) {
    File* file = storage_file_alloc(storage);
    char text[kPointerMax + 1];
    size_t n = 0;
    if(storage_file_open(file, UPDATE_CONFIG_POINTER_FILE_PATH, FSAM_READ, FSOM_OPEN_EXISTING)) {
        n = storage_file_read(file, text, sizeof(text));
    }
    storage_file_free(file);
    if(n == 0 || n > kPointerMax) return false;
    manifest_path->assign(text, n);
    return true;
}

// The link is up once a channel can be opened; the opening thread is left
// waiting when it never is (the stage resets in the end).
ZelkSemaphore* s_link_up = nullptr;
int32_t open_link(void*) {
    Intercom* intercom = static_cast<Intercom*>(zelk_record_open(RECORD_INTERCOM));
    intercom_channel_open(intercom, IntercomChannelIdDebug, nullptr, nullptr);
    zelk_semaphore_release(s_link_up);
    return 0;
}

bool link_up() {
    start_service("IntercomSrv", "intercom", 2048, intercom_srv);
    s_link_up = zelk_semaphore_alloc(1, 0);
    ZelkThread* opener = zelk_thread_alloc_ex("UpdateStageLink", 2048, open_link, nullptr);
    zelk_thread_start(opener);
    return zelk_semaphore_acquire(s_link_up, zelk_ms_to_ticks(kLinkSyncTimeoutMs)) == ZelkStatusOk;
}

void log_progress(uint8_t phase, uint8_t percentage, void* context) {
    uint8_t* last = static_cast<uint8_t*>(context);
    if(phase == SL_UPDATER_PROGRESS_PHASE_UPLOADING && percentage / 25 != *last / 25) {
        ZELK_LOG_I(kTag, "Co-processor image: %u%%", percentage);
    }
    *last = percentage;
}

bool flash_coprocessor(const char* what, const ZelkString* path, bool stack, uint32_t install_seconds) {
    SlUpdater* updater = sl_updater_alloc();
    uint8_t last = 0;
    sl_updater_set_progress_callback(updater, log_progress, &last);
    bool ok = false;
    for(uint8_t throttle = 0; throttle < kCoprocessorAttempts && !ok; ++throttle) {
        ZELK_LOG_I(kTag, "Co-processor %s: %s, attempt %u at %lu baud", what, zelk_string_get_cstr(path), throttle + 1,
                   (unsigned long)sl_updater_baudrate[throttle].baudrate);
        last = 0;
        ok = sl_updater_run(updater, zelk_string_get_cstr(path), stack, install_seconds, throttle);
    }
    sl_updater_free(updater);
    if(ok)
        ZELK_LOG_I(kTag, "Co-processor %s flashed", what);
    else
        ZELK_LOG_E(kTag, "Co-processor %s failed", what);
    return ok;
}

bool unpack_resources(Storage* storage, const ZelkString* path) {
    ZELK_LOG_I(kTag, "Resources: %s", zelk_string_get_cstr(path));
    TarArchive* archive = tar_archive_alloc(storage);
    const bool ok = tar_archive_open(archive, zelk_string_get_cstr(path), TarOpenModeReadAuto) &&
                    tar_archive_unpack_to(archive, "/ext", nullptr);
    tar_archive_free(archive);
    if(ok)
        ZELK_LOG_I(kTag, "Resources unpacked");
    else
        ZELK_LOG_E(kTag, "Resources failed");
    return ok;
}

// CRC-32 of `size` bytes of the second bank, read as the CPU reads it.
uint32_t bank_crc(uint32_t size) {
    const uint32_t base = zelk_hal_flash_other_bank_address();
    uint32_t crc = 0;
    uint8_t buffer[kChunk];
    for(uint32_t at = 0; at < size; at += kChunk) {
        const uint32_t n = size - at < kChunk ? size - at : uint32_t(kChunk);
        for(uint32_t i = 0; i < n; i += 4) {
            const uint32_t word = chip_read32(base + at + i);
            memcpy(buffer + i, &word, n - i < 4 ? n - i : 4);
        }
        crc = crc32_calc_buffer(crc, buffer, n);
    }
    return crc;
}

bool write_firmware(Storage* storage, const ZelkString* path) {
    File* file = storage_file_alloc(storage);
    bool ok = storage_file_open(file, zelk_string_get_cstr(path), FSAM_READ, FSOM_OPEN_EXISTING);
    const uint64_t size = ok ? storage_file_size(file) : 0;
    uint8_t* buffer = static_cast<uint8_t*>(malloc(kChunk));
    uint8_t head[sizeof(kImageMagic)] = {};
    if(ok && (size < sizeof(head) || size > zelk_hal_flash_bank_size() ||
              storage_file_read(file, head, sizeof(head)) != sizeof(head) || memcmp(head, kImageMagic, sizeof(head)))) {
        ZELK_LOG_E(kTag, "Firmware: %s is no image for this device", zelk_string_get_cstr(path));
        ok = false;
    }
    if(ok) {
        ZELK_LOG_I(kTag, "Firmware: writing %lu bytes beside the running image", (unsigned long)size);
        ok = storage_file_seek(file, 0, true) && zelk_hal_flash_erase_other_bank();
    }
    uint32_t crc = 0;
    for(uint64_t at = 0; ok && at < size; at += kChunk) {
        const size_t n = size - at < kChunk ? size_t(size - at) : kChunk;
        ok = storage_file_read(file, buffer, n) == n;
        crc = crc32_calc_buffer(crc, buffer, n);
        ok = ok && zelk_hal_flash_program_other_bank(uint32_t(at), buffer, n);
    }
    free(buffer);
    storage_file_free(file);
    if(!ok) {
        ZELK_LOG_E(kTag, "Firmware: writing failed");
        return false;
    }
    const uint32_t written = bank_crc(uint32_t(size));
    if(written != crc) {
        ZELK_LOG_E(kTag, "Firmware: read back CRC %08lX, file %08lX", (unsigned long)written, (unsigned long)crc);
        return false;
    }
    if(!zelk_hal_flash_swap_banks()) {
        ZELK_LOG_E(kTag, "Firmware: the bank swap failed");
        return false;
    }
    ZELK_LOG_I(kTag, "Firmware: verified (CRC %08lX), banks swapped", (unsigned long)crc);
    return true;
}

bool apply(Storage* storage) {
    std::string manifest_path;
    if(!read_pointer(storage, &manifest_path)) {
        ZELK_LOG_E(kTag, "No pointer file");
        return false;
    }
    UpdateConfig* config = update_config_alloc();
    const UpdateConfigValidation validation = update_config_load(config, manifest_path.c_str());
    if(validation != UpdateConfigValidationOK) {
        ZELK_LOG_E(kTag, "Manifest %s: %s", manifest_path.c_str(), update_config_validation_get_error_str(validation));
        update_config_free(config);
        return false;
    }
    const UpdateManifest* manifest = update_config_get_manifest(config);
    UpdateSession session;
    bool ok = update_session_load(UPDATE_SESSION_FILE_PATH, &session);
    if(!ok) ZELK_LOG_E(kTag, "No session file");
    if(ok) {
        ZELK_LOG_I(kTag, "Applying %s: firmware %d, co-processor %d, radio stack %d, resources %d",
                   zelk_string_get_cstr(manifest->update_name), session.do_update_u5_firmware,
                   session.do_update_917_firmware, session.do_update_917_radio_stack, session.do_update_resources);
    }
    const bool coprocessor = session.do_update_917_radio_stack || session.do_update_917_firmware;
    if(ok && coprocessor && !link_up()) {
        ZELK_LOG_E(kTag, "The co-processor link is not up");
        ok = false;
    }
    if(ok && session.do_update_917_radio_stack) {
        ok = flash_coprocessor("radio stack", updater_manifest_get_path(manifest, UpdateManifestPath917Radio), true,
                               kRadioStackInstallSeconds);
    }
    if(ok && session.do_update_917_firmware) {
        ok = flash_coprocessor("firmware", updater_manifest_get_path(manifest, UpdateManifestPath917), false,
                               kFirmwareInstallSeconds);
    }
    if(ok && session.do_update_resources) {
        ok = unpack_resources(storage, updater_manifest_get_path(manifest, UpdateManifestPathResources));
    }
    if(ok && session.do_update_u5_firmware) {
        ok = write_firmware(storage, updater_manifest_get_path(manifest, UpdateManifestPathDfu));
    }
    update_config_free(config);
    if(ok) {
        storage_simply_remove(storage, UPDATE_SESSION_FILE_PATH);
        storage_simply_remove(storage, UPDATE_CONFIG_POINTER_FILE_PATH);
    }
    return ok;
}

int32_t stage_task(void*) {
    zelk_hal_init();
    zelk_hal_serial_control_set_logging_config(ZelkHalSerialIdUsart6, 230400);
    ZELK_LOG_I(kTag, "Update stage %s", version_get_version(version_get()));
    start_service("StorageSrv", "storage", 8192, storage_srv);
    const bool ok = apply(StorageRecord().get());
    if(ok)
        ZELK_LOG_I(kTag, "Update applied; restarting");
    else
        ZELK_LOG_E(kTag, "Update not applied; restarting");
    zelk_delay_ms(100);  // the last lines reach the log port
    zelk_hal_power_reset();
}

}  // namespace

int main() {
    zelk_init();
    firmware_register_build_record();
    zelk_hal_init_early();
    storage_bsp_install();
    ZelkThread* stage = zelk_thread_alloc_ex("UpdateStage", 8192, stage_task, nullptr);
    zelk_thread_set_appid(stage, "update_stage");
    zelk_thread_start(stage);
    zelk_run();
}
