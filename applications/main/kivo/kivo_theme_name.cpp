// The one rule for theme names, shared by the settings files, the theme
// reader and the theme list.
#include "kivo_theme.h"

#include <zelk/core/check.h>

#include <cstring>

bool kivo_theme_name_is_valid(const char* name) {
    zelk_check(name);
    const size_t length = strnlen(name, KIVO_THEME_NAME_MAX_LENGTH + 1);
    if(length == 0 || length > KIVO_THEME_NAME_MAX_LENGTH) return false;
    return strchr(name, '/') == nullptr && strstr(name, "..") == nullptr;
}
