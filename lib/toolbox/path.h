// Text helpers for storage paths ("/ext/dir/file.txt"). They work on the
// text only and never touch storage. Every argument must be non-NULL (a
// NULL is a check failure).
#pragma once

#include <zelk/core/zelk_string.h>

// Trims spaces, '\n', '\r' and '\t' at both ends, then every trailing '/'.
void path_cleanup(ZelkString* path);
// Cleans `path`, trims white space and '/' from both ends of `suffix`, then
// appends '/' and the suffix ("/ext/" + "/a/" gives "/ext/a").
void path_append(ZelkString* path, const char* suffix);
// `out` = `path` with `suffix` appended as path_append does.
void path_concat(const char* path, const char* suffix, ZelkString* out);
// The cleaned path cut before its last '/' ("/ext/a/b.txt" gives "/ext/a",
// "/ext" gives ""); a path without '/' is kept whole.
void path_extract_dirname(const char* path, ZelkString* dirname);
// The text after the last '/' (the whole path when it has none); with
// `trim_ext`, cut before the last '.' unless it is the name's first
// character ("/ext/.hidden" stays ".hidden").
void path_extract_filename(const char* path, ZelkString* name, bool trim_ext);
// The text between the last '/' and the last '.' of the name after it (to
// the end when the name has no '.').
void path_extract_filename_no_ext(const char* path, ZelkString* filename);
