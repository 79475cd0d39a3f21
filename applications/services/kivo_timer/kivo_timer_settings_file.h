// The one place where the timer's settings touch files. Every file access
// of the device goes through the storage client; this record is the seam
// through which the settings module reaches it, so that it can be wired to
// the storage client (and, in tests, to an in-memory store) without the
// settings logic knowing which.
//
// Contract of each entry (service thread only):
//   - open_read: the existing file at `path` for reading, or NULL; a file
//     whose open failed is released before NULL is returned;
//   - size: the file's size in bytes;
//   - read: bytes moved, which may be fewer than asked;
//   - close: closes and releases the handle (every non-NULL handle is
//     closed exactly once);
//   - replace: puts `size` bytes of `text` at `path` the way every settings
//     file is written (toolbox/settings_file.h): into the sibling first,
//     then moved over `path`, so that a reset at any moment leaves the old
//     or the new text whole; true when the new text is in place;
//   - restore: moves a sibling that was found whole over `path`.
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct KivoTimerSettingsFile KivoTimerSettingsFile;

typedef struct {
    KivoTimerSettingsFile* (*open_read)(const char* path, void* context);
    uint64_t (*size)(KivoTimerSettingsFile* file, void* context);
    size_t (*read)(KivoTimerSettingsFile* file, void* buffer, size_t size, void* context);
    void (*close)(KivoTimerSettingsFile* file, void* context);
    bool (*replace)(const char* path, const char* text, size_t size, void* context);
    bool (*restore)(const char* path, void* context);
    void* context;
} KivoTimerSettingsFileIo;

// Installs the file access used by the settings module; NULL returns to the
// storage client's. The record must outlive its use.
void kivo_timer_settings_set_file_io(const KivoTimerSettingsFileIo* io);
// The file access in use: the installed record or the storage client's.
const KivoTimerSettingsFileIo* kivo_timer_settings_get_file_io();
// The access over the storage client (the default). Its opens wait for the
// record "storage"; "/data" paths lead to the calling thread's application
// folder.
const KivoTimerSettingsFileIo* kivo_timer_settings_storage_io();
