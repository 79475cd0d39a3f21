// libFuzzer target for the settings documents: the input is taken as a
// flat settings file and as a setting provider document; both are read
// with defaults, changed, printed, and the printed text must parse again.
#include "json_config_i.h"
#include "setting_provider_i.h"

#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct Inner {
    bool on;
    int level;
};

// Members are reached through the offsetof entries in kMembers, so a changed type here needs a
// matching change there. secret is a pointer that must be allocated before a load and freed by the
// caller.
struct Values {
    bool flag;
    int count;
    float ratio;
    char name[6];
    ZelkString* secret;
    uint16_t code;
    Inner inner;
};

// Accepts -4 to 999. A count of 999 becomes 1000 after the increment in fuzz_setting_provider, so
// saving can also meet a value this check refuses.
bool count_valid(const SettingProviderSetting*, int value) { return value > -5 && value < 1000; }
// NaN is not equal to itself, so the first comparison refuses it. Negative numbers pass.
bool ratio_valid(const SettingProviderSetting*, float value) { return value == value && value < 10.0f; }
// An empty name passes: its first character is the terminator, so the read stays inside the
// string.
bool name_valid(const SettingProviderSetting*, const char* value) { return value[0] != 'x'; }
bool secret_valid(const SettingProviderSetting*, const ZelkString* value) { return zelk_string_size(value) != 3; }
// The longest text, "65535", needs 6 of the 8 bytes. For 13 the text is written but failure is
// returned, which exercises a serializer that refuses a value its deserializer accepts.
bool code_serialize(const SettingProviderSetting*, ZelkString* out, const void* value) {
    const uint16_t code = *static_cast<const uint16_t*>(value);
    char text[8];
    snprintf(text, sizeof(text), "%u", unsigned(code));
    zelk_string_set_str(out, text);
    return code != 13;
}
// Refuses text without digits (end has not moved), trailing characters as in "12a", and anything
// above 65535. Overflow needs no errno check, because strtoul then returns ULONG_MAX, which the
// range test catches. The value is written only once all checks have passed.
bool code_deserialize(const SettingProviderSetting*, void* value, const ZelkString* in) {
    char* end = nullptr;
    const unsigned long code = strtoul(zelk_string_get_cstr(in), &end, 10);
    if(end == zelk_string_get_cstr(in) || *end != '\0' || code > 65535) return false;
    *static_cast<uint16_t*>(value) = uint16_t(code);
    return true;
}
// Checks the members together: on with level 0 is refused although each is acceptable alone, while
// off allows any level. The defaults, off and 1, pass.
bool inner_valid(const SettingProviderSetting*, const void* value) {
    const Inner* inner = static_cast<const Inner*>(value);
    return !inner->on || inner->level > 0;
}

const SettingProviderBoolInterface kFlag = {true};
const SettingProviderIntInterface kCount = {3, count_valid};
const SettingProviderFloatInterface kRatio = {0.5f, ratio_valid};
// The capacity 6 must equal the size of Values::name. "kivo" uses 5 of it with the terminator.
const SettingProviderStringInterface kName = {"kivo", name_valid, 6};
const SettingProviderZelkStringInterface kSecret = {"", secret_valid};
const uint16_t kCodeDefault = 7;
const SettingProviderCustomInterface kCode = {&kCodeDefault, code_serialize, code_deserialize, sizeof(uint16_t)};
const SettingProviderBoolInterface kOn = {false};
const SettingProviderIntInterface kLevel = {1, nullptr};
// Offsets count from the start of Inner, not of Values; the entry for inner in kMembers supplies
// the rest.
const SettingProviderSetting kInnerMembers[] = {
    {"on", &kOn, nullptr, offsetof(Inner, on), SettingProviderSettingTypeBool, false},
    {"level", &kLevel, nullptr, offsetof(Inner, level), SettingProviderSettingTypeInt, false},
};
const SettingProviderStructureInterface kInner = {kInnerMembers, 2, inner_valid};
// Order matters: fuzz_setting_provider picks inner as kMembers[6]. The count 7 in kRoot is kept by
// hand too.
const SettingProviderSetting kMembers[] = {
    {"flag", &kFlag, nullptr, offsetof(Values, flag), SettingProviderSettingTypeBool, false},
    {"count", &kCount, nullptr, offsetof(Values, count), SettingProviderSettingTypeInt, false},
    {"ratio", &kRatio, nullptr, offsetof(Values, ratio), SettingProviderSettingTypeFloat, false},
    {"name", &kName, nullptr, offsetof(Values, name), SettingProviderSettingTypeString, false},
    {"secret", &kSecret, nullptr, offsetof(Values, secret), SettingProviderSettingTypeZelkString, true},
    {"code", &kCode, nullptr, offsetof(Values, code), SettingProviderSettingTypeCustom, false},
    {"inner", &kInner, nullptr, offsetof(Values, inner), SettingProviderSettingTypeStructure, false},
};
const SettingProviderStructureInterface kRoot = {kMembers, 7, nullptr};
const SettingProviderSetting kSettings = {nullptr, &kRoot, nullptr, 0, SettingProviderSettingTypeStructure, false};

