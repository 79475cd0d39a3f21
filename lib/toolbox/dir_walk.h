// Walks a storage folder entry by entry, depth-first: each folder comes
// before its content, entries in the order the file system lists them.
//
// The walker holds one directory handle at a time: descending closes the
// parent and re-opening a parent skips the entries already read, so a walk
// of any depth costs one open handle plus one index per level. Plain calls
// on the caller's thread; one walker belongs to one thread.
#pragma once

#include <storage.h>

#include <zelk/core/zelk_string.h>

typedef struct DirWalk DirWalk;

typedef enum {
    DirWalkOK = 0,     // an entry was returned
    DirWalkError = 1,  // see dir_walk_get_error
    DirWalkLast = 2,   // no more entries
} DirWalkResult;

// Decides whether an entry is returned; folders that are refused are still
// walked into when the walk is recursive. `name` is the entry's own name.
typedef bool (*DirWalkFilterCb)(const char* name, FileInfo* fileinfo, void* context);

DirWalk* dir_walk_alloc(Storage* storage);
// Closes the walk first when it is open.
void dir_walk_free(DirWalk* dir_walk);
// Recursive by default.
void dir_walk_set_recursive(DirWalk* dir_walk, bool recursive);
// NULL accepts every entry.
void dir_walk_set_filter_cb(DirWalk* dir_walk, DirWalkFilterCb cb, void* context);
bool dir_walk_open(DirWalk* dir_walk, const char* path);
void dir_walk_close(DirWalk* dir_walk);
FS_Error dir_walk_get_error(DirWalk* dir_walk);
// The next entry: `return_path` (may be NULL) gets "<folder>/<name>" and
// `fileinfo` (may be NULL) its information. Names are at most 255 bytes.
DirWalkResult dir_walk_read(DirWalk* dir_walk, ZelkString* return_path, FileInfo* fileinfo);
