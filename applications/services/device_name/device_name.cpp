/*
 * Keeps one short text name in a file and hands it to callers on several threads. Nothing is
 * cached: a get opens, reads and checks the file again, and when that fails it answers with the
 * default and writes it back. A set runs the same check, writes the file and then publishes the
 * name. Both hold one mutex from start to end, so a read can't meet a half-written file. The
 * start-up function must run first, since it makes the mutex and the hub.
 */
#include "device_name.h"

#include <storage.h>
#include <toolbox/path_storage.h>

#include <zelk/core/check.h>
#include <zelk/core/log.h>
#include <zelk/core/mutex.h>
#include <zelk/core/record.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#define TAG "Name"

#define DEVICE_NAME_SETTINGS_DIR "/ext/apps_data/settings"
#define DEVICE_NAME_FILE DEVICE_NAME_SETTINGS_DIR "/name.txt"

struct DeviceName {
    ZelkMutex* lock;
    ZelkPubSub* on_change;  // const ZelkString*: the new name
};

namespace {

constexpr std::string_view kAllowedPunctuation = " !()-_=+;:,.?'|";

bool is_allowed(unsigned char c) {
    if(c >= 0x80 || c == '\0') return false;
    if((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return kAllowedPunctuation.find((char)c) != std::string_view::npos;
}

// Bytes of the well-formed UTF-8 sequence that starts text[0], or 1 when
// there is none, so that a refused letter such as "ü" shows whole in the
// error text instead of as half a character.
size_t utf8_sequence_length(std::string_view text) {
    // The cast matters where char is signed: 0xC3 would otherwise compare as -61 and miss the
    // ranges below. The text must not be empty.
    const auto byte = [&](size_t i) { return (unsigned char)text[i]; };
    const unsigned char lead = byte(0);
    size_t length = 1;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if(lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if(lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if(lead == 0xE0) low = 0xA0;
        if(lead == 0xED) high = 0x9F;
    } else if(lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if(lead == 0xF0) low = 0x90;
        if(lead == 0xF4) high = 0x8F;
    } else {
        return 1;
    }
    // The size test comes first, so byte(1) exists when it is read. ED A0 80 has high = 0x9F, so
    // its second byte 0xA0 fails and only ED counts; E2 82 AC passes and gives 3.
    if(text.size() < length || byte(1) < low || byte(1) > high) return 1;
    for(size_t i = 2; i < length; i++) {
        if(byte(i) < 0x80 || byte(i) > 0xBF) return 1;
    }
    return length;
}

bool validate(std::string_view name, ZelkString* error) {
    if(name.empty()) {
        if(error) zelk_string_set_str(error, "Name is empty");
        return false;
    }
    if(name.size() > DEVICE_NAME_MAX_LENGTH) {
        if(error) zelk_string_printf(error, "Name exceeds %d characters", DEVICE_NAME_MAX_LENGTH);
        return false;
    }
    for(size_t i = 0; i < name.size(); i++) {
        if(is_allowed((unsigned char)name[i])) continue;
        if(error) {
            const std::string_view character = name.substr(i, utf8_sequence_length(name.substr(i)));
            zelk_string_printf(error, "Disallowed character: %.*s", (int)character.size(), character.data());
        }
        return false;
    }
    if(name.find_first_not_of(' ') == std::string_view::npos) {
        if(error) zelk_string_set_str(error, "Name can't consist of only spaces");
        return false;
    }
    return true;
}

// Borrows the string's bytes, so the view holds only until the string is changed or freed. The
// explicit size keeps a NUL inside the name in sight of validate.
std::string_view view(const ZelkString* text) { return {zelk_string_get_cstr(text), zelk_string_size(text)}; }

// The name from the file into `out`; false (with a warning) when there is no
// valid one.
bool device_name_read_config(ZelkString* out) {
    StorageRecord record;
    File* file = storage_file_alloc(record.get());
    bool ok = false;
    if(!storage_file_open(file, DEVICE_NAME_FILE, FSAM_READ, FSOM_OPEN_EXISTING)) {
        ZELK_LOG_W(TAG, "Unable to open file config");
    } else if(storage_file_size(file) == 0) {
        ZELK_LOG_W(TAG, "File is empty");
    } else {
        // A longer file counts by its first 20 bytes.
        char buffer[DEVICE_NAME_MAX_LENGTH + 1] = {};
        // Reads at most 20 of the 21 zeroed bytes, so a terminator is left for the copy below.
        const size_t read = storage_file_read(file, buffer, DEVICE_NAME_MAX_LENGTH);
        if(read == 0) {
            ZELK_LOG_W(TAG, "Unable to read name from file");
        } else if(!validate(std::string_view(buffer, read), nullptr)) {
            // The bytes read are judged, so a NUL in the file is refused
            // rather than cutting the name short.
            ZELK_LOG_W(TAG, "Disallowed device name in storage");
        } else {
            // validate has ruled out a NUL, so the copy ends exactly after the bytes read. On the
            // failing paths `out` keeps its old text.
            zelk_string_set_str(out, buffer);
            ok = true;
        }
    }
    storage_file_free(file);
    return ok;
}

bool device_name_save_config(std::string_view name) {
    StorageRecord record;
    // Runs on each save, and a folder that already exists counts as FSE_OK.
    if(path_recursive_create_dir(record.get(), DEVICE_NAME_SETTINGS_DIR) != FSE_OK) {
        ZELK_LOG_W(TAG, "Unable to create settings dir");
        return false;
    }
    File* file = storage_file_alloc(record.get());
    bool ok = false;
    if(!storage_file_open(file, DEVICE_NAME_FILE, FSAM_WRITE, FSOM_CREATE_ALWAYS)) {
        ZELK_LOG_W(TAG, "Unable to create name file");
    } else if(storage_file_write(file, name.data(), name.size()) != name.size()) {
        // A short write would leave a shorter, still valid name behind.
        ZELK_LOG_W(TAG, "Unable to write name");
    } else {
        ok = true;
    }
    // The bytes are on the card only once the close has flushed them.
    if(storage_file_is_open(file) && !storage_file_close(file) && ok) {
        // Reached only when the write itself went well, so one failure logs one warning.
        ZELK_LOG_W(TAG, "Unable to write name");
        ok = false;
    }
    storage_file_free(file);
    return ok;
}

}  // namespace

void device_name_startup(void) {
    auto* device_name = static_cast<DeviceName*>(malloc(sizeof(DeviceName)));
    device_name->lock = zelk_mutex_alloc(ZelkMutexTypeNormal);
    device_name->on_change = zelk_pubsub_alloc();
    // The lock and the hub are in place before the record makes the holder visible to other
    // threads.
    zelk_record_create(RECORD_DEVICE_NAME, device_name);

    ZelkString* name = zelk_string_alloc();
    device_name_get(device_name, name);
    ZELK_LOG_I(TAG, "Device name: %s", zelk_string_get_cstr(name));
    zelk_string_free(name);
}

void device_name_get(DeviceName* device_name, ZelkString* out) {
    zelk_assert(device_name);
    zelk_assert(out);
    // Held across the read and the write-back: a set that came between them would have its new
    // name overwritten by the default.
    ZelkMutexLock lock(device_name->lock);
    if(device_name_read_config(out)) return;
    zelk_string_set_str(out, DEVICE_NAME_DEFAULT);
    ZELK_LOG_I(TAG, "Default name used");
    // The caller gets the default even if this fails, and the next get tries again. The hub is not
    // told of a fallback to the default.
    if(!device_name_save_config(DEVICE_NAME_DEFAULT)) ZELK_LOG_E(TAG, "Failed to save name");
}

bool device_name_set(DeviceName* device_name, const ZelkString* name, ZelkString* error) {
    zelk_assert(device_name);
    zelk_assert(name);
    ZelkMutexLock lock(device_name->lock);
    if(!validate(view(name), error)) return false;
    if(!device_name_save_config(view(name))) {
        if(error) zelk_string_set_str(error, "Failed to save name");
        return false;
    }
    ZELK_LOG_I(TAG, "New name: %s", zelk_string_get_cstr(name));
    // Still under the lock, so subscribers hear names in the order they were saved. Saving the
    // same name again publishes again.
    zelk_pubsub_publish(device_name->on_change, const_cast<ZelkString*>(name));
    return true;
}

ZelkPubSub* device_name_get_pubsub(DeviceName* device_name) {
    zelk_assert(device_name);
    // No lock is taken: the pointer is set once at start-up, before the record exists, and doesn't
    // change.
    return device_name->on_change;
}

bool device_name_validate(const ZelkString* name, ZelkString* error) {
    zelk_assert(name);
    // Uses no shared state, so it works without a holder or a card.
    return validate(view(name), error);
}