// v1 -> v2 moves "values" under a new object; v2 -> v3 drops a member.
bool to_v2(SettingProvider* provider) {
    cJSON* root = setting_provider_get_json_root(provider);
    // Detaching unlinks the item without freeing it, so the pointer can be added back. If "values"
    // is absent, cJSON passes the null through and the step still succeeds.
    cJSON* values = cJSON_DetachItemFromObject(root, "values");
    cJSON_AddItemToObject(root, "values", values);
    // Lets the input itself choose a failing migration: a "fail" member makes the step return
    // false after the document has already been changed.
    return cJSON_GetObjectItem(values, "fail") == nullptr;
}
bool to_v3(SettingProvider* provider) {
    cJSON_DeleteItemFromObject(setting_provider_get_json_values(provider), "old");
    return true;
}
// Each entry pairs a target version with its step. The last, 3, equals the version given to
// setting_provider_alloc.
const SettingProviderMigration kMigrations[] = {{2, to_v2}, {3, to_v3}};

// Aborting is what makes libFuzzer record the input as a crash. cJSON_IsObject is false for null,
// so one test covers both a failed parse and a root that is not an object. The printed text
// belongs to the caller.
void must_parse_again(const cJSON* root) {
    char* text = cJSON_Print(root);
    if(text == nullptr) abort();
    cJSON* again = cJSON_Parse(text);
    if(!cJSON_IsObject(again)) abort();
    cJSON_Delete(again);
    cJSON_free(text);
}

void fuzz_json_config(const char* text, size_t size) {
    JsonConfig* config = json_config_alloc();
    // Refused text is replaced by an empty document, because reading a config without one halts.
    // The calls below thus run for every input.
    if(!json_config_take_text(config, text, size)) json_config_take_empty(config);
    int32_t number = 0;
    const int32_t number_default = 50;
    float ratio = 0;
    const float ratio_default = 0.5f;
    ZelkString* string = zelk_string_alloc();
    json_config_read_int(config, "brightness", &number, &number_default);
    // The key is "Volume" here and "volume" in the write below, as with "profile" and "PROFILE",
    // so keys that differ only in case are exercised.
    json_config_read_number(config, "Volume", &ratio, &ratio_default);
    json_config_read_str(config, "profile", string, "kivo");
    json_config_read_int(config, "absent", &number, nullptr);
    json_config_write_int(config, "brightness", number / 2);
    json_config_write_number(config, "volume", ratio);
    json_config_write_bool(config, "on", number % 2 == 0);
    json_config_write_str(config, "PROFILE", zelk_string_get_cstr(string));
    json_config_delete(config, "custom_url");
    zelk_string_free(string);
    // Must come before the discard, as it prints the root the config still holds.
    must_parse_again(config->root);
    json_config_discard(config);
}

void fuzz_setting_provider(const char* text, size_t size) {
    SettingProvider* provider = setting_provider_alloc("/data/settings.json", 3, kMigrations, 2);
    // Migration is tried only on a document that was taken. If either step fails, the structure is
    // reset, so load, save and reset have a document to work on, even after a half-done migration.
    if(setting_provider_document_take(provider, text, size) != SettingProviderDocumentOk ||
       !setting_provider_document_migrate(provider)) {
        json_structure_reset(provider);
    }
    Values values{};
    // The string has to exist before the load, which reaches it through the pointer in values.
    values.secret = zelk_string_alloc();
    setting_provider_load(provider, &kSettings, &values);
    values.count += 1;
    setting_provider_save(provider, &kSettings, &values);
    must_parse_again(provider->json_root);
    // Resets the nested structure with no value to fill, then the whole tree with one, covering
    // both forms of the call.
    setting_provider_reset(provider, &kMembers[6], nullptr);
    setting_provider_reset(provider, &kSettings, &values);
    must_parse_again(provider->json_root);
    zelk_string_free(values.secret);
    setting_provider_free(provider);
}

}  // namespace

// The bytes carry no terminator, so the size travels with the pointer. Both functions release what
// they allocate, since libFuzzer calls this many times in one process.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    fuzz_json_config(text, size);
    fuzz_setting_provider(text, size);
    return 0;
}
