// Draw buffers: their stride for a colour format, the palette room of the indexed formats,
// and making, clearing and freeing them.
#include <cstring>

#include "lv_draw_private.h"

using namespace lvx;

extern "C" {

// Sub-byte formats round up, so a partly filled last byte still counts: a width of 10 takes 2
// bytes in I1, 3 in I2 and 5 in I4.
uint32_t lv_draw_buf_width_to_stride(uint32_t w, lv_color_format_t cf) {
    switch (cf) {
        case LV_COLOR_FORMAT_I1:
            return (w + 7) / 8;
        case LV_COLOR_FORMAT_I2:
            return (w + 3) / 4;
        case LV_COLOR_FORMAT_I4:
            return (w + 1) / 2;
        default:
            return w * lv_color_format_get_size(cf);
    }
}

// Four bytes per palette entry, one entry per index value. The pixel rows start right after it,
// the same offset image_px skips as 4u << bpp.
static uint32_t palette_size(lv_color_format_t cf) {
    switch (cf) {
        case LV_COLOR_FORMAT_I1:
            return 2 * 4;
        case LV_COLOR_FORMAT_I2:
            return 4 * 4;
        case LV_COLOR_FORMAT_I4:
            return 16 * 4;
        case LV_COLOR_FORMAT_I8:
            return 256 * 4;
        default:
            return 0;
    }
}

// Resets the whole struct, flags included, and only borrows data: without the ALLOCATED flag,
// lv_draw_buf_destroy leaves the pixels alone.
void lv_draw_buf_init(lv_draw_buf_t* b, uint32_t w, uint32_t h, lv_color_format_t cf, uint32_t stride, void* data, uint32_t data_size) {
    *b = lv_draw_buf_t{};
    b->header.magic = LV_IMAGE_HEADER_MAGIC;
    b->header.cf = cf;
    b->header.w = w;
    b->header.h = h;
    b->header.stride = stride ? stride : lv_draw_buf_width_to_stride(w, cf);
    b->data = static_cast<uint8_t*>(data);
    b->unaligned_data = data;
    b->data_size = data_size;
}

lv_draw_buf_t* lv_draw_buf_create(uint32_t w, uint32_t h, lv_color_format_t cf, uint32_t stride) {
    if (!stride) stride = lv_draw_buf_width_to_stride(w, cf);
    // A 10 x 4 I1 buffer has a stride of 2 and needs 8 + 2 * 4 = 16 bytes.
    uint32_t size = palette_size(cf) + stride * h;
    auto* b = static_cast<lv_draw_buf_t*>(lv_malloc_zeroed(sizeof(lv_draw_buf_t)));
    lv_draw_buf_init(b, w, h, cf, stride, lv_malloc_zeroed(size), size);
    // Must follow lv_draw_buf_init, which would wipe the flag and leave the pixels unfreed.
    b->header.flags |= LV_IMAGE_FLAGS_ALLOCATED;
    return b;
}

// The struct itself is freed in either case, so b must come from lv_malloc.
void lv_draw_buf_destroy(lv_draw_buf_t* b) {
    if (!b) return;
    if (b->header.flags & LV_IMAGE_FLAGS_ALLOCATED) lv_free(b->unaligned_data);
    lv_free(b);
}

void lv_draw_buf_clear(lv_draw_buf_t* b, const lv_area_t* a) {
    lv_color_format_t cf = lv_color_format_t(b->header.cf);
    // Area corners are inclusive, hence the - 1.
    lv_area_t full = {0, 0, int32_t(b->header.w) - 1, int32_t(b->header.h) - 1};
    lv_area_t c;
    if (!lv_area_intersect(&c, a ? a : &full, &full)) return;
    uint32_t bpp = lv_color_format_get_size(cf);
    uint8_t* base = b->data + palette_size(cf);
    if (!bpp) {  // sub-byte formats: whole rows
        for (int32_t y = c.y1; y <= c.y2; y++) std::memset(base + uint32_t(y) * b->header.stride, 0, b->header.stride);
        return;
    }
    // An ARGB8888 area from x 2 to 4 clears 12 bytes from byte 8 of each row.
    for (int32_t y = c.y1; y <= c.y2; y++)
        std::memset(base + uint32_t(y) * b->header.stride + uint32_t(c.x1) * bpp, 0, uint32_t(w(c)) * bpp);
}

}  // extern "C"
