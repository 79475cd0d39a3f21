/*
 * Builds and owns the manifest object on top of the JSON reader. Parsing hands the reader a
 * callback that copies the fields into the manifest, and it runs only for an accepted text, which
 * is why a refused one changes nothing. Reading from a file just loads the bytes and takes the
 * same route. One index-to-string lookup serves filling, freeing, prefixing and the path getter,
 * so they all depend on the order of UpdateManifestText.
 */
#include "update_manifest.h"

#include "update_manifest_json.h"

#include <toolbox/path.h>

#include <zelk/core/check.h>

#include <cstdlib>

namespace {

// The first five indexes equal the values of UpdateManifestPath, so a path value can be passed in
// directly. A new text needs a case here, or the loops over UpdateManifestTextCount would get a
// null string.
ZelkString* text_field(UpdateManifest* manifest, int text) {
    switch(text) {
    case UpdateManifestTextStage: return manifest->updater_stage;
    case UpdateManifestTextResources: return manifest->updater_resources;
    case UpdateManifestText917: return manifest->updater_sil_fw;
    case UpdateManifestText917Radio: return manifest->updater_sil_radio_fw;
    case UpdateManifestTextDfu: return manifest->updater_dfu;
    case UpdateManifestTextName: return manifest->update_name;
    default: return nullptr;
    }
}

// The texts live only as long as the parsed document, so their contents go into the manifest's own
// strings and no pointer is kept.
void fill(const UpdateManifestJson* json, void* context) {
    UpdateManifest* manifest = static_cast<UpdateManifest*>(context);
    manifest->version = json->version;
    manifest->target = json->target;
    manifest->updater_stage_crc32 = json->updater_stage_crc32;
    for(int i = 0; i < UpdateManifestTextCount; i++) zelk_string_set_str(text_field(manifest, i), json->text[i]);
}

}  // namespace

UpdateManifest* updater_manifest_alloc() {
    // malloc leaves the memory unset, so each field must get its value below; a new field has to
    // be added there too.
    UpdateManifest* manifest = static_cast<UpdateManifest*>(malloc(sizeof(UpdateManifest)));
    zelk_check(manifest != nullptr);
    manifest->version = 0;
    manifest->updater_stage_crc32 = 0;
    manifest->target = 0;
    manifest->updater_stage = zelk_string_alloc();
    manifest->updater_resources = zelk_string_alloc();
    manifest->updater_sil_fw = zelk_string_alloc();
    manifest->updater_sil_radio_fw = zelk_string_alloc();
    manifest->updater_dfu = zelk_string_alloc();
    manifest->update_name = zelk_string_alloc();
    return manifest;
}

void updater_manifest_free(UpdateManifest* manifest) {
    zelk_check(manifest != nullptr);
    for(int i = 0; i < UpdateManifestTextCount; i++) zelk_string_free(text_field(manifest, i));
    free(manifest);
}

bool updater_manifest_init_from_memory(UpdateManifest* manifest, const char* json, size_t size) {
    zelk_check(manifest != nullptr && json != nullptr);
    return update_manifest_json_parse(json, size, fill, manifest);
}

bool updater_manifest_init_from_file(UpdateManifest* manifest, File* file) {
    zelk_check(manifest != nullptr && file != nullptr);
    uint64_t size = storage_file_size(file);
    // The size comes from outside: a huge file must fail here, not exhaust
    // the heap.
    if(size == 0 || size > UPDATE_MANIFEST_MAX_SIZE) return false;
    // The size is at most 2047 here, so neither the cast nor the extra byte for the terminator can
    // overflow.
    char* text = static_cast<char*>(malloc(size_t(size) + 1));
    zelk_check(text != nullptr);
    // Goes back to the start because the caller may already have read from the file. A short read
    // counts as a failure, so a cut text never reaches the parser.
    bool result = storage_file_seek(file, 0, true) && storage_file_read(file, text, size_t(size)) == size;
    if(result) {
        text[size] = '\0';
        result = updater_manifest_init_from_memory(manifest, text, size_t(size));
    }
    free(text);
    return result;
}

// Each call adds the prefix again: "a.bin" prefixed twice with "/p" ends as "/p/p/a.bin", so call
// it once per parse.
void updater_manifest_prefix_paths(UpdateManifest* manifest, const char* prefix) {
    zelk_check(manifest != nullptr && prefix != nullptr);
    ZelkString* joined = zelk_string_alloc();
    // Stops before index 5, the update name, which is not a path.
    for(int i = 0; i < UPDATE_MANIFEST_PATH_COUNT; i++) {
        ZelkString* path = text_field(manifest, i);
        // Empty means that the bundle has no such part; joined with the prefix it would look like
        // a path to the folder.
        if(zelk_string_empty(path)) continue;
        path_concat(prefix, zelk_string_get_cstr(path), joined);
        zelk_string_set(path, joined);
    }
    zelk_string_free(joined);
}

uint32_t updater_manifest_get_version(const UpdateManifest* manifest) {
    zelk_check(manifest != nullptr);
    return manifest->version;
}

uint8_t updater_manifest_get_target(const UpdateManifest* manifest) {
    zelk_check(manifest != nullptr);
    return manifest->target;
}

uint32_t updater_manifest_get_updater_stage_crc32(const UpdateManifest* manifest) {
    zelk_check(manifest != nullptr);
    return manifest->updater_stage_crc32;
}

const ZelkString* updater_manifest_get_path(const UpdateManifest* manifest, UpdateManifestPath path) {
    zelk_check(manifest != nullptr);
    if(path < UpdateManifestPathStage || path > UpdateManifestPathDfu) return nullptr;
    // The cast only satisfies the shared lookup; nothing is written, and the result is const
    // again.
    return text_field(const_cast<UpdateManifest*>(manifest), path);
}
