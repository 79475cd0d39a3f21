// Setting provider: a typed settings structure in memory mapped onto a
// versioned JSON file and back.
//
// The file is {"version": <n>, "values": {...}}. A module describes its
// structure once as a tree of SettingProviderSetting records; load fills
// the structure from the document, replacing every missing, mistyped or
// refused value by its default (and putting the default into the
// document); save stores the structure into the document; close writes the
// file when the document changed. Older files are migrated step by step;
// a file of a newer version, or one that cannot be read, is replaced by
// defaults. Member lookup ignores letter case.
//
// The file is written through a sibling "<path>.tmp" that is moved over the
// target, and open falls back to that sibling when the target cannot be
// read, so a reset during a write never costs the stored values.
//
// A provider belongs to one thread; there is no lock. Misuse (NULL
// arguments, a load, save or reset before open, a malformed setting
// record) halts the device. All log lines use the tag "SettingProvider".
#pragma once

#include <cstddef>

#include <zelk/core/zelk_string.h>

typedef struct cJSON cJSON;
typedef struct SettingProvider SettingProvider;
typedef struct SettingProviderSetting SettingProviderSetting;

typedef enum {
    SettingProviderSettingTypeBool = 0,
    SettingProviderSettingTypeInt = 1,
    SettingProviderSettingTypeFloat = 2,
    SettingProviderSettingTypeString = 3,
    SettingProviderSettingTypeZelkString = 4,
    SettingProviderSettingTypeCustom = 5,
    SettingProviderSettingTypeStructure = 6,
    SettingProviderSettingTypesCount = 7,
} SettingProviderSettingType;

// Turns a document of version target_version - 1 into one of
// target_version by editing the document (see the getters below).
typedef struct {
    int target_version;
    bool (*callback)(SettingProvider* provider);
} SettingProviderMigration;

struct SettingProviderSetting {
    // Member name; NULL only for an anonymous structure (the root), whose
    // members live directly in the object it is given.
    const char* name;
    // The interface record of `type` below.
    const void* interface;
    void* context;  // free for the owner
    // Of the field within the value passed in (for members of a structure,
    // within the structure's field).
    size_t field_offset;
    SettingProviderSettingType type;
    // A passphrase, key or token: log lines name the setting but never
    // show its value (refused values and defaults alike).
    bool is_secret;
};

// bool field; JSON true/false.
typedef struct {
    bool default_value;
} SettingProviderBoolInterface;

// int field; a JSON number, read through its integer value.
typedef struct {
    int default_value;
    bool (*is_valid_callback)(const SettingProviderSetting* setting, int value);  // or NULL
} SettingProviderIntInterface;

// float field; a JSON number.
typedef struct {
    float default_value;
    bool (*is_valid_callback)(const SettingProviderSetting* setting, float value);  // or NULL
} SettingProviderFloatInterface;

// char array field of max_length bytes, terminator included; a JSON string.
typedef struct {
    const char* default_value;
    bool (*is_valid_callback)(const SettingProviderSetting* setting, const char* value);  // or NULL
    size_t max_length;
} SettingProviderStringInterface;

// The field holds a ZelkString* that the owner allocated; a JSON string.
typedef struct {
    const char* default_value;
    bool (*is_valid_callback)(const SettingProviderSetting* setting, const ZelkString* value);  // or NULL
} SettingProviderZelkStringInterface;

// Any field, stored as the JSON string that the serializer makes.
typedef struct {
    const void* default_value;  // a value of the field's type
    bool (*serialize_callback)(const SettingProviderSetting* setting, ZelkString* out, const void* value);
    bool (*deserialize_callback)(const SettingProviderSetting* setting, void* value, const ZelkString* in);
    size_t default_value_size;  // bytes of default_value copied into the field
} SettingProviderCustomInterface;

// A nested structure: a JSON object under the setting's name, or for an
// anonymous structure the object itself.
typedef struct {
    const SettingProviderSetting* inner_settings;
    size_t inner_settings_count;                                                          // at least 1
    bool (*is_valid_callback)(const SettingProviderSetting* setting, const void* value);  // or NULL
} SettingProviderStructureInterface;

// No file access yet. Halts for a NULL path, a version below 1 or a NULL
// migration table with a non-zero count; the table must outlive the
// provider.
SettingProvider* setting_provider_alloc(const char* file_path, int settings_version,
                                        const SettingProviderMigration* migrations, size_t migrations_count);
// Reads, checks and migrates the file; every problem gives a default
// document ({"version": settings_version, "values": {}}), written at close.
void setting_provider_open(SettingProvider* provider);
// Loads `setting` (usually the anonymous root structure) into `value`.
void setting_provider_load(SettingProvider* provider, const SettingProviderSetting* setting, void* value);
// Stores the values into the document; false (and the document unchanged)
// when a value was refused.
bool setting_provider_save(SettingProvider* provider, const SettingProviderSetting* setting, const void* value);
// Every default into the document and, when `value` is given, into it.
void setting_provider_reset(SettingProvider* provider, const SettingProviderSetting* setting, void* value);
// Writes the file when the document changed: true when nothing was to be
// written or the write worked. The document stays in memory.
bool setting_provider_close(SettingProvider* provider);
// Frees document, path and provider without writing.
void setting_provider_free(SettingProvider* provider);

// For migrations: the document and its "values" object (owned by the
// provider). A migration may edit either; the provider looks "values" up
// again after every step.
cJSON* setting_provider_get_json_root(SettingProvider* provider);
cJSON* setting_provider_get_json_values(SettingProvider* provider);
