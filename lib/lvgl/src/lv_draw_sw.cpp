// The software renderer: fills, gradients, rounded corners and borders, image blits, 1-bit
// glyphs, blend groups, the object tree walk that drives them, and the draw unit that runs them.
//
// During a display refresh the tree walk (on the GUI thread, under the global lock) only queues
// draw tasks, each with the state of its target layer (buffer, clip, rounded masks) as it was
// when queued; the draw unit then runs the area's tasks in order on its "swdraw" worker while the
// refresh waits. Blend-group buffers live until the unit is done with the area. Canvas layers
// and draws outside a refresh paint at once on the caller's thread.
//
// No anti-aliasing and no dithering: a pixel belongs to a shape when its centre does, so the
// same scene gives the same bytes on every run (the golden frames rely on it). Colours reach an
// L8 target as their luminance; an ARGB8888 target (blend layer, canvas) keeps straight alpha
// unless its buffer says premultiplied.
#include <algorithm>
#include <cstdlib>

#include "lv_draw_private.h"

using namespace lvx;

namespace {

// The innermost blend group being drawn: the opa chain of the objects inside it stops there,
// since the group's own opa (and its ancestors') is applied when it is composed.
const lv_obj_t* current_group;

struct RectTask {
    lv_draw_rect_dsc_t dsc;
    lv_area_t coords;
};

// ---------------------------------------------------------------- the draw unit's tasks

enum TaskKind : uint8_t { TaskFill, TaskRect, TaskGlyph, TaskImage, TaskCompose };

struct GlyphTask {
    lv_font_glyph_dsc_t g;
    const uint8_t* bits;  // the font's, static
    int32_t pen_x, line_top, line_height, base_line;
    lv_color_t color;
    uint8_t opa;
};

struct DrawTask {
    TaskKind kind;
    uint32_t layer;  // index of the target's state in DrawQueue::layers
    union {
        struct {
            lv_area_t area;
            uint8_t value;
        } fill;
        RectTask rect;
        GlyphTask glyph;
        struct {
            lv_draw_image_dsc_t dsc;
            lv_image_dsc_t src;  // a copy of the source's header and data pointer; the pixels are read when run
            lv_area_t coords;
        } image;
        struct {
            uint32_t src;  // the group layer's state
            lv_area_t area;
            lv_blend_mode_t mode;
            uint8_t opa;
        } compose;
    };
};

// One refresh area's work. Consecutive tasks on the same layer state share one copy of it.
struct DrawQueue {
    Vec<lv_layer_t> layers;
    Vec<DrawTask> tasks;
    Vec<lv_draw_buf_t*> buffers;  // blend-group buffers, freed once the tasks have run
};

DrawQueue* queue_of(const lv_layer_t* layer) { return static_cast<DrawQueue*>(layer->_unit); }

uint32_t queue_layer(DrawQueue* q, const lv_layer_t* layer) {
    lv_layer_t st = *layer;
    st._unit = nullptr;
    st._tasks = nullptr;
    uint32_t n = q->layers.size();
    if (n && std::memcmp(&q->layers[n - 1], &st, sizeof st) == 0) return n - 1;
    q->layers.push_back(st);
    return n;
}

void queue_task(const lv_layer_t* layer, DrawTask& t) {
    DrawQueue* q = queue_of(layer);
    t.layer = queue_layer(q, layer);
    q->tasks.push_back(t);
}

// The unit's worker thread, made at the first lv_init and kept for good, since the port deletes
// no threads. It waits on `idle`, which nothing signals: the refresh thread paints its areas
// itself (see draw_unit_finish).
struct DrawUnit {
    lv_thread_t thread;
    lv_thread_sync_t idle;
};

DrawUnit* draw_unit;

void draw_worker(void* p) {
    auto* u = static_cast<DrawUnit*>(p);
    while (lv_thread_sync_wait(&u->idle) == LV_RESULT_OK) {
    }
}

// Also false for a display without a buffer (object-model tests draw through no pixels).
bool clip_to_layer(const lv_layer_t* layer, const lv_area_t& a, lv_area_t* out) {
    if (!layer->draw_buf || !layer->draw_buf->data) return false;
    lv_area_t c;
    if (!lv_area_intersect(&c, &a, &layer->_clip_area)) return false;
    return lv_area_intersect(out, &c, &layer->buf_area);
}

lv_color_t grad_color(const lv_draw_rect_dsc_t* d, int32_t i, int32_t len) {
    int32_t f = len > 1 ? i * 255 / (len - 1) : 0;
    const lv_gradient_stop_t& a = d->bg_grad.stops[0];
    const lv_gradient_stop_t& b = d->bg_grad.stops[1];
    if (f <= a.frac) return a.color;
    if (f >= b.frac) return b.color;
    return lv_color_mix(b.color, a.color, uint8_t((f - a.frac) * 255 / (b.frac - a.frac)));
}

// Off only in the tests that compare the fast paths with the general loops.
bool fast_paths = true;

constexpr uint32_t bytes_per_px(lv_color_format_t cf) { return cf == LV_COLOR_FORMAT_L8 ? 1 : cf == LV_COLOR_FORMAT_RGB888 ? 3 : 4; }

// Trims [*x1, *x2] of row y to the pixels inside the rounded rectangle (area, r) (r = 0: the
// whole row) and, with masks, inside every rounded mask of the layer. Each of those shapes meets
// a row in one run of pixels, so their common part is one run too. false: no pixel is left.
bool row_run(const lv_layer_t* layer, bool masks, const lv_area_t& area, int32_t r, int32_t y, int32_t* x1, int32_t* x2) {
    auto inside = [&](int32_t x) { return (!r || in_round_rect(area, r, x, y)) && (!masks || layer_masks_pass(layer, x, y)); };
    while (*x1 <= *x2 && !inside(*x1)) ++*x1;
    while (*x2 > *x1 && !inside(*x2)) --*x2;
    return *x1 <= *x2;
}

template <lv_color_format_t Cf>
void blend_run_as(uint8_t* p, int32_t n, lv_color_t c, uint8_t a, bool premul) {
    if (Cf == LV_COLOR_FORMAT_L8 && a == 255) {
        std::memset(p, luminance(c), uint32_t(n));
        return;
    }
    for (int32_t i = 0; i < n; i++, p += bytes_per_px(Cf)) blend_px(Cf, p, c, a, premul);
}

// blend_px over n pixels of one colour from p on.
void blend_run(lv_color_format_t cf, uint8_t* p, int32_t n, lv_color_t c, uint8_t a, bool premul) {
    if (n <= 0 || !a) return;
    switch (cf) {
        case LV_COLOR_FORMAT_L8:
            return blend_run_as<LV_COLOR_FORMAT_L8>(p, n, c, a, premul);
        case LV_COLOR_FORMAT_RGB888:
            return blend_run_as<LV_COLOR_FORMAT_RGB888>(p, n, c, a, premul);
        case LV_COLOR_FORMAT_XRGB8888:
            return blend_run_as<LV_COLOR_FORMAT_XRGB8888>(p, n, c, a, premul);
        case LV_COLOR_FORMAT_ARGB8888:
            return blend_run_as<LV_COLOR_FORMAT_ARGB8888>(p, n, c, a, premul);
        default:
            return;
    }
}

// The border of row y in runs: the row's part of the outer shape (and the masks) less the inner
// rounded rectangle, which meets the row in one run as well.
void draw_border_row(lv_layer_t* layer, bool masks, const lv_area_t& coords, int32_t r, const lv_area_t& in, int32_t ri, const lv_area_t& c,
                     int32_t y, lv_color_t color, uint8_t a, bool premul) {
    int32_t x1 = c.x1, x2 = c.x2;
    if (!row_run(layer, masks, coords, r, y, &x1, &x2)) return;
    int32_t ix1 = max32(x1, in.x1), ix2 = min32(x2, in.x2);
    const bool inner = y >= in.y1 && y <= in.y2 && ix1 <= ix2 && (!ri || row_run(layer, false, in, ri, y, &ix1, &ix2));
    const lv_color_format_t cf = layer->color_format;
    if (!inner) {
        blend_run(cf, layer_px(layer, x1, y), x2 - x1 + 1, color, a, premul);
        return;
    }
    blend_run(cf, layer_px(layer, x1, y), ix1 - x1, color, a, premul);
    blend_run(cf, layer_px(layer, ix2 + 1, y), x2 - ix2, color, a, premul);
}

void draw_rect_now(lv_layer_t* layer, const lv_draw_rect_dsc_t* d, const lv_area_t& coords) {
    if (lvx::empty(coords)) return;
    lv_area_t c;
    if (!clip_to_layer(layer, coords, &c)) return;
    int32_t r = d->radius;
    const lv_color_format_t cf = layer->color_format;
    const bool premul = layer->draw_buf->header.flags & LV_IMAGE_FLAGS_PREMULTIPLIED;
    const bool masks = layer->_mask_cnt > 0;
    uint8_t bg_a = mul8(d->bg_opa, d->opa);
    bool grad = d->bg_grad.dir != LV_GRAD_DIR_NONE && d->bg_grad.stops_count >= 2;
    if (bg_a) {
        int32_t gw = w(coords), gh = h(coords);
        const uint32_t bpp = lv_color_format_get_size(cf);
        const bool hor = grad && d->bg_grad.dir == LV_GRAD_DIR_HOR;
        for (int32_t y = c.y1; y <= c.y2; y++) {
            uint8_t* p = layer_px(layer, c.x1, y);
            lv_color_t col = d->bg_color;
            if (grad && d->bg_grad.dir == LV_GRAD_DIR_VER) col = grad_color(d, y - coords.y1, gh);
            if (fast_paths && !hor) {
                int32_t x1 = c.x1, x2 = c.x2;
                if ((r || masks) && !row_run(layer, masks, coords, r, y, &x1, &x2)) continue;
                blend_run(cf, p + uint32_t(x1 - c.x1) * bpp, x2 - x1 + 1, col, bg_a, premul);
                continue;
            }
            for (int32_t x = c.x1; x <= c.x2; x++, p += bpp) {
                if (r && !in_round_rect(coords, r, x, y)) continue;
                if (masks && !layer_masks_pass(layer, x, y)) continue;
                if (grad && d->bg_grad.dir == LV_GRAD_DIR_HOR) col = grad_color(d, x - coords.x1, gw);
                blend_px(cf, p, col, bg_a, premul);
            }
        }
    }
    uint8_t bd_a = mul8(d->border_opa, d->opa);
    int32_t bw = d->border_width;
    if (bd_a && bw > 0 && d->border_side != LV_BORDER_SIDE_NONE) {
        lv_area_t in = coords;
        if (d->border_side & LV_BORDER_SIDE_LEFT) in.x1 += bw;
        if (d->border_side & LV_BORDER_SIDE_RIGHT) in.x2 -= bw;
        if (d->border_side & LV_BORDER_SIDE_TOP) in.y1 += bw;
        if (d->border_side & LV_BORDER_SIDE_BOTTOM) in.y2 -= bw;
        int32_t ri = max32(r - bw, 0);
        for (int32_t y = c.y1; y <= c.y2; y++) {
            if (fast_paths) {
                draw_border_row(layer, masks, coords, r, in, ri, c, y, d->border_color, bd_a, premul);
                continue;
            }
            for (int32_t x = c.x1; x <= c.x2; x++) {
                if (r && !in_round_rect(coords, r, x, y)) continue;
                bool inner = x >= in.x1 && x <= in.x2 && y >= in.y1 && y <= in.y2 && (!ri || in_round_rect(in, ri, x, y));
                if (inner) continue;
                if (masks && !layer_masks_pass(layer, x, y)) continue;
                blend_px(cf, layer_px(layer, x, y), d->border_color, bd_a, premul);
            }
        }
    }
}

void draw_rect(lv_layer_t* layer, const lv_draw_rect_dsc_t* d, const lv_area_t& coords) {
    if (!queue_of(layer)) {
        draw_rect_now(layer, d, coords);
        return;
    }
    if (lvx::empty(coords)) return;
    DrawTask t;
    t.kind = TaskRect;
    t.rect = {*d, coords};
    queue_task(layer, t);
}

void draw_glyph_now(lv_layer_t* layer, const lv_font_glyph_dsc_t& g, const uint8_t* bits, int32_t pen_x, int32_t line_top,
                    int32_t line_height, int32_t base_line, lv_color_t color, uint8_t opa) {
    const lv_area_t box = glyph_box(g, pen_x, line_top, line_height, base_line);
    const int32_t x0 = box.x1, y0 = box.y1;
    lv_area_t c;
    if (!clip_to_layer(layer, box, &c)) return;
    const bool premul = layer->draw_buf->header.flags & LV_IMAGE_FLAGS_PREMULTIPLIED;
    uint32_t row_bytes = (g.box_w + 7u) / 8u;
    for (int32_t y = c.y1; y <= c.y2; y++) {
        const uint8_t* row = bits ? bits + uint32_t(y - y0) * row_bytes : nullptr;
        for (int32_t x = c.x1; x <= c.x2; x++) {
            uint32_t bx = uint32_t(x - x0);
            if (!glyph_bit(g, row, bx, uint32_t(y - y0))) continue;
            if (layer->_mask_cnt && !layer_masks_pass(layer, x, y)) continue;
            blend_px(layer->color_format, layer_px(layer, x, y), color, opa, premul);
        }
    }
}

void draw_glyph(lv_layer_t* layer, const lv_font_glyph_dsc_t& g, const uint8_t* bits, int32_t pen_x, int32_t line_top, int32_t line_height,
                int32_t base_line, lv_color_t color, uint8_t opa) {
    if ((!bits && !g.is_placeholder) || !g.box_w || !g.box_h) return;
    if (!queue_of(layer)) {
        draw_glyph_now(layer, g, bits, pen_x, line_top, line_height, base_line, color, opa);
        return;
    }
    DrawTask t;
    t.kind = TaskGlyph;
    t.glyph = {g, bits, pen_x, line_top, line_height, base_line, color, opa};
    queue_task(layer, t);
}

uint8_t apply_op(lv_blend_mode_t mode, uint8_t d, uint8_t c) {
    switch (mode) {
        case LV_BLEND_MODE_ADDITIVE:
            return uint8_t(min32(d + c, 255));
        case LV_BLEND_MODE_SUBTRACTIVE:
            return uint8_t(max32(d - c, 0));
        case LV_BLEND_MODE_MULTIPLY:
            return mul8(d, c);
        case LV_BLEND_MODE_DIFFERENCE:
            return uint8_t(std::abs(int32_t(d) - int32_t(c)));
        default:
            return c;
    }
}

// Composes a group layer onto the destination: r = op(d, c), out = mix(r, d, alpha x opa).
void compose_now(lv_layer_t* dst, const lv_layer_t* src, const lv_area_t& area, lv_blend_mode_t mode, uint8_t opa) {
    lv_area_t c;
    if (!clip_to_layer(dst, area, &c)) return;
    const lv_draw_buf_t* sb = src->draw_buf;
    for (int32_t y = c.y1; y <= c.y2; y++) {
        for (int32_t x = c.x1; x <= c.x2; x++) {
            const uint8_t* s = sb->data + uint32_t(y - src->buf_area.y1) * sb->header.stride + uint32_t(x - src->buf_area.x1) * 4;
            uint8_t a = mul8(s[3], opa);
            if (!a) continue;
            if (dst->_mask_cnt && !layer_masks_pass(dst, x, y)) continue;
            uint8_t* p = layer_px(dst, x, y);
            lv_color_t sc = {s[0], s[1], s[2]};
            switch (dst->color_format) {
                case LV_COLOR_FORMAT_L8: {
                    uint8_t r = apply_op(mode, p[0], luminance(sc));
                    p[0] = mix8(r, p[0], a);
                    break;
                }
                case LV_COLOR_FORMAT_RGB888:
                case LV_COLOR_FORMAT_XRGB8888:
                    for (int k = 0; k < 3; k++) p[k] = mix8(apply_op(mode, p[k], s[k]), p[k], a);
                    break;
                case LV_COLOR_FORMAT_ARGB8888: {
                    // A group inside a group: the op applies where the outer layer has colour.
                    lv_color_t r = {apply_op(mode, p[0], s[0]), apply_op(mode, p[1], s[1]), apply_op(mode, p[2], s[2])};
                    blend_px(LV_COLOR_FORMAT_ARGB8888, p, r, a, dst->draw_buf->header.flags & LV_IMAGE_FLAGS_PREMULTIPLIED);
                    break;
                }
                default:
                    break;
            }
        }
    }
}

void compose(lv_layer_t* dst, const lv_layer_t* src, const lv_area_t& area, lv_blend_mode_t mode, uint8_t opa) {
    DrawQueue* q = queue_of(dst);
    if (!q) {
        compose_now(dst, src, area, mode, opa);
        return;
    }
    DrawTask t;
    t.kind = TaskCompose;
    t.compose.src = queue_layer(q, src);
    t.compose.area = area;
    t.compose.mode = mode;
    t.compose.opa = opa;
    queue_task(dst, t);
}

void draw_image_now(lv_layer_t* layer, const lv_draw_image_dsc_t* dsc, const lv_area_t* coords);

void run_queue(DrawQueue* q) {
    for (DrawTask& t : q->tasks) {
        lv_layer_t* layer = &q->layers[t.layer];
        switch (t.kind) {
            case TaskFill:
                fill_area(layer, t.fill.area, t.fill.value);
                break;
            case TaskRect:
                draw_rect_now(layer, &t.rect.dsc, t.rect.coords);
                break;
            case TaskGlyph:
                draw_glyph_now(layer, t.glyph.g, t.glyph.bits, t.glyph.pen_x, t.glyph.line_top, t.glyph.line_height, t.glyph.base_line,
                               t.glyph.color, t.glyph.opa);
                break;
            case TaskImage:
                t.image.dsc.src = &t.image.src;
                draw_image_now(layer, &t.image.dsc, &t.image.coords);
                break;
            case TaskCompose:
                compose_now(layer, &q->layers[t.compose.src], t.compose.area, t.compose.mode, t.compose.opa);
                break;
        }
    }
}

lv_opa_t opa_chain(const lv_obj_t* obj, const lv_obj_t* stop) {
    uint32_t opa = 255;
    for (const lv_obj_t* o = obj; o && o != stop; o = o->parent) opa = mul8(opa, lv_obj_get_style_opa(o, LV_PART_MAIN));
    return lv_opa_t(opa);
}

void draw_obj_body(lv_layer_t* layer, lv_obj_t* obj, const lv_area_t& c) {
    layer->_clip_area = c;
    for (int i = 0; i < 3; i++) lv_obj_send_event(obj, lv_event_code_t(LV_EVENT_DRAW_MAIN_BEGIN + i), layer);
    uint32_t masks = layer->_mask_cnt;
    int32_t r = lv_obj_get_style_radius(obj, LV_PART_MAIN);
    if (r > 0 && lv_obj_get_style_clip_corner(obj, LV_PART_MAIN) && masks < 4) {
        layer->_masks[masks].area = obj->coords;
        layer->_masks[masks].radius = r;
        layer->_mask_cnt = masks + 1;
    }
    for (uint32_t i = 0; i < obj->child_cnt; i++) draw_obj_tree(layer, obj->children[i], c);
    layer->_mask_cnt = masks;
    layer->_clip_area = c;
    for (int i = 0; i < 3; i++) lv_obj_send_event(obj, lv_event_code_t(LV_EVENT_DRAW_POST_BEGIN + i), layer);
}

}  // namespace

