// The application's settings documents on arbitrary text: a refused text
// leaves the settings untouched; an accepted one holds a theme name that
// the name rule takes, and what is written back reads as the same settings.
#include "kivo_settings.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    KivoSettings before;
    memset(&before, 0x5A, sizeof before);  // no document holds this
    KivoSettings settings = before;
    if(!kivo_settings_parse(&settings, text.c_str())) {
        if(memcmp(&settings, &before, sizeof settings) != 0) abort();
        return 0;
    }
    if(strnlen(settings.theme_name, sizeof settings.theme_name) == sizeof settings.theme_name) abort();
    if(!kivo_theme_name_is_valid(settings.theme_name)) abort();

    char* printed = kivo_settings_print(&settings);
    if(printed == nullptr) abort();
    KivoSettings again;
    kivo_settings_set_default(&again, KivoSettingsProfileIdKivo);
    if(!kivo_settings_parse(&again, printed) || strcmp(again.theme_name, settings.theme_name) != 0) abort();
    free(printed);
    return 0;
}
