// The canvas widget (pixels, lines, rectangles in nested drawing layers, fill and clear) and the
// snapshot with its blur and dim.
#include <cstring>
#include <vector>

#include "canvas.h"
#include "drawing_test_env.h"
#include "snap_image.h"

namespace {

class CanvasTest : public DrawingTest {
protected:
    static lv_draw_buf_t* buf_of(Canvas* c) {
        return lv_canvas_get_draw_buf(lv_obj_get_child(&canvas_get_base(c)->base, 0));
    }
    static uint32_t px(Canvas* c, int x, int y) {
        const lv_draw_buf_t* b = buf_of(c);
        const uint8_t* p = b->data + y * b->header.stride + x * 3;
        return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
    }
    static std::vector<uint8_t> bytes(Canvas* c) {
        const lv_draw_buf_t* b = buf_of(c);
        return std::vector<uint8_t>(b->data, b->data + b->data_size);
    }
};

TEST_F(CanvasTest, PixelsAndLinesLandInTheBufferWithoutARedraw) {
    Canvas* c = canvas_alloc(front_main, 20, 10);
    refresh();
    canvas_draw_pixel(c, 3, 4, rgb(0x123456));
    canvas_draw_pixel(c, 20, 0, rgb(0xFFFFFF));  // x = width: outside
    canvas_draw_pixel(c, 0, 10, rgb(0xFFFFFF));
    canvas_draw_pixel(c, -1, 0, rgb(0xFFFFFF));
    EXPECT_EQ(px(c, 3, 4), 0x123456u);
    EXPECT_EQ(lv_display_get_invalid_area_count(front), 0u);
    int lit = 0;
    for(int y = 0; y < 10; y++)
        for(int x = 0; x < 20; x++) lit += px(c, x, y) != 0;
    EXPECT_EQ(lit, 1);

    // Bresenham from (0, 0) to (5, 2) and back the other way, both ends included.
    canvas_set_line_color(c, rgb(0x00FF00));
    canvas_draw_line(c, 10, 9, 10, 5);
    canvas_draw_line(c, 0, 0, 5, 2);
    const int line[][2] = {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 2}, {5, 2}};
    for(auto& p : line) EXPECT_EQ(px(c, p[0], p[1]), 0x00FF00u) << p[0] << "," << p[1];
    for(int y = 5; y <= 9; y++) EXPECT_EQ(px(c, 10, y), 0x00FF00u) << y;
    EXPECT_EQ(px(c, 10, 4), 0u);
    EXPECT_EQ(lv_display_get_invalid_area_count(front), 0u);
}

TEST_F(CanvasTest, NestedDrawingRendersAtTheOutermostEnd) {
    // Drawn once between the ends: what the outer end invalidates is its own.
    Canvas* c = canvas_front_scene(front_main, [this](Canvas* c) {
        refresh();
        EXPECT_EQ(bytes(c), std::vector<uint8_t>(30 * 12 * 3, 0)) << "an inner end renders nothing";
    });
    EXPECT_GT(lv_display_get_invalid_area_count(front), 0u);

    // Border inside the rectangle's own pixels, (x, y) to (x + w - 1, y + h - 1).
    EXPECT_EQ(px(c, 1, 1), 0xFF0000u);
    EXPECT_EQ(px(c, 10, 8), 0xFF0000u);
    EXPECT_EQ(px(c, 11, 8), 0u);
    EXPECT_EQ(px(c, 5, 4), 0x0000FFu);
    EXPECT_EQ(px(c, 16, 4), 0u);  // not filled
    EXPECT_EQ(px(c, 14, 2), 0xFF0000u);
    EXPECT_EQ(px(c, 23, 2), 0xFFFF00u);  // two pixels of border
    EXPECT_EQ(px(c, 24, 3), 0u);
    refresh();
    EXPECT_EQ(golden("canvas_nested_front", front), "");

    // An end without a begin ends nothing more; a rectangle then is refused (crash cases).
    canvas_fill(c);
    EXPECT_EQ(px(c, 0, 0), 0x0000FFu);
    canvas_clear(c);
    EXPECT_EQ(bytes(c), std::vector<uint8_t>(30 * 12 * 3, 0)) << "the whole buffer, though the canvas is not at 0, 0";

    // Freed in the middle of drawing: the queued rectangles go with it, and its place is redrawn.
    canvas_fill(c);
    refresh();
    EXPECT_EQ(front_rgb(25, 5), 0x0000FFu);
    canvas_draw_begin(c);
    canvas_draw_rect(c, 0, 0, 30, 12, true);
    canvas_free(c);
    refresh();
    EXPECT_EQ(front_rgb(25, 5), 0x000000u);
}

