#include "kivo_settings.h"

#include <storage.h>
#include <toolbox/settings_file.h>

#include <zelk/core/check.h>
#include <zelk/core/record.h>

#include <cjson/cJSON.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>

const char* const kivo_settings_default_theme_names[KivoSettingsProfileIdMax] = {"default", "keep_out"};

namespace {

constexpr std::array<const char*, KivoSettingsProfileIdMax> kPaths = {
    "/data/settings_kivo.json",
    "/data/settings_custom.json",
};

// A settings document is a few dozen bytes; anything far larger is not ours.
constexpr size_t kMaxFileSize = 4 * 1024;

struct StorageRecord {
    Storage* storage = static_cast<Storage*>(zelk_record_open(RECORD_STORAGE));
    ~StorageRecord() { zelk_record_close(RECORD_STORAGE); }
};

bool parse_document(const cJSON* root, KivoSettings* settings) {
    if(!cJSON_IsObject(root)) return false;
    const cJSON* version = cJSON_GetObjectItemCaseSensitive(root, "version");
    if(!cJSON_IsNumber(version) || version->valuedouble != 0.0) return false;
    const cJSON* theme = cJSON_GetObjectItemCaseSensitive(root, "theme");
    if(!cJSON_IsString(theme) || theme->valuestring == nullptr) return false;
    if(!kivo_theme_name_is_valid(theme->valuestring)) return false;
    strcpy(settings->theme_name, theme->valuestring);
    return true;
}

// The target's text, or false when it cannot be opened or read whole.
bool read_text(Storage* storage, const char* path, std::string& text) {
    File* file = storage_file_alloc(storage);
    bool ok = false;
    if(storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        const uint64_t size = storage_file_size(file);
        if(size > 0 && size <= kMaxFileSize) ok = settings_file::read_all(file, text);
    }
    storage_file_free(file);
    return ok;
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

bool kivo_settings_load(KivoSettings* settings, KivoSettingsProfileId profile_id) {
    zelk_check(settings);
    const char* path = kivo_settings_path(profile_id);
    StorageRecord record;
    std::string text;
    if(read_text(record.storage, path, text) && kivo_settings_parse(settings, text.c_str())) return true;
    // A save cut short by a reset leaves the new text whole in the sibling.
    text.clear();
    if(!settings_file::read_temp(record.storage, path, text) || !kivo_settings_parse(settings, text.c_str())) {
        return false;
    }
    settings_file::restore_temp(record.storage, path);
    return true;
}

bool kivo_settings_save(const KivoSettings* settings, KivoSettingsProfileId profile_id) {
    zelk_check(settings);
    const char* path = kivo_settings_path(profile_id);
    char* text = kivo_settings_print(settings);
    if(text == nullptr) return false;
    StorageRecord record;
    const bool ok = settings_file::write_replace(record.storage, path, text, strlen(text)) == settings_file::WriteOk;
    cJSON_free(text);
    return ok;
}
