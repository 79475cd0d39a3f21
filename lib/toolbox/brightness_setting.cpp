/*
 * Passes one JSON key through a range check when reading, and repairs the file when the check
 * fails.
 */
#include "brightness_setting.h"

#include "json_config.h"

namespace {
constexpr const char* kKey = "brightness";
}

bool brightness_setting_valid(int32_t value) {
    return (value >= 0 && value <= 100) || value == BRIGHTNESS_SETTING_AUTO;
}

int32_t brightness_setting_read(const char* path) {
    // Set first because the read's status is ignored: should it leave `value` alone, the result is
    // still automatic.
    int32_t value = BRIGHTNESS_SETTING_AUTO;
    const int32_t fallback = BRIGHTNESS_SETTING_AUTO;
    json_config_read_single_int(path, kKey, &value, &fallback);
    if(!brightness_setting_valid(value)) {
        value = BRIGHTNESS_SETTING_AUTO;
        json_config_write_single_int(path, kKey, value);
    }
    return value;
}

bool brightness_setting_write(const char* path, int32_t value) {
    return json_config_write_single_int(path, kKey, value) == JsonConfigStatusOk;
}
