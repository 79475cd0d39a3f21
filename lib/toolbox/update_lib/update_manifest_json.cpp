/*
 * Turns manifest text into a struct of plain values and lends it to a callback. Numbers and texts
 * are read first, then the paths are checked, and only then does the callback run, so it never
 * sees a refused manifest. The texts point into the parsed document, which is freed when the parse
 * function returns.
 */
#include "update_manifest_json.h"

// By relative path: this reader builds with cJSON alone (see CMakeLists.txt).
#include "../path_segments.h"

#include <cjson/cJSON.h>

#include <cmath>

namespace {

// Ordered by UpdateManifestText, since the index of a key is also the index of its text in the
// result.
constexpr const char* kTextKeys[UpdateManifestTextCount] = {
    "updater_stage", "updater_resources", "updater_sil_fw", "updater_sil_radio_fw", "updater_dfu", "update_name",
};

// The parsed document, freed on every return.
struct Document {
    cJSON* root;
    // Also runs when parsing failed and `root` is null, which cJSON_Delete accepts.
    ~Document() { cJSON_Delete(root); }
};

// With a `max` of 255, 7E0 gives 7, while 263, -7 and 7.25 all give 0. Callers cannot tell these
// from a missing member or a real 0.
uint32_t read_whole_number(const cJSON* root, const char* key, double max) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, key);
    if(!cJSON_IsNumber(item)) return 0;
    double value = item->valuedouble;
    // Also false for NaN; checked before the cast, which is undefined out
    // of range.
    if(!(value >= 0.0 && value <= max) || std::floor(value) != value) return 0;
    return static_cast<uint32_t>(value);
}

const char* read_text(const cJSON* root, const char* key) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, key);
    if(!cJSON_IsString(item) || item->valuestring == nullptr) return "";
    return item->valuestring;
}

}  // namespace

bool update_manifest_json_path_stays_inside(const char* path) { return !path_has_parent_segment(path); }

bool update_manifest_json_parse(const char* json, size_t size, UpdateManifestJsonCallback callback, void* context) {
    if(json == nullptr || size == 0) return false;
    Document document{cJSON_ParseWithLength(json, size)};
    if(document.root == nullptr) return false;

    UpdateManifestJson manifest;
    manifest.version = read_whole_number(document.root, "version", 4294967295.0);
    // The limit of 255 makes this cast lossless.
    manifest.target = static_cast<uint8_t>(read_whole_number(document.root, "target", 255.0));
    manifest.updater_stage_crc32 = read_whole_number(document.root, "updater_stage_crc32", 4294967295.0);
    for(int i = 0; i < UpdateManifestTextCount; i++) manifest.text[i] = read_text(document.root, kTextKeys[i]);
    // Covers the first five texts only; the name may contain "..".
    for(int i = 0; i < UPDATE_MANIFEST_PATH_COUNT; i++) {
        if(!update_manifest_json_path_stays_inside(manifest.text[i])) return false;
    }
    // Without a callback the call only checks the text.
    if(callback) callback(&manifest, context);
    return true;
}
