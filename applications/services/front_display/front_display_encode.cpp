/*
 * Builds the bytes that OCTOSPI1 clocks out to the LED driver chips and works out the brightness.
 * The pixel order and grey-scale tables are built beforehand and passed in, which leaves only
 * lookups for each frame. Words are written first with LE low, and latches and commands are then
 * ORed over them.
 */
#include "front_display_encode.h"

#include <cmath>
#include <cstring>

const uint8_t interleave_lut[16] = {0x00, 0x01, 0x04, 0x05, 0x10, 0x11, 0x14, 0x15,
                                    0x40, 0x41, 0x44, 0x45, 0x50, 0x51, 0x54, 0x55};

// clang-format off
const LedDriverRegWrite led_driver_init_table[5] = {
    {LedDriverCmdWriteCfg1, {0x1730, 0x1730, 0x1730}},
    {LedDriverCmdWriteCfg2, {0x7FFF, 0x73FF, 0x5FFF}},
    {LedDriverCmdWriteCfg3, {0x41F7, 0x41F7, 0x41F7}},
    {LedDriverCmdWriteCfg4, {0x4001, 0x4001, 0x4001}},
    {LedDriverCmdEnOp, {0x0000, 0x0000, 0x0000}},
};
// clang-format on

const uint8_t front_display_scan_order[FRONT_DISPLAY_SCAN_LINES] = {
    0x11, 0x09, 0x19, 0x05, 0x15, 0x0D, 0x1D, 0x02, 0x12, 0x0A, 0x1A, 0x06,
    0x16, 0x0E, 0x1E, 0x40, 0x50, 0x48, 0x58, 0x44, 0x54, 0x4C, 0x5C, 0x01,
};

// For example, 0x1730 becomes 0x01, 0x15, 0x05, 0x00.
void led_driver_encode_cmd_16(uint8_t* out, uint16_t value) {
    out[0] = interleave_lut[(value >> 12) & 0xF];
    out[1] = interleave_lut[(value >> 8) & 0xF];
    out[2] = interleave_lut[(value >> 4) & 0xF];
    out[3] = interleave_lut[value & 0xF];
}

// Leaves the SDI bits alone and stops at the start of the buffer. Preactive (14 cycles) on a
// zeroed word gives 0x0A, 0xAA, 0xAA, 0xAA.
void led_driver_set_command(uint8_t* buf, size_t size, LedDriverCommand command) {
    // Cycle i counted back from the end lives in byte size - 1 - i / 4, at
    // LE bit 1, 3, 5, 7 for the 4th, 3rd, 2nd, 1st cycle of that byte.
    for(size_t i = 0; i < command && i / 4 < size; ++i) {
        buf[size - 1 - i / 4] |= (uint8_t)(0x02u << (2 * (i % 4)));
    }
}

// Each group of three takes one pixel from each 24-column third, rightmost first. Sixteen groups
// cover rows 15 down to 8, then 0 to 7, before the column advances. So k = 0, 1, 2 are columns 48,
// 24, 0 of row 15 (indices 1128, 1104, 1080), and k = 24 is column 48 of row 0.
uint16_t led_driver_stream_pixel_index(uint32_t k) {
    uint32_t q = k / 3;
    uint32_t r = k % 3;
    uint32_t column = k / 48 + (2 - r) * 24;
    uint32_t j = q % 16;
    uint32_t row = j < 8 ? 15 - j : j - 8;
    return (uint16_t)(row * FRONT_DISPLAY_WIDTH + column);
}

void led_driver_build_index_lut(uint16_t* index_lut) {
    for(uint32_t k = 0; k < FRONT_DISPLAY_PIXELS; ++k) index_lut[k] = led_driver_stream_pixel_index(k);
}

// Entry 255 is the maximum itself, 32767 at brightness 50, and entry 0 is 0. With gamma 0.35 the
// exponent is about 2.86, which keeps low values dark.
void front_display_gamma_lut_generate(uint16_t* lut, uint8_t brightness, float gamma) {
    if(brightness > 100) brightness = 100;
    uint32_t maximum = (uint32_t)brightness * 65535u / 100u;
    float exponent = 1.0f / gamma;
    for(uint32_t i = 0; i < 256; ++i) {
        lut[i] = (uint16_t)((float)maximum * powf((float)i / 255.0f, exponent));
    }
}

void led_driver_encode_buffer(uint8_t* out, const uint8_t* frame, const uint16_t* index_lut,
                              const uint16_t* gamma_lut) {
    uint8_t* p = out;
    for(size_t k = 0; k < FRONT_DISPLAY_PIXELS; ++k, p += 3 * LED_DRIVER_WORD_BYTES) {
        const uint8_t* pixel = frame + (size_t)index_lut[k] * 3;
        // A shortcut with the same result as encoding, since entry 0 of the gamma table is 0.
        if((pixel[0] | pixel[1] | pixel[2]) == 0) {
            memset(p, 0, 3 * LED_DRIVER_WORD_BYTES);
        } else {
            led_driver_encode_cmd_16(p, gamma_lut[pixel[0]]);
            led_driver_encode_cmd_16(p + 4, gamma_lut[pixel[1]]);
            led_driver_encode_cmd_16(p + 8, gamma_lut[pixel[2]]);
        }
        // The third pixel closes its latch group.
        if(k % 3 == 2) p[3 * LED_DRIVER_WORD_BYTES - 1] |= 0x02;
    }
}

void led_driver_write_reg(uint8_t* buf, LedDriverCommand command, const uint16_t values[3]) {
    memset(buf, 0, LED_DRIVER_REG_MESSAGE_SIZE);
    led_driver_set_command(buf, LED_DRIVER_WORD_BYTES, LedDriverCmdPreactive);
    uint8_t* p = buf + LED_DRIVER_WORD_BYTES;
    for(int repeat = 0; repeat < 3; ++repeat) {
        for(int v = 2; v >= 0; --v, p += LED_DRIVER_WORD_BYTES) led_driver_encode_cmd_16(p, values[v]);
    }
    // Has to follow the encoding, which assigns whole bytes and would wipe the LE bits.
    led_driver_set_command(buf, LED_DRIVER_REG_MESSAGE_SIZE, command);
}

// Level 0 gives 25, level 5 gives 18 + 25 = 43 and level 10 gives 100. Limiting the level first
// also keeps the square from overflowing.
uint8_t front_display_light_sensor_level_to_brightness(uint32_t level) {
    uint32_t l = level > 10 ? 10 : level;
    uint32_t brightness = l * l * 75 / 100 + 25;
    return (uint8_t)(brightness > 100 ? 100 : brightness);
}

// An override of 0 is a real setting, not a missing one.
uint8_t front_display_get_brightness(int32_t brightness_override, uint32_t sensor_level) {
    if(brightness_override != 255) return (uint8_t)brightness_override;
    return front_display_light_sensor_level_to_brightness(sensor_level);
}
