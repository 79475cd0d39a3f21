/*
 * Copies the display's active frame buffer into a canvas of the display's size and can soften and
 * darken the copy. Allocation creates the pixel buffer and the canvas that shows it; the widget
 * owns that buffer and its destructor frees it. Effect strengths are only stored when set, and a
 * capture reads them after taking the frame. Blur and dimming then work directly on the canvas
 * pixels, three bytes each, with blur first.
 */
#include "snap_image.h"

#include <zelk/core/check.h>

#include <cstring>

#include "widget_class.h"

struct SnapImage {
    Widget base;
    lv_obj_t* canvas;
    uint8_t* canvas_buf;
    uint8_t effect_strength[SnapImageEffectMax];
};

namespace {

void snap_image_destructor(const lv_obj_class_t*, lv_obj_t* obj);

const lv_obj_class_t snap_image_class = widget_module_class("widget-snap-image", sizeof(SnapImage), LV_SIZE_CONTENT,
                                                            LV_SIZE_CONTENT, {nullptr, snap_image_destructor});

void snap_image_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
    auto* s = reinterpret_cast<SnapImage*>(obj);
    lv_free(s->canvas_buf);
    s->canvas_buf = nullptr;
}

SnapImage* checked(SnapImage* snap_image) {
    zelk_check(snap_image);
    return snap_image;
}

// One pass of the 3 x 3 box blur, read from a copy: each channel becomes the sum of the
// neighbours inside the picture over 9, so the border, with fewer of them, darkens.
void box_blur(lv_draw_buf_t* b, uint8_t* copy) {
    const int32_t w = int32_t(b->header.w), h = int32_t(b->header.h);
    const uint32_t stride = b->header.stride;
    // Copied afresh on each call, so a second pass blurs the result of the first. Rows are
    // addressed by stride, which may be larger than width times 3.
    std::memcpy(copy, b->data, size_t(stride) * uint32_t(h));
    for(int32_t y = 0; y < h; y++) {
        for(int32_t x = 0; x < w; x++) {
            uint32_t sum[3] = {0, 0, 0};
            for(int32_t ny = y - 1; ny <= y + 1; ny++) {
                if(ny < 0 || ny >= h) continue;
                for(int32_t nx = x - 1; nx <= x + 1; nx++) {
                    if(nx < 0 || nx >= w) continue;
                    const uint8_t* p = copy + uint32_t(ny) * stride + uint32_t(nx) * 3;
                    for(int ch = 0; ch < 3; ch++) sum[ch] += p[ch];
                }
            }
            uint8_t* out = b->data + uint32_t(y) * stride + uint32_t(x) * 3;
            // Nine values of 255 add up to 2295, hence the wide sums, and the division brings them
            // back to at most 255. In an even area of 90, inner pixels stay 90, edges get 540 / 9
            // = 60 and corners 360 / 9 = 40.
            for(int ch = 0; ch < 3; ch++) out[ch] = uint8_t(sum[ch] / 9);
        }
    }
}

void dim(lv_draw_buf_t* b, uint8_t strength) {
    for(uint32_t y = 0; y < b->header.h; y++) {
        uint8_t* p = b->data + y * b->header.stride;
        for(uint32_t x = 0; x < b->header.w; x++, p += 3) {
            // LVGL keeps RGB888 pixels as blue, green, red, the member order of lv_color_t.
            // Strength 51 takes a channel of 200 to 200 * 204 / 255 = 160.
            const lv_color_t c = lv_color_darken(lv_color_t{p[0], p[1], p[2]}, strength);
            p[0] = c.blue, p[1] = c.green, p[2] = c.red;
        }
    }
}

}  // namespace

SnapImage* snap_image_alloc(Widget* parent) {
    auto* s = reinterpret_cast<SnapImage*>(widget_create_object(&snap_image_class, parent));
    lv_obj_remove_flag(&s->base.base, LV_OBJ_FLAG_SCROLLABLE);
    lv_display_t* disp = lv_obj_get_display(&s->base.base);
    const lv_draw_buf_t* frame = lv_display_get_buf_active(disp);
    zelk_check(frame);
    s->canvas_buf = static_cast<uint8_t*>(lv_malloc_zeroed(frame->data_size));
    s->canvas = lv_canvas_create(&s->base.base);
    lv_canvas_set_buffer(s->canvas, s->canvas_buf, lv_display_get_horizontal_resolution(disp),
                         lv_display_get_vertical_resolution(disp), lv_display_get_color_format(disp));
    return s;
}

void snap_image_free(SnapImage* snap_image) { widget_delete_object(&checked(snap_image)->base.base); }

Widget* snap_image_get_base(SnapImage* snap_image) { return &checked(snap_image)->base; }

void snap_image_set_effect(SnapImage* snap_image, SnapImageEffect effect, uint8_t strength) {
    SnapImage* s = checked(snap_image);
    zelk_check(effect < SnapImageEffectMax);
    s->effect_strength[effect] = strength;
}

void snap_image_capture_display(SnapImage* snap_image) {
    SnapImage* s = checked(snap_image);
    const lv_draw_buf_t* frame = lv_display_get_buf_active(lv_obj_get_display(&s->base.base));
    lv_draw_buf_t* b = lv_canvas_get_draw_buf(s->canvas);
    // The smaller of the two sizes limits the copy, so it stays within both.
    std::memcpy(b->data, frame->data, b->data_size < frame->data_size ? b->data_size : frame->data_size);

    const uint8_t blur = s->effect_strength[SnapImageEffectBlur];
    const uint8_t dimming = s->effect_strength[SnapImageEffectDim];
    // Blur strengths 1 to 126 give no pass but still require RGB888.
    if(blur || dimming) zelk_check(b->header.cf == LV_COLOR_FORMAT_RGB888);
    // Strength 253 gives one pass and 255 gives two, the most a byte can ask for. One scratch
    // buffer serves them all.
    if(const uint32_t passes = blur / 127u) {
        auto* copy = static_cast<uint8_t*>(lv_malloc(b->data_size));
        for(uint32_t i = 0; i < passes; i++) box_blur(b, copy);
        lv_free(copy);
    }
    if(dimming) dim(b, dimming);
    // The pixels were written behind LVGL's back, so it must be told to redraw.
    lv_obj_invalidate(&s->base.base);
}
