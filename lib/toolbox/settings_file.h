// File access shared by every settings file (the flat settings files, the
// setting provider, the focus timer's profiles): whole-file reads and a
// write that never leaves the only copy half written.
//
// A write goes to the sibling "<path>.tmp" first and is then moved over the
// target. A reset at any moment leaves at least one of the two whole: while
// the sibling is being written the target still holds the old text; while
// the move runs (a copy and a removal) the sibling holds the new one. A
// reader whose target is missing, empty or unparsable tries the sibling
// and, when that parses, moves it into place.
#pragma once

#include <storage.h>

#include <cstddef>
#include <string>

namespace settings_file {

// Larger files are not ours: reading one would take a heap block of its
// size, so it is treated as unreadable and left as it is.
constexpr size_t kMaxFileBytes = 64 * 1024;

// In the header, so that code without the storage service (the fuzz
// targets of the settings documents) names the sibling by the same rule.
inline std::string temp_path(const char* path) { return std::string(path) + ".tmp"; }

// The rest of an open file from its position into `text`; false on a short
// read or a file over kMaxFileBytes.
bool read_all(File* file, std::string& text);

// The sibling's text; false when it is missing or unreadable.
bool read_temp(Storage* storage, const char* path, std::string& text);

// Moves the sibling over the target.
bool restore_temp(Storage* storage, const char* path);

typedef enum {
    WriteOk,
    WriteOpenFailed,
    WriteFailed,
} WriteResult;

WriteResult write_replace(Storage* storage, const char* path, const char* text, size_t size);

}  // namespace settings_file
