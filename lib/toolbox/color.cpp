#include "color.h"

#include "strint.h"

#include <zelk/core/check.h>

#include <cstring>

Color color_hex_to_rgb(uint32_t hex) {
    zelk_check(hex < 0x1000000u);
    return Color{static_cast<uint8_t>(hex), static_cast<uint8_t>(hex >> 8), static_cast<uint8_t>(hex >> 16), 255};
}

Color color_hexa_to_rgb(uint32_t hexa) {
    return Color{static_cast<uint8_t>(hexa >> 8), static_cast<uint8_t>(hexa >> 16), static_cast<uint8_t>(hexa >> 24),
                 static_cast<uint8_t>(hexa)};
}

bool color_parse_hexa_string(const char* text, Color* color) {
    zelk_check(text != nullptr && color != nullptr);
    if(std::strlen(text) != 9) return false;
    // Every one of the eight must be a digit: a number that stops early
    // would be a different colour, and "0B..." must not read as a prefix.
    for(int i = 1; i < 9; i++) {
        char c = text[i];
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if(!hex) return false;
    }
    uint32_t value;
    if(strint_to_uint32(text + 1, nullptr, &value, 16) != StrintParseNoError) return false;
    *color = color_hexa_to_rgb(value);
    return true;
}
