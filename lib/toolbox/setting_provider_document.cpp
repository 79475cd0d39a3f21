// The document half of the setting provider: structure checks, migrations
// and the per-type reset, load and save of settings on the cJSON tree.
//
// The document is marked pending only when a store really changes it, so a
// load of a sound file followed by a save of the same values writes
// nothing.
#include "json_document_i.h"
#include "setting_provider_i.h"

#include <zelk/core/check.h>
#include <zelk/core/log.h>

#include <cstdlib>
#include <cstring>

#define TAG "SettingProvider"

namespace {

// Gives log lines something printable for a structure without a name; passing a null pointer to %s
// would be undefined. Only the structure functions need it, because check_setting refuses a null
// name for the other types.
const char* display_name(const SettingProviderSetting* setting) {
    return setting->name != nullptr ? setting->name : "anonymous";
}

// The interface pointer is untyped, so the cast is right only when Interface matches
// setting->type. Each caller is reached through the setting_type_actions row for its type, which
// keeps the two in step.
template <typename Interface>
const Interface* interface_of(const SettingProviderSetting* setting) {
    return static_cast<const Interface*>(setting->interface);
}

// Stores into the document. A member of the right JSON type is updated in
// place (keeping its position); otherwise every member of that name goes and
// a new one is added at the end.
void json_write_number(SettingProvider* provider, cJSON* node, const char* name, double value) {
    cJSON* item = cJSON_GetObjectItem(node, name);
    if(cJSON_IsNumber(item)) {
        // The comparison is on the double, not on valueint. A document holding 3.7 loads as the
        // int 3, and saving that 3 finds 3.7 != 3, so the member is rewritten and the document
        // becomes pending.
        if(item->valuedouble == value) return;
        // The helper updates valueint along with valuedouble. Assigning valuedouble alone would
        // leave int_load, which reads valueint, with the old number.
        cJSON_SetNumberHelper(item, value);
    } else {
        // A missing member also lands here, since the cJSON type checks are false for null.
        // Clearing the name first matters when a member of another type exists: adding alone would
        // leave two members of that name, and the lookup returns the first.
        json_document::delete_all(node, name);
        zelk_check(cJSON_AddNumberToObject(node, name, value));
    }
    provider->is_write_pending = true;
}

void json_write_int(SettingProvider* provider, cJSON* node, const char* name, int value) {
    json_write_number(provider, node, name, double(value));
}

void json_write_float(SettingProvider* provider, cJSON* node, const char* name, float value) {
    json_write_number(provider, node, name, double(value));
}

void json_write_bool(SettingProvider* provider, cJSON* node, const char* name, bool value) {
    cJSON* item = cJSON_GetObjectItem(node, name);
    if(cJSON_IsBool(item)) {
        if(json_document::is_bool_equal(item, value)) return;
        // In cJSON the low byte of type holds the kind and the higher bits hold flags, such as the
        // one for a constant key. Replacing only the low byte turns false into true and keeps
        // those flags.
        item->type = (item->type & ~0xFF) | (value ? cJSON_True : cJSON_False);
    } else {
        json_document::delete_all(node, name);
        zelk_check(cJSON_AddBoolToObject(node, name, value));
    }
    provider->is_write_pending = true;
}

void json_write_string(SettingProvider* provider, cJSON* node, const char* name, const char* value) {
    cJSON* item = cJSON_GetObjectItem(node, name);
    if(cJSON_IsString(item) && item->valuestring != nullptr) {
        if(json_document::is_string_equal(item, value)) return;
        zelk_check(cJSON_SetValuestring(item, value));
    } else {
        json_document::delete_all(node, name);
        zelk_check(cJSON_AddStringToObject(node, name, value));
    }
    provider->is_write_pending = true;
}

// The object member of a named structure, made (empty) when missing or of
// another type.
cJSON* structure_object(SettingProvider* provider, cJSON* node, const SettingProviderSetting* setting) {
    if(setting->name == nullptr) return node;
    cJSON* item = cJSON_GetObjectItem(node, setting->name);
    if(cJSON_IsObject(item)) return item;
    json_document::delete_all(node, setting->name);
    item = cJSON_AddObjectToObject(node, setting->name);
    zelk_check(item);
    provider->is_write_pending = true;
    return item;
}

// Offsets of inner settings count from the start of the enclosing structure, so they add up on the
// way down: a structure at offset 16 with a member at offset 4 reaches byte 20. Null stays null,
// which lets a reset of the document alone pass through nested structures.
void* inner_field(void* field, const SettingProviderSetting* inner) {
    return field != nullptr ? static_cast<char*>(field) + inner->field_offset : nullptr;
}

// ---- Bool

void bool_reset(SettingProvider* provider, cJSON* node, const SettingProviderSetting* setting, void* field) {
    const bool value = interface_of<SettingProviderBoolInterface>(setting)->default_value;
    // The value of a secret setting is left out of the log, while its name is still printed. Every
    // log line that could show a value needs this branch.
    if(setting->is_secret) {
        ZELK_LOG_D(TAG, "Loading default for \"%s\"", setting->name);
    } else {
        ZELK_LOG_D(TAG, "Loading default for \"%s\": %s", setting->name, value ? "true" : "false");
    }
    json_write_bool(provider, node, setting->name, value);
    if(field != nullptr) *static_cast<bool*>(field) = value;
}

// A missing member or one of another type is not an error for the caller: the default goes to both
// field and document, so the document is repaired and becomes pending. Numbers such as 0 or 1 do
// not count as bool here.
void bool_load(SettingProvider* provider, cJSON* node, const SettingProviderSetting* setting, void* field) {
    const cJSON* item = cJSON_GetObjectItem(node, setting->name);
    if(!cJSON_IsBool(item)) {
        ZELK_LOG_W(TAG, "Failed to load \"%s\" as bool...", setting->name);
        bool_reset(provider, node, setting, field);
        return;
    }
    *static_cast<bool*>(field) = cJSON_IsTrue(item);
}

bool bool_save(SettingProvider* provider, cJSON* node, const SettingProviderSetting* setting, void* field) {
    json_write_bool(provider, node, setting->name, *static_cast<const bool*>(field));
    return true;
}

// ---- Int

void int_reset(SettingProvider* provider, cJSON* node, const SettingProviderSetting* setting, void* field) {
    const int value = interface_of<SettingProviderIntInterface>(setting)->default_value;
    if(setting->is_secret) {
        ZELK_LOG_D(TAG, "Loading default for \"%s\"", setting->name);
    } else {
        ZELK_LOG_D(TAG, "Loading default for \"%s\": %d", setting->name, value);
    }
    json_write_int(provider, node, setting->name, value);
    if(field != nullptr) *static_cast<int*>(field) = value;
}

void int_load(SettingProvider* provider, cJSON* node, const SettingProviderSetting* setting, void* field) {
    const auto* interface = interface_of<SettingProviderIntInterface>(setting);
    const cJSON* item = cJSON_GetObjectItem(node, setting->name);
    if(!cJSON_IsNumber(item)) {
        ZELK_LOG_W(TAG, "Failed to load \"%s\" as int...", setting->name);
        int_reset(provider, node, setting, field);
        return;
    }
    // cJSON derives valueint from the parsed double by cutting off the fraction and clamping to
    // the int range, so 3.7 gives 3 and 1e12 gives INT_MAX. The callback below judges this
    // converted value.
    const int value = item->valueint;
    if(interface->is_valid_callback != nullptr && !interface->is_valid_callback(setting, value)) {
        if(setting->is_secret) {
            ZELK_LOG_W(TAG, "Invalid \"%s\" value...", setting->name);
        } else {
            ZELK_LOG_W(TAG, "Invalid \"%s\" value: %d...", setting->name, value);
        }
        int_reset(provider, node, setting, field);
        return;
    }
    *static_cast<int*>(field) = value;
}

// An invalid value is refused rather than replaced: the function returns false and leaves both
// document and field untouched. This differs from int_load, which falls back to the default.
bool int_save(SettingProvider* provider, cJSON* node, const SettingProviderSetting* setting, void* field) {
    const auto* interface = interface_of<SettingProviderIntInterface>(setting);
    const int value = *static_cast<const int*>(field);
    if(interface->is_valid_callback != nullptr && !interface->is_valid_callback(setting, value)) {
        if(setting->is_secret) {
            ZELK_LOG_W(TAG, "Invalid \"%s\" save attempt", setting->name);
        } else {
            ZELK_LOG_W(TAG, "Invalid \"%s\" save attempt with value: %d", setting->name, value);
        }
        return false;
    }
    json_write_int(provider, node, setting->name, value);
    return true;
}

// ---- Float

void float_reset(SettingProvider* provider, cJSON* node, const SettingProviderSetting* setting, void* field) {
    const float value = interface_of<SettingProviderFloatInterface>(setting)->default_value;
    if(setting->is_secret) {
        ZELK_LOG_D(TAG, "Loading default for \"%s\"", setting->name);
    } else {
        ZELK_LOG_D(TAG, "Loading default for \"%s\": %f", setting->name, double(value));
    }
    json_write_float(provider, node, setting->name, value);
    if(field != nullptr) *static_cast<float*>(field) = value;
}

void float_load(SettingProvider* provider, cJSON* node, const SettingProviderSetting* setting, void* field) {
    const auto* interface = interface_of<SettingProviderFloatInterface>(setting);
    const cJSON* item = cJSON_GetObjectItem(node, setting->name);
    if(!cJSON_IsNumber(item)) {
        ZELK_LOG_W(TAG, "Failed to load \"%s\" as float...", setting->name);
        float_reset(provider, node, setting, field);
        return;
    }
    // Narrowing comes before validation so that the callback sees exactly the float that would be
    // stored in the field, not the double from the document.
    const float value = json_document::narrow_to_float(item->valuedouble);
    if(interface->is_valid_callback != nullptr && !interface->is_valid_callback(setting, value)) {
        if(setting->is_secret) {
            ZELK_LOG_W(TAG, "Invalid \"%s\" value...", setting->name);
        } else {
            ZELK_LOG_W(TAG, "Invalid \"%s\" value: %f...", setting->name, double(value));
        }
        float_reset(provider, node, setting, field);
        return;
    }
    *static_cast<float*>(field) = value;
}

bool float_save(SettingProvider* provider, cJSON* node, const SettingProviderSetting* setting, void* field) {
    const auto* interface = interface_of<SettingProviderFloatInterface>(setting);
    const float value = *static_cast<const float*>(field);
    if(interface->is_valid_callback != nullptr && !interface->is_valid_callback(setting, value)) {
        if(setting->is_secret) {
            ZELK_LOG_W(TAG, "Invalid \"%s\" save attempt", setting->name);
        } else {
            ZELK_LOG_W(TAG, "Invalid \"%s\" save attempt with value: %f", setting->name, double(value));
        }
        return false;
    }
    json_write_float(provider, node, setting->name, value);
    return true;
}

// ---- Texts (String, ZelkString)

void log_text_default(const SettingProviderSetting* setting, const char* value) {
    if(setting->is_secret) {
        ZELK_LOG_D(TAG, "Loading default for \"%s\"", setting->name);
    } else {
        ZELK_LOG_D(TAG, "Loading default for \"%s\": \"%s\"", setting->name, value);
    }
}

void log_text_invalid(const SettingProviderSetting* setting, const char* value) {
    if(setting->is_secret) {
        ZELK_LOG_W(TAG, "Invalid \"%s\" value...", setting->name);
    } else {
        ZELK_LOG_W(TAG, "Invalid \"%s\" value: %s...", setting->name, value);
    }
}

void log_text_refused(const SettingProviderSetting* setting, const char* value) {
    if(setting->is_secret) {
        ZELK_LOG_W(TAG, "Invalid \"%s\" save attempt", setting->name);
    } else {
        ZELK_LOG_W(TAG, "Invalid \"%s\" save attempt with value: %s", setting->name, value);
    }
}

// max_length is the size of the field including the terminator. With max_length 8, seven
// characters fit and eight do not; with 0 nothing fits, not even an empty text. strnlen stops at
// the limit, so an unterminated field is never read past its end.
bool string_fits(const SettingProviderStringInterface* interface, const char* value) {
    return strnlen(value, interface->max_length) < interface->max_length;
}

void string_reset(SettingProvider* provider, cJSON* node, const SettingProviderSetting* setting, void* field) {
    const auto* interface = interface_of<SettingProviderStringInterface>(setting);
    zelk_check(interface->default_value);
    // A default that does not fit is treated as a programming error and stops here, before
    // document or field changes. The check also guarantees that the strncpy below leaves a
    // terminated text.
    zelk_check(string_fits(interface, interface->default_value));
    log_text_default(setting, interface->default_value);
    json_write_string(provider, node, setting->name, interface->default_value);
    // strncpy fills the rest of the field with zeros up to max_length, so nothing of a longer
    // previous text remains behind the terminator.
    if(field != nullptr) strncpy(static_cast<char*>(field), interface->default_value, interface->max_length);
}

void string_load(SettingProvider* provider, cJSON* node, const SettingProviderSetting* setting, void* field) {
    const auto* interface = interface_of<SettingProviderStringInterface>(setting);
    const cJSON* item = cJSON_GetObjectItem(node, setting->name);
    if(!cJSON_IsString(item) || item->valuestring == nullptr) {
        ZELK_LOG_W(TAG, "Failed to load \"%s\" as string...", setting->name);
        string_reset(provider, node, setting, field);
        return;
    }
    const char* value = item->valuestring;
    // The length test must stay first: the callback then only sees texts that fit the field, and
    // the strncpy at the end always has room for the terminator.
    if(!string_fits(interface, value) ||
       (interface->is_valid_callback != nullptr && !interface->is_valid_callback(setting, value))) {
        // value points into the document member that string_reset is about to overwrite, so the
        // rejected text has to be logged before the reset.
        log_text_invalid(setting, value);
        string_reset(provider, node, setting, field);
        return;
    }
    strncpy(static_cast<char*>(field), value, interface->max_length);
}

bool string_save(SettingProvider* provider, cJSON* node, const SettingProviderSetting* setting, void* field) {
    const auto* interface = interface_of<SettingProviderStringInterface>(setting);
    const char* value = static_cast<const char*>(field);
    // The field is memory filled by the program and may lack a terminator. This test has to come
    // before the callback and before json_write_string, which both take value as a plain C string.
    if(!string_fits(interface, value)) {
        // Not terminated within the field: never print past its end.
        if(setting->is_secret) {
            ZELK_LOG_W(TAG, "Invalid \"%s\" save attempt", setting->name);
        } else {
            // The precision limits the output to max_length characters, which is what makes
            // printing an unterminated field possible.
            ZELK_LOG_W(TAG, "Invalid \"%s\" save attempt with value: %.*s", setting->name, int(interface->max_length),
                       value);
        }
        return false;
    }
    if(interface->is_valid_callback != nullptr && !interface->is_valid_callback(setting, value)) {
        log_text_refused(setting, value);
        return false;
    }
    json_write_string(provider, node, setting->name, value);
    return true;
}

// The field holds a pointer to a ZelkString, not the string itself, hence the double indirection.
// The owner of the structure must allocate the string before a load, a save or a reset with a
// field; a null pointer stops at the check.
ZelkString* zelk_string_field(void* field) {
    ZelkString* string = *static_cast<ZelkString**>(field);
    zelk_check(string);
    return string;
}

void zelk_string_reset(SettingProvider* provider, cJSON* node, const SettingProviderSetting* setting, void* field) {
    const auto* interface = interface_of<SettingProviderZelkStringInterface>(setting);
    zelk_check(interface->default_value);
    log_text_default(setting, interface->default_value);
    json_write_string(provider, node, setting->name, interface->default_value);
    // The text is copied into the existing string object. The pointer in the field stays the same,
    // so other holders of it see the new text.
    if(field != nullptr) zelk_string_set_str(zelk_string_field(field), interface->default_value);
}

void zelk_string_load(SettingProvider* provider, cJSON* node, const SettingProviderSetting* setting, void* field) {
    const auto* interface = interface_of<SettingProviderZelkStringInterface>(setting);
    const cJSON* item = cJSON_GetObjectItem(node, setting->name);
    if(!cJSON_IsString(item) || item->valuestring == nullptr) {
        ZELK_LOG_W(TAG, "Failed to load \"%s\" as string...", setting->name);
        zelk_string_reset(provider, node, setting, field);
        return;
    }
    ZelkString* string = zelk_string_field(field);
    // The callback takes a ZelkString, so the candidate is placed in the caller's string before it
    // is judged. A refused text is therefore in the field for a moment, until zelk_string_reset
    // replaces it with the default.
    zelk_string_set_str(string, item->valuestring);
    if(interface->is_valid_callback != nullptr && !interface->is_valid_callback(setting, string)) {
        // Logging has to precede the reset, which changes the very member that item->valuestring
        // belongs to.
        log_text_invalid(setting, item->valuestring);
        zelk_string_reset(provider, node, setting, field);
    }
}

bool zelk_string_save(SettingProvider* provider, cJSON* node, const SettingProviderSetting* setting, void* field) {
    const auto* interface = interface_of<SettingProviderZelkStringInterface>(setting);
    const ZelkString* string = zelk_string_field(field);
    if(interface->is_valid_callback != nullptr && !interface->is_valid_callback(setting, string)) {
        log_text_refused(setting, zelk_string_get_cstr(string));
        return false;
    }
    json_write_string(provider, node, setting->name, zelk_string_get_cstr(string));
    return true;
}

// ---- Custom

void custom_reset(SettingProvider* provider, cJSON* node, const SettingProviderSetting* setting, void* field) {
    const auto* interface = interface_of<SettingProviderCustomInterface>(setting);
    zelk_check(interface->default_value);
    zelk_check(interface->serialize_callback);
    zelk_check(interface->default_value_size > 0);
    ZelkString* text = zelk_string_alloc();
    // A default that its own serializer refuses is a broken record.
    zelk_check(interface->serialize_callback(setting, text, interface->default_value));
    if(setting->is_secret) {
        ZELK_LOG_D(TAG, "Loading default for \"%s\"", setting->name);
    } else {
        ZELK_LOG_D(TAG, "Loading default for \"%s\": %s", setting->name, zelk_string_get_cstr(text));
    }
    json_write_string(provider, node, setting->name, zelk_string_get_cstr(text));
    // Freeing is possible at this point because cJSON keeps its own copy of the text. It must stay
    // below both the log call and the write, which read from the string.
    zelk_string_free(text);
    // This is a flat copy: a pointer inside the default value would then be shared by the field
    // and the default. The field must have room for default_value_size bytes.
    if(field != nullptr) memcpy(field, interface->default_value, interface->default_value_size);
}

void custom_load(SettingProvider* provider, cJSON* node, const SettingProviderSetting* setting, void* field) {
    const auto* interface = interface_of<SettingProviderCustomInterface>(setting);
    zelk_check(interface->deserialize_callback);
    const cJSON* item = cJSON_GetObjectItem(node, setting->name);
    if(!cJSON_IsString(item) || item->valuestring == nullptr) {
        ZELK_LOG_W(TAG, "Failed to load \"%s\" as custom...", setting->name);
        custom_reset(provider, node, setting, field);
        return;
    }
    ZelkString* text = zelk_string_alloc_set_str(item->valuestring);
    // The callback writes straight into field and may have filled part of it before refusing. The
    // reset below then overwrites default_value_size bytes, so a half-converted value does not
    // stay within that range.
    const bool accepted = interface->deserialize_callback(setting, field, text);
    zelk_string_free(text);
    if(!accepted) {
        ZELK_LOG_W(TAG, "Invalid \"%s\" value...", setting->name);
        custom_reset(provider, node, setting, field);
    }
}

// There is no separate validity callback for custom settings; the serializer's return value
// decides. On false the document keeps its old text and the caller gets false.
bool custom_save(SettingProvider* provider, cJSON* node, const SettingProviderSetting* setting, void* field) {
    const auto* interface = interface_of<SettingProviderCustomInterface>(setting);
    zelk_check(interface->serialize_callback);
    ZelkString* text = zelk_string_alloc();
    const bool serialized = interface->serialize_callback(setting, text, field);
    if(serialized) {
        json_write_string(provider, node, setting->name, zelk_string_get_cstr(text));
    } else {
        ZELK_LOG_W(TAG, "Invalid \"%s\" save attempt", setting->name);
    }
    zelk_string_free(text);
    return serialized;
}

// ---- Structure

const SettingProviderStructureInterface* structure_interface(const SettingProviderSetting* setting) {
    const auto* interface = interface_of<SettingProviderStructureInterface>(setting);
    zelk_check(interface->inner_settings);
    zelk_check(interface->inner_settings_count >= 1);
    return interface;
}

void structure_reset(SettingProvider* provider, cJSON* node, const SettingProviderSetting* setting, void* field) {
    const auto* interface = structure_interface(setting);
    ZELK_LOG_D(TAG, "Loading default for \"%s\"", display_name(setting));
    // The object is fetched or created before the loop so that the members have a place to go.
    // Each of them is reset in turn, and members of the object that no inner setting describes are
    // kept.
    cJSON* object = structure_object(provider, node, setting);
    for(size_t i = 0; i < interface->inner_settings_count; i++) {
        const SettingProviderSetting* inner = &interface->inner_settings[i];
        setting_reset(provider, object, inner, inner_field(field, inner));
    }
}

void structure_load(SettingProvider* provider, cJSON* node, const SettingProviderSetting* setting, void* field) {
    const auto* interface = structure_interface(setting);
    cJSON* object = node;
    // An unnamed structure has no object that could be missing, so it skips this test and reads
    // its members from node itself.
    if(setting->name != nullptr) {
        object = cJSON_GetObjectItem(node, setting->name);
        if(!cJSON_IsObject(object)) {
            ZELK_LOG_W(TAG, "Failed to load \"%s\" as structure...", setting->name);
            structure_reset(provider, node, setting, field);
            return;
        }
    }
    // Each member repairs itself. If one of three is missing, only that one gets its default and
    // the other two keep their stored values.
    for(size_t i = 0; i < interface->inner_settings_count; i++) {
        const SettingProviderSetting* inner = &interface->inner_settings[i];
        setting_load(provider, object, inner, inner_field(field, inner));
    }
    // The structure's callback runs last because it judges the members together, for instance a
    // minimum against a maximum. When it refuses, all members go back to their defaults, including
    // those that were valid on their own.
    if(interface->is_valid_callback != nullptr && !interface->is_valid_callback(setting, field)) {
        ZELK_LOG_W(TAG, "Invalid \"%s\" value...", display_name(setting));
        structure_reset(provider, node, setting, field);
    }
}

bool structure_save(SettingProvider* provider, cJSON* node, const SettingProviderSetting* setting, void* field) {
    const auto* interface = structure_interface(setting);
    // Here the check of the whole comes first, before any serialization. The members' own checks
    // follow in the loop, and a single refusal there also ends the save.
    if(interface->is_valid_callback != nullptr && !interface->is_valid_callback(setting, field)) {
        ZELK_LOG_W(TAG, "Invalid \"%s\" save attempt", display_name(setting));
        return false;
    }
    // The members go into a new object first, so that a refused member
    // leaves the document as it was. Stores into that object say nothing
    // about the document itself.
    const bool was_pending = provider->is_write_pending;
    cJSON* fresh = cJSON_CreateObject();
    zelk_check(fresh);
    for(size_t i = 0; i < interface->inner_settings_count; i++) {
        const SettingProviderSetting* inner = &interface->inner_settings[i];
        if(!setting_save(provider, fresh, inner, inner_field(field, inner))) {
            cJSON_Delete(fresh);
            provider->is_write_pending = was_pending;
            return false;
        }
    }
    provider->is_write_pending = was_pending;

    if(setting->name != nullptr) {
        cJSON* old = cJSON_GetObjectItem(node, setting->name);
        // cJSON compares objects regardless of member order, so a mere reordering does not count
        // as a change. A member that the settings do not describe does: the objects then differ
        // and the replacement drops it, unlike in the unnamed case below.
        if(cJSON_IsObject(old) && cJSON_Compare(old, fresh, true)) {
            cJSON_Delete(fresh);
            return true;
        }
        if(old != nullptr) {
            // In place, under the setting's own spelling of the name.
            zelk_check(cJSON_ReplaceItemInObject(node, setting->name, fresh));
        } else {
            // The tree takes ownership of fresh here, as it does in the replacement above. Only
            // the branch with equal objects has to delete it.
            cJSON_AddItemToObject(node, setting->name, fresh);
        }
        provider->is_write_pending = true;
        return true;
    }

    // Anonymous: the object itself takes the new members, each replacing the
    // members of its name; members that no setting describes stay.
    while(fresh->child != nullptr) {
        cJSON* member = cJSON_DetachItemViaPointer(fresh, fresh->child);
        const cJSON* old = cJSON_GetObjectItem(node, member->string);
        if(old != nullptr && cJSON_Compare(old, member, true)) {
            cJSON_Delete(member);
            continue;
        }
        json_document::delete_all(node, member->string);
        cJSON_AddItemToObject(node, member->string, member);
        provider->is_write_pending = true;
    }
    // Only the empty container is left; its former members are either deleted or part of node.
    cJSON_Delete(fresh);
    return true;
}

// Guards the table lookup in setting_reset, setting_load and setting_save. These go through here
// for nested settings too, so a broken inner record is caught when it is reached.
void check_setting(const SettingProvider* provider, const SettingProviderSetting* setting) {
    zelk_check(provider);
    zelk_check(setting);
    zelk_check(setting->interface);
    // The cast to unsigned turns a negative type into a very large number, so one comparison
    // covers both ends of the table.
    zelk_check(unsigned(setting->type) < unsigned(SettingProviderSettingTypesCount));
    zelk_check(setting->name != nullptr || setting->type == SettingProviderSettingTypeStructure);
}

// Both pointers are null after setting_provider_alloc. They are set by
// setting_provider_document_take or json_structure_reset, one of which has to run before settings
// can be loaded, saved or reset.
void check_opened(const SettingProvider* provider) {
    zelk_check(provider);
    zelk_check(provider->json_root);
    zelk_check(provider->json_values);
}

}  // namespace