namespace lvx {

uint8_t* layer_px(const lv_layer_t* layer, int32_t x, int32_t y) {
    const lv_draw_buf_t* b = layer->draw_buf;
    return b->data + uint32_t(y - layer->buf_area.y1) * b->header.stride +
           uint32_t(x - layer->buf_area.x1) * lv_color_format_get_size(layer->color_format);
}

Px image_px(const lv_image_header_t& h, const uint8_t* data, int32_t x, int32_t y) {
    lv_color_format_t cf = lv_color_format_t(h.cf);
    uint32_t stride = h.stride ? h.stride : lv_draw_buf_width_to_stride(h.w, cf);
    switch (cf) {
        case LV_COLOR_FORMAT_I1:
        case LV_COLOR_FORMAT_I2:
        case LV_COLOR_FORMAT_I4:
        case LV_COLOR_FORMAT_I8: {
            uint32_t bpp = cf == LV_COLOR_FORMAT_I1 ? 1 : cf == LV_COLOR_FORMAT_I2 ? 2 : cf == LV_COLOR_FORMAT_I4 ? 4 : 8;
            const uint8_t* pal = data;
            const uint8_t* row = data + (4u << bpp) + uint32_t(y) * stride;
            uint32_t bit = uint32_t(x) * bpp;
            uint32_t idx = (row[bit >> 3] >> (8 - bpp - (bit & 7))) & ((1u << bpp) - 1);
            const uint8_t* e = pal + idx * 4;
            return {{e[0], e[1], e[2]}, e[3]};
        }
        default:
            break;
    }
    const uint8_t* p = data + uint32_t(y) * stride + uint32_t(x) * lv_color_format_get_size(cf);
    switch (cf) {
        case LV_COLOR_FORMAT_L8:
            return {{p[0], p[0], p[0]}, 255};
        case LV_COLOR_FORMAT_A8:
            return {{0, 0, 0}, p[0]};
        case LV_COLOR_FORMAT_RGB888:
            return {{p[0], p[1], p[2]}, 255};
        case LV_COLOR_FORMAT_XRGB8888:
            return {{p[0], p[1], p[2]}, 255};
        case LV_COLOR_FORMAT_ARGB8888:
            return argb8888_px(p, h.flags & LV_IMAGE_FLAGS_PREMULTIPLIED);
        case LV_COLOR_FORMAT_RGB565: {
            uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8;
            uint8_t r = uint8_t(v >> 11), g6 = uint8_t((v >> 5) & 63), b = uint8_t(v & 31);
            return {{uint8_t(b << 3 | b >> 2), uint8_t(g6 << 2 | g6 >> 4), uint8_t(r << 3 | r >> 2)}, 255};
        }
        default:
            return {{0, 0, 0}, 0};
    }
}

void draw_text_lines(lv_layer_t* layer, const lv_draw_label_dsc_t* dsc, const lv_area_t& coords, const char* text, const TextLine* lines,
                     uint32_t n) {
    if (!dsc->opa) return;
    text_glyphs(dsc, coords, text, lines, n, &layer->_clip_area, [&](const PlacedGlyph& p) {
        const lv_font_t* rf = p.g.resolved_font;
        draw_glyph(layer, p.g, lv_font_get_glyph_bitmap(&p.g), p.pen_x, p.glyph_line_top, rf->line_height, rf->base_line,
                   p.colored ? p.color : dsc->color, dsc->opa);
    });
}

void fill_area(lv_layer_t* layer, const lv_area_t& a, uint8_t value) {
    if (!layer->draw_buf || !layer->draw_buf->data) return;
    if (queue_of(layer)) {
        DrawTask t;
        t.kind = TaskFill;
        t.fill.area = a;
        t.fill.value = value;
        queue_task(layer, t);
        return;
    }
    lv_area_t c;
    if (!lv_area_intersect(&c, &a, &layer->buf_area)) return;
    uint32_t bpp = lv_color_format_get_size(layer->color_format);
    for (int32_t y = c.y1; y <= c.y2; y++) std::memset(layer_px(layer, c.x1, y), value, uint32_t(w(c)) * bpp);
}

void draw_obj_tree(lv_layer_t* layer, lv_obj_t* obj, const lv_area_t& clip) {
    if (obj->flags & LV_OBJ_FLAG_HIDDEN) return;
    // translate_x/y move the drawing only: shift the subtree for the draw and back after it.
    int32_t tx = lv_obj_get_style_translate_x(obj, LV_PART_MAIN), ty = lv_obj_get_style_translate_y(obj, LV_PART_MAIN);
    if (tx || ty) {
        auto shift = [obj](int32_t dx, int32_t dy) {
            obj->coords.x1 += dx, obj->coords.x2 += dx, obj->coords.y1 += dy, obj->coords.y2 += dy;
            obj_move_children_by(obj, dx, dy);
        };
        shift(tx, ty);
        draw_obj_tree_at(layer, obj, clip);
        shift(-tx, -ty);
        return;
    }
    draw_obj_tree_at(layer, obj, clip);
}

void draw_obj_tree_at(lv_layer_t* layer, lv_obj_t* obj, const lv_area_t& clip) {
    lv_area_t c;
    if (!lv_area_intersect(&c, &clip, &obj->coords)) return;
    lv_blend_mode_t mode = lv_obj_get_style_blend_mode(obj, LV_PART_MAIN);
    if (mode == LV_BLEND_MODE_NORMAL || layer->_group_obj == obj) {
        draw_obj_body(layer, obj, c);
        return;
    }
    lv_draw_buf_t* buf = lv_draw_buf_create(uint32_t(w(c)), uint32_t(h(c)), LV_COLOR_FORMAT_ARGB8888, 0);
    lv_layer_t sub{};
    sub.draw_buf = buf;
    sub.buf_area = c;
    sub._clip_area = c;
    sub.color_format = LV_COLOR_FORMAT_ARGB8888;
    sub.disp = layer->disp;
    sub._group_obj = obj;
    sub._unit = layer->_unit;
    const lv_obj_t* outer = current_group;
    uint8_t opa = opa_chain(obj, outer);
    current_group = obj;
    draw_obj_body(&sub, obj, c);
    current_group = outer;
    layer->_clip_area = clip;  // the siblings drawn before have left theirs
    compose(layer, &sub, c, mode, opa);
    if (DrawQueue* q = queue_of(layer)) {
        q->buffers.push_back(buf);
    } else {
        lv_draw_buf_destroy(buf);
    }
}

void obj_draw_main(lv_obj_t* obj, lv_layer_t* layer) {
    // Without a background or a border the rectangle draws nothing: most containers.
    if (!lv_obj_get_style_bg_opa(obj, LV_PART_MAIN) && lv_obj_get_style_border_width(obj, LV_PART_MAIN) <= 0) return;
    lv_draw_rect_dsc_t d;
    lv_obj_init_draw_rect_dsc(obj, LV_PART_MAIN, &d);
    draw_rect(layer, &d, obj->coords);
}

void obj_draw_post(lv_obj_t* obj, lv_layer_t* layer) {
    lv_area_t hor, ver;
    lv_obj_get_scrollbar_area(obj, &hor, &ver);
    if (lvx::empty(ver)) return;
    lv_draw_rect_dsc_t d;
    lv_obj_init_draw_rect_dsc(obj, LV_PART_SCROLLBAR, &d);
    d.border_width = 0;
    draw_rect(layer, &d, ver);
}

}  // namespace lvx

