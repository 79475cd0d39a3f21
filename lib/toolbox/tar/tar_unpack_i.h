// The entry walk of unpacking, apart from storage: it reads the names that
// common archives carry beyond the header (GNU long names, pax records),
// decides per entry what to do, and hands the writing to a target (storage
// for TarArchive, memory in the fuzz target). Calls nothing of the runtime
// beyond log lines and checks.
//
// Every name the target gets is relative, with "." segments, empty segments
// and leading separators gone, never empty and free of ".." segments; '/'
// separates its segments ('\' is taken as a separator too, as the volume
// takes it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <microtar.h>

struct TarUnpackTarget {
    // Entry filter, given the entry's name as the archive holds it; NULL
    // takes every entry.
    bool (*filter)(void* context, const char* name, bool is_directory);
    // Renames a file or hard-link entry (and a hard link's target) before
    // it is checked; NULL keeps the names.
    void (*rename)(void* context, std::string* name);
    bool (*make_dir)(void* context, const char* name);
    bool (*open_file)(void* context, const char* name);
    // True when all of `data` was written.
    bool (*write_file)(void* context, const uint8_t* data, size_t size);
    void (*close_file)(void* context);
    // A hard link: `name` becomes a copy of the file `target_name` unpacked
    // before it (the volume has no links).
    bool (*copy_file)(void* context, const char* name, const char* target_name);
    void* context;
};

// The name relative to a folder that `name` stands for, as described above,
// into `out`; false when it climbs out of the folder (a ".." segment). An
// empty result stands for the folder itself.
bool tar_entry_name_normalize(const char* name, std::string* out);

// Walks every entry of `tar` from the start, moving data through `buffer`.
// False when the archive is bad, an entry is refused or the target fails;
// each of these is logged, naming the entry.
bool tar_unpack_entries(mtar_t* tar, const TarUnpackTarget* target, uint8_t* buffer, size_t buffer_size);
