/*
 * Turns an update manifest into a set of yes/no steps and carries them through a small JSON file.
 * One side fills the struct from the manifest and saves it; the other loads the file, which bounds
 * its size and passes the text to the parser. Writing and parsing walk the same key table, so both
 * sides use the same keys.
 */
#include "update_session.h"

#include <toolbox/json_config.h>
#include <storage.h>

#include <zelk/core/record.h>

#include <cjson/cJSON.h>

#include <cstdlib>
#include <cstring>

namespace {

// The file's members, in the order they are written.
struct Member {
    const char* key;
    bool UpdateSession::*field;
};
// A new flag needs a row here to be written and read; after a key is renamed, files saved under
// the old key read as false for it.
constexpr Member kMembers[] = {
    {"do_update_u5_firmware", &UpdateSession::do_update_u5_firmware},
    {"do_update_917_firmware", &UpdateSession::do_update_917_firmware},
    {"do_update_917_radio_stack", &UpdateSession::do_update_917_radio_stack},
    {"do_update_resources", &UpdateSession::do_update_resources},
};

// The session file is small; anything larger is not one.
constexpr size_t kSessionFileMax = 4096;

bool names(const UpdateManifest* manifest, UpdateManifestPath path) {
    const ZelkString* p = updater_manifest_get_path(manifest, path);
    return p && !zelk_string_empty(p);
}

}  // namespace

void update_session_from_manifest(const UpdateManifest* manifest, bool flash_radio_stack, UpdateSession* session) {
    session->do_update_u5_firmware = names(manifest, UpdateManifestPathDfu);
    session->do_update_917_firmware = names(manifest, UpdateManifestPath917);
    session->do_update_917_radio_stack = names(manifest, UpdateManifestPath917Radio) && flash_radio_stack;
    session->do_update_resources = names(manifest, UpdateManifestPathResources);
}

bool update_session_save(const char* path, const UpdateSession* session) {
    JsonConfig* config = json_config_alloc();
    if(json_config_open(config, path) == JsonConfigStatusError) {
        json_config_free(config);
        return false;
    }
    for(const Member& m : kMembers) json_config_write_bool(config, m.key, session->*m.field);
    return json_config_free(config) == JsonConfigStatusOk;
}

bool update_session_parse(const char* text, size_t size, UpdateSession* session) {
    *session = UpdateSession{};
    cJSON* root = cJSON_ParseWithLength(text, size);
    // A failed parse gives a null root, which also lands here, as does an array such as [];
    // cJSON_Delete accepts null.
    if(!cJSON_IsObject(root)) {
        cJSON_Delete(root);
        return false;
    }
    for(const Member& m : kMembers) {
        const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, m.key);
        // Only a literal true counts: 1, "true" or an absent key gives false.
        session->*m.field = cJSON_IsTrue(item);
    }
    cJSON_Delete(root);
    return true;
}

bool update_session_load(const char* path, UpdateSession* session) {
    *session = UpdateSession{};
    StorageRecord record;
    File* file = storage_file_alloc(record.get());
    bool ok = false;
    if(storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        const uint64_t size = storage_file_size(file);
        if(size > 0 && size <= kSessionFileMax) {
            char* text = static_cast<char*>(malloc(size_t(size)));
            // A short read stops before the parse and leaves the session all false. The buffer has
            // no terminator, so its length goes along.
            ok = storage_file_read(file, text, size_t(size)) == size &&
                 update_session_parse(text, size_t(size), session);
            free(text);
        }
    }
    storage_file_free(file);
    return ok;
}
