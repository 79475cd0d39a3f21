// Small cJSON helpers shared by the flat settings files and the setting
// provider. Pure document work: no storage, no log, no runtime calls, so
// the fuzz targets can build them as they are.
#pragma once

#include <cjson/cJSON.h>

#include <cfloat>
#include <cstddef>

namespace json_document {

// The root of a settings file is always an object; any other document
// (an array, a bare number, or text that does not parse) gives nullptr.
inline cJSON* parse_object(const char* text, size_t size) {
    if(text == nullptr || size == 0) return nullptr;
    cJSON* root = cJSON_ParseWithLength(text, size);
    if(root != nullptr && !cJSON_IsObject(root)) {
        cJSON_Delete(root);
        return nullptr;
    }
    return root;
}

// Lookup ignores letter case, so a file can hold a key twice ("a" and
// "A"). Removing only the first would leave the other one to be found by
// the next read, so a replaced value would seem to come back.
inline bool delete_all(cJSON* object, const char* key) {
    bool deleted = false;
    while(cJSON_GetObjectItem(object, key) != nullptr) {
        cJSON_DeleteItemFromObject(object, key);
        deleted = true;
    }
    return deleted;
}

// A JSON number can be any double; converting one beyond the float range
// is undefined, so it is clamped to the largest float first.
inline float narrow_to_float(double value) {
    if(value > double(FLT_MAX)) return FLT_MAX;
    if(value < -double(FLT_MAX)) return -FLT_MAX;
    return float(value);
}

inline bool is_number_equal(const cJSON* item, double value) {
    return cJSON_IsNumber(item) && item->valuedouble == value;
}

inline bool is_string_equal(const cJSON* item, const char* value) {
    if(!cJSON_IsString(item) || item->valuestring == nullptr) return false;
    const char* a = item->valuestring;
    while(*a != '\0' && *a == *value) {
        ++a;
        ++value;
    }
    return *a == *value;
}

inline bool is_bool_equal(const cJSON* item, bool value) {
    return cJSON_IsBool(item) && bool(cJSON_IsTrue(item)) == value;
}

}  // namespace json_document
