// Inside of JsonConfig: the instance and the document half of the module
// (everything but the file access), which builds without storage.
#pragma once

#include "json_config.h"

#include <cjson/cJSON.h>

#include <cstddef>

struct JsonConfig {
    char* file_path;     // owned copy of the path given at open
    cJSON* root;         // the document, an object; NULL before open or after an open that gave Error
    bool write_pending;  // set by every change, defaults written by reads included
    bool opened;
};

// The document parsed from `text` (not necessarily terminated); false when
// it is not a JSON object, and nothing is taken.
bool json_config_take_text(JsonConfig* inst, const char* text, size_t size);
// An empty document, marked to be written.
void json_config_take_empty(JsonConfig* inst);
// Frees document, path and instance without writing.
void json_config_discard(JsonConfig* inst);
