// The read loop shared by the file hashes.
#pragma once

#include <storage.h>

#include <zelk/core/check.h>

#include <cstddef>
#include <cstdint>

namespace toolbox_hash {

// Opens `path`, feeds the content to `update` in chunks of `chunk` bytes
// from `buffer`, closes the handle. False on a failed open or read.
template <typename Update>
bool hash_file(File* file, const char* path, uint8_t* buffer, size_t chunk, FS_Error* file_error, Update update) {
    zelk_check(file != nullptr && path != nullptr);
    bool result = storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING);
    if(result) {
        while(true) {
            size_t read = storage_file_read(file, buffer, chunk);
            if(storage_file_get_error(file) != FSE_OK) {
                result = false;
                break;
            }
            if(read == 0) break;
            update(buffer, read);
        }
    }
    if(file_error) *file_error = storage_file_get_error(file);
    // Closed on every path: a failed open still holds the path.
    storage_file_close(file);
    return result;
}

}  // namespace toolbox_hash
