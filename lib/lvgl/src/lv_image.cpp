// The image widget, the bar, the canvas and the QR code.
//
// An image shows a file decoded when the source is set (every set re-reads it) or an
// lv_image_dsc_t read live at every draw. The canvas is an image of a caller buffer; the QR code
// is a canvas of its own buffer.
#include <qrcodegen/qrcodegen.h>

#include "lv_draw_private.h"

using namespace lvx;

namespace {

// The base object must stay the first member, because IMG casts between the two pointers. When
// decoded is set, src is a path copy that this widget owns; when it is null, src is either null or
// the caller's descriptor, which is not freed here.
struct lv_image_t {
    lv_obj_t obj;
    const void* src;         // the caller's descriptor, or our copy of the path
    lv_draw_buf_t* decoded;  // the file's pixels
    uint32_t scale;
    lv_image_align_t align;
    uint8_t antialias : 1;
};

// lv_bar_set_value keeps value within min and max, and bar_draw turns its place in that range into
// a length.
struct lv_bar_t {
    lv_obj_t obj;
    int32_t min;
    int32_t max;
    int32_t value;
};

// The image comes first, so one object pointer works with both IMG and CV. draw_buf is either the
// caller's buffer or the address of own, and the image part has the same pointer as its source.
struct lv_canvas_t {
    lv_image_t img;
    lv_draw_buf_t* draw_buf;
    lv_draw_buf_t own;  // wraps the memory given to lv_canvas_set_buffer
};

// pixels is owned here and holds size * size * 3 bytes; the canvas only wraps it. Both colours are
// read when the pixels are filled, not when the widget is drawn.
struct lv_qrcode_t {
    lv_canvas_t canvas;
    lv_color_t dark;
    lv_color_t light;
    uint8_t* pixels;
};

lv_image_t* IMG(const lv_obj_t* o) { return reinterpret_cast<lv_image_t*>(const_cast<lv_obj_t*>(o)); }

// The pixels drawn now: the decoded file or the live descriptor.
const lv_image_dsc_t* pixels_of(const lv_image_t* img) {
    // The cast relies on the draw buffer and the image descriptor starting with the same header
    // and data fields.
    if (img->decoded) return reinterpret_cast<const lv_image_dsc_t*>(img->decoded);
    // The type is tested again at each use, so a descriptor whose first byte no longer holds the
    // header magic counts as no picture.
    if (img->src && lv_image_src_get_type(img->src) == LV_IMAGE_SRC_VARIABLE) return static_cast<const lv_image_dsc_t*>(img->src);
    return nullptr;
}

// The scaled size, rounded down: a picture 33 px wide at half of LV_SCALE_NONE is 16 px. Without
// pixels both sides are 0.
void image_size(const lv_image_t* img, int32_t* w_, int32_t* h_) {
    const lv_image_dsc_t* p = pixels_of(img);
    *w_ = p ? int32_t(p->header.w * img->scale / LV_SCALE_NONE) : 0;
    *h_ = p ? int32_t(p->header.h * img->scale / LV_SCALE_NONE) : 0;
}

// decoded tells whether src is ours to free, so this must run before either field gets a new
// value.
void release_src(lv_image_t* img) {
    if (img->decoded) {
        lv_draw_buf_destroy(img->decoded);
        img->decoded = nullptr;
        lv_free(const_cast<void*>(img->src));  // the path copy
    }
    img->src = nullptr;
}

void image_draw(lv_obj_t* obj, lv_layer_t* layer) {
    lv_image_t* img = IMG(obj);
    const lv_image_dsc_t* px = pixels_of(img);
    if (!px) return;
    lv_area_t box;
    lv_obj_get_content_coords(obj, &box);
    lv_area_t a = box;
    // A stretched image keeps the content box as its target and ignores the scale.
    if (img->align != LV_IMAGE_ALIGN_STRETCH) {
        int32_t iw, ih;
        image_size(img, &iw, &ih);
        if (img->align == LV_IMAGE_ALIGN_TOP_LEFT) {
            // Areas include their last pixel, hence the - 1: 40 px from x 10 end at 49.
            a = {box.x1, box.y1, box.x1 + iw - 1, box.y1 + ih - 1};
        } else {  // default and centre: centred in the content box
            // A 40 px image in a 100 px box starting at x 10 begins at 10 + 30 = 40. One larger
            // than the box gets a negative offset and hangs over on both sides.
            int32_t x = box.x1 + (w(box) - iw) / 2, y = box.y1 + (h(box) - ih) / 2;
            a = {x, y, x + iw - 1, y + ih - 1};
        }
    }
    lv_draw_image_dsc_t d;
    lv_obj_init_draw_image_dsc(obj, LV_PART_MAIN, &d);
    d.src = px;
    // The scaled size reaches the drawing through the area; the widget's scale is not put in the
    // descriptor here.
    lv_draw_image(layer, &d, &a);
}

void image_event(const lv_obj_class_t* class_p, lv_event_t* e) {
    if (lv_obj_event_base(class_p, e) != LV_RESULT_OK) return;
    lv_obj_t* obj = lv_event_get_current_target_obj(e);
    switch (lv_event_get_code(e)) {
        case LV_EVENT_GET_SELF_SIZE: {
            auto* p = static_cast<lv_point_t*>(lv_event_get_param(e));
            int32_t iw, ih;
            image_size(IMG(obj), &iw, &ih);
            // The size is only ever raised, so a larger one already in the point stays.
            if (iw > p->x) p->x = iw;
            if (ih > p->y) p->y = ih;
            break;
        }
        case LV_EVENT_DRAW_MAIN:
            image_draw(obj, lv_event_get_layer(e));
            break;
        case LV_EVENT_DELETE:
            release_src(IMG(obj));
            break;
        default:
            break;
    }
}

void image_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_CLICKABLE);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    // The scale needs a start value, as 0 would give every picture a size of 0.
    IMG(obj)->scale = LV_SCALE_NONE;
    IMG(obj)->antialias = 1;
}