// Indexed by setting->type, so the rows must stand in the order of the type enumeration, and a new
// type needs its row at the matching place. A forgotten row at the end would compile and leave
// null function pointers.
const SettingTypeActions setting_type_actions[SettingProviderSettingTypesCount] = {
    {bool_reset, bool_load, bool_save},
    {int_reset, int_load, int_save},
    {float_reset, float_load, float_save},
    {string_reset, string_load, string_save},
    {zelk_string_reset, zelk_string_load, zelk_string_save},
    {custom_reset, custom_load, custom_save},
    {structure_reset, structure_load, structure_save},
};

// A null field is allowed and resets the document alone. The load and save entries below require a
// field because their functions dereference it.
void setting_reset(SettingProvider* provider, cJSON* node, const SettingProviderSetting* setting, void* field) {
    check_setting(provider, setting);
    setting_type_actions[setting->type].reset(provider, node, setting, field);
}

void setting_load(SettingProvider* provider, cJSON* node, const SettingProviderSetting* setting, void* field) {
    check_setting(provider, setting);
    zelk_check(field);
    setting_type_actions[setting->type].load(provider, node, setting, field);
}

bool setting_save(SettingProvider* provider, cJSON* node, const SettingProviderSetting* setting, void* field) {
    check_setting(provider, setting);
    zelk_check(field);
    return setting_type_actions[setting->type].save(provider, node, setting, field);
}

