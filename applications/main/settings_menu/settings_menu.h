// The settings menu ("settings_menu", position 4 of the mode switch): a title card, then the
// list of the settings applications, each row built from the description the application gives
// of itself (titles, current value, icons). Choosing a row asks the desktop for that application.
// Started with a settings application's id, it opens on the list with that row selected.
#pragma once

#include <cstdint>

int32_t settings_app(void* arg);
