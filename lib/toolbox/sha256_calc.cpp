#include "sha256_calc.h"

#include "file_hash_i.h"
#include "hex.h"

#include <mbedtls/sha256.h>

#include <cstdlib>

namespace {
// Large reads keep the storage round trips few; the buffer comes from the
// heap because thread stacks are far smaller.
constexpr size_t kChunkSize = 32768;
}  // namespace

bool sha256_calc_file(File* file, const char* path, unsigned char output[32], FS_Error* file_error) {
    zelk_check(output != nullptr);
    uint8_t* buffer = static_cast<uint8_t*>(malloc(kChunkSize));
    mbedtls_sha256_context context;
    mbedtls_sha256_init(&context);
    mbedtls_sha256_starts(&context, 0);  // 0: SHA-256, not SHA-224
    bool result =
        toolbox_hash::hash_file(file, path, buffer, kChunkSize, file_error,
                                [&](const uint8_t* data, size_t size) { mbedtls_sha256_update(&context, data, size); });
    mbedtls_sha256_finish(&context, output);
    mbedtls_sha256_free(&context);
    free(buffer);
    return result;
}

bool sha256_string_calc_file(File* file, const char* path, ZelkString* output, FS_Error* file_error) {
    zelk_check(output != nullptr);
    unsigned char digest[32];
    if(!sha256_calc_file(file, path, digest, file_error)) return false;
    hex_bytes_to_string(digest, sizeof(digest), output);
    return true;
}
