/*
 * Keeps an RGB888 pixel buffer and shows it through an inner LVGL canvas object that is a child of
 * the widget. Fills, clears, pixels and lines write to the buffer directly, while rectangles go
 * through an LVGL layer that is open only between begin and end. The colours and line width set
 * beforehand are read at the moment of each drawing call. On deletion the open layer is finished
 * first, then the children go, and the buffer is freed last.
 */
#include "canvas.h"

#include <zelk/core/check.h>

#include <cstdlib>

#include "widget_class.h"

struct Canvas {
    // Stays the first member: the casts between lv_obj_t, Widget and Canvas rely on the shared
    // address.
    Widget base;
    lv_obj_t* canvas;
    uint8_t* draw_buf;
    Color fill_color;
    Color line_color;
    int32_t line_width;
    uint8_t fill_opacity;
    uint8_t line_opacity;
    lv_layer_t layer;
    // Depth of open begin calls; `layer` is valid only while this is above 0.
    size_t draw_nested;
};

namespace {

void canvas_destructor(const lv_obj_class_t*, lv_obj_t* obj);
void canvas_event(const lv_obj_class_t* class_p, lv_event_t* e);

const lv_obj_class_t canvas_class = widget_module_class("widget-canvas", sizeof(Canvas), LV_SIZE_CONTENT,
                                                        LV_SIZE_CONTENT, {nullptr, canvas_destructor, canvas_event});

// A layer left open holds the rectangles queued so far: it is finished while the inner canvas
// still exists (the library deletes the children before the destructors run).
void canvas_event(const lv_obj_class_t* class_p, lv_event_t* e) {
    // The base class handles each event first; a result other than OK means the object must not be
    // touched further.
    if(lv_obj_event_base(class_p, e) != LV_RESULT_OK) return;
    if(lv_event_get_code(e) != LV_EVENT_DELETE) return;
    auto* c = reinterpret_cast<Canvas*>(lv_event_get_current_target_obj(e));
    if(c->draw_nested) lv_canvas_finish_layer(c->canvas, &c->layer);
    c->draw_nested = 0;
}

void canvas_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
    auto* c = reinterpret_cast<Canvas*>(obj);
    // LVGL does not own a buffer handed to lv_canvas_set_buffer, so it is freed here, once the
    // inner canvas that reads it is gone.
    lv_free(c->draw_buf);
    c->draw_buf = nullptr;
}

Canvas* checked(Canvas* canvas) {
    zelk_check(canvas);
    return canvas;
}

// Drops the alpha: how opaque a fill or border is comes from the opacity fields instead.
lv_color_t lv_color_of(Color color) { return lv_color_make(color.r, color.g, color.b); }

}  // namespace

Canvas* canvas_alloc(Widget* parent, int32_t width, int32_t height) {
    zelk_check(width > 0 && height > 0);
    auto* c = reinterpret_cast<Canvas*>(widget_create_object(&canvas_class, parent));
    lv_obj_remove_flag(&c->base.base, LV_OBJ_FLAG_SCROLLABLE);
    // Bytes per row including any alignment padding, so the buffer must be sized by it and not by
    // width * 3. LVGL derives the same stride when it is given the buffer.
    const uint32_t stride = lv_draw_buf_width_to_stride(uint32_t(width), LV_COLOR_FORMAT_RGB888);
    c->draw_buf = static_cast<uint8_t*>(lv_malloc_zeroed(size_t(stride) * uint32_t(height)));
    c->canvas = lv_canvas_create(&c->base.base);
    lv_canvas_set_buffer(c->canvas, c->draw_buf, width, height, LV_COLOR_FORMAT_RGB888);
    c->fill_color = c->line_color = Color{0xFF, 0xFF, 0xFF, 0xFF};
    c->line_width = 1;
    c->fill_opacity = c->line_opacity = LV_OPA_COVER;
    return c;
}

void canvas_free(Canvas* canvas) { widget_delete_object(&checked(canvas)->base.base); }

Widget* canvas_get_base(Canvas* canvas) { return &checked(canvas)->base; }

