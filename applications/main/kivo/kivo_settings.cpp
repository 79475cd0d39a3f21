/*
 * Turns a settings record into JSON text and back, and gives each profile its file path and
 * default theme name. Parsing runs text through cJSON, checks the fields in order and fills the
 * caller's record only once they have all passed. Printing writes the same two fields, so its text
 * parses back as long as the theme name is valid.
 */
#include "kivo_settings.h"

#include <zelk/core/check.h>

#include <cjson/cJSON.h>

#include <array>
#include <cstdlib>
#include <cstring>

const char* const kivo_settings_default_theme_names[KivoSettingsProfileIdMax] = {"default", "keep_out"};

namespace {

constexpr std::array<const char*, KivoSettingsProfileIdMax> kPaths = {
    "/data/settings_kivo.json",
    "/data/settings_custom.json",
};

bool parse_document(const cJSON* root, KivoSettings* settings) {
    if(!cJSON_IsObject(root)) return false;
    const cJSON* version = cJSON_GetObjectItemCaseSensitive(root, "version");
    // Compared as a double because the integer value would be cut short: 0.5 must fail, as must
    // the string "0".
    if(!cJSON_IsNumber(version) || version->valuedouble != 0.0) return false;
    const cJSON* theme = cJSON_GetObjectItemCaseSensitive(root, "theme");
    if(!cJSON_IsString(theme) || theme->valuestring == nullptr) return false;
    // Must stay ahead of the copy: it caps the name at 63 bytes, which with the terminator just
    // fills theme_name.
    if(!kivo_theme_name_is_valid(theme->valuestring)) return false;
    strcpy(settings->theme_name, theme->valuestring);
    return true;
}

}  // namespace

const char* kivo_settings_path(KivoSettingsProfileId profile_id) {
    zelk_check(profile_id < KivoSettingsProfileIdMax);
    return kPaths[profile_id];
}

void kivo_settings_set_default(KivoSettings* settings, KivoSettingsProfileId profile_id) {
    zelk_check(settings);
    zelk_check(profile_id < KivoSettingsProfileIdMax);
    strcpy(settings->theme_name, kivo_settings_default_theme_names[profile_id]);
}

bool kivo_settings_parse(KivoSettings* settings, const char* text) {
    zelk_check(settings);
    if(text == nullptr) return false;
    // Malformed text gives a null root, which cJSON_IsObject rejects and cJSON_Delete ignores.
    cJSON* root = cJSON_Parse(text);
    // Into a copy, so that a failing document leaves the record as it was.
    KivoSettings parsed = *settings;
    const bool ok = parse_document(root, &parsed);
    cJSON_Delete(root);
    if(ok) *settings = parsed;
    return ok;
}

char* kivo_settings_print(const KivoSettings* settings) {
    zelk_check(settings);
    cJSON* root = cJSON_CreateObject();
    if(root == nullptr) return nullptr;
    char* text = nullptr;
    if(cJSON_AddNumberToObject(root, "version", 0) && cJSON_AddStringToObject(root, "theme", settings->theme_name)) {
        text = cJSON_Print(root);
    }
    cJSON_Delete(root);
    return text;
}
