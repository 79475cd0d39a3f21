// The settings files on arbitrary content, read through the module's file
// seam from memory. A refused file leaves the settings untouched; an
// accepted one holds only values the Setup screens offer, and what the
// service writes back reads as the same settings.
//
// The input is the file's text. Its size picks the profile (odd: Custom)
// and where the text lies: with bit 1 of the size set, in the sibling that
// a reset during a save leaves, beside a target cut short.
#include "kivo_timer_settings.h"
#include "kivo_timer_settings_file.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include <toolbox/settings_file.h>

namespace {

// The card's files by path; one open at a time, as the service uses them.
struct MemoryFiles {
    std::map<std::string, std::string> content;
    std::string* open = nullptr;
    size_t read_at = 0;
    std::string replaced;  // the path of the last write
};
MemoryFiles files;

KivoTimerSettingsFile* handle() { return reinterpret_cast<KivoTimerSettingsFile*>(&files); }
void check_open(KivoTimerSettingsFile* file) {
    if(file != handle() || files.open == nullptr) abort();
}

KivoTimerSettingsFile* open_read(const char* path, void*) {
    if(files.open || path == nullptr) abort();
    auto it = files.content.find(path);
    if(it == files.content.end()) return nullptr;
    files.open = &it->second;
    files.read_at = 0;
    return handle();
}
uint64_t file_size(KivoTimerSettingsFile* file, void*) {
    check_open(file);
    return files.open->size();
}
size_t file_read(KivoTimerSettingsFile* file, void* buffer, size_t size, void*) {
    check_open(file);
    const size_t n = std::min(size, files.open->size() - files.read_at);
    memcpy(buffer, files.open->data() + files.read_at, n);
    files.read_at += n;
    return n;
}
void file_close(KivoTimerSettingsFile* file, void*) {
    check_open(file);
    files.open = nullptr;
}
bool file_replace(const char* path, const char* text, size_t size, void*) {
    if(files.open) abort();
    files.content[path].assign(text, size);
    files.replaced = path;
    return true;
}
bool file_restore(const char* path, void*) {
    auto it = files.content.find(settings_file::temp_path(path));
    if(files.open || it == files.content.end()) abort();  // only a sibling that was read is restored
    files.content[path] = it->second;
    files.content.erase(settings_file::temp_path(path));
    return true;
}
constexpr KivoTimerSettingsFileIo kMemoryIo = {open_read,    file_size,    file_read, file_close,
                                               file_replace, file_restore, nullptr};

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
    const KivoTimerProfileId profile = size % 2 ? KivoTimerProfileIdCustom : KivoTimerProfileIdKivo;
    // The profile's path, as the module names it when it saves.
    KivoTimerSettings defaults;
    kivo_timer_settings_set_default(&defaults, profile);
    if(!kivo_timer_settings_save(&defaults, profile)) abort();
    const std::string path = files.replaced;
    const bool in_sibling = size & 2;
    files.content.clear();
    files.content[in_sibling ? settings_file::temp_path(path.c_str()) : path].assign(
        reinterpret_cast<const char*>(data), size);
    if(in_sibling) files.content[path] = "{\"version\": 0, \"ti";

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
    // A sibling that loaded is moved into place; one that did not stays.
    if(in_sibling && loaded != (files.content.count(settings_file::temp_path(path.c_str())) == 0)) abort();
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
