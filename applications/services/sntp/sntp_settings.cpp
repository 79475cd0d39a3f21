// The time-sync settings as setting-provider records, with their range
// checks.
#include "sntp_i.h"

#include <cstddef>

namespace {

// Both ends belong to the range, so a boot delay of exactly 60 or 600 passes.
bool in_range(int value, int low, int high) { return value >= low && value <= high; }

const SettingProviderBoolInterface kIsEnabled = {true};
// The size given here is that of the field in SntpSettings, terminator included; the two must stay
// equal or a long address could run past the field.
const SettingProviderStringInterface kServerAddress = {SNTP_DEFAULT_SERVER_ADDRESS, nullptr, SNTP_SERVER_ADDRESS_SIZE};
// 240 minutes is four hours, which sntp_timezone_offset_to_text writes as "+04:00". Each number in
// these records lies inside the range of the check beside it, and a changed default must keep to
// that.
const SettingProviderIntInterface kTimezoneOffset = {240, timezone_offset_is_valid};
const SettingProviderIntInterface kBootDelay = {300, boot_delay_is_valid};
// Three hours, above the two-hour minimum that its check sets.
const SettingProviderIntInterface kBackgroundSyncInterval = {10800, background_sync_interval_is_valid};
const SettingProviderIntInterface kRetrySyncInterval = {600, retry_sync_interval_is_valid};

// sizeof of a string literal counts the terminator, so an address of 63 characters still passes
// and one of 64 stops the build.
static_assert(sizeof(SNTP_DEFAULT_SERVER_ADDRESS) <= SNTP_SERVER_ADDRESS_SIZE, "the default time server is too long");

// The member table is defined further down; its extern declaration in sntp_i.h lets it be named
// here already.
const SettingProviderStructureInterface kRoot = {sntp_v1_settings, SntpSettingV1IdxCount, nullptr};

}  // namespace

// Twelve hours west to fourteen hours east, in minutes.
bool timezone_offset_is_valid(const SettingProviderSetting*, int value) { return in_range(value, -720, 840); }
bool boot_delay_is_valid(const SettingProviderSetting*, int value) { return in_range(value, 60, 600); }
bool background_sync_interval_is_valid(const SettingProviderSetting*, int value) {
    return in_range(value, 7200, 172800);
}
bool retry_sync_interval_is_valid(const SettingProviderSetting*, int value) { return in_range(value, 300, 3600); }

// clang-format off
const SettingProviderSetting sntp_v1_settings[SntpSettingV1IdxCount] = {
    {"is_enabled", &kIsEnabled, nullptr, offsetof(SntpSettings, is_enabled), SettingProviderSettingTypeBool, false},
    {"server_address", &kServerAddress, nullptr, offsetof(SntpSettings, server_address),
     SettingProviderSettingTypeString, false},
    {"timezone_offset", &kTimezoneOffset, nullptr, offsetof(SntpSettings, timezone_offset),
     SettingProviderSettingTypeInt, false},
    {"boot_delay", &kBootDelay, nullptr, offsetof(SntpSettings, boot_delay), SettingProviderSettingTypeInt, false},
    {"background_sync_interval", &kBackgroundSyncInterval, nullptr,
     offsetof(SntpSettings, background_sync_interval), SettingProviderSettingTypeInt, false},
    {"retry_sync_interval", &kRetrySyncInterval, nullptr, offsetof(SntpSettings, retry_sync_interval),
     SettingProviderSettingTypeInt, false},
};
// clang-format on

const SettingProviderSetting sntp_v1_settings_root = {nullptr, &kRoot, nullptr, 0, SettingProviderSettingTypeStructure,
                                                      false};

// A provider is made for this one call and freed again, so no file state is kept between calls.
// The root record has offset 0, so member offsets count from the start of the settings structure.
void sntp_settings_load(SntpSettings* settings) {
    SettingProvider* provider = setting_provider_alloc(SNTP_SETTINGS_PATH, SNTP_SETTINGS_VERSION, nullptr, 0);
    setting_provider_open(provider);
    setting_provider_load(provider, &sntp_v1_settings_root, settings);
    // Defaults that stood in for missing or refused values are written back;
    // a card that cannot take them leaves them in memory only.
    setting_provider_close(provider);
    setting_provider_free(provider);
}

// Success needs two steps: save accepts the values, then close reports whether the file was
// written. handle_set_settings relies on this to keep memory and file in agreement.
bool sntp_settings_store(const SntpSettings* settings) {
    SettingProvider* provider = setting_provider_alloc(SNTP_SETTINGS_PATH, SNTP_SETTINGS_VERSION, nullptr, 0);
    setting_provider_open(provider);
    bool ok = setting_provider_save(provider, &sntp_v1_settings_root, settings);
    // A refused value ends the attempt here without calling close; the provider is freed on either
    // path.
    ok = ok && setting_provider_close(provider);
    setting_provider_free(provider);
    return ok;
}
