// The factory reset: check the recovery bundle, format "/ext", point the
// update boot stage at the recovery manifest and reboot into it.
#include "factory_reset.h"

#include <power.h>
#include <storage.h>
#include <update_config.h>

#include <zelk_hal_nvm.h>

#include <zelk/core/kernel.h>
#include <zelk/core/log.h>
#include <zelk/core/record.h>

#include <cstdio>

#define TAG "FactoryReset"

namespace {

constexpr uint32_t kApplyDelayMs = 100;

// The updater's status texts for the steps of preparing an installation.
constexpr const char* kManifestNotFound = "Manifest not found";
constexpr const char* kManifestInvalid = "Failed to validate manifest";
constexpr const char* kPointerSetupFailure = "Failed to write pointer file";

// The recovery manifest as the updater's prepare step checks it: NULL when
// it is fit to install, else the status text.
const char* check_recovery_manifest(Storage* storage) {
    if(!storage_file_exists(storage, FACTORY_RESET_RECOVERY_MANIFEST)) {
        ZELK_LOG_E(TAG, "Manifest file not found: %s", FACTORY_RESET_RECOVERY_MANIFEST);
        return kManifestNotFound;
    }
    UpdateConfig* config = update_config_alloc();
    const UpdateConfigValidation validation = update_config_load(config, FACTORY_RESET_RECOVERY_MANIFEST);
    update_config_free(config);
    if(validation != UpdateConfigValidationOK) {
        ZELK_LOG_E(TAG, "Failed to load updater configuration: %s", update_config_validation_get_error_str(validation));
        return kManifestInvalid;
    }
    return nullptr;
}

}  // namespace

bool factory_reset_perform(Updater* updater, bool shipping_mode) {
    (void)updater;
    StorageRecord storage;
    printf("Performing factory reset...\r\n");
    fflush(stdout);

    // Nothing is erased unless the firmware to reinstall is there and valid.
    if(const char* error = check_recovery_manifest(storage.get())) {
        printf("Factory reset prepare install failed: %s\r\n", error);
        return false;
    }

    printf("Formatting EMMC...\r\n");
    fflush(stdout);
    const FS_Error formatted = storage_sd_format(storage.get(), "/ext");
    if(formatted == FSE_OK) {
        printf("EMMC was successfully formatted\r\n");
    } else {
        printf("EMMC formatting error: %s\r\n", storage_error_get_desc(formatted));
    }
    if(shipping_mode) zelk_hal_nvm_set_flag(ZelkHalNvmFlagRebootIntoShippingMode);

    printf("Resetting firmware to factory default...\r\n");
    fflush(stdout);
    const char* error = check_recovery_manifest(storage.get());
    if(!error && !update_config_write_pointer_file(storage.get(), FACTORY_RESET_RECOVERY_MANIFEST)) {
        ZELK_LOG_E(TAG, "Failed to set up pointer file");
        error = kPointerSetupFailure;
    }
    if(error) {
        printf("Factory reset prepare install failed: %s\r\n", error);
        return false;
    }
    printf("Preparation for the installation is complete, device will reboot...\r\n");
    fflush(stdout);

    zelk_hal_nvm_set_boot_mode(ZelkHalNvmBootModeUpdate);
    ZELK_LOG_D(TAG, "Boot mode set to \"update\", device will reboot...");
    zelk_delay_ms(kApplyDelayMs);
    auto* power = static_cast<Power*>(zelk_record_open(RECORD_POWER));
    power_reboot(power, PowerRebootNormal);
    zelk_record_close(RECORD_POWER);
    return true;
}
