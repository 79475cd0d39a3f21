// The download-to-file writer: a body written into a temporary file beside
// `path` (the same name with FETCH_FILE_SAVE_TEMP_SUFFIX), which replaces
// `path` only when the writer is committed or freed. A writer removed after
// an error or a cut leaves the old file (or none), never a part of the new
// one.
//
// Paths: only under "/ext" or "/bkp" (fetch_file_save_path_allowed).
//
// Threading: one thread at a time per writer; blocks on the storage service.
#pragma once

#include <cstddef>
#include <cstdint>

#define FETCH_FILE_SAVE_TEMP_SUFFIX ".part"

typedef struct FetchFileSave FetchFileSave;

// True when `path` names a file inside "/ext" or "/bkp": the first folder
// of the path is one of the two exactly, and no "." or ".." part leads out.
bool fetch_file_save_path_allowed(const char* path);

// The writer, or NULL (the reason logged) when the path is refused, its
// folder cannot be made or the temporary file cannot be created.
FetchFileSave* fetch_file_save_alloc(const char* path);
// False when the file is not open or not all bytes were written.
bool fetch_file_save_write(FetchFileSave* fs, const uint8_t* data, size_t size);
// Closes the temporary file and moves it over the target. False (the
// temporary file deleted, the target kept) when that fails or a write
// failed; a second commit, or one after a remove, is false too.
bool fetch_file_save_commit(FetchFileSave* fs);
// Closes and deletes what was written (the target is left as it was).
void fetch_file_save_remove(FetchFileSave* fs);
// Commits what was not yet committed or removed, then frees.
void fetch_file_save_free(FetchFileSave* fs);
