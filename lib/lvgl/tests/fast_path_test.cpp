// The renderer's fast paths for rectangles and images against its general per-pixel loops: the
// same draw onto the same busy layer, byte for byte, over a table of shapes, opacities, clips,
// masks, stretches and colour formats.
#include <cstring>
#include <string>
#include <vector>

#include "lv_test_env.h"
#include "src/lv_draw_private.h"

namespace {

// A row of 23 pixels leaves a remainder for a loop that takes 2, 4, 8 or 16 at a time, so both the
// bulk and the tail of a row are compared.
constexpr int32_t kW = 23, kH = 13;

// A colour format of a layer or an image, with the premultiplied flag for ARGB8888.
struct Format {
    lv_color_format_t cf;
    bool premul;
    const char* name;
};
// ARGB8888 stands here twice because premultiplication is a flag on the buffer, not a format of
// its own: render sets it after creating the buffer.
const Format kTargets[] = {{LV_COLOR_FORMAT_L8, false, "L8"},
                           {LV_COLOR_FORMAT_RGB888, false, "RGB888"},
                           {LV_COLOR_FORMAT_XRGB8888, false, "XRGB8888"},
                           {LV_COLOR_FORMAT_ARGB8888, false, "ARGB8888"},
                           {LV_COLOR_FORMAT_ARGB8888, true, "ARGB8888 premultiplied"}};

// Bytes that are neither flat nor regular, so that every blend shows in the result.
void noise(uint8_t* p, size_t n, uint32_t seed) {
    // The seed wraps modulo 2^32 and is advanced before each byte. The same seed and length give
    // the same bytes, so the two renders of a comparison start from equal layers. Bits 16 to 23
    // are taken because the low bits of such a generator repeat after short periods.
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        p[i] = uint8_t(seed >> 16);
    }
}

// Where the draw lands: the clip (inside the layer) and an optional rounded mask.
struct Where {
    lv_area_t clip;
    bool mask;
};
// Areas include both edges. The second clip is {3, 2, 19, 10}, which cuts three columns off the
// left and right and two rows off the top and bottom. The third keeps the full clip, so that its
// differences come from the mask alone.
const Where kWheres[] = {{{0, 0, kW - 1, kH - 1}, false}, {{3, 2, kW - 4, kH - 3}, false}, {{0, 0, kW - 1, kH - 1}, true}};

// Runs draw on a fresh layer of the target (filled with noise; a premultiplied layer keeps its
// colour at or below its alpha) with the fast paths on or off, and returns its bytes.
template <typename Draw>
std::vector<uint8_t> render(const Format& t, const Where& where, bool fast, Draw&& draw) {
    // A stride of 0 lets the library choose the row length. The size is therefore taken from the
    // header, and padding at a row's end is filled and later compared too, which exposes a write
    // past the last pixel.
    lv_draw_buf_t* buf = lv_draw_buf_create(kW, kH, t.cf, 0);
    const size_t size = size_t(buf->header.stride) * kH;
    noise(buf->data, size, 7);
    // Each colour byte is scaled by the alpha in byte 3 of its pixel, rounding down: colour 200 at
    // alpha 100 becomes 200 * 100 / 255 = 78. The alpha itself stays as it was.
    if (t.premul) {
        buf->header.flags |= LV_IMAGE_FLAGS_PREMULTIPLIED;
        for (size_t i = 0; i + 3 < size; i += 4)
            for (int k = 0; k < 3; k++) buf->data[i + k] = uint8_t(buf->data[i + k] * buf->data[i + 3] / 255);
    }
    lv_layer_t layer{};
    layer.draw_buf = buf;
    layer.buf_area = {0, 0, kW - 1, kH - 1};
    layer._clip_area = where.clip;
    layer.color_format = t.cf;
    // The mask covers {2, 1, 21, 12}, so it cuts off the layer's first two columns, its last
    // column and its top row, besides rounding the corners.
    if (where.mask) {
        layer._masks[0].area = {2, 1, kW - 2, kH - 1};
        layer._masks[0].radius = 5;
        layer._mask_cnt = 1;
    }
    // The switch outlives this layer, so it goes back on straight after the draw; otherwise a
    // general render would leave later draws on the slow path.
    lvx::draw_set_fast_paths(fast);
    draw(&layer);
    lvx::draw_set_fast_paths(true);
    // The bytes are copied out before the buffer that owns them is destroyed.
    std::vector<uint8_t> out(buf->data, buf->data + size);
    lv_draw_buf_destroy(buf);
    return out;
}

