// Misuse of the settings files that must halt the device, run one per child
// process (see settings_crash_test.cpp). Each case runs in the task
// "crasher". A document is made in memory, so no storage is needed.
#include "crash_cases.h"

#include "json_config_i.h"
#include "setting_provider_i.h"

namespace {

// The null second field means no validity check, so cases that use kInt as their interface cannot
// halt because of a refused default.
const SettingProviderIntInterface kInt = {1, nullptr};
// "abcd" takes 5 bytes with its terminator while the capacity is 4, so the default is one byte too
// long.
const SettingProviderStringInterface kLongDefault = {"abcd", nullptr, 4};

// Resetting the structure gives the provider a document in memory. Cases that start from here
// therefore get past the "not open" misuse and halt on their own fault; the *_before_open cases
// skip this helper on purpose.
SettingProvider* opened_provider() {
    SettingProvider* provider = setting_provider_alloc("/data/settings.json", 1, nullptr, 0);
    json_structure_reset(provider);
    return provider;
}

// Scratch target for the values. Its 16 bytes exceed both an int and the 4-byte string capacity,
// so the buffer is never the misuse under test.
int s_value[4];

}  // namespace

CRASH_CASE(provider_alloc_without_path, InTask) { setting_provider_alloc(nullptr, 1, nullptr, 0); }
CRASH_CASE(provider_alloc_version_0, InTask) { setting_provider_alloc("/data/settings.json", 0, nullptr, 0); }
CRASH_CASE(provider_alloc_count_without_table, InTask) { setting_provider_alloc("/data/settings.json", 1, nullptr, 2); }
CRASH_CASE(provider_load_before_open, InTask) {
    const SettingProviderSetting setting = {"a", &kInt, nullptr, 0, SettingProviderSettingTypeInt, false};
    setting_provider_load(setting_provider_alloc("/data/settings.json", 1, nullptr, 0), &setting, s_value);
}
CRASH_CASE(provider_save_before_open, InTask) {
    const SettingProviderSetting setting = {"a", &kInt, nullptr, 0, SettingProviderSettingTypeInt, false};
    setting_provider_save(setting_provider_alloc("/data/settings.json", 1, nullptr, 0), &setting, s_value);
}
// The null value is not the fault here: the fuzz target resets a setting with a null value on a
// provider that has a document. Only the absent document differs.
CRASH_CASE(provider_reset_before_open, InTask) {
    const SettingProviderSetting setting = {"a", &kInt, nullptr, 0, SettingProviderSettingTypeInt, false};
    setting_provider_reset(setting_provider_alloc("/data/settings.json", 1, nullptr, 0), &setting, nullptr);
}
CRASH_CASE(provider_load_without_value, InTask) {
    const SettingProviderSetting setting = {"a", &kInt, nullptr, 0, SettingProviderSettingTypeInt, false};
    setting_provider_load(opened_provider(), &setting, nullptr);
}
CRASH_CASE(provider_setting_without_interface, InTask) {
    const SettingProviderSetting setting = {"a", nullptr, nullptr, 0, SettingProviderSettingTypeInt, false};
    setting_provider_load(opened_provider(), &setting, s_value);
}
// The interface is present and the document exists, which leaves the type, one past the last real
// one, as the single thing wrong.
CRASH_CASE(provider_setting_type_out_of_range, InTask) {
    const SettingProviderSetting setting = {"a", &kInt, nullptr, 0, SettingProviderSettingTypesCount, false};
    setting_provider_reset(opened_provider(), &setting, s_value);
}
// A null name is used for the root structure in the fuzz target, but an int has to be stored under
// a key.
CRASH_CASE(provider_unnamed_int, InTask) {
    const SettingProviderSetting setting = {nullptr, &kInt, nullptr, 0, SettingProviderSettingTypeInt, false};
    setting_provider_save(opened_provider(), &setting, s_value);
}
CRASH_CASE(provider_string_default_too_long, InTask) {
    const SettingProviderSetting setting = {"a", &kLongDefault, nullptr, 0, SettingProviderSettingTypeString, false};
    setting_provider_reset(opened_provider(), &setting, s_value);
}
// A null default is allowed when a document exists, so the halt must come from the config having
// had neither text nor an empty document taken.
CRASH_CASE(json_config_read_without_document, InTask) {
    int32_t value = 0;
    json_config_read_int(json_config_alloc(), "brightness", &value, nullptr);
}
CRASH_CASE(json_config_write_without_key, InTask) {
    JsonConfig* config = json_config_alloc();
    json_config_take_empty(config);
    json_config_write_int(config, nullptr, 1);
}
CRASH_CASE(json_config_read_without_output, InTask) {
    JsonConfig* config = json_config_alloc();
    json_config_take_empty(config);
    json_config_read_str(config, "name", nullptr, "kivo");
}
CRASH_CASE(json_config_second_open, InTask) {
    JsonConfig* config = json_config_alloc();
    // Setting the flag by hand stands for a first open, which would need storage. The next call
    // then counts as the second one.
    config->opened = true;
    json_config_open(config, "/data/config.json");
}
