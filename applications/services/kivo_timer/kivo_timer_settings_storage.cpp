// The settings file access over the storage client: the one the settings
// module uses unless another is installed.
#include "kivo_timer_settings_file.h"

#include <storage.h>
#include <toolbox/settings_file.h>

namespace {

File* as_file(KivoTimerSettingsFile* file) { return reinterpret_cast<File*>(file); }

// The storage record is held only for each call: the service must not keep
// the storage service's record open between requests.
KivoTimerSettingsFile* open_read(const char* path, void*) {
    File* file = storage_file_alloc(StorageRecord().get());
    // A File whose open failed still holds its path: free it at once.
    if(!storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        storage_file_free(file);
        return nullptr;
    }
    return reinterpret_cast<KivoTimerSettingsFile*>(file);
}

uint64_t size(KivoTimerSettingsFile* file, void*) { return storage_file_size(as_file(file)); }
size_t read(KivoTimerSettingsFile* file, void* buffer, size_t count, void*) {
    return storage_file_read(as_file(file), buffer, count);
}
void close(KivoTimerSettingsFile* file, void*) {
    storage_file_close(as_file(file));
    storage_file_free(as_file(file));
}

bool replace(const char* path, const char* text, size_t count, void*) {
    StorageRecord record;
    return settings_file::write_replace(record.get(), path, text, count) == settings_file::WriteOk;
}

bool restore(const char* path, void*) {
    StorageRecord record;
    return settings_file::restore_temp(record.get(), path);
}

constexpr KivoTimerSettingsFileIo kStorageIo = {open_read, size, read, close, replace, restore, nullptr};

}  // namespace

const KivoTimerSettingsFileIo* kivo_timer_settings_storage_io() { return &kStorageIo; }
