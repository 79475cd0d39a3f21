// The updater's settings as setting-provider records, with their ranges.
#include "updater_i.h"

#include <toolbox/setting_provider.h>

#include <cstddef>

namespace {

// Describes the user's settings file to a setting provider and loads it into an UpdaterSettings. A
// table row ties a key to its default, its range check and the byte offset of its field, so a new
// setting needs a field, an interface record and a row that agree in type. The service later uses
// the intervals as timer periods and the window bounds as minutes of the day.
bool in_range(int value, int low, int high) { return value >= low && value <= high; }

bool startup_interval_is_valid(const SettingProviderSetting*, int value) { return in_range(value, 60000, 1200000); }
bool interval_is_valid(const SettingProviderSetting*, int value) { return in_range(value, 3600000, 72000000); }
// 1439 is 23:59, as 23 * 60 + 59, the largest value on_autoupdate_timer can compute from the
// clock; 1440 is refused.
bool minute_is_valid(const SettingProviderSetting*, int value) { return in_range(value, 0, 1439); }

const SettingProviderStringInterface kCheckUrl = {UPDATER_DEFAULT_CHECK_URL, nullptr, UPDATER_CHECK_URL_SIZE};
const SettingProviderStringInterface kCheckChannel = {"development", nullptr, UPDATER_CHECK_CHANNEL_SIZE};
const SettingProviderIntInterface kStartupInterval = {600000, startup_interval_is_valid};
const SettingProviderIntInterface kInterval = {18000000, interval_is_valid};
const SettingProviderBoolInterface kAutoupdateEnabled = {false};
const SettingProviderIntInterface kWindowStart = {120, minute_is_valid};
// With the start at 120 the default window runs from 02:00 to 05:00, and 05:00 itself is outside
// it.
const SettingProviderIntInterface kWindowEnd = {300, minute_is_valid};

// clang-format off
const SettingProviderSetting kSettings[] = {
    {"check_url", &kCheckUrl, nullptr, offsetof(UpdaterSettingsV1, check_url), SettingProviderSettingTypeString, false},
    {"check_channel_id", &kCheckChannel, nullptr, offsetof(UpdaterSettingsV1, check_channel_id),
     SettingProviderSettingTypeString, false},
    {"check_startup_interval", &kStartupInterval, nullptr, offsetof(UpdaterSettingsV1, check_startup_interval),
     SettingProviderSettingTypeInt, false},
    {"check_interval", &kInterval, nullptr, offsetof(UpdaterSettingsV1, check_interval),
     SettingProviderSettingTypeInt, false},
    {"autoupdate_enabled", &kAutoupdateEnabled, nullptr, offsetof(UpdaterSettingsV1, autoupdate_enabled),
     SettingProviderSettingTypeBool, false},
    {"autoupdate_interval_start", &kWindowStart, nullptr, offsetof(UpdaterSettingsV1, autoupdate_interval_start),
     SettingProviderSettingTypeInt, false},
    {"autoupdate_interval_end", &kWindowEnd, nullptr, offsetof(UpdaterSettingsV1, autoupdate_interval_end),
     SettingProviderSettingTypeInt, false},
};
// clang-format on

const SettingProviderStructureInterface kRoot = {kSettings, sizeof(kSettings) / sizeof(kSettings[0]), nullptr};
// The root sits at offset 0, so the offsets in kSettings count from the start of the struct given
// to updater_settings_load.
const SettingProviderSetting kRootSetting = {nullptr, &kRoot, nullptr, 0, SettingProviderSettingTypeStructure, false};

}  // namespace

void updater_settings_load(UpdaterSettings* settings) {
    SettingProvider* provider = setting_provider_alloc(UPDATER_SETTINGS_PATH, UPDATER_SETTINGS_VERSION, nullptr, 0);
    setting_provider_open(provider);
    setting_provider_load(provider, &kRootSetting, settings);
    // Freed without close: the file is the user's and is never written.
    setting_provider_free(provider);
}
