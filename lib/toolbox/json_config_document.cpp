// The document half of JsonConfig: typed reads with defaults and the
// writes, all on the in-memory cJSON object.
#include "json_config_i.h"
#include "json_document_i.h"

#include <zelk/core/check.h>

#include <cstdlib>

namespace {

// Guards reads, writes and deletes alike. json_config_alloc zeroes the instance, so root is also
// NULL before the first open and an access made too early halts here as well.
void check_access(const JsonConfig* inst, const char* key) {
    zelk_check(inst);
    zelk_check(key);
    // An open that gave Error left no document to work on.
    zelk_check(inst->root);
}

// The member is replaced and moves to the end; an identical one is left
// where it is, so writing the same value again does not rewrite the file.
template <typename Same, typename Make>
JsonConfigStatus replace(JsonConfig* inst, const char* key, Same same, Make make) {
    check_access(inst, key);
    // An absent key arrives as NULL, for which the predicates answer false, so the member is then
    // added. They test the type too: writing true over a stored number 1 counts as a change.
    if(same(cJSON_GetObjectItem(inst->root, key))) return JsonConfigStatusOk;
    json_document::delete_all(inst->root, key);
    cJSON* item = make();
    zelk_check(item);
    // The object takes ownership of item and copies the key text, so the caller's key need not
    // outlive the call.
    cJSON_AddItemToObject(inst->root, key, item);
    inst->write_pending = true;
    return JsonConfigStatusOk;
}

}  // namespace

JsonConfig* json_config_alloc() {
    auto* inst = static_cast<JsonConfig*>(calloc(1, sizeof(JsonConfig)));
    zelk_check(inst);
    return inst;
}

bool json_config_take_text(JsonConfig* inst, const char* text, size_t size) {
    // Parsing comes before the old document is freed, so on false the instance keeps the document
    // it had.
    cJSON* root = json_document::parse_object(text, size);
    if(root == nullptr) return false;
    cJSON_Delete(inst->root);
    inst->root = root;
    return true;
}

void json_config_take_empty(JsonConfig* inst) {
    cJSON_Delete(inst->root);
    inst->root = cJSON_CreateObject();
    zelk_check(inst->root);
    // Marked although no value is set yet, so an empty object is still written when nothing else
    // follows.
    inst->write_pending = true;
}

void json_config_discard(JsonConfig* inst) {
    zelk_check(inst);
    // cJSON_Delete and free accept NULL, so an instance that was never opened can be discarded
    // too.
    cJSON_Delete(inst->root);
    free(inst->file_path);
    free(inst);
}

JsonConfigStatus json_config_read_int(JsonConfig* inst, const char* key, int32_t* val, const int32_t* val_default) {
    check_access(inst, key);
    zelk_check(val);
    const cJSON* item = cJSON_GetObjectItem(inst->root, key);
    // A number with a fraction counts as present: cJSON truncates it for valueint, so 2.9 is read
    // as 2 with Ok and stays 2.9 in the document.
    if(cJSON_IsNumber(item)) {
        *val = item->valueint;
        return JsonConfigStatusOk;
    }
    if(val_default != nullptr) {
        // The write also replaces a value of the wrong type: a stored string "80" with default
        // 8080 becomes the number 8080, and the result is still Missing.
        json_config_write_int(inst, key, *val_default);
        *val = *val_default;
    }
    return JsonConfigStatusMissing;
}

JsonConfigStatus json_config_read_number(JsonConfig* inst, const char* key, float* val, const float* val_default) {
    check_access(inst, key);
    zelk_check(val);
    const cJSON* item = cJSON_GetObjectItem(inst->root, key);
    if(cJSON_IsNumber(item)) {
        *val = json_document::narrow_to_float(item->valuedouble);
        return JsonConfigStatusOk;
    }
    if(val_default != nullptr) {
        json_config_write_number(inst, key, *val_default);
        *val = *val_default;
    }
    // Without a default, both val and the document keep what they held.
    return JsonConfigStatusMissing;
}

JsonConfigStatus json_config_read_str(JsonConfig* inst, const char* key, ZelkString* val, const char* val_default) {
    check_access(inst, key);
    zelk_check(val);
    const cJSON* item = cJSON_GetObjectItem(inst->root, key);
    if(cJSON_IsString(item) && item->valuestring != nullptr) {
        zelk_string_set_str(val, item->valuestring);
        return JsonConfigStatusOk;
    }
    if(val_default != nullptr) {
        json_config_write_str(inst, key, val_default);
        zelk_string_set_str(val, val_default);
    }
    return JsonConfigStatusMissing;
}

JsonConfigStatus json_config_write_int(JsonConfig* inst, const char* key, int32_t val) {
    return replace(
        inst, key, [val](const cJSON* item) { return json_document::is_number_equal(item, double(val)); },
        [val] { return cJSON_CreateNumber(double(val)); });
}

JsonConfigStatus json_config_write_number(JsonConfig* inst, const char* key, float val) {
    // Floats widen to double exactly, but 0.1 parsed from text is a different double than 0.1f, so
    // writing 0.1f over it counts as a change.
    return replace(
        inst, key, [val](const cJSON* item) { return json_document::is_number_equal(item, double(val)); },
        [val] { return cJSON_CreateNumber(double(val)); });
}

JsonConfigStatus json_config_write_bool(JsonConfig* inst, const char* key, bool val) {
    return replace(
        inst, key, [val](const cJSON* item) { return json_document::is_bool_equal(item, val); },
        [val] { return cJSON_CreateBool(val); });
}

JsonConfigStatus json_config_write_str(JsonConfig* inst, const char* key, const char* val) {
    zelk_check(val);
    return replace(
        inst, key, [val](const cJSON* item) { return json_document::is_string_equal(item, val); },
        [val] { return cJSON_CreateString(val); });
}

JsonConfigStatus json_config_delete(JsonConfig* inst, const char* key) {
    check_access(inst, key);
    // An absent key leaves write_pending as it was, so deleting nothing causes no write.
    if(json_document::delete_all(inst->root, key)) inst->write_pending = true;
    return JsonConfigStatusOk;
}
