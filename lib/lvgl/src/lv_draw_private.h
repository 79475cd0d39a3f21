// The renderer's internals shared by the widgets: pixel access and blending, text iteration with
// recolour commands, line layout, and the tree walk with blend groups.
#pragma once

#include "lv_private.h"

namespace lvx {

inline int32_t min32(int32_t a, int32_t b) { return a < b ? a : b; }
inline int32_t max32(int32_t a, int32_t b) { return a > b ? a : b; }
inline uint8_t mix8(uint32_t fg, uint32_t bg, uint32_t a) { return uint8_t((fg * a + bg * (255 - a) + 127) / 255); }
inline uint8_t mul8(uint32_t a, uint32_t b) { return uint8_t((a * b + 127) / 255); }
inline uint8_t luminance(lv_color_t c) { return uint8_t((77u * c.red + 151u * c.green + 28u * c.blue) >> 8); }

// A colour with its straight alpha, as read from an image or a layer.
struct Px {
    lv_color_t c;
    uint8_t a;
};

// Blends one pixel of format cf at p; premul: an ARGB8888 target stores premultiplied colour.
// Always inline, as the per-pixel helpers below: the draw loops call them for every pixel, and
// with a constant cf the format switch folds away.
[[gnu::always_inline]] inline void blend_px(lv_color_format_t cf, uint8_t* p, lv_color_t c, uint8_t a, bool premul) {
    if (!a) return;
    switch (cf) {
        case LV_COLOR_FORMAT_L8:
            p[0] = a == 255 ? luminance(c) : mix8(luminance(c), p[0], a);
            break;
        case LV_COLOR_FORMAT_RGB888:
        case LV_COLOR_FORMAT_XRGB8888:
            if (a == 255) {
                p[0] = c.blue, p[1] = c.green, p[2] = c.red;
            } else {
                p[0] = mix8(c.blue, p[0], a), p[1] = mix8(c.green, p[1], a), p[2] = mix8(c.red, p[2], a);
            }
            if (cf == LV_COLOR_FORMAT_XRGB8888) p[3] = 255;
            break;
        case LV_COLOR_FORMAT_ARGB8888: {
            if (premul) {
                p[0] = uint8_t(mul8(c.blue, a) + mul8(p[0], 255 - a));
                p[1] = uint8_t(mul8(c.green, a) + mul8(p[1], 255 - a));
                p[2] = uint8_t(mul8(c.red, a) + mul8(p[2], 255 - a));
                p[3] = uint8_t(a + mul8(p[3], 255 - a));
                break;
            }
            uint32_t da = p[3];
            if (a == 255 || da == 0) {
                p[0] = c.blue, p[1] = c.green, p[2] = c.red, p[3] = a;
                break;
            }
            // Straight alpha "over": the colour weights are a and da x (255 - a) / 255.
            uint32_t wd = da * (255u - a);  // x 255
            uint32_t out = uint32_t(a) * 255u + wd;
            p[0] = uint8_t((c.blue * a * 255u + p[0] * wd + out / 2) / out);
            p[1] = uint8_t((c.green * a * 255u + p[1] * wd + out / 2) / out);
            p[2] = uint8_t((c.red * a * 255u + p[2] * wd + out / 2) / out);
            p[3] = uint8_t((out + 127) / 255);
            break;
        }
        default:
            break;
    }
}

uint8_t* layer_px(const lv_layer_t* layer, int32_t x, int32_t y);
// Pixel centre inside the rounded rectangle (radius clamped to min(w, h) / 2).
inline bool in_round_rect(const lv_area_t& a, int32_t r, int32_t x, int32_t y) {
    if (x < a.x1 || x > a.x2 || y < a.y1 || y > a.y2) return false;
    r = min32(r, min32(w(a), h(a)) / 2);
    if (r <= 0) return true;
    // Doubled coordinates keep the pixel centres whole.
    int32_t cx, cy;
    if (x < a.x1 + r)
        cx = 2 * (a.x1 + r);
    else if (x > a.x2 - r)
        cx = 2 * (a.x2 + 1 - r);
    else
        return true;
    if (y < a.y1 + r)
        cy = 2 * (a.y1 + r);
    else if (y > a.y2 - r)
        cy = 2 * (a.y2 + 1 - r);
    else
        return true;
    int64_t dx = 2 * x + 1 - cx, dy = 2 * y + 1 - cy;
    return dx * dx + dy * dy <= int64_t(4) * r * r;
}

// Whether (x, y) lies inside every rounded mask of the layer.
inline bool layer_masks_pass(const lv_layer_t* layer, int32_t x, int32_t y) {
    for (uint32_t i = 0; i < layer->_mask_cnt; i++)
        if (!in_round_rect(layer->_masks[i].area, layer->_masks[i].radius, x, y)) return false;
    return true;
}
// An ARGB8888 pixel at p as straight alpha (premul: the image stores premultiplied colour).
[[gnu::always_inline]] inline Px argb8888_px(const uint8_t* p, bool premul) {
    if (premul && p[3] && p[3] < 255) {
        auto un = [&](uint8_t v) { return uint8_t(min32((v * 255 + p[3] / 2) / p[3], 255)); };
        return {{un(p[0]), un(p[1]), un(p[2])}, p[3]};
    }
    return {{p[0], p[1], p[2]}, p[3]};
}
// Reads pixel (x, y) of an image (lv_image_dsc_t or lv_draw_buf_t layout).
Px image_px(const lv_image_header_t& h, const uint8_t* data, int32_t x, int32_t y);

// Walks a text with optional recolour commands ("#RRGGBB " starts a run, "#" ends it, "##" is a
// "#"), yielding the code points that are drawn.
struct TextIter {
    const char* s;
    uint32_t i;
    uint32_t end;
    bool recolor;
    bool in_run = false;
    lv_color_t run_color{};
    // false at the end; *colored tells whether the glyph is in a run.
    bool next(uint32_t* cp, bool* colored, lv_color_t* color);
};

struct TextLine {
    uint32_t start;
    uint32_t end;  // one past the last byte drawn
    int32_t width;
};

int32_t text_width(const char* s, uint32_t start, uint32_t end, const lv_font_t* font, int32_t letter_space, bool recolor);
// Where a wrapping line may break: after a space, one of , . ; : - or the / between the folders
// of a path (so that a long path wraps between its parts rather than inside a name).
inline bool text_breaks_after(uint32_t cp) {
    return cp == ' ' || cp == ',' || cp == '.' || cp == ';' || cp == ':' || cp == '-' || cp == '/';
}
// Lines split at "\n"; with max_w >= 0 also wrapped after a break character that fits
// (text_breaks_after), or at the last glyph that fits for a longer word.
void text_layout(const char* s, const lv_font_t* font, int32_t letter_space, bool recolor, int32_t max_w, Vec<TextLine>& out);
// Draws laid-out lines into coords (alignment per line, ofs_x/ofs_y shift); the recolour state
// runs on from line to line.
void draw_text_lines(lv_layer_t* layer, const lv_draw_label_dsc_t* dsc, const lv_area_t& coords, const char* text, const TextLine* lines,
                     uint32_t n);

// The pixels a glyph covers, its pen at pen_x on a line of its own font's metrics from line_top.
inline lv_area_t glyph_box(const lv_font_glyph_dsc_t& g, int32_t pen_x, int32_t line_top, int32_t line_height, int32_t base_line) {
    const int32_t x0 = pen_x + g.ofs_x;
    const int32_t bottom = line_top + line_height - base_line - g.ofs_y;
    return {x0, bottom - g.box_h, x0 + g.box_w - 1, bottom - 1};
}
// Whether the glyph lights (bx, by) of its box: its bitmap's bit (row = that row's bytes), or the
// replacement box: its outline, or all of it where the box is too narrow for an outline to read
// as anything but a "0" (an inside narrower than 3 px).
inline bool glyph_bit(const lv_font_glyph_dsc_t& g, const uint8_t* row, uint32_t bx, uint32_t by) {
    if (g.is_placeholder) return g.box_w < 5 || bx == 0 || by == 0 || bx + 1 == g.box_w || by + 1 == g.box_h;
    return (row[bx >> 3] >> (7 - (bx & 7))) & 1;
}

// A glyph of a text at its place: the descriptor (the replacement box's when no font of the chain
// has the code point), the pen, and the top of a line of its own font's metrics, which puts a
// fallback glyph on the main font's base line.
struct PlacedGlyph {
    uint32_t cp;
    lv_font_glyph_dsc_t g;
    int32_t pen_x;
    int32_t glyph_line_top;
    uint32_t line;
    bool colored;
    lv_color_t color;
    lv_area_t box() const {
        const lv_font_t* rf = g.resolved_font;
        return glyph_box(g, pen_x, glyph_line_top, rf->line_height, rf->base_line);
    }
};

// Calls f(const PlacedGlyph&) for each glyph of the laid-out lines where draw_text_lines puts it.
// With a clip, lines wholly above or below it and glyphs right of it are left out, as drawing
// does; with none, every glyph is visited.
template <typename F>
void text_glyphs(const lv_draw_label_dsc_t* dsc, const lv_area_t& coords, const char* text, const TextLine* lines, uint32_t n,
                 const lv_area_t* clip, F&& f) {
    const lv_font_t* font = dsc->font ? dsc->font : LV_FONT_DEFAULT;
    if (!font || !text) return;
    TextIter it{text, 0, 0, bool(dsc->flag & LV_TEXT_FLAG_RECOLOR)};
    const int32_t pitch = font->line_height + dsc->line_space;
    const int32_t box_w = w(coords);
    for (uint32_t li = 0; li < n; li++) {
        const int32_t top = coords.y1 + dsc->ofs_y + int32_t(li) * pitch;
        if (clip && top > clip->y2) break;
        if (clip && top + font->line_height <= clip->y1) continue;
        int32_t x = coords.x1 + dsc->ofs_x;
        if (dsc->align == LV_TEXT_ALIGN_CENTER)
            x += (box_w - lines[li].width) / 2;
        else if (dsc->align == LV_TEXT_ALIGN_RIGHT)
            x += box_w - lines[li].width;
        it.i = lines[li].start;
        it.end = lines[li].end;
        PlacedGlyph p{};
        p.line = li;
        while (it.next(&p.cp, &p.colored, &p.color)) {
            lv_font_get_glyph_dsc(font, &p.g, p.cp, 0);
            if (clip && x > clip->x2) continue;  // keep walking: the recolour state must run on
            const lv_font_t* rf = p.g.resolved_font;
            p.pen_x = x;
            p.glyph_line_top = top + (font->line_height - font->base_line) - (rf->line_height - rf->base_line);
            f(static_cast<const PlacedGlyph&>(p));
            x += p.g.adv_w + dsc->letter_space;
        }
    }
}

// A label's text as the label draws it: font, draw descriptor (scroll offset in ofs_x), content
// box, the text after its long mode (the dots put in) laid out in lines, and for a running
// circular scroll the distance to the second copy it draws behind the first.
struct LabelDraw {
    const lv_font_t* font = nullptr;
    lv_draw_label_dsc_t dsc{};
    lv_area_t box{};
    const char* text = nullptr;
    char* dotted = nullptr;  // owned: the text with its dots
    Vec<TextLine> lines;
    bool second_copy = false;
    int32_t second_dx = 0;
    LabelDraw() = default;
    LabelDraw(const LabelDraw&) = delete;
    LabelDraw& operator=(const LabelDraw&) = delete;
    ~LabelDraw() { lv_free(dotted); }
};
// Fills `out` for a label object; false when it has no text or font to draw.
bool label_draw_prepare(lv_obj_t* label, LabelDraw& out);

// Draws an object and its subtree through the draw events; an object whose blend mode is not
// Normal is drawn with its descendants into an ARGB8888 layer first and composed as one group.
void draw_obj_tree(lv_layer_t* layer, lv_obj_t* obj, const lv_area_t& clip);
void draw_obj_tree_at(lv_layer_t* layer, lv_obj_t* obj, const lv_area_t& clip);  // translation applied
// The base class's drawing: background and border (DRAW_MAIN), scrollbar (DRAW_POST).
void obj_draw_main(lv_obj_t* obj, lv_layer_t* layer);
void obj_draw_post(lv_obj_t* obj, lv_layer_t* layer);
// Canvas layers keep their rectangles until finished.
void layer_tasks_begin(lv_layer_t* layer);
void layer_tasks_finish(lv_layer_t* layer);
void fill_area(lv_layer_t* layer, const lv_area_t& a, uint8_t value);  // raw bytes, no blending
// A refresh layer's draw calls become tasks of the draw unit from draw_unit_begin on; at
// draw_unit_finish the unit runs them in order on the calling thread and returns when they are
// done.
void draw_unit_begin(lv_layer_t* layer);
void draw_unit_finish(lv_layer_t* layer);
// Whether rectangles and images take the renderer's fast paths (on by default); off, every pixel
// goes through the general per-pixel loops, so that tests can compare the two byte for byte.
void draw_set_fast_paths(bool on);

}  // namespace lvx
