// File stream: a Stream over a storage File (see storage.h for the open
// rules). The File is allocated with the stream and freed with it, so free
// every file stream you allocate, even when its open failed.
#pragma once

#include <storage.h>

#include "stream.h"

// Halts for a NULL storage.
Stream* file_stream_alloc(Storage* storage);
// Opens the stream's file; halts for a stream that is not a file stream.
bool file_stream_open(Stream* stream, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode);
// The error of the last operation on the file.
FS_Error file_stream_get_error(Stream* stream);
