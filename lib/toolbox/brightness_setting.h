// The stored brightness of the front display, the back display and the
// status lights: the integer "brightness" in a flat JSON file, 0..100
// (percent) or 255 (automatic).
#pragma once

#include <cstdint>

inline constexpr int32_t BRIGHTNESS_SETTING_AUTO = 255;

// Whether a value is one the owners accept: 0..100 or 255.
bool brightness_setting_valid(int32_t value);
// Reads the value from `path` (255 when missing); an invalid one (a
// hand-edited 511 or -5) becomes 255 and is written back, so that the file,
// what the owners report and what they do agree. Runs on the caller's thread
// through the storage client.
int32_t brightness_setting_read(const char* path);
// Writes the value; false when the file could not be written.
bool brightness_setting_write(const char* path, int32_t value);
