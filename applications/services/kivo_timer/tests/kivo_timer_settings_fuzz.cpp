// The settings files on arbitrary content, read through the module's file
// seam from memory. A refused file leaves the settings untouched; an
// accepted one holds only values the Setup screens offer, and what the
// service writes back reads as the same settings.
#include "kivo_timer_settings.h"
#include "kivo_timer_settings_file.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct MemoryFiles {
    std::string content;  // the one file, whatever its path
    size_t read_at = 0;
    bool open = false;
};
MemoryFiles files;

KivoTimerSettingsFile* handle() { return reinterpret_cast<KivoTimerSettingsFile*>(&files); }

KivoTimerSettingsFile* open_any(const char* path, bool truncate) {
    // One file open at a time, as the service uses them.
    if(files.open || path == nullptr) abort();
    files.open = true;
    files.read_at = 0;
    if(truncate) files.content.clear();
    return handle();
}
KivoTimerSettingsFile* open_read(const char* path, void*) { return open_any(path, false); }
KivoTimerSettingsFile* open_write(const char* path, void*) { return open_any(path, true); }
uint64_t file_size(KivoTimerSettingsFile* file, void*) {
    if(file != handle() || !files.open) abort();
    return files.content.size();
}
size_t file_read(KivoTimerSettingsFile* file, void* buffer, size_t size, void*) {
    if(file != handle() || !files.open) abort();
    const size_t n = std::min(size, files.content.size() - files.read_at);
    memcpy(buffer, files.content.data() + files.read_at, n);
    files.read_at += n;
    return n;
}
size_t file_write(KivoTimerSettingsFile* file, const void* buffer, size_t size, void*) {
    if(file != handle() || !files.open) abort();
    files.content.append(static_cast<const char*>(buffer), size);
    return size;
}
void file_close(KivoTimerSettingsFile* file, void*) {
    if(file != handle() || !files.open) abort();
    files.open = false;
}
constexpr KivoTimerSettingsFileIo kMemoryIo = {open_read, open_write, file_size, file_read, file_write, file_close,
                                               nullptr};

bool in_steps(uint32_t value, uint32_t min, uint32_t max, uint32_t step) {
    return value >= min && value <= max && value % step == 0;
}

bool same(const KivoTimerConfig& a, const KivoTimerConfig& b) {
    return a.mode == b.mode && a.time_mn == b.time_mn && a.work_time_mn == b.work_time_mn &&
           a.rest_time_mn == b.rest_time_mn && a.cycle_count == b.cycle_count &&
           a.enable_intervals == b.enable_intervals && a.enable_autostart == b.enable_autostart &&
           a.enable_demo_mode == b.enable_demo_mode;
}

}  // namespace

// The storage client's access is not in the fuzz build; the memory one is
// installed before every use.
const KivoTimerSettingsFileIo* kivo_timer_settings_storage_io() { abort(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kivo_timer_settings_set_file_io(&kMemoryIo);
    files.content.assign(reinterpret_cast<const char*>(data), size);
    const KivoTimerProfileId profile = size % 2 ? KivoTimerProfileIdCustom : KivoTimerProfileIdKivo;

    // Values no file can hold, so that any change shows.
    KivoTimerSettings before;
    memset(&before, 0x5A, sizeof before);
    before.timer_config.enable_intervals = true;
    before.timer_config.enable_autostart = true;
    before.timer_config.enable_demo_mode = true;
    KivoTimerSettings settings;
    memcpy(&settings, &before, sizeof settings);
    const bool loaded = kivo_timer_settings_load(&settings, profile);
    if(files.open) abort();
    if(!loaded) {
        if(memcmp(&settings, &before, sizeof settings) != 0) abort();
        return 0;
    }
    const KivoTimerConfig& config = settings.timer_config;
    if(config.mode >= KivoTimerModeMax || !in_steps(config.time_mn, 5, 1440, 5) ||
       !in_steps(config.work_time_mn, 5, 480, 5) || !in_steps(config.rest_time_mn, 5, 480, 5) ||
       !in_steps(config.cycle_count, 2, 35, 1)) {
        abort();
    }

    if(!kivo_timer_settings_save(&settings, profile) || files.open) abort();
    KivoTimerSettings again;
    kivo_timer_settings_set_default(&again, profile);
    again.timer_config.enable_intervals = config.enable_intervals;  // not stored in the file
    if(!kivo_timer_settings_load(&again, profile) || !same(again.timer_config, config)) abort();
    return 0;
}
