/*
 * Chains crc32_calc_buffer over one stack buffer, so memory use does not grow with the file.
 */
#include "crc32_calc_file.h"

#include "crc32_calc.h"

#include <zelk/core/check.h>

namespace {
constexpr size_t kChunkSize = 512;
}

uint32_t crc32_calc_file(File* file, Crc32CalcFileProgressCb progress_cb, void* context) {
    zelk_check(file != nullptr);
    zelk_check(storage_file_is_open(file));
    uint8_t buffer[kChunkSize];
    uint64_t size = storage_file_size(file);
    uint64_t done = 0;
    uint32_t crc = 0;
    storage_file_seek(file, 0, true);
    while(done < size) {
        size_t read = storage_file_read(file, buffer, kChunkSize);
        if(read == 0) break;
        crc = crc32_calc_buffer(crc, buffer, read);
        done += read;
        // A 1300-byte file reports 39 at 512 bytes and 78 at 1024; the last 276 bytes bring no
        // call.
        if(progress_cb && done % kChunkSize == 0) progress_cb(static_cast<uint8_t>(done * 100 / size), context);
    }
    return crc;
}