// The path is copied, but the migrations array is only referenced and must outlive the provider.
// calloc leaves the document pointers null and the pending flag false, so the provider starts
// without a document.
SettingProvider* setting_provider_alloc(const char* file_path, int settings_version,
                                        const SettingProviderMigration* migrations, size_t migrations_count) {
    zelk_check(file_path);
    zelk_check(settings_version >= 1);
    zelk_check(migrations != nullptr || migrations_count == 0);
    auto* provider = static_cast<SettingProvider*>(calloc(1, sizeof(SettingProvider)));
    zelk_check(provider);
    const size_t size = strlen(file_path) + 1;
    provider->file_path = static_cast<char*>(malloc(size));
    zelk_check(provider->file_path);
    memcpy(provider->file_path, file_path, size);
    provider->migrations = migrations;
    provider->migrations_count = migrations_count;
    provider->settings_version = settings_version;
    return provider;
}

void setting_provider_free(SettingProvider* provider) {
    zelk_check(provider);
    // json_version and json_values point into this tree and go with it, so they must not be
    // deleted separately. A pending change is not written here; it is lost with the tree.
    cJSON_Delete(provider->json_root);
    free(provider->file_path);
    free(provider);
}

// Replaces the tree with an empty one; for settings version 3 that is {"version":3,"values":{}}.
// Later loads find their members missing and fill in the defaults. Pointers previously taken from
// the old tree are invalid afterwards.
void json_structure_reset(SettingProvider* provider) {
    ZELK_LOG_I(TAG, "Resetting settings JSON, file: %s", provider->file_path);
    cJSON_Delete(provider->json_root);
    provider->json_root = cJSON_CreateObject();
    zelk_check(provider->json_root);
    provider->json_version = cJSON_AddNumberToObject(provider->json_root, "version", provider->settings_version);
    provider->json_values = cJSON_AddObjectToObject(provider->json_root, "values");
    zelk_check(provider->json_version && provider->json_values);
    provider->is_write_pending = true;
}

