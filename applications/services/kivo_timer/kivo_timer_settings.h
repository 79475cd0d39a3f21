// The service's settings files, one per profile, in its own data folder:
// "/data/settings_kivo.json" and "/data/settings_custom.json". Service
// thread only. A profile id above 1 or a NULL record is a crash.
#pragma once

#include "kivo_timer.h"

typedef struct {
    KivoTimerConfig timer_config;
} KivoTimerSettings;

// False when the file is missing, empty, unreadable, not JSON, of another
// version, missing a key or holding a value out of range; `settings` is
// then untouched.
bool kivo_timer_settings_load(KivoTimerSettings* settings, KivoTimerProfileId profile_id);
// Creates the file anew; true only when every byte was written.
bool kivo_timer_settings_save(const KivoTimerSettings* settings, KivoTimerProfileId profile_id);
// Copies the profile's row of the defaults.
void kivo_timer_settings_set_default(KivoTimerSettings* settings, KivoTimerProfileId profile_id);

// Document form, used by load and save and by tests on plain text.
// Parse: false unless `text` is a complete, in-range settings document.
bool kivo_timer_settings_parse(KivoTimerSettings* settings, const char* text);
// Formatted heap text that the caller frees with free(); NULL only when the
// JSON library cannot build it.
char* kivo_timer_settings_print(const KivoTimerSettings* settings);