void bar_draw(lv_obj_t* obj, lv_layer_t* layer) {
    auto* b = reinterpret_cast<lv_bar_t*>(obj);
    // An empty or reversed range draws nothing, which also keeps the division below from dividing
    // by zero.
    if (b->max <= b->min) return;
    lv_area_t box;
    lv_obj_get_content_coords(obj, &box);
    // As in LVGL 9 a bar taller than wide fills from the bottom, any other from the left.
    const bool vertical = h(box) > w(box);
    const int32_t length = vertical ? h(box) : w(box);
    // The product is taken in 64 bits because a wide range times the length can pass 32. A 200 px
    // bar with range 0 to 100 and value 25 fills 50 px.
    int32_t filled = int32_t(int64_t(length) * (b->value - b->min) / (b->max - b->min));
    if (filled <= 0) return;
    // With y from 0 to 199 and 50 px filled, a vertical indicator covers rows 150 to 199.
    lv_area_t ind =
        vertical ? lv_area_t{box.x1, box.y2 - filled + 1, box.x2, box.y2} : lv_area_t{box.x1, box.y1, box.x1 + filled - 1, box.y2};
    lv_draw_rect_dsc_t d;
    lv_obj_init_draw_rect_dsc(obj, LV_PART_INDICATOR, &d);
    if (d.bg_grad.dir == LV_GRAD_DIR_NONE) {
        lv_draw_rect(layer, &d, &ind);
        return;
    }
    // As in LVGL 9 the gradient spans the whole bar and the indicator's shape masks it, so a bar
    // that fills shows more of the gradient rather than a squeezed one.
    lv_area_t saved_clip = layer->_clip_area;
    uint32_t saved_masks = layer->_mask_cnt;
    if (!lv_area_intersect(&layer->_clip_area, &saved_clip, &ind)) return;
    // The clip alone is enough for square corners; rounded ones need a mask. With four masks
    // already set none is added, and the gradient then ends in square corners.
    if (d.radius > 0 && saved_masks < 4) {
        layer->_masks[saved_masks].area = ind;
        layer->_masks[saved_masks].radius = d.radius;
        layer->_mask_cnt = saved_masks + 1;
    }
    // This rectangle covers the whole bar, so its own radius and border would appear at the bar's
    // edge instead of the indicator's. Both are switched off in a copy because d is still needed
    // for the border.
    lv_draw_rect_dsc_t bg = d;
    bg.radius = 0;
    bg.border_width = 0;
    lv_draw_rect(layer, &bg, &box);
    // The layer is shared with whatever is drawn next, so its clip and mask count go back before
    // the border is drawn.
    layer->_clip_area = saved_clip;
    layer->_mask_cnt = saved_masks;
    if (d.border_width > 0) {  // the border keeps to the indicator
        // A transparent background lets this second pass add the border without filling over the
        // gradient.
        d.bg_opa = LV_OPA_TRANSP;
        lv_draw_rect(layer, &d, &ind);
    }
}

