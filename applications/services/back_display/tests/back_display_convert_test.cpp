/*
 * Checks the pixel packing and the two contrast conversions as plain functions, without a panel or
 * service. Packing is tested first with hand-picked pixels, then against the per-pixel formula at
 * several lengths; the contrast cases cover both ends of each range and values outside it.
 */
#include "back_display_convert.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The pair 0x9F, 0x3A keeps 9 and 3 and becomes 0x39; the last pair, 0x10 and 0xE0, becomes 0xE1.
TEST(BackDisplayConvert, L8ToL4PacksLeftPixelInTheLowNibble) {
    std::vector<uint8_t> in(BACK_DISPLAY_L8_SIZE, 0);
    in[0] = 0x9F;  // left
    in[1] = 0x3A;  // right
    in[2] = 0xFF;
    in[3] = 0x0F;  // lower bits are dropped
    in[BACK_DISPLAY_L8_SIZE - 2] = 0x10;
    in[BACK_DISPLAY_L8_SIZE - 1] = 0xE0;
    std::vector<uint8_t> out(BACK_DISPLAY_L4_SIZE, 0xCC);
    buffer_l8_to_l4(out.data(), in.data(), out.size());
    EXPECT_EQ(out[0], 0x39);
    EXPECT_EQ(out[1], 0x0F);
    EXPECT_EQ(out[2], 0x00);
    EXPECT_EQ(out[BACK_DISPLAY_L4_SIZE - 1], 0xE1);
}

// Every byte of a busy frame, and lengths that leave a tail after the words converted at once.
TEST(BackDisplayConvert, L8ToL4MatchesThePerPixelRuleForAnyLength) {
    // The longest case writes 7 bytes more than a frame, which takes 14 more input bytes.
    std::vector<uint8_t> in(BACK_DISPLAY_L8_SIZE + 14);
    uint32_t seed = 5;
    for(uint8_t& b : in) b = (uint8_t)((seed = seed * 1103515245u + 12345u) >> 16);
    // Length 11, for instance, is two four-byte steps and a tail of three.
    for(size_t n : {BACK_DISPLAY_L4_SIZE, size_t(0), size_t(1), size_t(3), size_t(4), size_t(5), size_t(11),
                    BACK_DISPLAY_L4_SIZE + 7}) {
        // The extra byte at the end shows any write past n.
        std::vector<uint8_t> out(n + 1, 0xCC);
        buffer_l8_to_l4(out.data(), in.data(), n);
        for(size_t i = 0; i < n; ++i)
            ASSERT_EQ(out[i], (uint8_t)((in[2 * i] >> 4) | (in[2 * i + 1] & 0xF0))) << "byte " << i << " of " << n;
        EXPECT_EQ(out[n], 0xCC) << "written past " << n;
    }
}

TEST(BackDisplayConvert, ContrastFromBrightnessAndLightLevel) {
    const struct {
        int32_t brightness;
        uint8_t contrast;
    } brightness[] = {{0, 1}, {1, 2}, {50, 59}, {99, 116}, {100, 118}, {200, 118}, {-5, 1}};
    for(const auto& c : brightness)
        EXPECT_EQ(back_display_brightness_to_contrast(c.brightness), c.contrast) << c.brightness;
    const uint8_t levels[11] = {7, 9, 12, 16, 21, 29, 38, 51, 67, 89, 118};
    for(uint8_t level = 0; level <= 10; ++level) {
        EXPECT_EQ(back_display_sensor_level_to_contrast(level), levels[level]) << (int)level;
    }
    EXPECT_EQ(back_display_sensor_level_to_contrast(11), 118);
    EXPECT_EQ(back_display_sensor_level_to_contrast(255), 118);
}

}  // namespace
