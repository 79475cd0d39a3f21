// Colours and their parsing from settings texts.
#pragma once

#include <cstdint>

// The colour of every subsystem: blue, green, red and alpha bytes (alpha 0
// transparent, 255 opaque).
typedef struct {
    uint8_t b;
    uint8_t g;
    uint8_t r;
    uint8_t a;
} Color;

// 0xRRGGBB with alpha 255; 0x1000000 or more is a check failure.
Color color_hex_to_rgb(uint32_t hex);
// 0xRRGGBBAA.
Color color_hexa_to_rgb(uint32_t hexa);
// A nine-character text: one leading character (normally '#', not checked)
// and exactly eight hexadecimal digits RRGGBBAA. False for anything else.
bool color_parse_hexa_string(const char* text, Color* color);
