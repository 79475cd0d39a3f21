// Themes of the focus-timer application: a folder named after the theme in
// "/ext/apps_assets/kivo/themes" holding a background file "bg" (".bin",
// ".png" or ".anim", tried in that order). The theme named "default" is built
// in and never touches the card.
//
// Theme names come from the card (folder names, the settings files a user
// may rewrite), so one rule holds for every reader of a name:
// kivo_theme_name_is_valid. A NULL theme or name is a crash.
#pragma once

#include <zelk/core/zelk_string.h>

#include <cstddef>
#include <cstdint>

#define KIVO_THEMES_PATH "/ext/apps_assets/kivo/themes"
#define KIVO_THEME_DEFAULT_NAME "default"
#define KIVO_THEME_DEFAULT_BG_PATH "/ext/apps_assets/kivo/animations/indicator_kivo_72x16.anim"
// The longest theme name, in bytes; a name buffer holds it and the terminator.
#define KIVO_THEME_NAME_MAX_LENGTH 63
#define KIVO_THEME_NAME_SIZE (KIVO_THEME_NAME_MAX_LENGTH + 1)

typedef enum : uint8_t {
    KivoThemeFileTypeImage = 0,
    KivoThemeFileTypeAnimImage = 1,
    KivoThemeFileTypeLottieAnim = 2,
    KivoThemeFileTypeMax = 3,  // also "not found"
} KivoThemeFileType;

typedef struct {
    ZelkString* name;
    ZelkString* bg_path;
    KivoThemeFileType bg_type;
} KivoTheme;

typedef struct {
    const char* name;
    const char* bg_path;
    KivoThemeFileType bg_type;
} KivoThemeInfo;

typedef struct {
    const char* extension;
    KivoThemeFileType type;
} KivoThemeBgSpec;

// The background extensions in the order they are tried.
extern const KivoThemeBgSpec kivo_theme_bg_specs[3];

// 1 to KIVO_THEME_NAME_MAX_LENGTH bytes, with neither "/" nor "..": a name
// is a folder inside the themes folder and must not lead out of it.
bool kivo_theme_name_is_valid(const char* name);

// Empty name and path, type Max.
KivoTheme* kivo_theme_alloc();
KivoTheme* kivo_theme_alloc_default();
KivoTheme* kivo_theme_alloc_set(const KivoTheme* other);
void kivo_theme_free(KivoTheme* theme);
void kivo_theme_set(KivoTheme* theme, const KivoTheme* other);
void kivo_theme_set_default(KivoTheme* theme);
// "default" gives the built-in theme. Any other valid name: the folder must
// exist and hold a background; the theme changes only on success. Waits for
// the record "storage".
bool kivo_theme_read(KivoTheme* theme, const char* name);
void kivo_theme_get_info(const KivoTheme* theme, KivoThemeInfo* info);
const char* kivo_theme_get_name(const KivoTheme* theme);
bool kivo_theme_is_default(const KivoTheme* theme);
bool kivo_theme_is_equal(const KivoTheme* theme, const KivoTheme* other);
