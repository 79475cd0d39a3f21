// Fonts: glyph lookup along the fallback chain, text measuring and UTF-8 decoding.
#include "lv_font_fmt.h"
#include "lv_private.h"

// Turns text into glyph metrics, bitmaps and widths. Measuring decodes UTF-8 one code point at a
// time and looks each up through the font's callback, then through its fallbacks, ending in a
// placeholder box when none has it. The two table-backed callbacks here need glyphs sorted by
// ascending code, since lookup is a binary search. Lookup must come before the bitmap request,
// because the descriptor carries the resolved font and the glyph index that request relies on.
bool lv_font_fmt_get_glyph_dsc(const lv_font_t* font, lv_font_glyph_dsc_t* dsc, uint32_t letter, uint32_t) {
    auto* f = static_cast<const lv_font_fmt_dsc_t*>(font->dsc);
    uint32_t lo = 0, hi = f->count;
    while (lo < hi) {
        uint32_t mid = (lo + hi) / 2;
        // Narrows to the first code not below the letter: with codes 32, 48, 65 and letter 48,
        // lo/hi go 0/3, 0/1, 1/1.
        if (f->glyphs[mid].code < letter)
            lo = mid + 1;
        else
            hi = mid;
    }
    // The bound is tested first, as lo equals count for an empty table or a letter above the last
    // code.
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

namespace {

// Which font lacked which character, so that each pair is reported once. Texts come from outside
// too (the canvas route), so the record is a fixed table: once it is full one last line says that
// further misses go unreported.
struct MissingGlyph {
    const lv_font_t* font;
    uint32_t letter;
};
constexpr uint32_t kMissingReported = 64;

void report_missing(const lv_font_t* font, uint32_t letter) {
    static MissingGlyph seen[kMissingReported];
    static uint32_t count = 0;
    static bool full = false;
    if (full) return;
    for (uint32_t i = 0; i < count; i++)
        if (seen[i].font == font && seen[i].letter == letter) return;
    // Known pairs have already returned, so only a 65th distinct pair gets here.
    if (count == kMissingReported) {
        full = true;
        LV_LOG_WARN("More than %u characters missing from fonts; the rest are not reported", unsigned(kMissingReported));
        return;
    }
    seen[count++] = {font, letter};
    LV_LOG_WARN("Font %s has no glyph for U+%04X; drawn as a box", font->name ? font->name : "?", unsigned(letter));
}

// The replacement box of `font`: where its "0" would be, or a box half a line wide standing on
// the base line.
void placeholder_of(const lv_font_t* font, lv_font_glyph_dsc_t* dsc) {
    lv_font_glyph_dsc_t zero{};
    bool has_zero = false;
    // Calls the callbacks directly; going through lv_font_get_glyph_dsc would recurse without end
    // when "0" is missing too.
    for (const lv_font_t* f = font; f && !has_zero; f = f->fallback) has_zero = f->get_glyph_dsc(f, &zero, '0', 0);
    if (has_zero && zero.box_w >= 2 && zero.box_h >= 2) {
        *dsc = zero;
    } else {
        const int32_t above = font->line_height - (font->base_line > 0 ? font->base_line : 0);
        *dsc = lv_font_glyph_dsc_t{};
        dsc->resolved_font = font;
        dsc->box_w = uint16_t(font->line_height / 2 > 2 ? font->line_height / 2 : 2);
        dsc->box_h = uint16_t(above > 2 ? above : 2);
        dsc->adv_w = uint16_t(dsc->box_w + 1);
    }
    dsc->gid = 0;
    dsc->is_placeholder = true;
}

}  // namespace

extern "C" {

// Even on false the descriptor is filled, so callers can use its advance without checking the
// result.
bool lv_font_get_glyph_dsc(const lv_font_t* font, lv_font_glyph_dsc_t* dsc, uint32_t letter, uint32_t letter_next) {
    for (const lv_font_t* f = font; f; f = f->fallback) {
        if (f->get_glyph_dsc(f, dsc, letter, letter_next)) {
            // The table lookup leaves this flag untouched, and callers may pass an uninitialised
            // descriptor.
            dsc->is_placeholder = false;
            return true;
        }
    }
    placeholder_of(font, dsc);
    report_missing(font, letter);
    return false;
}

const uint8_t* lv_font_get_glyph_bitmap(const lv_font_glyph_dsc_t* dsc) {
    return dsc->resolved_font && !dsc->is_placeholder ? dsc->resolved_font->get_glyph_bitmap(dsc) : nullptr;
}

uint16_t lv_font_get_glyph_width(const lv_font_t* font, uint32_t letter, uint32_t letter_next) {
    lv_font_glyph_dsc_t d;
    lv_font_get_glyph_dsc(font, &d, letter, letter_next);
    return d.adv_w;
}

int32_t lv_font_get_line_height(const lv_font_t* font) { return font->line_height; }

uint32_t lv_text_utf8_next(const char* txt, uint32_t* i) {
    auto* s = reinterpret_cast<const uint8_t*>(txt);
    uint32_t c = s[*i];
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    uint32_t cp = extra == 3 ? c & 0x07 : extra == 2 ? c & 0x0F : extra == 1 ? c & 0x1F : c;
    // E2 82 AC gives 0x02, then 0x82, then 0x20AC. A terminator inside a sequence fails the
    // continuation check, so decoding does not step over it.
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
        lv_font_get_glyph_dsc(font, &d, cp, 0);
        w += d.adv_w;
        n++;
    }
    // Spacing goes between glyphs only: three advances of 10 with spacing 2 give 34. The test for
    // zero keeps n - 1 from wrapping.
    return n ? w + int32_t(n - 1) * letter_space : 0;
}

}  // extern "C"