extern "C" {

lv_color_t lv_color_mix(lv_color_t c1, lv_color_t c2, uint8_t mix) {
    return {mix8(c1.blue, c2.blue, mix), mix8(c1.green, c2.green, mix), mix8(c1.red, c2.red, mix)};
}
lv_color_t lv_color_darken(lv_color_t c, lv_opa_t lvl) { return lv_color_mix(lv_color_black(), c, lvl); }
uint8_t lv_color_luminance(lv_color_t c) { return luminance(c); }
lv_color32_t lv_color_to_32(lv_color_t color, lv_opa_t opa) { return {color.blue, color.green, color.red, opa}; }
bool lv_color_eq(lv_color_t a, lv_color_t b) { return a.red == b.red && a.green == b.green && a.blue == b.blue; }

void lv_draw_rect_dsc_init(lv_draw_rect_dsc_t* d) {
    *d = lv_draw_rect_dsc_t{};
    d->opa = LV_OPA_COVER;
    d->bg_color = lv_color_white();
    d->bg_opa = LV_OPA_COVER;
    d->bg_grad.stops[0] = {lv_color_white(), LV_OPA_COVER, 0};
    d->bg_grad.stops[1] = {lv_color_black(), LV_OPA_COVER, 255};
    d->border_color = lv_color_black();
    d->border_opa = LV_OPA_COVER;
    d->border_side = LV_BORDER_SIDE_FULL;
}

void lv_draw_rect(lv_layer_t* layer, const lv_draw_rect_dsc_t* dsc, const lv_area_t* coords) {
    if (layer->_tasks) {
        static_cast<Vec<RectTask>*>(layer->_tasks)->push_back({*dsc, *coords});
        return;
    }
    draw_rect(layer, dsc, *coords);
}

void lv_draw_image_dsc_init(lv_draw_image_dsc_t* d) {
    *d = lv_draw_image_dsc_t{};
    d->opa = LV_OPA_COVER;
    d->recolor = lv_color_black();
}

void lv_draw_image(lv_layer_t* layer, const lv_draw_image_dsc_t* dsc, const lv_area_t* coords) {
    if (!dsc->src || !dsc->opa) return;
    if (queue_of(layer)) {
        DrawTask t;
        t.kind = TaskImage;
        t.image.dsc = *dsc;
        t.image.src = *static_cast<const lv_image_dsc_t*>(dsc->src);
        t.image.coords = *coords;
        queue_task(layer, t);
        return;
    }
    draw_image_now(layer, dsc, coords);
}

}  // extern "C"