// "" when both paths give the same bytes, else where they first differ.
template <typename Draw>
std::string compare(const Format& t, const Where& where, Draw&& draw) {
    // Both renders use the same target, so the two vectors have one length. The general path's
    // result is the reference. The index reported counts bytes with row padding included: divided
    // by the stride it gives the row, and the remainder divided by the pixel size gives the
    // column.
    std::vector<uint8_t> general = render(t, where, false, draw);
    std::vector<uint8_t> fast = render(t, where, true, draw);
    for (size_t i = 0; i < general.size(); i++)
        if (general[i] != fast[i])
            return std::string(t.name) + ": byte " + std::to_string(i) + " is " + std::to_string(fast[i]) + ", the general path gives " +
                   std::to_string(general[i]);
    return "";
}

class FastPath : public LvTest {};

// One rectangle to draw. The opacity applies to the background and the border alike, and coords
// may reach outside the layer.
struct RectCase {
    const char* name;
    lv_area_t coords;
    uint8_t opa;
    int32_t radius;
    int32_t border_width;
    lv_border_side_t sides;
    lv_grad_dir_t grad;
};

TEST_F(FastPath, RectanglesMatchTheGeneralLoop) {
    // The odd shapes are chosen by their numbers. Radius 30 is on a box 12 wide, where half is 6.
    // The last box is 6 by 7 with a border of 4, so opposite sides (4 + 4 = 8) overlap and leave
    // no inside.
    const RectCase cases[] = {
        {"opaque fill", {2, 1, 19, 10}, 255, 0, 0, LV_BORDER_SIDE_NONE, LV_GRAD_DIR_NONE},
        {"translucent fill", {2, 1, 19, 10}, 140, 0, 0, LV_BORDER_SIDE_NONE, LV_GRAD_DIR_NONE},
        {"past the left and top", {-6, -4, 9, 7}, 255, 0, 0, LV_BORDER_SIDE_NONE, LV_GRAD_DIR_NONE},
        {"past the right and bottom", {12, 6, kW + 5, kH + 3}, 90, 0, 0, LV_BORDER_SIDE_NONE, LV_GRAD_DIR_NONE},
        {"rounded", {1, 0, 21, 12}, 255, 4, 0, LV_BORDER_SIDE_NONE, LV_GRAD_DIR_NONE},
        {"rounded, radius past half, clipped", {-3, -2, 8, 20}, 200, 30, 0, LV_BORDER_SIDE_NONE, LV_GRAD_DIR_NONE},
        {"vertical gradient", {0, 0, 22, 12}, 255, 3, 0, LV_BORDER_SIDE_NONE, LV_GRAD_DIR_VER},
        {"border all round", {1, 1, 20, 11}, 255, 0, 2, LV_BORDER_SIDE_FULL, LV_GRAD_DIR_NONE},
        {"rounded translucent border", {0, 0, 22, 12}, 170, 5, 2, LV_BORDER_SIDE_FULL, LV_GRAD_DIR_NONE},
        {"border on two sides, clipped",
         {-2, 3, 15, kH + 2},
         255,
         3,
         3,
         lv_border_side_t(LV_BORDER_SIDE_LEFT | LV_BORDER_SIDE_BOTTOM),
         LV_GRAD_DIR_NONE},
        {"border wider than the box", {4, 2, 9, 8}, 255, 2, 4, LV_BORDER_SIDE_FULL, LV_GRAD_DIR_NONE},
    };
    for (const RectCase& rc : cases) {
        SCOPED_TRACE(rc.name);
        lv_draw_rect_dsc_t d;
        lv_draw_rect_dsc_init(&d);
        d.bg_color = lv_color_hex(0x3A9CD1);
        d.bg_opa = rc.opa;
        d.radius = rc.radius;
        d.border_width = rc.border_width;
        d.border_side = rc.sides;
        d.border_color = lv_color_hex(0xE0402A);
        d.border_opa = rc.opa;
        d.bg_grad.dir = rc.grad;
        // The stops are set for every case but count only where the direction is vertical. At 20
        // and 230 of 255 they leave a flat band at either end, so the ramp and both bands are
        // compared.
        d.bg_grad.stops[0] = {lv_color_hex(0x102030), 255, 20};
        d.bg_grad.stops[1] = {lv_color_hex(0xF0C060), 255, 230};
        // Eleven cases on five targets under three clips make 165 comparisons. A mismatch does not
        // stop the loops, so one run shows which combinations differ.
        for (const Format& t : kTargets)
            for (const Where& where : kWheres)
                EXPECT_EQ(compare(t, where, [&](lv_layer_t* l) { lv_draw_rect(l, &d, &rc.coords); }), "")
                    << "clip " << where.clip << (where.mask ? ", masked" : "");
    }
}

