// MD5 of a file on storage. The calls open `path` read-only on the given
// (closed) handle, hash the whole content and close the handle again.
#pragma once

#include <storage.h>

#include <zelk/core/zelk_string.h>

// False when the file could not be opened or a read failed (the digest is
// still finished over what was read). `file_error` (may be NULL) gets the
// handle's error.
bool md5_calc_file(File* file, const char* path, unsigned char output[16], FS_Error* file_error);
// The digest as 32 lower-case hex digits; `output` is set only on success.
bool md5_string_calc_file(File* file, const char* path, ZelkString* output, FS_Error* file_error);