TEST_F(CanvasTest, CanvasOnTheBackDisplay) {
    canvas_back_scene(back_main);
    refresh();
    EXPECT_EQ(back_grey(10, 10), 0x44);
    EXPECT_EQ(back_grey(10 + 10, 10 + 10), 0xAA);
    EXPECT_EQ(back_grey(10, 10 + 39), 0xFF);
    EXPECT_EQ(golden("canvas_nested_back", back), "");
}

// The snapshot -----------------------------------------------------------------

class SnapImageTest : public DrawingTest {
protected:
    // The front frame: a white screen with a red block.
    void paint_front() {
        snap_paint_scene(front_main);
        refresh();
    }
    std::vector<uint8_t> frame() const { return std::vector<uint8_t>(front_buf, front_buf + sizeof front_buf); }
    static std::vector<uint8_t> shot(SnapImage* s) {
        const lv_draw_buf_t* b = lv_canvas_get_draw_buf(lv_obj_get_child(&snap_image_get_base(s)->base, 0));
        return std::vector<uint8_t>(b->data, b->data + b->data_size);
    }
    static uint32_t shot_px(const std::vector<uint8_t>& s, int x, int y) {
        const uint8_t* p = s.data() + (y * 72 + x) * 3;
        return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
    }
    // A snapshot of the frame with the effect, taken on a widget that is hidden meanwhile.
    std::vector<uint8_t> captured(SnapImageEffect effect, uint8_t strength) {
        SnapImage* s = snap_image_alloc(front_main);
        widget_set_visible(snap_image_get_base(s), false);
        snap_image_set_effect(s, effect, strength);
        snap_image_capture_display(s);
        std::vector<uint8_t> out = shot(s);
        snap_image_free(s);
        return out;
    }
};

TEST_F(SnapImageTest, BlurPassesByStrength) {
    paint_front();
    const std::vector<uint8_t> f = frame();
    EXPECT_EQ(captured(SnapImageEffectBlur, 0), f);
    EXPECT_EQ(captured(SnapImageEffectBlur, 126), f);
    const std::vector<uint8_t> once = captured(SnapImageEffectBlur, 127);
    EXPECT_EQ(captured(SnapImageEffectBlur, 253), once);
    const std::vector<uint8_t> twice = captured(SnapImageEffectBlur, 254);
    EXPECT_EQ(captured(SnapImageEffectBlur, 255), twice);
    EXPECT_NE(once, f);
    EXPECT_NE(twice, once);

    // Once over white: the inside stays white, an edge keeps 6 of 9 neighbours and a corner 4.
    EXPECT_EQ(shot_px(once, 10, 8), 0xFFFFFFu);
    EXPECT_EQ(shot_px(once, 10, 0), 0xAAAAAAu);
    EXPECT_EQ(shot_px(once, 0, 8), 0xAAAAAAu);
    EXPECT_EQ(shot_px(once, 0, 0), 0x717171u);
    EXPECT_EQ(shot_px(once, 71, 15), 0x717171u);
    // The red block's corner: 4 red and 5 white neighbours.
    EXPECT_EQ(shot_px(once, 30, 4), uint32_t(0xFF) << 16 | uint32_t(5 * 255 / 9) << 8 | 5 * 255 / 9);
}

TEST_F(SnapImageTest, DimDarkensEveryPixelAfterTheBlur) {
    paint_front();
    const std::vector<uint8_t> dim = captured(SnapImageEffectDim, 128);
    EXPECT_EQ(shot_px(dim, 10, 8), 0x7F7F7Fu);
    EXPECT_EQ(shot_px(dim, 35, 8), 0x7F0000u);

    SnapImage* s = snap_capture_scene(front_main, 127, 128);
    // Blurred first (an edge is 0xAA), then dimmed.
    EXPECT_EQ(shot_px(shot(s), 10, 0), 0x555555u);
    refresh();
    EXPECT_EQ(golden("snap_blur_dim_front", front), "");
}

TEST_F(SnapImageTest, ShowsTheFrameItCopied) {
    paint_front();
    SnapImage* s = snap_capture_scene(front_main, 200, 0);
    refresh();
    EXPECT_EQ(frame(), shot(s));  // the blurred copy now covers the display
    EXPECT_EQ(golden("snap_blur_front", front), "");

    // The back display copies its grey frame as it is, without effects.
    snap_back_paint_scene(back_main);
    refresh();
    std::vector<uint8_t> back_frame(back_buf, back_buf + sizeof back_buf);
    SnapImage* b = snap_back_capture_scene(back_main);
    EXPECT_EQ(shot(b), back_frame);
    refresh();
    EXPECT_EQ(golden("snap_plain_back", back), "");
}

}  // namespace
