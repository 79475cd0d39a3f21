/*
 * Routes the timer settings' file access through one replaceable pointer, with the storage
 * client's record as fallback.
 */
#include "kivo_timer_settings_file.h"

namespace {

const KivoTimerSettingsFileIo* s_io = nullptr;

}  // namespace

void kivo_timer_settings_set_file_io(const KivoTimerSettingsFileIo* io) { s_io = io; }

const KivoTimerSettingsFileIo* kivo_timer_settings_get_file_io() {
    return s_io ? s_io : kivo_timer_settings_storage_io();
}
