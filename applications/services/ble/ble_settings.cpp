// "enabled" in the service's "/data/settings.json" (version 1), read and
// written on the service thread, whose application id "ble" puts the file
// at /ext/apps_data/ble/settings.json.
#include "ble_i.h"

#include <toolbox/setting_provider.h>

#include <zelk/core/log.h>

#include <cstddef>

// Loads and saves one persisted flag through the setting provider, which finds it by a description
// in two levels: a root structure that lists one named entry with its offset in BleSettings. Each
// call allocates, opens, closes and frees a provider of its own, so nothing stays open between
// calls.
#define TAG "BLE"

namespace {

constexpr const char* kPath = "/data/settings.json";
constexpr int kVersion = 1;

typedef struct {
    bool enabled;
} BleSettings;

const SettingProviderBoolInterface kEnabled = {false};
const SettingProviderSetting kSettings[] = {
    {"enabled", &kEnabled, nullptr, offsetof(BleSettings, enabled), SettingProviderSettingTypeBool, false},
};
// The 1 is the number of entries in kSettings and has to grow with it.
const SettingProviderStructureInterface kRoot = {kSettings, 1, nullptr};
const SettingProviderSetting kSettingsRoot = {nullptr, &kRoot, nullptr, 0, SettingProviderSettingTypeStructure, false};

}  // namespace

bool ble_settings_load_enabled() {
    // Zeroed first, so a load that fills in nothing yields false.
    BleSettings settings = {};
    SettingProvider* provider = setting_provider_alloc(kPath, kVersion, nullptr, 0);
    setting_provider_open(provider);
    setting_provider_load(provider, &kSettingsRoot, &settings);
    setting_provider_close(provider);
    setting_provider_free(provider);
    return settings.enabled;
}

void ble_settings_save_enabled(bool enabled) {
    const BleSettings settings = {enabled};
    SettingProvider* provider = setting_provider_alloc(kPath, kVersion, nullptr, 0);
    setting_provider_open(provider);
    bool ok = setting_provider_save(provider, &kSettingsRoot, &settings);
    // The close stands before the && so that it runs even after a failed save; a failure of either
    // one is logged.
    ok = setting_provider_close(provider) && ok;
    setting_provider_free(provider);
    if(!ok) ZELK_LOG_E(TAG, "Settings not saved");
}
