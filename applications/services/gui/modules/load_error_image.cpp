#include "load_error_image.h"

namespace {

constexpr uint32_t kSide = 9;
constexpr uint32_t kStride = (kSide + 7) / 8;

// Palette (blue, green, red, alpha), then 9 rows of 9 bits, most significant bit left.
// clang-format off
uint8_t picture[2 * 4 + kSide * kStride] = {
    0x00, 0x00, 0x00, 0xFF,  // 0: black
    0xFF, 0xFF, 0xFF, 0xFF,  // 1: white
    0xFF, 0x80,  // #########
    0xC1, 0x80,  // ##.....##
    0xA2, 0x80,  // #.#...#.#
    0x94, 0x80,  // #..#.#..#
    0x88, 0x80,  // #...#...#
    0x94, 0x80,  // #..#.#..#
    0xA2, 0x80,  // #.#...#.#
    0xC1, 0x80,  // ##.....##
    0xFF, 0x80,  // #########
};
// clang-format on

}  // namespace

lv_draw_buf_t* widget_load_error_image(void) {
    static lv_draw_buf_t buf = [] {
        lv_draw_buf_t b;
        lv_draw_buf_init(&b, kSide, kSide, LV_COLOR_FORMAT_I1, kStride, picture, sizeof picture);
        return b;
    }();
    return &buf;
}
