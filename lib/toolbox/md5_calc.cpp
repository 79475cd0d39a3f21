/*
 * Streams a file through an MD5 context in small chunks, so memory use does not grow with the
 * file; the string form wraps the binary one and turns its digest into hex.
 */
#include "md5_calc.h"

#include "file_hash_i.h"
#include "hex.h"

#include <mbedtls/md5.h>

namespace {
constexpr size_t kChunkSize = 512;
}

bool md5_calc_file(File* file, const char* path, unsigned char output[16], FS_Error* file_error) {
    zelk_check(output != nullptr);
    uint8_t buffer[kChunkSize];
    mbedtls_md5_context context;
    mbedtls_md5_init(&context);
    mbedtls_md5_starts(&context);
    bool result =
        toolbox_hash::hash_file(file, path, buffer, kChunkSize, file_error,
                                [&](const uint8_t* data, size_t size) { mbedtls_md5_update(&context, data, size); });
    // Runs after a failed read too, so the result, not the output bytes, tells whether the digest
    // covers the file.
    mbedtls_md5_finish(&context, output);
    mbedtls_md5_free(&context);
    return result;
}

bool md5_string_calc_file(File* file, const char* path, ZelkString* output, FS_Error* file_error) {
    zelk_check(output != nullptr);
    unsigned char digest[16];
    if(!md5_calc_file(file, path, digest, file_error)) return false;
    hex_bytes_to_string(digest, sizeof(digest), output);
    return true;
}
