// Text as the renderer and the label measure it: the recolour commands of a text, its width in
// a font, and its lines (split at "\n" and wrapped to a width).
#include "lv_draw_private.h"

namespace {

int hexval(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

}  // namespace

namespace lvx {

bool TextIter::next(uint32_t* cp, bool* colored, lv_color_t* color) {
    while (i < end && s[i]) {
        if (recolor && s[i] == '#') {
            if (i + 1 < end && s[i + 1] == '#') {
                i += 2;
                *cp = '#';
                *colored = in_run;
                *color = run_color;
                return true;
            }
            if (in_run) {
                in_run = false;
                i++;
                continue;
            }
            bool hex = i + 7 < end;
            for (uint32_t k = 1; hex && k <= 6; k++) hex = hexval(s[i + k]) >= 0;
            if (hex && s[i + 7] == ' ') {
                uint32_t v = 0;
                for (uint32_t k = 1; k <= 6; k++) v = v << 4 | uint32_t(hexval(s[i + k]));
                run_color = lv_color_hex(v);
                in_run = true;
                i += 8;
                continue;
            }
            i++;  // a lone "#" that starts nothing is not drawn
            continue;
        }
        *cp = lv_text_utf8_next(s, &i);
        *colored = in_run;
        *color = run_color;
        return true;
    }
    return false;
}

int32_t text_width(const char* s, uint32_t start, uint32_t end, const lv_font_t* font, int32_t letter_space, bool recolor) {
    TextIter it{s, start, end, recolor};
    uint32_t cp;
    bool colored;
    lv_color_t col;
    int32_t wsum = 0;
    uint32_t n = 0;
    while (it.next(&cp, &colored, &col)) {
        lv_font_glyph_dsc_t d;
        lv_font_get_glyph_dsc(font, &d, cp, 0);
        wsum += d.adv_w;
        n++;
    }
    return n ? wsum + int32_t(n - 1) * letter_space : 0;
}

void text_layout(const char* s, const lv_font_t* font, int32_t letter_space, bool recolor, int32_t max_w, Vec<TextLine>& out) {
    out.clear();
    if (!s) return;
    uint32_t len = uint32_t(std::strlen(s));
    uint32_t para = 0;
    while (true) {
        uint32_t pend = para;
        while (pend < len && s[pend] != '\n') pend++;
        if (max_w < 0) {
            out.push_back({para, pend, text_width(s, para, pend, font, letter_space, recolor)});
        } else {
            uint32_t start = para;
            while (true) {
                // Grow the line glyph by glyph; remember the last place it may break. The walk
                // takes recolour commands whole, so that they never count as glyphs.
                TextIter it{s, start, pend, recolor};
                uint32_t brk = 0, last_fit = start, n = 0, cp;
                int32_t wl = 0;
                bool over = false, colored;
                lv_color_t col;
                while (it.next(&cp, &colored, &col)) {
                    lv_font_glyph_dsc_t d;
                    lv_font_get_glyph_dsc(font, &d, cp, 0);
                    wl += d.adv_w + (n ? letter_space : 0);
                    // A space never overflows the line: it is where the line breaks, and it is not
                    // drawn. So a text wraps the same at its widest line's width as at any width
                    // above it (a label's measure and its drawing agree).
                    if (wl > max_w && n && cp != ' ') {
                        over = true;
                        break;
                    }
                    n++;
                    if (text_breaks_after(cp)) brk = it.i;
                    last_fit = it.i;
                }
                if (!over) {
                    out.push_back({start, pend, text_width(s, start, pend, font, letter_space, recolor)});
                    break;
                }
                uint32_t cut = brk > start ? brk : last_fit;
                uint32_t draw_end = cut;
                while (draw_end > start && s[draw_end - 1] == ' ') draw_end--;  // the breaking spaces are not drawn
                out.push_back({start, draw_end, text_width(s, start, draw_end, font, letter_space, recolor)});
                start = cut;
                if (start >= pend) break;
            }
        }
        if (pend >= len) break;
        para = pend + 1;
    }
}

}  // namespace lvx
