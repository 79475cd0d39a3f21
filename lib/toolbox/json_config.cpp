// The file half of JsonConfig: open, write-back at free and the one-shot
// forms.
#include "json_config_i.h"
#include "settings_file.h"

#include <storage.h>

#include <zelk/core/check.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The copy includes the terminating zero. The instance keeps it because json_config_free needs the
// path when the caller's string may be gone.
char* copy_text(const char* text) {
    const size_t size = strlen(text) + 1;
    auto* copy = static_cast<char*>(malloc(size));
    zelk_check(copy);
    memcpy(copy, text, size);
    return copy;
}

}  // namespace

JsonConfigStatus json_config_open(JsonConfig* inst, const char* file_path) {
    zelk_check(inst);
    zelk_check(file_path);
    zelk_check(!inst->opened);
    // Set before anything can fail, so an instance is opened at most once, even after an error.
    inst->opened = true;
    inst->file_path = copy_text(file_path);

    StorageRecord record;
    std::string text;
    {
        // Read-write and open-always: a missing file is created empty at once.
        File* file = storage_file_alloc(record.get());
        const bool opened = storage_file_open(file, file_path, FSAM_READ_WRITE, FSOM_OPEN_ALWAYS);
        const bool read = opened && settings_file::read_all(file, text);
        // The handle is gone before restore_temp below works on the same path.
        storage_file_free(file);
        // Stops before a document is taken, so a file that cannot be read is neither recovered nor
        // treated as empty.
        if(!read) return JsonConfigStatusError;
    }
    if(json_config_take_text(inst, text.data(), text.size())) return JsonConfigStatusOk;

    // An empty or broken target after a write that was cut short: the
    // sibling holds the text that was being written.
    std::string saved;
    // The saved text must be accepted before restore_temp puts it in place; a damaged sibling
    // leaves the target as it is.
    if(settings_file::read_temp(record.get(), file_path, saved) &&
       json_config_take_text(inst, saved.data(), saved.size())) {
        settings_file::restore_temp(record.get(), file_path);
        return JsonConfigStatusOk;
    }
    // Missing still leaves an empty document to work on, so read_single and write_single go on
    // with it and stop only on Error.
    json_config_take_empty(inst);
    return JsonConfigStatusMissing;
}

JsonConfigStatus json_config_free(JsonConfig* inst) {
    zelk_check(inst);
    JsonConfigStatus status = JsonConfigStatusOk;
    // Without a document or a pending write the file is left alone and the status is Ok.
    if(inst->root != nullptr && inst->write_pending) {
        char* text = cJSON_Print(inst->root);
        if(text == nullptr) {
            status = JsonConfigStatusError;
        } else {
            StorageRecord record;
            if(settings_file::write_replace(record.get(), inst->file_path, text, strlen(text)) !=
               settings_file::WriteOk) {
                status = JsonConfigStatusError;
            }
            // cJSON allocated the text, so it goes back through cJSON's own free.
            cJSON_free(text);
        }
    }
    // Runs after a failed write too; the status is then the caller's only sign of it.
    json_config_discard(inst);
    return status;
}

namespace {

// Opens, reads one key and frees in a single call. `val_default` is a pointer in each use, NULL
// for no default, and `copy_default` hides how each type is copied.
template <typename Value, typename Default, typename Read, typename Copy>
JsonConfigStatus read_single(const char* file_path, const char* key, Value* val, Default val_default, Read read,
                             Copy copy_default) {
    zelk_check(key);
    zelk_check(val);
    JsonConfig* inst = json_config_alloc();
    JsonConfigStatus status = json_config_open(inst, file_path);
    if(status != JsonConfigStatusError) {
        // Also reached for a missing file, where the document is empty and the reader deals with
        // the default itself.
        status = read(inst, key, val, val_default);
    } else if(val_default != nullptr) {
        copy_default(val, val_default);
    }
    // A default that the read put into the document is written back here;
    // the caller has its value either way.
    json_config_free(inst);
    return status;
}

template <typename Value, typename Write>
JsonConfigStatus write_single(const char* file_path, const char* key, Value val, Write write) {
    zelk_check(key);
    JsonConfig* inst = json_config_alloc();
    // Going on without the old content would drop the file's other keys, so the call ends here.
    if(json_config_open(inst, file_path) == JsonConfigStatusError) {
        json_config_free(inst);
        return JsonConfigStatusError;
    }
    write(inst, key, val);
    // The file is written inside json_config_free, so its status becomes the result of the whole
    // call.
    return json_config_free(inst);
}

}  // namespace

JsonConfigStatus json_config_read_single_int(const char* file_path, const char* key, int32_t* val,
                                             const int32_t* val_default) {
    return read_single(file_path, key, val, val_default, json_config_read_int,
                       [](int32_t* out, const int32_t* in) { *out = *in; });
}

JsonConfigStatus json_config_read_single_number(const char* file_path, const char* key, float* val,
                                                const float* val_default) {
    return read_single(file_path, key, val, val_default, json_config_read_number,
                       [](float* out, const float* in) { *out = *in; });
}

JsonConfigStatus json_config_read_single_str(const char* file_path, const char* key, ZelkString* val,
                                             const char* val_default) {
    // The value goes into the caller's own string; the default is plain text, so it is set and not
    // assigned.
    return read_single(file_path, key, val, val_default, json_config_read_str,
                       [](ZelkString* out, const char* in) { zelk_string_set_str(out, in); });
}

JsonConfigStatus json_config_write_single_int(const char* file_path, const char* key, int32_t val) {
    return write_single(file_path, key, val, json_config_write_int);
}

JsonConfigStatus json_config_write_single_number(const char* file_path, const char* key, float val) {
    return write_single(file_path, key, val, json_config_write_number);
}

JsonConfigStatus json_config_write_single_str(const char* file_path, const char* key, const char* val) {
    return write_single(file_path, key, val, json_config_write_str);
}