namespace {

// The image fast path: an RGB888, XRGB8888 or ARGB8888 image (straight or premultiplied) without
// recolouring, 1:1 or stretched, onto an L8, RGB888, XRGB8888 or ARGB8888 layer (the back
// display's mirror of the front 31 times a second, the front's animation frames). The same pixels
// as the general loop in draw_image_now, with the source columns worked out once per call and
// the formats fixed per loop rather than looked up per pixel.
struct Blit {
    const uint8_t* data;
    uint32_t stride;
    int32_t src_h;
    const uint32_t* column;  // byte offset in a source row of each drawn column
    bool src_premul;
    uint8_t opa;
};

template <bool Alpha>
[[gnu::always_inline]] inline Px blit_src_px(const uint8_t* s, bool premul) {
    if constexpr (Alpha) return argb8888_px(s, premul);
    return {{s[0], s[1], s[2]}, 255};
}

template <bool Alpha, lv_color_format_t Dst>
void blit_as(lv_layer_t* layer, const Blit& b, const lv_area_t& coords, const lv_area_t& c) {
    const bool premul = layer->draw_buf->header.flags & LV_IMAGE_FLAGS_PREMULTIPLIED;
    const bool masks = layer->_mask_cnt > 0;
    const int32_t dh = h(coords);
    constexpr uint32_t bpp = bytes_per_px(Dst);
    // An opaque image at full opacity sets every pixel it covers whatever was there, so a row
    // showing the same source row as the one above (a vertical stretch) is a copy of it.
    const bool copy_rows = !Alpha && b.opa == 255 && !masks;
    const uint8_t* last_row = nullptr;
    const uint8_t* last_p = nullptr;
    for (int32_t y = c.y1; y <= c.y2; y++) {
        const uint8_t* row = b.data + uint32_t(int64_t(y - coords.y1) * b.src_h / dh) * b.stride;
        uint8_t* p = layer_px(layer, c.x1, y);
        if (copy_rows && row == last_row) {
            std::memcpy(p, last_p, uint32_t(w(c)) * bpp);
            continue;
        }
        last_row = row, last_p = p;
        const uint32_t* column = b.column;
        for (int32_t x = c.x1; x <= c.x2; x++, p += bpp) {
            const Px px = blit_src_px<Alpha>(row + *column++, b.src_premul);
            const uint8_t a = mul8(px.a, b.opa);
            if (!a) continue;
            if (masks && !layer_masks_pass(layer, x, y)) continue;
            blend_px(Dst, p, px.c, a, premul);
        }
    }
}

template <bool Alpha>
bool blit_to(lv_layer_t* layer, const Blit& b, const lv_area_t& coords, const lv_area_t& c) {
    switch (layer->color_format) {
        case LV_COLOR_FORMAT_L8:
            blit_as<Alpha, LV_COLOR_FORMAT_L8>(layer, b, coords, c);
            return true;
        case LV_COLOR_FORMAT_RGB888:
            blit_as<Alpha, LV_COLOR_FORMAT_RGB888>(layer, b, coords, c);
            return true;
        case LV_COLOR_FORMAT_XRGB8888:
            blit_as<Alpha, LV_COLOR_FORMAT_XRGB8888>(layer, b, coords, c);
            return true;
        case LV_COLOR_FORMAT_ARGB8888:
            blit_as<Alpha, LV_COLOR_FORMAT_ARGB8888>(layer, b, coords, c);
            return true;
        default:
            return false;
    }
}

// false: not such a draw, the general loop does it.
bool draw_image_fast(lv_layer_t* layer, const lv_draw_image_dsc_t* dsc, const lv_area_t& coords, const lv_area_t& c) {
    auto* img = static_cast<const lv_image_dsc_t*>(dsc->src);
    const lv_image_header_t& hd = img->header;
    const lv_color_format_t src = lv_color_format_t(hd.cf);
    const bool alpha = src == LV_COLOR_FORMAT_ARGB8888;
    constexpr int32_t kMaxColumns = 512;
    if (!fast_paths || dsc->recolor_opa || w(c) > kMaxColumns) return false;
    if (!alpha && src != LV_COLOR_FORMAT_RGB888 && src != LV_COLOR_FORMAT_XRGB8888) return false;
    const int32_t dw = w(coords);
    const uint32_t src_bpp = lv_color_format_get_size(src);
    uint32_t column[kMaxColumns];
    for (int32_t x = c.x1; x <= c.x2; x++) column[x - c.x1] = uint32_t(int64_t(x - coords.x1) * hd.w / dw) * src_bpp;
    const Blit b{img->data,
                 hd.stride ? hd.stride : lv_draw_buf_width_to_stride(hd.w, src),
                 int32_t(hd.h),
                 column,
                 bool(hd.flags & LV_IMAGE_FLAGS_PREMULTIPLIED),
                 dsc->opa};
    return alpha ? blit_to<true>(layer, b, coords, c) : blit_to<false>(layer, b, coords, c);
}

void draw_image_now(lv_layer_t* layer, const lv_draw_image_dsc_t* dsc, const lv_area_t* coords) {
    auto* img = static_cast<const lv_image_dsc_t*>(dsc->src);
    const lv_image_header_t& hd = img->header;
    if (!hd.w || !hd.h || !img->data) return;
    lv_area_t c;
    if (!clip_to_layer(layer, *coords, &c)) return;
    int32_t dw = w(*coords), dh = h(*coords);
    const bool premul = layer->draw_buf->header.flags & LV_IMAGE_FLAGS_PREMULTIPLIED;
    const bool a8 = hd.cf == LV_COLOR_FORMAT_A8;
    const uint32_t bpp = lv_color_format_get_size(layer->color_format);
    if (draw_image_fast(layer, dsc, *coords, c)) return;
    for (int32_t y = c.y1; y <= c.y2; y++) {
        int32_t sy = int32_t(int64_t(y - coords->y1) * hd.h / dh);
        uint8_t* p = layer_px(layer, c.x1, y);
        for (int32_t x = c.x1; x <= c.x2; x++, p += bpp) {
            int32_t sx = int32_t(int64_t(x - coords->x1) * hd.w / dw);
            Px px = image_px(hd, img->data, sx, sy);
            if (a8)
                px.c = dsc->recolor;
            else if (dsc->recolor_opa)
                px.c = lv_color_mix(dsc->recolor, px.c, dsc->recolor_opa);
            uint8_t a = mul8(px.a, dsc->opa);
            if (!a) continue;
            if (layer->_mask_cnt && !layer_masks_pass(layer, x, y)) continue;
            blend_px(layer->color_format, p, px.c, a, premul);
        }
    }
}

}  // namespace

