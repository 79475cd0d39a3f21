/*
 * Owns the theme record and finds a theme's background on the card. A theme holds two strings of
 * its own, made in kivo_theme_alloc and released in kivo_theme_free; the other allocators build on
 * the first and then fill it in. kivo_theme_read turns a name into a folder and probes it for one
 * background file after another. The getters lend out the theme's strings instead of copying them.
 */
#include "kivo_theme.h"

#include <storage.h>

#include <zelk/core/check.h>
#include <zelk/core/record.h>

#include <cstdlib>
#include <cstring>

// Order is priority: a folder with both bg.bin and bg.anim shows bg.bin as a still image.
const KivoThemeBgSpec kivo_theme_bg_specs[3] = {
    {"bin", KivoThemeFileTypeImage},
    {"png", KivoThemeFileTypeImage},
    {"anim", KivoThemeFileTypeAnimImage},
};

KivoTheme* kivo_theme_alloc() {
    auto* theme = static_cast<KivoTheme*>(malloc(sizeof(KivoTheme)));
    zelk_check(theme);
    theme->name = zelk_string_alloc();
    theme->bg_path = zelk_string_alloc();
    theme->bg_type = KivoThemeFileTypeMax;
    return theme;
}

KivoTheme* kivo_theme_alloc_default() {
    KivoTheme* theme = kivo_theme_alloc();
    kivo_theme_set_default(theme);
    return theme;
}

KivoTheme* kivo_theme_alloc_set(const KivoTheme* other) {
    KivoTheme* theme = kivo_theme_alloc();
    kivo_theme_set(theme, other);
    return theme;
}

void kivo_theme_free(KivoTheme* theme) {
    zelk_check(theme);
    zelk_string_free(theme->name);
    zelk_string_free(theme->bg_path);
    free(theme);
}

// Only the contents change; each theme keeps its own two strings, so both must still be freed.
void kivo_theme_set(KivoTheme* theme, const KivoTheme* other) {
    zelk_check(theme);
    zelk_check(other);
    zelk_string_set(theme->name, other->name);
    zelk_string_set(theme->bg_path, other->bg_path);
    theme->bg_type = other->bg_type;
}

void kivo_theme_set_default(KivoTheme* theme) {
    zelk_check(theme);
    zelk_string_set_str(theme->name, KIVO_THEME_DEFAULT_NAME);
    zelk_string_set_str(theme->bg_path, KIVO_THEME_DEFAULT_BG_PATH);
    theme->bg_type = KivoThemeFileTypeAnimImage;
}

bool kivo_theme_read(KivoTheme* theme, const char* name) {
    zelk_check(theme);
    zelk_check(name);
    // Tested before the storage record is taken, so the built-in theme needs neither the card nor
    // a folder called "default".
    if(strcmp(name, KIVO_THEME_DEFAULT_NAME) == 0) {
        kivo_theme_set_default(theme);
        return true;
    }
    if(!kivo_theme_name_is_valid(name)) return false;

    StorageRecord record;
    Storage* storage = record.get();
    ZelkString* folder = zelk_string_alloc_printf("%s/%s", KIVO_THEMES_PATH, name);
    ZelkString* path = zelk_string_alloc();
    bool found = false;
    if(storage_dir_exists(storage, zelk_string_get_cstr(folder))) {
        for(const KivoThemeBgSpec& spec : kivo_theme_bg_specs) {
            // For the name "keep_out" the first pass gives
            // "/ext/apps_assets/kivo/themes/keep_out/bg.bin", the second the same path ending in
            // "bg.png".
            zelk_string_printf(path, "%s/%s.%s", zelk_string_get_cstr(folder), "bg", spec.extension);
            if(storage_file_exists(storage, zelk_string_get_cstr(path))) {
                zelk_string_set_str(theme->name, name);
                zelk_string_set(theme->bg_path, path);
                theme->bg_type = spec.type;
                found = true;
                break;
            }
        }
    }
    zelk_string_free(path);
    zelk_string_free(folder);
    return found;
}

// The pointers in info belong to the theme: use them only until it is next changed or freed.
void kivo_theme_get_info(const KivoTheme* theme, KivoThemeInfo* info) {
    zelk_check(theme);
    zelk_check(info);
    info->name = zelk_string_get_cstr(theme->name);
    info->bg_path = zelk_string_get_cstr(theme->bg_path);
    info->bg_type = theme->bg_type;
}

const char* kivo_theme_get_name(const KivoTheme* theme) {
    zelk_check(theme);
    return zelk_string_get_cstr(theme->name);
}

bool kivo_theme_is_default(const KivoTheme* theme) {
    zelk_check(theme);
    return zelk_string_equal_str(theme->name, KIVO_THEME_DEFAULT_NAME);
}

// Names alone decide: two themes of one name are equal even if their backgrounds differ.
bool kivo_theme_is_equal(const KivoTheme* theme, const KivoTheme* other) {
    zelk_check(theme);
    zelk_check(other);
    return zelk_string_equal(theme->name, other->name);
}
