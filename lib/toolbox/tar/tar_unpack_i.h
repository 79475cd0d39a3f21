// The entry walk of unpacking, apart from storage: it decides per entry what
// to do and hands the writing to a target (storage for TarArchive, memory in
// the fuzz target). Calls nothing of the runtime beyond log lines and checks.
#pragma once

#include <cstddef>
#include <cstdint>

#include <microtar.h>

struct TarUnpackTarget {
    // Entry filter; NULL takes every entry.
    bool (*filter)(void* context, const char* name, bool is_directory);
    // `name` is the entry's name, already checked by tar_entry_name_is_safe.
    bool (*make_dir)(void* context, const char* name);
    bool (*open_file)(void* context, const char* name);
    // True when all of `data` was written.
    bool (*write_file)(void* context, const uint8_t* data, size_t size);
    void (*close_file)(void* context);
    void* context;
};

// True when `name`, joined below a folder, stays inside it: not absolute and
// no ".." segment ('/' and '\' both separate, as the file system takes both).
bool tar_entry_name_is_safe(const char* name);

// Walks every entry of `tar` from the start, moving data through `buffer`.
// False when the archive is bad, an entry is unsafe or the target fails.
bool tar_unpack_entries(mtar_t* tar, const TarUnpackTarget* target, uint8_t* buffer, size_t buffer_size);
