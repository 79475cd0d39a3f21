// The file half of the setting provider: open (read, check, migrate) and
// close (write when pending).
#include "setting_provider_i.h"
#include "settings_file.h"

#include <storage.h>

#include <zelk/core/check.h>
#include <zelk/core/log.h>

#include <cstring>
#include <string>

#define TAG "SettingProvider"

namespace {

// The target's text, with its own warning when it cannot be had.
bool read_target(Storage* storage, const char* path, std::string& text) {
    File* file = storage_file_alloc(storage);
    bool read = false;
    if(!storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        ZELK_LOG_W(TAG, "Failed to open file for read: %s", path);
    } else if(!settings_file::read_all(file, text)) {
        ZELK_LOG_W(TAG, "Failed to read file: %s", path);
    } else {
        read = true;
    }
    storage_file_free(file);
    return read;
}

}  // namespace

// Tries the target, then the sibling, then falls back to defaults. A document from either file
// goes through the same migration.
void setting_provider_open(SettingProvider* provider) {
    zelk_check(provider);
    StorageRecord record;

    std::string text;
    bool sound = false;
    // An empty file reads successfully and logs no warning in read_target, but it holds no
    // document, so it is sent on to the sibling like an unreadable one.
    if(read_target(record.get(), provider->file_path, text) && !text.empty()) {
        // The outcome is logged for the target only; a sibling that is refused below adds no log
        // line here.
        const SettingProviderDocumentCheck check = setting_provider_document_take(provider, text.data(), text.size());
        setting_provider_document_log_check(provider, check);
        sound = check == SettingProviderDocumentOk;
    }
    if(!sound) {
        // A write cut short leaves the new text in the sibling.
        std::string saved;
        if(settings_file::read_temp(record.get(), provider->file_path, saved) &&
           setting_provider_document_take(provider, saved.data(), saved.size()) == SettingProviderDocumentOk) {
            ZELK_LOG_I(TAG, "Restored settings from: %s", settings_file::temp_path(provider->file_path).c_str());
            // Reached only after the sibling's text was accepted as a document, so a damaged
            // sibling never gets this far.
            settings_file::restore_temp(record.get(), provider->file_path);
            sound = true;
        }
    }
    // The order matters: migration runs only on a document that was accepted, and a migration that
    // fails ends in defaults just like having no usable file.
    if(!sound || !setting_provider_document_migrate(provider)) json_structure_reset(provider);
}

bool setting_provider_close(SettingProvider* provider) {
    zelk_check(provider);
    // With no pending change the storage record is not even constructed, and a provider without a
    // document may be closed.
    if(!provider->is_write_pending) return true;
    provider->is_write_pending = false;
    zelk_check(provider->json_root);

    char* text = cJSON_Print(provider->json_root);
    if(text == nullptr) {
        ZELK_LOG_E(TAG, "Failed to write file: %s", provider->file_path);
        return false;
    }
    StorageRecord record;
    // The length excludes the terminator, so the file holds the JSON text alone.
    const settings_file::WriteResult result =
        settings_file::write_replace(record.get(), provider->file_path, text, strlen(text));
    // The text came from cJSON's allocator and has to go back through cJSON_free. Freeing it
    // before the switch covers the success and failure returns alike.
    cJSON_free(text);
    switch(result) {
    case settings_file::WriteOk: return true;
    case settings_file::WriteOpenFailed:
        ZELK_LOG_E(TAG, "Failed to open file for write: %s", provider->file_path);
        return false;
    // Leaves the switch for the shared error log and the false result below.
    case settings_file::WriteFailed: break;
    }
    ZELK_LOG_E(TAG, "Failed to write file: %s", provider->file_path);
    return false;
}
