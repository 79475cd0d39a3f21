// The factory reset: check the recovery bundle, format "/ext", have the
// recovery manifest installed and reboot into the update stage.
#include "factory_reset.h"

#include <power.h>
#include <storage.h>
#include <update_config.h>
#include <updater.h>

#include <zelk_hal_nvm.h>

#include <zelk/core/kernel.h>
#include <zelk/core/log.h>
#include <zelk/core/record.h>

#include <cstdio>

#define TAG "FactoryReset"

namespace {

constexpr uint32_t kApplyDelayMs = 100;

// The recovery manifest as the updater's prepare step checks it: Ok when it
// is fit to install.
UpdaterStatus check_recovery_manifest(Storage* storage) {
    if(!storage_file_exists(storage, FACTORY_RESET_RECOVERY_MANIFEST)) {
        ZELK_LOG_E(TAG, "Manifest file not found: %s", FACTORY_RESET_RECOVERY_MANIFEST);
        return UpdaterStatusInstallationPrepareManifestNotFound;
    }
    UpdateConfig* config = update_config_alloc();
    const UpdateConfigValidation validation = update_config_load(config, FACTORY_RESET_RECOVERY_MANIFEST);
    update_config_free(config);
    if(validation != UpdateConfigValidationOK) {
        ZELK_LOG_E(TAG, "Failed to load updater configuration: %s", update_config_validation_get_error_str(validation));
        return UpdaterStatusInstallationPrepareManifestInvalid;
    }
    return UpdaterStatusOk;
}

// Without the updater service: the pointer file and the boot mode, as the
// updater's prepare and apply steps leave them.
UpdaterStatus prepare_without_updater(Storage* storage) {
    UpdaterStatus status = check_recovery_manifest(storage);
    if(status == UpdaterStatusOk && !update_config_write_pointer_file(storage, FACTORY_RESET_RECOVERY_MANIFEST)) {
        ZELK_LOG_E(TAG, "Failed to set up pointer file");
        status = UpdaterStatusInstallationPreparePointerSetupFailure;
    }
    return status;
}

void apply_without_updater() {
    zelk_hal_nvm_set_boot_mode(ZelkHalNvmBootModeUpdate);
    ZELK_LOG_D(TAG, "Boot mode set to \"update\", device will reboot...");
    zelk_delay_ms(kApplyDelayMs);
    auto* power = static_cast<Power*>(zelk_record_open(RECORD_POWER));
    power_reboot(power, PowerRebootNormal);
    zelk_record_close(RECORD_POWER);
}

void print_prepare_failure(UpdaterStatus status) {
    printf("Factory reset prepare install failed: %s\r\n", updater_get_status_string(status));
}

}  // namespace

bool factory_reset_perform(Updater* updater, bool shipping_mode) {
    StorageRecord storage;
    printf("Performing factory reset...\r\n");
    fflush(stdout);

    // Nothing is erased unless the firmware to reinstall is there and valid.
    if(const UpdaterStatus status = check_recovery_manifest(storage.get()); status != UpdaterStatusOk) {
        print_prepare_failure(status);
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
    const UpdaterStatus status = updater ? updater_installation_prepare(updater, FACTORY_RESET_RECOVERY_MANIFEST, true)
                                         : prepare_without_updater(storage.get());
    if(status != UpdaterStatusOk) {
        print_prepare_failure(status);
        return false;
    }
    printf("Preparation for the installation is complete, device will reboot...\r\n");
    fflush(stdout);
    if(updater) {
        // The updater's thread resets the device.
        updater_installation_apply(updater, false);
    } else {
        apply_without_updater();
    }
    return true;
}
