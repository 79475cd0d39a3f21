// The renderer's internals shared by the widgets: pixel access and blending, text iteration with
// recolour commands, line layout, and the tree walk with blend groups.
#pragma once

#include "lv_private.h"

namespace lvx {

inline uint8_t mix8(uint32_t fg, uint32_t bg, uint32_t a) { return uint8_t((fg * a + bg * (255 - a) + 127) / 255); }
inline uint8_t mul8(uint32_t a, uint32_t b) { return uint8_t((a * b + 127) / 255); }
inline uint8_t luminance(lv_color_t c) { return uint8_t((77u * c.red + 151u * c.green + 28u * c.blue) >> 8); }

// A colour with its straight alpha, as read from an image or a layer.
struct Px {
    lv_color_t c;
    uint8_t a;
};

// Blends one pixel of format cf at p; premul: an ARGB8888 target stores premultiplied colour.
void blend_px(lv_color_format_t cf, uint8_t* p, lv_color_t c, uint8_t a, bool premul);
uint8_t* layer_px(const lv_layer_t* layer, int32_t x, int32_t y);
// Whether (x, y) lies inside every rounded mask of the layer.
bool layer_masks_pass(const lv_layer_t* layer, int32_t x, int32_t y);
// Pixel centre inside the rounded rectangle (radius clamped to min(w, h) / 2).
bool in_round_rect(const lv_area_t& a, int32_t r, int32_t x, int32_t y);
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
// Lines split at "\n"; with max_w >= 0 also wrapped after a space or one of , . ; : - that fits,
// or at the last glyph that fits for a longer word.
void text_layout(const char* s, const lv_font_t* font, int32_t letter_space, bool recolor, int32_t max_w, Vec<TextLine>& out);
// Draws laid-out lines into coords (alignment per line, ofs_x/ofs_y shift); the recolour state
// runs on from line to line.
void draw_text_lines(lv_layer_t* layer, const lv_draw_label_dsc_t* dsc, const lv_area_t& coords, const char* text,
                     const TextLine* lines, uint32_t n);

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
// draw_unit_finish the unit runs them in order (on its worker when the OS port gave it one) and
// returns when they are done.
void draw_unit_begin(lv_layer_t* layer);
void draw_unit_finish(lv_layer_t* layer);
// How many area queues the worker thread has painted so far.
uint32_t draw_unit_worker_queues();

}  // namespace lvx
