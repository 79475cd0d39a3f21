// What the status lights send on the co-processor link's StatusLights
// channel: one 12-byte command per message, little-endian. The co-processor
// runs the presets; this side only names them.
#pragma once

#include <toolbox/color.h>

#include <array>
#include <cstddef>
#include <cstdint>

typedef enum : uint8_t {
    StatusLightsPresetOff = 0,
    StatusLightsPresetStaticColor = 1,
    StatusLightsPresetFade = 2,
    StatusLightsPresetRainbowGradient = 3,
    StatusLightsPresetBlink = 4,
} StatusLightsPreset;

typedef enum : uint8_t {
    StatusLightsCommandIdRunPreset = 0,
    StatusLightsCommandIdSetBrightness = 1,
} StatusLightsCommandId;

inline constexpr size_t STATUS_LIGHTS_COMMAND_SIZE = 12;
using StatusLightsCommand = std::array<uint8_t, STATUS_LIGHTS_COMMAND_SIZE>;

// Bytes 0 preset, 1..4 blue, green, red, alpha; byte 8 the id 0.
StatusLightsCommand status_lights_command_run_preset(StatusLightsPreset preset, Color color);
// Bytes 0..3 the float 0.0..1.0; byte 8 the id 1.
StatusLightsCommand status_lights_command_set_brightness(float brightness);
// Automatic brightness in percent from a light level: level x 85 / 10 + 5,
// within 5..90.
uint8_t status_lights_light_sensor_level_to_brightness(uint8_t level);