extern "C" {

void lv_draw_label_dsc_init(lv_draw_label_dsc_t* d) {
    *d = lv_draw_label_dsc_t{};
    d->color = lv_color_black();
    d->opa = LV_OPA_COVER;
}

void lv_draw_label(lv_layer_t* layer, const lv_draw_label_dsc_t* dsc, const lv_area_t* coords) {
    const lv_font_t* font = dsc->font ? dsc->font : LV_FONT_DEFAULT;
    if (!font || !dsc->text) return;
    Vec<TextLine> lines;
    text_layout(dsc->text, font, dsc->letter_space, dsc->flag & LV_TEXT_FLAG_RECOLOR, -1, lines);
    draw_text_lines(layer, dsc, *coords, dsc->text, lines.begin(), lines.size());
}

lv_opa_t lv_obj_get_style_opa_recursive(const lv_obj_t* obj, lv_part_t) { return opa_chain(obj, nullptr); }

void lv_obj_init_draw_rect_dsc(lv_obj_t* obj, lv_part_t part, lv_draw_rect_dsc_t* d) {
    lv_draw_rect_dsc_init(d);
    d->opa = opa_chain(obj, current_group);
    d->radius = lv_obj_get_style_radius(obj, part);
    d->bg_color = lv_obj_get_style_bg_color(obj, part);
    d->bg_opa = lv_obj_get_style_bg_opa(obj, part);
    d->bg_grad.dir = lv_obj_get_style_bg_grad_dir(obj, part);
    d->bg_grad.stops_count = 2;
    d->bg_grad.stops[0] = {d->bg_color, LV_OPA_COVER, uint8_t(std::clamp(lv_obj_get_style_bg_main_stop(obj, part), 0, 255))};
    d->bg_grad.stops[1] = {lv_obj_get_style_bg_grad_color(obj, part), LV_OPA_COVER,
                           uint8_t(std::clamp(lv_obj_get_style_bg_grad_stop(obj, part), 0, 255))};
    d->border_color = lv_obj_get_style_border_color(obj, part);
    d->border_width = lv_obj_get_style_border_width(obj, part);
    d->border_opa = lv_obj_get_style_border_opa(obj, part);
    d->border_side = lv_obj_get_style_border_side(obj, part);
}

void lv_obj_init_draw_label_dsc(lv_obj_t* obj, lv_part_t part, lv_draw_label_dsc_t* d) {
    lv_draw_label_dsc_init(d);
    d->font = lv_obj_get_style_text_font(obj, part);
    d->color = lv_obj_get_style_text_color(obj, part);
    d->opa = mul8(lv_obj_get_style_text_opa(obj, part), opa_chain(obj, current_group));
    d->letter_space = lv_obj_get_style_text_letter_space(obj, part);
    d->line_space = lv_obj_get_style_text_line_space(obj, part);
    d->align = lv_obj_get_style_text_align(obj, part);
}

void lv_obj_init_draw_image_dsc(lv_obj_t* obj, lv_part_t part, lv_draw_image_dsc_t* d) {
    lv_draw_image_dsc_init(d);
    d->opa = mul8(lv_obj_get_style_image_opa(obj, part), opa_chain(obj, current_group));
    d->recolor = lv_obj_get_style_image_recolor(obj, part);
    d->recolor_opa = lv_obj_get_style_image_recolor_opa(obj, part);
}

}  // extern "C"

