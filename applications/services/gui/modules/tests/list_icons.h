// The two menu icons of the list widget tests and where they lie on the card.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

#include <lvgl.h>

// A 7 x 7 ARGB8888 ".bin" image: a diamond of `rgb`, transparent around it.
inline std::vector<uint8_t> diamond_icon(uint32_t rgb) {
    constexpr uint16_t n = 7;
    std::vector<uint8_t> bin = {LV_IMAGE_HEADER_MAGIC, LV_COLOR_FORMAT_ARGB8888, 0, 0, n, 0, n, 0, 0, 0, 0, 0};
    for(int y = 0; y < n; y++) {
        for(int x = 0; x < n; x++) {
            const bool in = std::abs(x - 3) + std::abs(y - 3) <= 3;
            bin.insert(bin.end(), {uint8_t(rgb), uint8_t(rgb >> 8), uint8_t(rgb >> 16), uint8_t(in ? 255 : 0)});
        }
    }
    return bin;
}

constexpr const char* kIconA = "/ext/icons/a.bin";
constexpr const char* kIconB = "/ext/icons/b.bin";