// Adopts a parsed document only after all checks have passed. On any other result the new tree is
// deleted and the provider keeps the document it had. The version number itself is not judged
// here; that is left to setting_provider_document_migrate.
SettingProviderDocumentCheck setting_provider_document_take(SettingProvider* provider, const char* text, size_t size) {
    cJSON* root = json_document::parse_object(text, size);
    if(root == nullptr) return SettingProviderDocumentNoRoot;
    cJSON* version = cJSON_GetObjectItem(root, "version");
    cJSON* values = cJSON_GetObjectItem(root, "values");
    SettingProviderDocumentCheck check = SettingProviderDocumentOk;
    if(!cJSON_IsNumber(version)) {
        check = SettingProviderDocumentNoVersion;
    } else if(!cJSON_IsObject(values)) {
        check = SettingProviderDocumentNoValues;
    }
    if(check != SettingProviderDocumentOk) {
        cJSON_Delete(root);
        return check;
    }
    // The old tree goes only now that the new one is accepted. All three pointers must change
    // together, since json_version and json_values are borrowed from json_root.
    cJSON_Delete(provider->json_root);
    provider->json_root = root;
    provider->json_version = version;
    provider->json_values = values;
    return SettingProviderDocumentOk;
}

void setting_provider_document_log_check(const SettingProvider* provider, SettingProviderDocumentCheck check) {
    switch(check) {
    case SettingProviderDocumentOk: break;
    case SettingProviderDocumentNoRoot:
        ZELK_LOG_W(TAG, "Missing or invalid JSON root object, file: %s", provider->file_path);
        break;
    case SettingProviderDocumentNoVersion:
        ZELK_LOG_W(TAG, "Missing or invalid \"version\" field, file: %s", provider->file_path);
        break;
    case SettingProviderDocumentNoValues:
        ZELK_LOG_W(TAG, "Missing or invalid \"values\" field, file: %s", provider->file_path);
        break;
    }
}

