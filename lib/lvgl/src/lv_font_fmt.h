// The storage of the generated fonts (lib/lvgl_addons/fonts/fontgen.py): glyphs sorted by code point, each with
// its box and its rows in one shared bitmap.
#pragma once

#include "../lvgl.h"

struct lv_font_fmt_glyph_t {
    uint32_t code;
    uint32_t bitmap_index;  // first byte of the glyph's rows
    uint16_t adv;
    uint16_t box_w;
    uint16_t box_h;
    int16_t ofs_x;
    int16_t ofs_y;
};

struct lv_font_fmt_dsc_t {
    const uint8_t* bitmap;
    const lv_font_fmt_glyph_t* glyphs;
    uint32_t count;
};

bool lv_font_fmt_get_glyph_dsc(const lv_font_t* font, lv_font_glyph_dsc_t* dsc, uint32_t letter, uint32_t letter_next);
const uint8_t* lv_font_fmt_get_glyph_bitmap(const lv_font_glyph_dsc_t* dsc);
