#include "kivo_timer_settings_file.h"

namespace {

// Built-in access: the storage client is not linked into this build yet, so
// every open fails. Loads then fail and the service runs on the profile
// defaults; saves report false. Replace these entries with the storage
// client's calls (alloc + open with the existing-only or create-always
// mode, size, read, write, close + free) once it lands.
KivoTimerSettingsFile* builtin_open(const char*, void*) { return nullptr; }
uint64_t builtin_size(KivoTimerSettingsFile*, void*) { return 0; }
size_t builtin_read(KivoTimerSettingsFile*, void*, size_t, void*) { return 0; }
size_t builtin_write(KivoTimerSettingsFile*, const void*, size_t, void*) { return 0; }
void builtin_close(KivoTimerSettingsFile*, void*) {}

constexpr KivoTimerSettingsFileIo kBuiltinIo = {
    builtin_open, builtin_open, builtin_size, builtin_read, builtin_write, builtin_close, nullptr,
};

const KivoTimerSettingsFileIo* s_io = nullptr;

}  // namespace

void kivo_timer_settings_set_file_io(const KivoTimerSettingsFileIo* io) { s_io = io; }

const KivoTimerSettingsFileIo* kivo_timer_settings_get_file_io() { return s_io ? s_io : &kBuiltinIo; }
