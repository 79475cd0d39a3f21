/*
 * Compares whole command arrays and brightness values as plain function results, with no link,
 * service or simulator involved. Since all twelve bytes are compared, the unused ones must be zero
 * too.
 */
#include "status_lights_command.h"

#include <gtest/gtest.h>

namespace {

TEST(StatusLightsCommand, RunPresetBytes) {
    StatusLightsCommand red = status_lights_command_run_preset(StatusLightsPresetStaticColor, Color{0, 0, 255, 255});
    EXPECT_EQ(red, (StatusLightsCommand{0x01, 0x00, 0x00, 0xFF, 0xFF, 0, 0, 0, 0x00, 0, 0, 0}));
    StatusLightsCommand blink =
        status_lights_command_run_preset(StatusLightsPresetBlink, Color{0x11, 0x22, 0x33, 0x44});
    // Four different channel values expose swapped bytes, which pure red with full alpha would
    // partly hide.
    EXPECT_EQ(blink, (StatusLightsCommand{0x04, 0x11, 0x22, 0x33, 0x44, 0, 0, 0, 0x00, 0, 0, 0}));
}

TEST(StatusLightsCommand, SetBrightnessCarriesALittleEndianFloat) {
    // 0.9f = 0x3F666666, 0.4f = 0x3ECCCCCD, 1.0f = 0x3F800000.
    EXPECT_EQ(status_lights_command_set_brightness(0.9f),
              (StatusLightsCommand{0x66, 0x66, 0x66, 0x3F, 0, 0, 0, 0, 0x01, 0, 0, 0}));
    EXPECT_EQ(status_lights_command_set_brightness(0.4f),
              (StatusLightsCommand{0xCD, 0xCC, 0xCC, 0x3E, 0, 0, 0, 0, 0x01, 0, 0, 0}));
    EXPECT_EQ(status_lights_command_set_brightness(1.0f),
              (StatusLightsCommand{0x00, 0x00, 0x80, 0x3F, 0, 0, 0, 0, 0x01, 0, 0, 0}));
}

TEST(StatusLightsCommand, AutomaticBrightnessFromLightLevel) {
    // The division drops the fraction: level 1 gives 85 / 10 + 5 = 13. From level 4 the product
    // (340) no longer fits eight bits.
    const uint8_t table[11] = {5, 13, 22, 30, 39, 47, 56, 64, 73, 81, 90};
    for(uint8_t level = 0; level <= 10; ++level) {
        EXPECT_EQ(status_lights_light_sensor_level_to_brightness(level), table[level]) << (int)level;
    }
    // Without the upper limit, level 20 would give 175.
    EXPECT_EQ(status_lights_light_sensor_level_to_brightness(20), 90);
}

}  // namespace
