// JsonConfig: one small settings file of flat key/value pairs, held in
// memory between open and free.
//
// A module opens the file, reads each value with its default (a missing or
// mistyped value gives the default, which is also put into the document),
// may change values, and on free the document is written back when anything
// changed. Values are numbers, strings or booleans; key lookup ignores
// letter case. Paths are storage paths, so "/data/config.json" belongs to
// the calling application.
//
// The file is only open inside open and free. The text is written to a
// sibling file first ("<path>.tmp") and then moved over the target; open
// falls back to that sibling when the target is empty or does not parse,
// so a write cut short by a reset leaves either the old or the new values.
//
// An instance belongs to one thread. NULL arguments, a second open, or a
// read or write after an open that gave Error halt the device.
#pragma once

#include <cstdint>

#include <zelk/core/zelk_string.h>

typedef struct JsonConfig JsonConfig;

typedef enum {
    JsonConfigStatusOk = 0,
    JsonConfigStatusMissing = 1,
    JsonConfigStatusError = 2,
} JsonConfigStatus;

JsonConfig* json_config_alloc();
// Ok; Missing for a missing, empty or unparsable file (the document starts
// empty and is written at free); Error when the file cannot be opened or
// read (no document; nothing is written).
JsonConfigStatus json_config_open(JsonConfig* inst, const char* file_path);
// Writes the document when it changed; Error when that write failed.
JsonConfigStatus json_config_free(JsonConfig* inst);

// Ok with the stored value; otherwise Missing, and with a default given the
// default is stored under the key and handed out.
JsonConfigStatus json_config_read_int(JsonConfig* inst, const char* key, int32_t* val, const int32_t* val_default);
JsonConfigStatus json_config_read_number(JsonConfig* inst, const char* key, float* val, const float* val_default);
JsonConfigStatus json_config_read_str(JsonConfig* inst, const char* key, ZelkString* val, const char* val_default);

// The member is replaced and moves to the end of the object (left alone
// when it already holds that value). Always Ok.
JsonConfigStatus json_config_write_int(JsonConfig* inst, const char* key, int32_t val);
JsonConfigStatus json_config_write_number(JsonConfig* inst, const char* key, float val);
JsonConfigStatus json_config_write_bool(JsonConfig* inst, const char* key, bool val);
JsonConfigStatus json_config_write_str(JsonConfig* inst, const char* key, const char* val);
JsonConfigStatus json_config_delete(JsonConfig* inst, const char* key);

// One-shot forms: alloc, open, one read or write, free. A read whose open
// gave Error still hands out the default (with Error); a write returns the
// status of the final write-back.
JsonConfigStatus json_config_read_single_int(const char* file_path, const char* key, int32_t* val,
                                             const int32_t* val_default);
JsonConfigStatus json_config_read_single_number(const char* file_path, const char* key, float* val,
                                                const float* val_default);
JsonConfigStatus json_config_read_single_str(const char* file_path, const char* key, ZelkString* val,
                                             const char* val_default);
JsonConfigStatus json_config_write_single_int(const char* file_path, const char* key, int32_t val);
JsonConfigStatus json_config_write_single_number(const char* file_path, const char* key, float val);
JsonConfigStatus json_config_write_single_str(const char* file_path, const char* key, const char* val);
