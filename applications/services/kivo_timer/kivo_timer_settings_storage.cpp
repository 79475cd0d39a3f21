// The settings file access over the storage client: the one the settings
// module uses unless another is installed.
#include "kivo_timer_settings_file.h"

#include <storage.h>

#include <zelk/core/record.h>

namespace {

File* as_file(KivoTimerSettingsFile* file) { return reinterpret_cast<File*>(file); }

KivoTimerSettingsFile* open(const char* path, FS_AccessMode access, FS_OpenMode mode) {
    auto* storage = static_cast<Storage*>(zelk_record_open(RECORD_STORAGE));
    File* file = storage_file_alloc(storage);
    zelk_record_close(RECORD_STORAGE);
    // A File whose open failed still holds its path: free it at once.
    if(!storage_file_open(file, path, access, mode)) {
        storage_file_free(file);
        return nullptr;
    }
    return reinterpret_cast<KivoTimerSettingsFile*>(file);
}

KivoTimerSettingsFile* open_read(const char* path, void*) { return open(path, FSAM_READ, FSOM_OPEN_EXISTING); }
KivoTimerSettingsFile* open_write(const char* path, void*) { return open(path, FSAM_WRITE, FSOM_CREATE_ALWAYS); }
uint64_t size(KivoTimerSettingsFile* file, void*) { return storage_file_size(as_file(file)); }
size_t read(KivoTimerSettingsFile* file, void* buffer, size_t count, void*) {
    return storage_file_read(as_file(file), buffer, count);
}
size_t write(KivoTimerSettingsFile* file, const void* buffer, size_t count, void*) {
    return storage_file_write(as_file(file), buffer, count);
}
void close(KivoTimerSettingsFile* file, void*) {
    storage_file_close(as_file(file));
    storage_file_free(as_file(file));
}

constexpr KivoTimerSettingsFileIo kStorageIo = {open_read, open_write, size, read, write, close, nullptr};

}  // namespace

const KivoTimerSettingsFileIo* kivo_timer_settings_storage_io() { return &kStorageIo; }
