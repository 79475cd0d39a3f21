// Fonts: glyph lookup along the fallback chain, text measuring and UTF-8 decoding.
#include "lv_font_fmt.h"
#include "lv_private.h"

bool lv_font_fmt_get_glyph_dsc(const lv_font_t* font, lv_font_glyph_dsc_t* dsc, uint32_t letter, uint32_t) {
    auto* f = static_cast<const lv_font_fmt_dsc_t*>(font->dsc);
    uint32_t lo = 0, hi = f->count;
    while (lo < hi) {
        uint32_t mid = (lo + hi) / 2;
        if (f->glyphs[mid].code < letter) lo = mid + 1;
        else hi = mid;
    }
    if (lo == f->count || f->glyphs[lo].code != letter) return false;
    const lv_font_fmt_glyph_t& gl = f->glyphs[lo];
    dsc->resolved_font = font;
    dsc->adv_w = gl.adv;
    dsc->box_w = gl.box_w;
    dsc->box_h = gl.box_h;
    dsc->ofs_x = gl.ofs_x;
    dsc->ofs_y = gl.ofs_y;
    dsc->gid = lo;
    return true;
}

const uint8_t* lv_font_fmt_get_glyph_bitmap(const lv_font_glyph_dsc_t* dsc) {
    auto* f = static_cast<const lv_font_fmt_dsc_t*>(dsc->resolved_font->dsc);
    return f->bitmap + f->glyphs[dsc->gid].bitmap_index;
}

extern "C" {

bool lv_font_get_glyph_dsc(const lv_font_t* font, lv_font_glyph_dsc_t* dsc, uint32_t letter, uint32_t letter_next) {
    for (const lv_font_t* f = font; f; f = f->fallback)
        if (f->get_glyph_dsc(f, dsc, letter, letter_next)) return true;
    *dsc = lv_font_glyph_dsc_t{};
    return false;
}

const uint8_t* lv_font_get_glyph_bitmap(const lv_font_glyph_dsc_t* dsc) {
    return dsc->resolved_font ? dsc->resolved_font->get_glyph_bitmap(dsc) : nullptr;
}

uint16_t lv_font_get_glyph_width(const lv_font_t* font, uint32_t letter, uint32_t letter_next) {
    lv_font_glyph_dsc_t d;
    return lv_font_get_glyph_dsc(font, &d, letter, letter_next) ? d.adv_w : 0;
}

int32_t lv_font_get_line_height(const lv_font_t* font) { return font->line_height; }

uint32_t lv_text_utf8_next(const char* txt, uint32_t* i) {
    auto* s = reinterpret_cast<const uint8_t*>(txt);
    uint32_t c = s[*i];
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    uint32_t cp = extra == 3 ? c & 0x07 : extra == 2 ? c & 0x0F : extra == 1 ? c & 0x1F : c;
    for (int k = 1; k <= extra; k++) {
        uint8_t b = s[*i + k];
        if ((b & 0xC0) != 0x80) {  // broken sequence: take the lead byte alone
            (*i)++;
            return c;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    *i += uint32_t(extra) + 1;
    return cp;
}

int32_t lv_text_get_width(const char* txt, uint32_t length, const lv_font_t* font, int32_t letter_space) {
    if (!txt || !font) return 0;
    int32_t w = 0;
    uint32_t n = 0;
    for (uint32_t i = 0; i < length && txt[i];) {
        uint32_t cp = lv_text_utf8_next(txt, &i);
        lv_font_glyph_dsc_t d;
        if (!lv_font_get_glyph_dsc(font, &d, cp, 0)) continue;
        w += d.adv_w;
        n++;
    }
    return n ? w + int32_t(n - 1) * letter_space : 0;
}

}  // extern "C"
