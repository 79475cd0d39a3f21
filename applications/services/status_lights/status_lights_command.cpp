/*
 * Packs presets and brightness into command arrays, with arguments from byte 0 and the command id
 * at byte 8, and works out a brightness from the light level.
 */
#include "status_lights_command.h"

#include <zelk/core/log.h>

#include <cstring>

namespace {
constexpr const char* kTag = "StatusLights";
constexpr size_t kIdOffset = 8;
}  // namespace

StatusLightsCommand status_lights_command_run_preset(StatusLightsPreset preset, Color color) {
    StatusLightsCommand c{};
    c[0] = preset;
    c[1] = color.b;
    c[2] = color.g;
    c[3] = color.r;
    c[4] = color.a;
    c[kIdOffset] = StatusLightsCommandIdRunPreset;
    return c;
}

StatusLightsCommand status_lights_command_set_brightness(float brightness) {
    StatusLightsCommand c{};
    uint32_t bits;
    memcpy(&bits, &brightness, sizeof(bits));
    // Lowest byte first: 1.0 is 0x3F800000 and goes out as 00 00 80 3F.
    for(int i = 0; i < 4; ++i) c[i] = (uint8_t)(bits >> (8 * i));
    c[kIdOffset] = StatusLightsCommandIdSetBrightness;
    return c;
}

uint8_t status_lights_light_sensor_level_to_brightness(uint8_t level) {
    // The division truncates: level 3 gives 25 + 5 = 30. Level 10 gives 90, and higher levels are
    // capped there.
    uint32_t percent = (uint32_t)level * 85u / 10u + 5u;
    uint32_t kept = percent < 5 ? 5 : percent > 90 ? 90 : percent;
    ZELK_LOG_D(kTag, "Light level: %d (clamped %d), brightness: %u", level, (int)kept, (unsigned)percent);
    return (uint8_t)kept;
}
