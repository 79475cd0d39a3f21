// Tar archives on storage: reading plain, gzip- or heatshrink-compressed
// archives (unpacking them into a folder) and writing plain archives
// (packing folders and files). Log lines use the tag "TarArch".
//
// Heatshrink archives are the 7-byte header "HSDS", version, window bits,
// lookahead bits, then the compressed tar stream.
//
// Unpacking reads the names of GNU, POSIX (pax) and ustar archives, long
// ones included, and places every entry below the destination: a leading
// "/", "./" prefixes and "." segments are dropped, and missing folders are
// made. A hard link becomes a copy of its target; symbolic links and
// devices are skipped with a warning. An entry with a ".." segment stops
// the unpack with an error, leaving what was unpacked before it; so does a
// damaged or cut archive. Every failure is logged, naming the entry.
//
// Packing writes ustar entries with each file's modification time; an entry
// it cannot store (a name beyond ustar's 256 characters, a file that cannot
// be read) is logged by name and fails the pack. It refuses a folder that
// holds the archive being written.
//
// Threading: an archive belongs to one thread at a time; every call blocks on
// the storage service (never call from its thread or an interrupt).
#pragma once

#include <cstddef>
#include <cstdint>

#include <storage.h>
#include <zelk/core/zelk_string.h>

typedef enum {
    TarOpenModeRead = 'r',
    TarOpenModeWrite = 'w',
    TarOpenModeReadHeatshrink = 'h',
    TarOpenModeReadGzip = 'g',
    // Heatshrink, gzip or plain tar by the file's first bytes.
    TarOpenModeReadAuto = 'a',
} TarOpenMode;

typedef struct TarArchive TarArchive;

// Entry filter of unpacking: false skips the entry.
typedef bool (*tar_unpack_file_cb)(const char* name, bool is_directory, void* context);
// Rewrites a file entry's name in place before it is unpacked.
typedef void (*TarArchiveNameConverter)(ZelkString* name);

// Halts for a NULL storage.
TarArchive* tar_archive_alloc(Storage* storage);
// Closes the archive when open (a written archive is not finalized).
void tar_archive_free(TarArchive* archive);

bool tar_archive_open(TarArchive* archive, const char* path, TarOpenMode mode);
void tar_archive_set_file_callback(TarArchive* archive, tar_unpack_file_cb callback, void* context);

// Unpacks every entry into `destination` (made as needed per directory
// entry); `converter` (may be NULL) renames file entries.
bool tar_archive_unpack_to(TarArchive* archive, const char* destination, TarArchiveNameConverter converter);

// Packs the tree at `fs_full_path` under the name `path_prefix` (not NULL;
// "" puts its entries at the archive root).
bool tar_archive_add_dir(TarArchive* archive, const char* fs_full_path, const char* path_prefix);
// Adds one file of `file_size` bytes as `archive_fname`.
bool tar_archive_add_file(TarArchive* archive, const char* fs_file_path, const char* archive_fname, size_t file_size);

// The steps of the two above.
bool tar_archive_dir_add_element(TarArchive* archive, const char* dirpath);
bool tar_archive_file_add_header(TarArchive* archive, const char* path, size_t data_len);
bool tar_archive_file_add_data_block(TarArchive* archive, const uint8_t* data, size_t len);
bool tar_archive_file_finalize(TarArchive* archive);
// Writes the end of the archive.
bool tar_archive_finalize(TarArchive* archive);