// Brings the document up one version at a time: from 1 to 3 it needs the steps with target_version
// 2 and 3. On failure, changes made by earlier steps stay in the tree while "version" is not yet
// raised, so the caller must not go on with this document as if it were current.
bool setting_provider_document_migrate(SettingProvider* provider) {
    // Needs an adopted document, as json_version is dereferenced without a check. The number is
    // copied up front because a step may delete or replace the member it came from.
    const int stored = provider->json_version->valueint;
    const int supported = provider->settings_version;
    if(stored == supported) {
        ZELK_LOG_D(TAG, "Version is up to date: v%d, file: %s", stored, provider->file_path);
        return true;
    }
    if(stored > supported) {
        ZELK_LOG_W(TAG, "Stored version: v%d is newer than supported: v%d, file: %s", stored, supported,
                   provider->file_path);
        return false;
    }
    for(int from = stored; from < supported; from++) {
        const SettingProviderMigration* migration = nullptr;
        // The array need not be sorted, as each step searches it from the start. If two entries
        // share a target, the first one is used.
        for(size_t i = 0; i < provider->migrations_count; i++) {
            if(provider->migrations[i].target_version == from + 1) {
                migration = &provider->migrations[i];
                break;
            }
        }
        if(migration == nullptr || migration->callback == nullptr) {
            ZELK_LOG_E(TAG, "Missing migration from: v%d to: v%d", from, from + 1);
            return false;
        }
        ZELK_LOG_D(TAG, "Migrating from: v%d to: v%d...", from, from + 1);
        if(!migration->callback(provider)) {
            ZELK_LOG_E(TAG, "Migration from: v%d to: v%d failed, file: %s", from, from + 1, provider->file_path);
            return false;
        }
        // A step may have replaced "values" (or the whole root's members).
        provider->json_values = cJSON_GetObjectItem(provider->json_root, "values");
        // Tested after every step, so the next callback and the final result can count on
        // json_values being an object.
        if(!cJSON_IsObject(provider->json_values)) {
            ZELK_LOG_E(TAG, "Migration from: v%d to: v%d failed, file: %s", from, from + 1, provider->file_path);
            return false;
        }
    }
    json_write_int(provider, provider->json_root, "version", supported);
    // The write may have added a new member, and a step may have removed the old one, so the
    // stored pointer has to be fetched again.
    provider->json_version = cJSON_GetObjectItem(provider->json_root, "version");
    // Set explicitly because a step can edit the tree directly without touching the flag, and
    // json_write_int stays silent if a step has already raised "version" itself.
    provider->is_write_pending = true;
    return true;
}

