// Inside of the setting provider: the provider and the document half of the
// module (everything but the file access), which builds without storage.
#pragma once

#include "setting_provider.h"

#include <cjson/cJSON.h>

#include <cstddef>

struct SettingProvider {
    char* file_path;  // owned copy
    const SettingProviderMigration* migrations;
    size_t migrations_count;
    int settings_version;  // the version this program supports, at least 1
    cJSON* json_root;      // NULL until open
    cJSON* json_version;   // members of json_root
    cJSON* json_values;
    bool is_write_pending;
};

// Every action takes the object that holds the setting's member (for an
// anonymous structure the object itself), the setting, and the field or
// NULL (reset only).
typedef struct {
    void (*reset)(SettingProvider* provider, cJSON* node, const SettingProviderSetting* setting, void* field);
    void (*load)(SettingProvider* provider, cJSON* node, const SettingProviderSetting* setting, void* field);
    bool (*save)(SettingProvider* provider, cJSON* node, const SettingProviderSetting* setting, void* field);
} SettingTypeActions;

extern const SettingTypeActions setting_type_actions[SettingProviderSettingTypesCount];

void setting_reset(SettingProvider* provider, cJSON* node, const SettingProviderSetting* setting, void* field);
void setting_load(SettingProvider* provider, cJSON* node, const SettingProviderSetting* setting, void* field);
bool setting_save(SettingProvider* provider, cJSON* node, const SettingProviderSetting* setting, void* field);

typedef enum {
    SettingProviderDocumentOk,
    SettingProviderDocumentNoRoot,
    SettingProviderDocumentNoVersion,
    SettingProviderDocumentNoValues,
} SettingProviderDocumentCheck;

// Parses `text` and checks its structure; only a sound document replaces
// the provider's one.
SettingProviderDocumentCheck setting_provider_document_take(SettingProvider* provider, const char* text, size_t size);
// Logs the check's failure for the provider's file.
void setting_provider_document_log_check(const SettingProvider* provider, SettingProviderDocumentCheck check);
// Brings the document to settings_version; false when that is not possible.
bool setting_provider_document_migrate(SettingProvider* provider);
// The default document {"version": settings_version, "values": {}}, pending.
void json_structure_reset(SettingProvider* provider);
