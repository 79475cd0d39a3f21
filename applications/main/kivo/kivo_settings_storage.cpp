// The settings files on the card, through the storage client.
#include "kivo_settings.h"

#include <storage.h>
#include <toolbox/settings_file.h>

#include <zelk/core/check.h>

#include <cjson/cJSON.h>

#include <cstring>
#include <string>

namespace {

// A settings document is a few dozen bytes; anything far larger is not ours.
constexpr size_t kMaxFileSize = 4 * 1024;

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

bool kivo_settings_load(KivoSettings* settings, KivoSettingsProfileId profile_id) {
    zelk_check(settings);
    const char* path = kivo_settings_path(profile_id);
    StorageRecord record;
    std::string text;
    if(read_text(record.get(), path, text) && kivo_settings_parse(settings, text.c_str())) return true;
    // A save cut short by a reset leaves the new text whole in the sibling.
    text.clear();
    if(!settings_file::read_temp(record.get(), path, text) || !kivo_settings_parse(settings, text.c_str())) {
        return false;
    }
    settings_file::restore_temp(record.get(), path);
    return true;
}

bool kivo_settings_save(const KivoSettings* settings, KivoSettingsProfileId profile_id) {
    zelk_check(settings);
    const char* path = kivo_settings_path(profile_id);
    char* text = kivo_settings_print(settings);
    if(text == nullptr) return false;
    StorageRecord record;
    const bool ok = settings_file::write_replace(record.get(), path, text, strlen(text)) == settings_file::WriteOk;
    cJSON_free(text);
    return ok;
}