// The size of coords against the source size sets the stretch: 11 by 6 pixels into {0, 0, 21, 11},
// which is 22 by 12, doubles both ways. The last case puts 16 by 5 into 10 by 13, shrinking the
// width while stretching the height.
struct ImageCase {
    const char* name;
    int32_t src_w, src_h;
    lv_area_t coords;
    uint8_t opa;
};

TEST_F(FastPath, ImagesMatchTheGeneralLoop) {
    const ImageCase cases[] = {
        {"1:1 opaque", 15, 9, {3, 2, 17, 10}, 255},
        {"1:1 translucent", 15, 9, {3, 2, 17, 10}, 100},
        {"2x stretch", 11, 6, {0, 0, 21, 11}, 255},
        {"2x stretch translucent", 11, 6, {0, 0, 21, 11}, 180},
        {"3x stretch past the left and top", 6, 4, {-5, -4, 12, 7}, 255},
        {"2x stretch past the right and bottom", 9, 5, {8, 5, 25, 14}, 255},
        {"uneven stretch and shrink", 16, 5, {1, 0, 10, 12}, 255},
    };
    // L8 is tested as a target only; the sources are the colour formats.
    const Format sources[] = {{LV_COLOR_FORMAT_RGB888, false, "RGB888"},
                              {LV_COLOR_FORMAT_XRGB8888, false, "XRGB8888"},
                              {LV_COLOR_FORMAT_ARGB8888, false, "ARGB8888"},
                              {LV_COLOR_FORMAT_ARGB8888, true, "ARGB8888 premultiplied"}};
    for (const ImageCase& ic : cases) {
        for (const Format& s : sources) {
            SCOPED_TRACE(std::string(ic.name) + ", " + s.name);
            // Rows padded past the pixels, as a stride may be.
            const uint32_t bpp = lv_color_format_get_size(s.cf), stride = uint32_t(ic.src_w) * bpp + 5;
            // Five extra bytes make the stride of a 15-pixel row 50 bytes at three bytes a pixel
            // and 65 at four. Rows of four-byte pixels thus start at odd offsets, and a fast path
            // can't count on aligned pixels or on rows that follow each other without a gap.
            std::vector<uint8_t> pixels(size_t(stride) * uint32_t(ic.src_h));
            noise(pixels.data(), pixels.size(), 99);
            if (s.cf == LV_COLOR_FORMAT_ARGB8888) {
                for (size_t i = 3; i < pixels.size(); i += 4) {
                    if (i % 5 == 0) pixels[i] = 0;
                    if (i % 7 == 0) pixels[i] = 255;
                }
            }
            lv_image_dsc_t img{};
            image_dsc_set(&img, s.cf, uint32_t(ic.src_w), uint32_t(ic.src_h), stride, pixels.data(), uint32_t(pixels.size()));
            // The format alone can't tell the two ARGB8888 sources apart, so the flag is added to
            // the header once image_dsc_set has filled it.
            if (s.premul) img.header.flags |= LV_IMAGE_FLAGS_PREMULTIPLIED;
            lv_draw_image_dsc_t d;
            lv_draw_image_dsc_init(&d);
            // The descriptor keeps a pointer to img, which therefore has to live until the last
            // comparison below is done.
            d.src = &img;
            d.opa = ic.opa;
            for (const Format& t : kTargets)
                for (const Where& where : kWheres)
                    EXPECT_EQ(compare(t, where, [&](lv_layer_t* l) { lv_draw_image(l, &d, &ic.coords); }), "")
                        << "clip " << where.clip << (where.mask ? ", masked" : "");
        }
    }
}

}  // namespace