// Canvas layers: the rectangles wait in the layer until the canvas finishes it.
namespace lvx {
void layer_tasks_begin(lv_layer_t* layer) { layer->_tasks = make<Vec<RectTask>>(); }
void layer_tasks_finish(lv_layer_t* layer) {
    auto* tasks = static_cast<Vec<RectTask>*>(layer->_tasks);
    layer->_tasks = nullptr;
    if (!tasks) return;
    for (const RectTask& t : *tasks) draw_rect_now(layer, &t.dsc, t.coords);
    destroy(tasks);
}
}  // namespace lvx

// ---------------------------------------------------------------- the draw unit

namespace lvx {

void draw_unit_init() {
    if (draw_unit) return;
    draw_unit = static_cast<DrawUnit*>(lv_malloc_zeroed(sizeof(DrawUnit)));
    lv_thread_sync_init(&draw_unit->idle);
    lv_thread_init(&draw_unit->thread, LV_DRAW_THREAD_NAME, LV_DRAW_THREAD_PRIO, draw_worker, LV_DRAW_THREAD_STACK_SIZE, draw_unit);
}

void draw_set_fast_paths(bool on) { fast_paths = on; }

// The last area's queue, emptied and kept with its capacity: once the queues have grown to the
// scene, a refresh allocates nothing for them.
static DrawQueue* spare_queue;

void draw_unit_deinit() {
    destroy(spare_queue);
    spare_queue = nullptr;
}

void draw_unit_begin(lv_layer_t* layer) {
    layer->_unit = spare_queue ? spare_queue : make<DrawQueue>();
    spare_queue = nullptr;
}

void draw_unit_finish(lv_layer_t* layer) {
    DrawQueue* q = queue_of(layer);
    layer->_unit = nullptr;
    if (!q) return;
    // The refresh thread paints its areas itself: handing each one to the worker and waiting for
    // it cost two task switches a refresh and bought nothing, since the refresh waits anyway.
    run_queue(q);
    for (lv_draw_buf_t* b : q->buffers) lv_draw_buf_destroy(b);
    if (spare_queue) {
        destroy(q);
        return;
    }
    q->layers.clear();
    q->tasks.clear();
    q->buffers.clear();
    spare_queue = q;
}

}  // namespace lvx
