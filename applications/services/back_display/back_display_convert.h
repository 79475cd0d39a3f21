// The back panel's pixel format and contrast rules, as pure functions.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t BACK_DISPLAY_WIDTH = 160;
inline constexpr uint32_t BACK_DISPLAY_HEIGHT = 80;
inline constexpr size_t BACK_DISPLAY_L8_SIZE = BACK_DISPLAY_WIDTH * BACK_DISPLAY_HEIGHT;  // 12800
inline constexpr size_t BACK_DISPLAY_L4_SIZE = BACK_DISPLAY_L8_SIZE / 2;                  // 6400

// 8-bit grey (one byte per pixel) to the panel's 4 bits: output byte i holds
// source pixel 2i in its low nibble and 2i + 1 in its high nibble, each the
// upper four bits of its source byte.
void buffer_l8_to_l4(uint8_t* out, const uint8_t* in, size_t out_size);
// Brightness 0..100 (more counts as 100) to panel contrast 1..118.
uint8_t back_display_brightness_to_contrast(int32_t brightness);
// Light level 0..10 (more counts as 10) to panel contrast 7..118.
uint8_t back_display_sensor_level_to_contrast(uint8_t level);
