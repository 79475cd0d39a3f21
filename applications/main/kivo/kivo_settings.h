// The focus-timer application's settings, one file per settings profile in
// its own data folder ("/data" is /ext/apps_data/kivo): profile Kivo
// "/data/settings_kivo.json", profile Custom "/data/settings_custom.json",
// each {"version": 0, "theme": name}. A user may rewrite them: a file that
// does not hold a valid document fails to load, and the caller writes the
// profile's default back. A profile id above 1 or a NULL record is a crash.
#pragma once

#include "kivo_theme.h"

#include <cstdint>

typedef enum : uint8_t {
    KivoSettingsProfileIdKivo = 0,
    KivoSettingsProfileIdCustom = 1,
    KivoSettingsProfileIdMax = 2,
} KivoSettingsProfileId;

typedef struct {
    char theme_name[KIVO_THEME_NAME_SIZE];
} KivoSettings;

// Default theme names by profile: "default" and "keep_out".
extern const char* const kivo_settings_default_theme_names[KivoSettingsProfileIdMax];

// False when the file is missing, empty, unreadable, oversized or not a
// valid document; `settings` is then untouched. A write cut short by a reset
// leaves the new text in the sibling "<path>.tmp", which is then taken and
// moved into place.
bool kivo_settings_load(KivoSettings* settings, KivoSettingsProfileId profile_id);
// Replaces the file (through its sibling); true when the new text is in place.
bool kivo_settings_save(const KivoSettings* settings, KivoSettingsProfileId profile_id);
void kivo_settings_set_default(KivoSettings* settings, KivoSettingsProfileId profile_id);

// The document alone. Parse: false unless the root is an object, "version"
// the number 0 and "theme" a valid theme name (kivo_theme_name_is_valid).
bool kivo_settings_parse(KivoSettings* settings, const char* text);
// Formatted heap text to free with free(); NULL when it cannot be built.
char* kivo_settings_print(const KivoSettings* settings);
// The file of a profile.
const char* kivo_settings_path(KivoSettingsProfileId profile_id);