// value is the start of the caller's settings structure, and field_offset leads to the member.
// Stored data that is missing or invalid never surfaces as an error: the default is used, and the
// pending flag shows that the document was repaired.
void setting_provider_load(SettingProvider* provider, const SettingProviderSetting* setting, void* value) {
    check_opened(provider);
    zelk_check(value);
    zelk_check(setting);
    setting_load(provider, provider->json_values, setting, static_cast<char*>(value) + setting->field_offset);
}

bool setting_provider_save(SettingProvider* provider, const SettingProviderSetting* setting, const void* value) {
    check_opened(provider);
    zelk_check(value);
    zelk_check(setting);
    // The action table has one signature for reset, load and save, which takes a non-const field.
    // The save functions here only read through it, and the callbacks they pass it to must not
    // modify it either.
    void* field = const_cast<char*>(static_cast<const char*>(value)) + setting->field_offset;
    return setting_save(provider, provider->json_values, setting, field);
}

void setting_provider_reset(SettingProvider* provider, const SettingProviderSetting* setting, void* value) {
    check_opened(provider);
    zelk_check(setting);
    // The offset is added only to a real pointer. Null has to arrive as null, because the reset
    // functions take any other address as memory to write to.
    void* field = value != nullptr ? static_cast<char*>(value) + setting->field_offset : nullptr;
    setting_reset(provider, provider->json_values, setting, field);
}

// The tree stays owned by the provider, and the pointer is valid only until the document is
// replaced or the provider is freed. It is null before a document exists. Edits made through it do
// not set is_write_pending.
cJSON* setting_provider_get_json_root(SettingProvider* provider) {
    zelk_check(provider);
    return provider->json_root;
}

cJSON* setting_provider_get_json_values(SettingProvider* provider) {
    zelk_check(provider);
    return provider->json_values;
}