void bar_event(const lv_obj_class_t* class_p, lv_event_t* e) {
    if (lv_obj_event_base(class_p, e) != LV_RESULT_OK) return;
    if (lv_event_get_code(e) == LV_EVENT_DRAW_MAIN) bar_draw(lv_event_get_current_target_obj(e), lv_event_get_layer(e));
}

void bar_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    auto* b = reinterpret_cast<lv_bar_t*>(obj);
    b->min = 0;
    b->max = 100;
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_CLICKABLE);
}

lv_canvas_t* CV(lv_obj_t* o) { return reinterpret_cast<lv_canvas_t*>(o); }

// The image part only drops its source pointer on delete, since nothing was decoded from a file,
// so the pixels have to be freed here.
void qrcode_event(const lv_obj_class_t* class_p, lv_event_t* e) {
    if (lv_obj_event_base(class_p, e) != LV_RESULT_OK) return;
    if (lv_event_get_code(e) == LV_EVENT_DELETE) {
        auto* q = reinterpret_cast<lv_qrcode_t*>(lv_event_get_current_target_obj(e));
        lv_free(q->pixels);
        q->pixels = nullptr;
    }
}

void qrcode_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    auto* q = reinterpret_cast<lv_qrcode_t*>(obj);
    q->dark = lv_color_black();
    q->light = lv_color_white();
}

// Paints the whole square, light wherever there is no dark module. A null qr has no modules and
// gives a plain light square.
void qr_fill(lv_qrcode_t* q, int32_t size, const uint8_t* qr) {
    int32_t n = qr ? qrcodegen_getSize(qr) : 0;
    // Modules are whole pixels wide so that they all have the same size, and the remainder becomes
    // an even margin. For 100 px and 21 modules the scale is 4, the code takes 84 px and ofs is 8.
    int32_t scale = n ? (size / n > 0 ? size / n : 1) : 1;
    int32_t ofs = (size - n * scale) / 2;
    for (int32_t y = 0; y < size; y++) {
        for (int32_t x = 0; x < size; x++) {
            bool dark = false;
            if (n) {
                int32_t mx = x - ofs, my = y - ofs;
                // The range is tested before dividing because division rounds toward zero: in the
                // margin, -1 / 4 would give module 0 and smear the first row and column outward.
                if (mx >= 0 && my >= 0 && mx < n * scale && my < n * scale) dark = qrcodegen_getModule(qr, mx / scale, my / scale);
            }
            lv_color_t c = dark ? q->dark : q->light;
            // Rows are taken as size * 3 bytes with no padding, which has to match the stride
            // lv_canvas_set_buffer works out for RGB888.
            uint8_t* p = q->pixels + (uint32_t(y) * uint32_t(size) + uint32_t(x)) * 3;
            p[0] = c.blue, p[1] = c.green, p[2] = c.red;
        }
    }
    lv_obj_invalidate(&q->canvas.img.obj);
}

}  // namespace

// clang-format off
const lv_obj_class_t lv_image_class = {
    &lv_obj_class, image_constructor, nullptr, image_event, "lv_image", LV_SIZE_CONTENT, LV_SIZE_CONTENT,
    LV_OBJ_CLASS_EDITABLE_FALSE, LV_OBJ_CLASS_GROUP_DEF_FALSE, sizeof(lv_image_t), LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};
// clang-format on

// clang-format off
const lv_obj_class_t lv_bar_class = {
    &lv_obj_class, bar_constructor, nullptr, bar_event, "lv_bar", 0, 0,
    LV_OBJ_CLASS_EDITABLE_FALSE, LV_OBJ_CLASS_GROUP_DEF_FALSE, sizeof(lv_bar_t), LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};
// clang-format on

// clang-format off
const lv_obj_class_t lv_canvas_class = {
    &lv_image_class, nullptr, nullptr, nullptr, "lv_canvas", 0, 0,
    LV_OBJ_CLASS_EDITABLE_FALSE, LV_OBJ_CLASS_GROUP_DEF_FALSE, sizeof(lv_canvas_t), LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};
// clang-format on

// clang-format off
const lv_obj_class_t lv_qrcode_class = {
    &lv_canvas_class, qrcode_constructor, nullptr, qrcode_event, "lv_qrcode", 0, 0,
    LV_OBJ_CLASS_EDITABLE_FALSE, LV_OBJ_CLASS_GROUP_DEF_FALSE, sizeof(lv_qrcode_t), LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};
