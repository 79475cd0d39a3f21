// The update session file "/ext/.update_session.json": which parts of the
// staged bundle the update-stage program applies. A flat JSON object of four
// booleans, written by the updater through the flat JSON configuration file
// and read by the update-stage program; this module holds the format for
// both.
//
// Plain calls on the caller's thread through the storage client (not from
// the storage service's own thread).
#pragma once

#include "update_manifest.h"

#include <cstddef>

#define UPDATE_SESSION_FILE_PATH "/ext/.update_session.json"

typedef struct {
    bool do_update_u5_firmware;      // the manifest names a firmware image (Dfu)
    bool do_update_917_firmware;     // ... a co-processor firmware image (917)
    bool do_update_917_radio_stack;  // ... a radio-stack image (917Radio) that must be flashed
    bool do_update_resources;        // ... a resources archive (Resources)
} UpdateSession;

// What a manifest calls for; `flash_radio_stack` is the updater's decision
// whether the radio-stack image differs from the running one.
void update_session_from_manifest(const UpdateManifest* manifest, bool flash_radio_stack, UpdateSession* session);

// Writes the file (created or replaced). False when it could not be written.
bool update_session_save(const char* path, const UpdateSession* session);

// Reads the file. False when it is missing, unreadable or not a JSON object;
// a member that is missing or not a boolean reads as false.
bool update_session_load(const char* path, UpdateSession* session);
// The same from a text of `size` bytes.
bool update_session_parse(const char* text, size_t size, UpdateSession* session);
