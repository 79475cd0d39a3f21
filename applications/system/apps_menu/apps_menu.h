// The apps menu ("apps_menu", position 3 of the mode switch): a title card, then the list of
// applications (the clock), whose row asks the desktop for it.
#pragma once

#include <cstdint>

int32_t apps_menu_app(void* arg);