// clang-format on

extern "C" {

lv_obj_t* lv_image_create(lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(&lv_image_class, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

// Afterwards the image holds either a decoded file with its path copy, a live descriptor or
// nothing. A file that fails to open, a symbol or an unknown source leaves it empty, so the old
// picture does not stay.
void lv_image_set_src(lv_obj_t* obj, const void* src) {
    LV_ASSERT_OBJ(obj, &lv_image_class);
    lv_image_t* img = IMG(obj);
    // The area is marked here for the old picture and again at the end for the new one.
    lv_obj_invalidate(obj);
    release_src(img);
    if (src && lv_image_src_get_type(src) == LV_IMAGE_SRC_FILE) {
        const char* path = static_cast<const char*>(src);
        if (lv_draw_buf_t* buf = lv_image_decoder_open_file(path)) {
            size_t n = std::strlen(path);
            // The path is copied because the caller's string may be gone later, while
            // lv_image_get_src still has to return it.
            char* copy = static_cast<char*>(lv_malloc(n + 1));
            std::memcpy(copy, path, n + 1);
            img->decoded = buf;
            img->src = copy;
        }
    } else if (src && lv_image_src_get_type(src) == LV_IMAGE_SRC_VARIABLE) {
        // The descriptor is not copied: it and its pixels must stay valid until the source is
        // changed or the widget deleted.
        img->src = src;
    }
    lv_obj_mark_layout_as_dirty(obj);
    lv_obj_invalidate(obj);
}

// For a file this is the widget's own path copy, which the next lv_image_set_src frees. It is null
// after a failed load.
const void* lv_image_get_src(lv_obj_t* obj) {
    LV_ASSERT_OBJ(obj, &lv_image_class);
    return IMG(obj)->src;
}

void lv_image_set_inner_align(lv_obj_t* obj, lv_image_align_t align) {
    LV_ASSERT_OBJ(obj, &lv_image_class);
    IMG(obj)->align = align;
    // The alignment does not change the widget's own size, so a redraw is enough and the layout
    // stays.
    lv_obj_invalidate(obj);
}

void lv_image_set_scale(lv_obj_t* obj, uint32_t zoom) {
    LV_ASSERT_OBJ(obj, &lv_image_class);
    // Zero is raised to 1, the smallest scale. The scaled size feeds LV_EVENT_GET_SELF_SIZE, so
    // the layout has to be worked out again.
    IMG(obj)->scale = zoom ? zoom : 1;
    lv_obj_mark_layout_as_dirty(obj);
    lv_obj_invalidate(obj);
}

// Scaling always samples the nearest pixel; the flag is kept for callers that set it.
void lv_image_set_antialias(lv_obj_t* obj, bool antialias) {
    LV_ASSERT_OBJ(obj, &lv_image_class);
    IMG(obj)->antialias = antialias;
}

// The width of the stored picture, without the scale, or 0 when there is none.
int32_t lv_image_get_src_width(lv_obj_t* obj) {
    LV_ASSERT_OBJ(obj, &lv_image_class);
    const lv_image_dsc_t* p = pixels_of(IMG(obj));
    return p ? int32_t(p->header.w) : 0;
}
int32_t lv_image_get_src_height(lv_obj_t* obj) {
    LV_ASSERT_OBJ(obj, &lv_image_class);
    const lv_image_dsc_t* p = pixels_of(IMG(obj));
    return p ? int32_t(p->header.h) : 0;
}

lv_obj_t* lv_bar_create(lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(&lv_bar_class, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

// The limits are stored first so that lv_bar_set_value clamps the old value to them: 80 becomes 50
// when the range changes to 0 to 50.
void lv_bar_set_range(lv_obj_t* obj, int32_t min, int32_t max) {
    LV_ASSERT_OBJ(obj, &lv_bar_class);
    auto* b = reinterpret_cast<lv_bar_t*>(obj);
    b->min = min;
    b->max = max;
    lv_bar_set_value(obj, b->value, LV_ANIM_OFF);
}

// The animation argument is ignored and the value jumps at once. In a range of 0 to 100, 130 is
// stored as 100, and a value equal to the current one causes no redraw.
void lv_bar_set_value(lv_obj_t* obj, int32_t value, lv_anim_enable_t) {
    LV_ASSERT_OBJ(obj, &lv_bar_class);
    auto* b = reinterpret_cast<lv_bar_t*>(obj);
    value = value < b->min ? b->min : value > b->max ? b->max : value;
    if (value == b->value) return;
    b->value = value;
    lv_obj_invalidate(obj);
}

int32_t lv_bar_get_value(const lv_obj_t* obj) {
    LV_ASSERT_OBJ(obj, &lv_bar_class);
    return reinterpret_cast<const lv_bar_t*>(obj)->value;
}

lv_obj_t* lv_canvas_create(lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(&lv_canvas_class, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

// The memory is wrapped, not copied. It must hold stride * h_ bytes, with the stride computed here
// from the width and format, and outlive its use by the canvas.
void lv_canvas_set_buffer(lv_obj_t* obj, void* buf, int32_t w_, int32_t h_, lv_color_format_t cf) {
    LV_ASSERT_OBJ(obj, &lv_canvas_class);
    lv_canvas_t* c = CV(obj);
    uint32_t stride = lv_draw_buf_width_to_stride(uint32_t(w_), cf);
    lv_draw_buf_init(&c->own, uint32_t(w_), uint32_t(h_), cf, stride, buf, stride * uint32_t(h_));
    lv_canvas_set_draw_buf(obj, &c->own);
}

// The buffer serves both as the target for pixel writes and as the image's source, so the two
// pointers have to change together. Null detaches it.
void lv_canvas_set_draw_buf(lv_obj_t* obj, lv_draw_buf_t* draw_buf) {
    LV_ASSERT_OBJ(obj, &lv_canvas_class);
    CV(obj)->draw_buf = draw_buf;
    lv_image_set_src(obj, draw_buf);
}

lv_draw_buf_t* lv_canvas_get_draw_buf(lv_obj_t* obj) {
    LV_ASSERT_OBJ(obj, &lv_canvas_class);
    return CV(obj)->draw_buf;
}

// Overwrites one pixel and ignores positions outside the buffer. It does not invalidate the
// canvas, so a caller that sets pixels has to ask for the redraw itself.
void lv_canvas_set_px(lv_obj_t* obj, int32_t x, int32_t y, lv_color_t color, lv_opa_t opa) {
    LV_ASSERT_OBJ(obj, &lv_canvas_class);
    lv_draw_buf_t* b = CV(obj)->draw_buf;
    if (!b || x < 0 || y < 0 || x >= int32_t(b->header.w) || y >= int32_t(b->header.h)) return;
    lv_color_format_t cf = lv_color_format_t(b->header.cf);
    // With a stride of 300 and 3 bytes a pixel, x 10 and y 2 give byte 2 * 300 + 10 * 3 = 630.
    uint8_t* p = b->data + uint32_t(y) * b->header.stride + uint32_t(x) * lv_color_format_get_size(cf);
    switch (cf) {
        case LV_COLOR_FORMAT_L8:
            p[0] = luminance(color);
            break;
        case LV_COLOR_FORMAT_RGB888:
            p[0] = color.blue, p[1] = color.green, p[2] = color.red;
            break;
        case LV_COLOR_FORMAT_ARGB8888:
            // A premultiplied buffer stores colours already scaled by their alpha, so red 200 at
            // half opacity is written as about 100. The alpha is replaced, not blended with the
            // old one.
            if (b->header.flags & LV_IMAGE_FLAGS_PREMULTIPLIED) {
                p[0] = mul8(color.blue, opa), p[1] = mul8(color.green, opa), p[2] = mul8(color.red, opa);
            } else {
                p[0] = color.blue, p[1] = color.green, p[2] = color.red;
            }
            p[3] = opa;
            break;
        default:
            break;
    }
}

void lv_canvas_fill_bg(lv_obj_t* obj, lv_color_t color, lv_opa_t opa) {
    LV_ASSERT_OBJ(obj, &lv_canvas_class);
    lv_draw_buf_t* b = CV(obj)->draw_buf;
    if (!b) return;
    lv_color_format_t cf = lv_color_format_t(b->header.cf);
    uint32_t bpp = lv_color_format_get_size(cf);
    bool premul = b->header.flags & LV_IMAGE_FLAGS_PREMULTIPLIED;
    for (uint32_t y = 0; y < b->header.h; y++)
        for (uint32_t x = 0; x < b->header.w; x++) blend_px(cf, b->data + y * b->header.stride + x * bpp, color, opa, premul);
    lv_obj_invalidate(obj);
}

// Prepares the caller's layer to draw into the canvas buffer, which must be set already.
// lv_canvas_finish_layer has to follow, as it finishes the layer's tasks and asks for the redraw.
void lv_canvas_init_layer(lv_obj_t* obj, lv_layer_t* layer) {
    LV_ASSERT_OBJ(obj, &lv_canvas_class);
    lv_draw_buf_t* b = CV(obj)->draw_buf;
    LV_ASSERT_NULL(b);
    *layer = lv_layer_t{};
    layer->draw_buf = b;
    // Layer coordinates are canvas pixels counted from 0: a 100 by 50 buffer gives 0, 0, 99, 49.
    layer->buf_area = {0, 0, int32_t(b->header.w) - 1, int32_t(b->header.h) - 1};
    layer->_clip_area = layer->buf_area;
    layer->color_format = lv_color_format_t(b->header.cf);
    layer->disp = lv_obj_get_display(obj);
    layer_tasks_begin(layer);
}

void lv_canvas_finish_layer(lv_obj_t* obj, lv_layer_t* layer) {
    LV_ASSERT_OBJ(obj, &lv_canvas_class);
    layer_tasks_finish(layer);
    lv_obj_invalidate(obj);
}

lv_obj_t* lv_qrcode_create(lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(&lv_qrcode_class, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

// Gives the code a new square buffer, 30000 bytes for a size of 100, and paints it light. A code
// shown before is lost until lv_qrcode_update runs again.
void lv_qrcode_set_size(lv_obj_t* obj, int32_t size) {
    LV_ASSERT_OBJ(obj, &lv_qrcode_class);
    auto* q = reinterpret_cast<lv_qrcode_t*>(obj);
    if (size < 1) size = 1;
    lv_free(q->pixels);
    q->pixels = static_cast<uint8_t*>(lv_malloc_zeroed(uint32_t(size) * uint32_t(size) * 3));
    // The canvas still points at the freed pixels until this call, so nothing may draw in between.
    lv_canvas_set_buffer(obj, q->pixels, size, size, LV_COLOR_FORMAT_RGB888);
    qr_fill(q, size, nullptr);
}

// Only stored: pixels already painted keep their colour until the next lv_qrcode_update or
// lv_qrcode_set_size.
void lv_qrcode_set_dark_color(lv_obj_t* obj, lv_color_t color) {
    LV_ASSERT_OBJ(obj, &lv_qrcode_class);
    reinterpret_cast<lv_qrcode_t*>(obj)->dark = color;
}
void lv_qrcode_set_light_color(lv_obj_t* obj, lv_color_t color) {
    LV_ASSERT_OBJ(obj, &lv_qrcode_class);
    reinterpret_cast<lv_qrcode_t*>(obj)->light = color;
}

lv_result_t lv_qrcode_update(lv_obj_t* obj, const void* data, uint32_t data_len) {
    LV_ASSERT_OBJ(obj, &lv_qrcode_class);
    auto* q = reinterpret_cast<lv_qrcode_t*>(obj);
    if (!q->pixels) lv_qrcode_set_size(obj, 100);
    // Longer data would overrun tmp in the copy below.
    if (data_len > qrcodegen_BUFFER_LEN_MAX) return LV_RESULT_INVALID;
    auto* qr = static_cast<uint8_t*>(lv_malloc(qrcodegen_BUFFER_LEN_MAX));
    auto* tmp = static_cast<uint8_t*>(lv_malloc(qrcodegen_BUFFER_LEN_MAX));
    // The encoder takes its input from tmp and then uses the same buffer as scratch space, so the
    // caller's data has to be copied.
    std::memcpy(tmp, data, data_len);
    // The encoder takes the smallest version that holds the data. The final false keeps the error
    // correction at medium even where a higher level would fit.
    bool ok = qrcodegen_encodeBinary(tmp, data_len, qr, qrcodegen_Ecc_MEDIUM, qrcodegen_VERSION_MIN, qrcodegen_VERSION_MAX,
                                     qrcodegen_Mask_AUTO, false);
    // When encoding fails the previous picture stays, and both buffers are still freed below.
    if (ok) qr_fill(q, int32_t(CV(obj)->draw_buf->header.w), qr);
    lv_free(tmp);
    lv_free(qr);
    return ok ? LV_RESULT_OK : LV_RESULT_INVALID;
}

}  // extern "C"