void canvas_set_fill_color(Canvas* canvas, Color color) { checked(canvas)->fill_color = color; }

void canvas_set_line_color(Canvas* canvas, Color color) { checked(canvas)->line_color = color; }

void canvas_set_line_width(Canvas* canvas, int32_t width) { checked(canvas)->line_width = width; }

void canvas_fill(Canvas* canvas) {
    Canvas* c = checked(canvas);
    lv_canvas_fill_bg(c->canvas, lv_color_of(c->fill_color), c->fill_opacity);
}

void canvas_clear(Canvas* canvas) {
    Canvas* c = checked(canvas);
    // The whole buffer in its own coordinates, wherever the canvas sits on the display.
    lv_draw_buf_clear(lv_canvas_get_draw_buf(c->canvas), nullptr);
    // Clearing changes memory only; without this the display would keep the old picture.
    lv_obj_invalidate(c->canvas);
}

void canvas_draw_pixel(Canvas* canvas, int32_t x, int32_t y, Color color) {
    Canvas* c = checked(canvas);
    lv_canvas_set_px(c->canvas, x, y, lv_color_of(color), LV_OPA_COVER);
}

// Bresenham's algorithm for every direction, with `dy` kept negative so that one error term serves
// both axes. From (0, 0) to (3, 1): dx = 3, dy = -1, err = 2, and the pixels are (0, 0), (1, 0),
// (2, 1), (3, 1).
void canvas_draw_line(Canvas* canvas, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
    Canvas* c = checked(canvas);
    const int32_t dx = std::abs(x2 - x1), dy = -std::abs(y2 - y1);
    const int32_t sx = x1 < x2 ? 1 : -1, sy = y1 < y2 ? 1 : -1;
    int32_t err = dx + dy;
    for(;;) {
        canvas_draw_pixel(c, x1, y1, c->line_color);
        // Tested after drawing, so a line whose ends are equal still gives one pixel.
        if(x1 == x2 && y1 == y2) break;
        // Taken once before either step, so both tests see the same error and a diagonal move can
        // change x and y together.
        const int32_t e2 = 2 * err;
        if(e2 >= dy) {
            err += dy;
            x1 += sx;
        }
        if(e2 <= dx) {
            err += dx;
            y1 += sy;
        }
    }
}

void canvas_draw_begin(Canvas* canvas) {
    Canvas* c = checked(canvas);
    // Our layers render on their own, without a display refresh in progress, so the outermost
    // begin only opens the layer.
    if(c->draw_nested++ == 0) lv_canvas_init_layer(c->canvas, &c->layer);
}

void canvas_draw_end(Canvas* canvas) {
    Canvas* c = checked(canvas);
    // Checked before the decrement, as the unsigned depth would wrap at 0.
    zelk_check(c->draw_nested > 0);
    // Finishing a layer with nothing queued only invalidates the canvas.
    if(--c->draw_nested == 0) lv_canvas_finish_layer(c->canvas, &c->layer);
}

void canvas_draw_rect(Canvas* canvas, int32_t x, int32_t y, int32_t width, int32_t height, bool fill) {
    Canvas* c = checked(canvas);
    zelk_check(c->draw_nested > 0);
    lv_draw_rect_dsc_t dsc;
    lv_draw_rect_dsc_init(&dsc);
    dsc.radius = 0;
    dsc.border_side = LV_BORDER_SIDE_FULL;
    dsc.border_color = lv_color_of(c->line_color);
    dsc.border_width = c->line_width;
    dsc.border_opa = c->line_opacity;
    if(fill) {
        dsc.bg_color = lv_color_of(c->fill_color);
        dsc.bg_opa = c->fill_opacity;
    } else {
        // The descriptor's default background is opaque, so an outline has to switch it off.
        dsc.bg_opa = LV_OPA_TRANSP;
    }
    // LVGL areas include both corners: x = 10 with width 5 covers columns 10 to 14.
    const lv_area_t coords = {x, y, x + width - 1, y + height - 1};
    lv_draw_rect(&c->layer, &dsc, &coords);
}
