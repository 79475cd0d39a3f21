// Rendering into the two frame buffers: blend groups, opacity, gradients, rounded clipping,
// borders, the layer order and partial refresh, each checked on exact bytes and against its
// golden frame.
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <zelk/core/thread.h>

#include "golden.h"
#include "lv_test_env.h"
#include "src/lv_draw_private.h"

namespace {

// Checks drawing by building a small object tree on the front or back screen, forcing a refresh
// with lv_display_refr_now and reading the frame buffers directly. The front holds 72 x 16 pixels
// of three bytes, blue first; the back holds 160 x 80 pixels of one grey byte. Style and position
// changes reach the buffers at the next refresh, so a test must refresh before it reads a pixel.
// Expected values are worked out by hand with the rounding (a x b + 127) / 255, and most scenes
// are also compared whole with a golden frame. SetUp replaces the flush callback of both displays
// with one that counts.
class Render : public LvTest {
protected:
    // The base SetUp goes first because front and back are used right after it. The counter is
    // zeroed last since it outlives a single test.
    void SetUp() override {
        LvTest::SetUp();
        lv_display_set_flush_cb(front, flush_counter);
        lv_display_set_flush_cb(back, flush_counter);
        flushes() = 0;
    }
    // lv_display_flush_ready has to be called here: LVGL treats the buffer as still being sent
    // until then, and the next refresh would wait on it.
    static void flush_counter(lv_display_t* d, const lv_area_t*, uint8_t*) {
        flushes()++;
        lv_display_flush_ready(d);
    }
    // One counter serves both displays, so a test that counts flushes must reset it and then
    // refresh just the display it measures.
    static int& flushes() {
        static int n = 0;
        return n;
    }
    // Rows are packed without padding, 216 bytes each: pixel (3, 2) starts at byte (2 x 72 + 3) x
    // 3 = 441. The three bytes fill lv_color_t in its own field order, blue, green, red.
    lv_color_t fpx(int x, int y) const {
        const uint8_t* p = front_buf + (y * 72 + x) * 3;
        return lv_color_t{p[0], p[1], p[2]};
    }
    uint8_t bpx(int x, int y) const { return back_buf[y * 160 + x]; }
    // Position is relative to the parent. Passing LV_OPA_TRANSP makes a container that paints
    // nothing itself, which is how the tests build blend groups and opacity parents.
    static lv_obj_t* box(lv_obj_t* parent, int x, int y, int w, int h, uint32_t rgb, lv_opa_t opa = LV_OPA_COVER) {
        lv_obj_t* o = lv_obj_create(parent);
        lv_obj_set_pos(o, x, y);
        lv_obj_set_size(o, w, h);
        lv_obj_set_style_bg_color(o, lv_color_hex(rgb), 0);
        lv_obj_set_style_bg_opa(o, opa, 0);
        return o;
    }
    // Eight colour bars across the front: the known picture under the overlays.
    static constexpr uint32_t kBars[8] = {0xFFFFFF, 0xFFFF00, 0x00FFFF, 0x00FF00, 0xFF00FF, 0xFF0000, 0x0000FF, 0x808040};
    // Eight bars of 9 px fill the 72 columns exactly. Bar i covers columns 9i to 9i + 8, so
    // callers sample at 9i + 4 for the middle or 9i + 1 near the left edge.
    void bars(lv_obj_t* scr) {
        for (int i = 0; i < 8; i++) box(scr, i * 9, 0, 9, 16, kBars[i]);
    }
};

// Works on the named channels, so the result reads as 0xRRGGBB whatever the byte order in the
// buffer, and compares directly with the constants given to lv_color_hex.
uint32_t hex_of(lv_color_t c) { return uint32_t(c.red) << 16 | uint32_t(c.green) << 8 | c.blue; }
// Adding 127 before dividing by 255 rounds to nearest: 255 x 128 gives 32767 / 255 = 128, and 200
// x 128 gives 25727 / 255 = 100. The product is computed as int, so it does not overflow a byte.
uint8_t mul(uint8_t d, uint8_t c) { return uint8_t((d * c + 127) / 255); }

TEST_F(Render, MultiplyGroupActsOnTheChildrenAsOne) {
    lv_obj_t* scr = lv_display_get_screen_active(front);
    bars(scr);
    // The container itself draws nothing; its child carries the mask colour. Only grouping
    // makes the child's Normal fill multiply with the bars.
    lv_obj_t* overlay = box(scr, 0, 0, 72, 16, 0, LV_OPA_TRANSP);
    lv_obj_set_style_blend_mode(overlay, LV_BLEND_MODE_MULTIPLY, 0);
    // The grey half covers bars 0 to 3, the white half bars 4 to 7. Bar 0 is white and reads
    // 0x808080 whether the fill multiplies or simply covers; bars 1 to 3 tell the two apart, for
    // example yellow becomes 0x808000.
    box(overlay, 0, 0, 36, 16, 0x808080);
    box(overlay, 36, 0, 36, 16, 0xFFFFFF);
    lv_display_refr_now(front);
    for (int i = 0; i < 8; i++) {
        lv_color_t d = lv_color_hex(kBars[i]);
        lv_color_t got = fpx(i * 9 + 4, 8);
        if (i * 9 + 4 < 36) {
            EXPECT_EQ(hex_of(got), hex_of(lv_color_make(mul(d.red, 128), mul(d.green, 128), mul(d.blue, 128)))) << i;
        } else {
            // Multiplying by 255 must be lossless: (d x 255 + 127) / 255 is d for every byte
            // value, so the exact bar colour is expected here.
            EXPECT_EQ(hex_of(got), kBars[i]) << "white leaves the picture unchanged, bar " << i;
        }
    }
    EXPECT_EQ(golden_check("front_multiply_overlay", front), "");
}

TEST_F(Render, BlendModesAndOpacityOnTheBack) {
    lv_obj_t* scr = lv_display_get_screen_active(back);
    box(scr, 0, 0, 160, 40, 0xC8C8C8);  // grey 200 under the groups
    struct Case {
        lv_blend_mode_t mode;
        // The three channels are equal, so the one-byte back buffer holds the same number as each
        // channel and the arithmetic can be checked directly.
        uint32_t grey;
        uint8_t want;
    } cases[] = {
        {LV_BLEND_MODE_ADDITIVE, 0x646464, 255},     // 200 + 100 clamps
        {LV_BLEND_MODE_SUBTRACTIVE, 0x646464, 100},  // 200 - 100
        {LV_BLEND_MODE_MULTIPLY, 0x808080, 100},     // (200 x 128 + 127) / 255
        {LV_BLEND_MODE_DIFFERENCE, 0xFAFAFA, 50},    // |200 - 250|
        {LV_BLEND_MODE_SUBTRACTIVE, 0xFFFFFF, 0},    // floors at 0
    };
    for (int i = 0; i < 5; i++) {
        // Five groups of 32 px span the 160 columns side by side. None overlaps another, so each
        // blends with the grey strip alone.
        lv_obj_t* g = box(scr, i * 32, 0, 32, 40, 0, LV_OPA_TRANSP);
        lv_obj_set_style_blend_mode(g, cases[i].mode, 0);
        box(g, 0, 0, 32, 40, cases[i].grey);
    }
    // Normal: white at bg_opa 128 over black; then an object at opa 128 inside a parent at opa 128.
    box(scr, 0, 40, 80, 40, 0xFFFFFF, 128);
    lv_obj_t* parent = box(scr, 80, 40, 80, 40, 0, LV_OPA_TRANSP);
    // This sets opa, which applies to the object and its children, unlike the bg_opa used for the
    // box on the left, which fades a background alone.
    lv_obj_set_style_opa(parent, 128, 0);
    lv_obj_t* child = box(parent, 0, 0, 80, 40, 0xFFFFFF);
    lv_obj_set_style_opa(child, 128, 0);
    lv_display_refr_now(back);
    for (int i = 0; i < 5; i++) EXPECT_EQ(bpx(i * 32 + 16, 20), cases[i].want) << "case " << i;
    EXPECT_EQ(bpx(10, 60), 128);
    // Rounding happens in two steps: mul(128, 128) is 16511 / 255 = 64, then 255 x 64 gives 16447
    // / 255 = 64. A child that ignored its parent's opa would read 128.
    EXPECT_EQ(bpx(100, 60), (255 * mul(128, 128) + 127) / 255) << "opa multiplies down the tree";
    EXPECT_EQ(golden_check("back_blend_modes", back), "");
}

TEST_F(Render, GradientEndpointsAndStops) {
    lv_obj_t* scr = lv_display_get_screen_active(front);
    lv_obj_t* bar = lv_bar_create(scr);
    lv_obj_set_pos(bar, 0, 0);
    lv_obj_set_size(bar, 72, 4);
    lv_obj_set_style_bg_color(bar, lv_color_hex(0x333333), 0);
    lv_obj_set_style_bg_opa(bar, 255, 0);
    lv_obj_set_style_bg_color(bar, lv_color_hex(0x104224), LV_PART_INDICATOR);
    lv_obj_set_style_bg_grad_color(bar, lv_color_hex(0x16A34A), LV_PART_INDICATOR);
    lv_obj_set_style_bg_grad_dir(bar, LV_GRAD_DIR_HOR, LV_PART_INDICATOR);
    lv_obj_set_style_bg_opa(bar, 255, LV_PART_INDICATOR);
    // With the bar's default range of 0 to 100, 50 fills 36 of the 72 columns, 0 to 35.
    // LV_ANIM_OFF applies the value at once, so a single refresh shows the final state.
    lv_bar_set_value(bar, 50, LV_ANIM_OFF);
    // A time-label background: white fading to black by the stop at 63.
    lv_obj_t* fade = box(scr, 0, 8, 72, 8, 0xFFFFFF);
    lv_obj_set_style_bg_grad_color(fade, lv_color_black(), 0);
    lv_obj_set_style_bg_grad_dir(fade, LV_GRAD_DIR_HOR, 0);
    lv_obj_set_style_bg_grad_stop(fade, 63, 0);
    lv_display_refr_now(front);
    // The indicator's gradient spans the whole bar and the indicator masks it (as in LVGL 9): at
    // 50 % its last pixel shows the gradient's middle, f = 35 x 255 / 71 = 125.
    EXPECT_EQ(hex_of(fpx(0, 1)), 0x104224u) << "first indicator pixel is bg_color";
    // lv_color_mix weights its first argument, so 125 is the share of grad_color. A gradient
    // squeezed into the filled part would already show pure grad_color at column 35.
    EXPECT_EQ(hex_of(fpx(35, 1)), hex_of(lv_color_mix(lv_color_hex(0x16A34A), lv_color_hex(0x104224), 125)))
        << "last indicator pixel (value 50 of 72)";
    EXPECT_EQ(hex_of(fpx(36, 1)), 0x333333u) << "the bar's own background after the indicator";
    EXPECT_EQ(hex_of(fpx(0, 10)), 0xFFFFFFu);
    // f(i) = i x 255 / 71 reaches 63 at i = 18: black from there on, a mix before.
    EXPECT_EQ(hex_of(fpx(18, 10)), 0u);
    EXPECT_EQ(hex_of(fpx(71, 10)), 0u);
    uint8_t mid = fpx(9, 10).red;  // f = 32: mix(black, white, 32 x 255 / 63)
    // 32 x 255 / 63 is 129, the weight of black. White keeps 126 of 255, so the expected byte is
    // (255 x 126 + 127) / 255 = 126.
    EXPECT_EQ(mid, uint8_t((0 * 129 + 255 * (255 - 129) + 127) / 255));
    EXPECT_EQ(golden_check("front_gradients", front), "");
    // Comes after the golden check, which belongs to the half-filled bar. At full value column 71
    // has f = 71 x 255 / 71 = 255, hence pure grad_color.
    lv_bar_set_value(bar, 100, LV_ANIM_OFF);
    lv_display_refr_now(front);
    EXPECT_EQ(hex_of(fpx(0, 1)), 0x104224u);
    EXPECT_EQ(hex_of(fpx(71, 1)), 0x16A34Au) << "a full bar ends on grad_color";
}

TEST_F(Render, BarTallerThanWideFillsFromTheBottom) {
    lv_obj_t* scr = lv_display_get_screen_active(back);
    lv_obj_t* bar = lv_bar_create(scr);
    lv_obj_set_pos(bar, 10, 10);
    lv_obj_set_size(bar, 4, 20);
    // The bar's own background is made transparent so that the unfilled rows read 0 and the edge
    // between rows 24 and 25 is unmistakable.
    lv_obj_set_style_bg_opa(bar, LV_OPA_TRANSP, 0);
    lv_obj_set_style_bg_color(bar, lv_color_white(), LV_PART_INDICATOR);
    lv_obj_set_style_bg_opa(bar, 255, LV_PART_INDICATOR);
    lv_bar_set_value(bar, 25, LV_ANIM_OFF);
    lv_display_refr_now(back);
    // A quarter of 20 rows: the bottom five (y 25 to 29) over the whole width.
    for (int x = 10; x < 14; x++) {
        EXPECT_EQ(bpx(x, 24), 0) << x;
        EXPECT_EQ(bpx(x, 25), 255) << x;
        EXPECT_EQ(bpx(x, 29), 255) << x;
    }
    EXPECT_EQ(bpx(10, 10), 0) << "the top stays empty";
}

TEST_F(Render, AChildMovedToTheBackgroundIsDrawnUnderItsSiblings) {
    lv_obj_t* scr = lv_display_get_screen_active(back);
    lv_obj_t* under = box(scr, 0, 0, 20, 20, 0x808080);
    lv_obj_t* over = box(scr, 10, 0, 20, 20, 0xFFFFFF);
    lv_display_refr_now(back);
    EXPECT_EQ(bpx(15, 5), 255) << "the later sibling on top";
    // Children are drawn in index order, so moving this one to index 0 puts it underneath. The
    // test invalidates nothing by hand: the move itself has to mark the area, or the refresh would
    // leave the old picture.
    lv_obj_move_background(over);
    lv_display_refr_now(back);
    EXPECT_EQ(lv_obj_get_index(over), 0);
    EXPECT_EQ(lv_obj_get_index(under), 1);
    // Column 15 lies in the overlap (10 to 19) and now shows the grey box. Column 25 belongs to
    // the white box alone and must still be drawn.
    EXPECT_EQ(bpx(15, 5), 128);
    EXPECT_EQ(bpx(25, 5), 255);
}

TEST_F(Render, RoundedClipCornerShowsTheParentInTheCorners) {
    lv_obj_t* scr = lv_display_get_screen_active(back);
    // A grey backdrop separates the two ways a corner can go wrong: cleared to black it would read
    // 0x00, and covered by the child 0xFF.
    box(scr, 0, 0, 160, 80, 0x444444);
    lv_obj_t* card = box(scr, 10, 10, 60, 40, 0x888888);
    lv_obj_set_style_radius(card, 6, 0);
    lv_obj_set_style_clip_corner(card, true, 0);
    // The child is as large as the card and has square corners of its own, so its corner pixels
    // are held back solely by the card's clip_corner. Its white also differs from the card's 0x88,
    // which shows that the child was drawn.
    box(card, 0, 0, 60, 40, 0xFFFFFF);  // the "mirror" filling the card
    // A bordered, rounded box without clipping beside it.
    lv_obj_t* framed = box(scr, 80, 10, 40, 30, 0x000000);
    lv_obj_set_style_radius(framed, 4, 0);
    lv_obj_set_style_border_width(framed, 2, 0);
    lv_obj_set_style_border_color(framed, lv_color_white(), 0);
    lv_obj_set_style_border_opa(framed, 255, 0);
    lv_display_refr_now(back);
    EXPECT_EQ(bpx(10, 10), 0x44) << "corner pixel keeps the parent";
    EXPECT_EQ(bpx(69, 49), 0x44);
    // The arc's centre is (6, 6) within the card. The middle of pixel (1, 1) is 4.5 away on both
    // axes, distance 6.36, beyond 6; that of (2, 2) is 3.5 away, distance 4.95. The exact 0x44
    // also demands a hard edge, with no blended value.
    EXPECT_EQ(bpx(11, 11), 0x44) << "radius 6: (1,1) lies outside the arc";
    EXPECT_EQ(bpx(12, 12), 0xFF) << "(2,2) is inside";
    EXPECT_EQ(bpx(16, 10), 0xFF) << "top edge after the corner";
    EXPECT_EQ(bpx(40, 30), 0xFF);
    EXPECT_EQ(bpx(80, 10), 0x44);
    EXPECT_EQ(bpx(100, 10), 0xFF) << "border on the top edge";
    EXPECT_EQ(bpx(100, 11), 0xFF);
    EXPECT_EQ(bpx(100, 12), 0x00) << "border is 2 px, inside the area";
    // The box covers columns 80 to 119, so this is its last column: the border is drawn inside the
    // right edge as well.
    EXPECT_EQ(bpx(119, 25), 0xFF);
    EXPECT_EQ(golden_check("back_clip_corner_border", back), "");
}

TEST_F(Render, SystemLayerDimsOverThePictureAndLayersStayTransparent) {
    lv_obj_t* scr = lv_display_get_screen_active(front);
    bars(scr);
    lv_obj_t* dim = lv_label_create(lv_display_get_layer_sys(front));
    lv_label_set_text(dim, "OFF");
    // The fixed size makes the label's background cover the entire front instead of just the text.
    lv_obj_set_size(dim, 72, 16);
    lv_obj_set_style_bg_color(dim, lv_color_black(), 0);
    lv_obj_set_style_bg_opa(dim, 0xE5, 0);
    lv_obj_set_style_text_color(dim, lv_color_white(), 0);
    lv_obj_set_style_text_align(dim, LV_TEXT_ALIGN_CENTER, 0);
    lv_obj_set_style_pad_top(dim, 4, 0);
    lv_display_refr_now(front);
    for (int i = 0; i < 8; i++) {
        lv_color_t d = lv_color_hex(kBars[i]);
        // 0xE5 is 229, which leaves 26 parts of 255 for the picture: a channel of 255 becomes (255
        // x 26 + 127) / 255 = 26, and 0 stays 0.
        auto dimmed = [](uint8_t v) { return uint8_t((0 * 0xE5 + v * (255 - 0xE5) + 127) / 255); };
        // Row 1 lies above the text, which starts at row 4 because of the top padding, so these
        // samples hold dimmed bars alone.
        EXPECT_EQ(hex_of(fpx(i * 9 + 1, 1)), hex_of(lv_color_make(dimmed(d.red), dimmed(d.green), dimmed(d.blue)))) << i;
    }
    int lit = 0;
    // Counts pure white in the seven text rows. No dimmed bar exceeds 26 per channel, so a match
    // can only come from the text, drawn at full strength over the black.
    for (int y = 4; y < 11; y++)
        for (int x = 24; x < 48; x++) lit += hex_of(fpx(x, y)) == 0xFFFFFFu;
    EXPECT_GT(lit, 10) << "the text in the middle, above the dimming";
    EXPECT_EQ(golden_check("front_system_layer_dim", front), "");
}

TEST_F(Render, PartialRefreshRedrawsOnlyTheChangedArea) {
    lv_obj_t* scr = lv_display_get_screen_active(back);
    lv_obj_set_style_bg_color(scr, lv_color_hex(0x101010), 0);
    lv_obj_set_style_bg_opa(scr, 255, 0);
    lv_obj_t* a = lv_label_create(scr);
    lv_obj_set_pos(a, 4, 4);
    lv_label_set_text(a, "12");
    lv_obj_set_style_text_color(a, lv_color_white(), 0);
    lv_obj_t* b = lv_label_create(scr);
    lv_obj_set_pos(b, 100, 60);
    lv_label_set_text(b, "AB");
    lv_obj_set_style_text_color(b, lv_color_white(), 0);
    lv_display_refr_now(back);
    // A clean copy from before the label changes, used later to show that pixels inside the
    // redrawn areas really changed.
    std::vector<uint8_t> before(back_buf, back_buf + sizeof back_buf);
    // Scribble over the frame outside the label so that any over-clearing shows.
    for (int x = 0; x < 160; x++) back_buf[40 * 160 + x] = 0x77;
    std::vector<uint8_t> scribbled(back_buf, back_buf + sizeof back_buf);
    flushes() = 0;
    lv_label_set_text(a, "34");
    lv_label_set_text(b, "CD");
    // Settles the labels' new sizes first, so that the areas read next are the ones the refresh
    // will use.
    lv_obj_update_layout(scr);
    uint32_t areas = lv_display_get_invalid_area_count(back);
    // Copied by value before the refresh, because refreshing empties the display's list of invalid
    // areas.
    lv_area_t ra = *lv_display_get_invalid_area(back, 0), rb = *lv_display_get_invalid_area(back, 1);
    lv_display_refr_now(back);
    EXPECT_EQ(areas, 2u);
    EXPECT_EQ(flushes(), int(areas)) << "one flush per merged area";
    int changed_inside = 0;
    for (int y = 0; y < 80; y++) {
        for (int x = 0; x < 160; x++) {
            // Area coordinates are inclusive at both ends, hence <= on x2 and y2.
            bool inside = (x >= ra.x1 && x <= ra.x2 && y >= ra.y1 && y <= ra.y2) || (x >= rb.x1 && x <= rb.x2 && y >= rb.y1 && y <= rb.y2);
            if (!inside)
                EXPECT_EQ(back_buf[y * 160 + x], scribbled[y * 160 + x]) << x << "," << y;
            else
                changed_inside += back_buf[y * 160 + x] != before[y * 160 + x];
        }
    }
    // Without this the test would also pass if the refresh drew nothing, since the untouched
    // pixels outside would still match.
    EXPECT_GT(changed_inside, 0);
}

TEST_F(Render, ScrollbarThumbWhenTheContentIsTaller) {
    lv_obj_t* scr = lv_display_get_screen_active(back);
    lv_obj_t* page = box(scr, 0, 0, 148, 80, 0, LV_OPA_TRANSP);
    lv_obj_set_style_bg_color(page, lv_color_white(), LV_PART_SCROLLBAR);
    lv_obj_set_style_bg_opa(page, 255, LV_PART_SCROLLBAR);
    lv_obj_set_style_width(page, 3, LV_PART_SCROLLBAR);
    // The child stops at column 99, so the columns beside and under the thumb keep the black
    // background and the thumb's edges can be read exactly.
    box(page, 0, 0, 100, 160, 0x444444);  // twice the page's height
    lv_obj_t* short_page = box(lv_display_get_screen_active(front), 0, 0, 72, 16, 0, LV_OPA_TRANSP);
    // The 40 px child overflows the 16 px page, so a thumb would be due here; the width of 0 is
    // what suppresses it.
    lv_obj_set_style_width(short_page, 0, LV_PART_SCROLLBAR);
    lv_obj_set_style_bg_opa(short_page, 255, LV_PART_SCROLLBAR);
    lv_obj_set_style_bg_color(short_page, lv_color_white(), LV_PART_SCROLLBAR);
    box(short_page, 0, 0, 10, 40, 0x000080);
    lv_display_refr_now(back);
    lv_display_refr_now(front);
    // Thumb: 80 x 80 / 160 = 40 px at the top, columns 145-147.
    for (int x = 145; x <= 147; x++) {
        EXPECT_EQ(bpx(x, 0), 0xFF);
        EXPECT_EQ(bpx(x, 39), 0xFF);
        EXPECT_EQ(bpx(x, 40), 0x00);
    }
    EXPECT_EQ(bpx(144, 10), 0x00);
    for (int y = 0; y < 16; y++) EXPECT_EQ(hex_of(fpx(71, y)), 0u) << "width 0: no thumb on the front";
    // A negative distance moves the content up, giving scroll_y = 10 out of a range of 160 - 80 =
    // 80. The thumb shifts from rows 0-39 to rows 5-44.
    lv_obj_scroll_by_bounded(page, 0, -10, LV_ANIM_OFF);
    lv_display_refr_now(back);
    EXPECT_EQ(bpx(146, 5), 0xFF) << "thumb follows scroll_y: 10 of 80 moves it (80 - 40) x 10 / 80 = 5 px";
    EXPECT_EQ(bpx(146, 44), 0xFF);
    EXPECT_EQ(bpx(146, 4), 0x00);
    EXPECT_EQ(bpx(146, 45), 0x00);
    EXPECT_EQ(golden_check("back_scrollbar", back), "");
}

TEST_F(Render, InvertedRoundedRowGivesExactNibbles) {
    lv_obj_t* scr = lv_display_get_screen_active(back);
    lv_obj_set_style_bg_opa(scr, 255, 0);
    lv_obj_set_style_bg_color(scr, lv_color_black(), 0);
    const char* rows[] = {"Sound", "Display", "About"};
    for (int i = 0; i < 3; i++) {
        lv_obj_t* row = lv_label_create(scr);
        lv_label_set_text(row, rows[i]);
        // Rows start at y 2, 16 and 30. The pitch of 14 equals the padding of 2 + 2 plus the
        // font's 10 px line, so they touch without overlapping.
        lv_obj_set_pos(row, 2, 2 + i * 14);
        lv_obj_set_width(row, 140);
        lv_obj_set_style_pad_all(row, 2, 0);
        lv_obj_set_style_text_font(row, &lv_font_ark_regular_10, 0);
        lv_obj_set_style_radius(row, 4, 0);
        // Focus is imitated with local styles; no LVGL state is set. The other rows also have a
        // white background colour, hidden by their bg_opa of 0.
        bool focused = i == 1;
        lv_obj_set_style_text_color(row, lv_color_hex(focused ? 0x000000 : 0xAAAAAA), 0);
        lv_obj_set_style_bg_color(row, lv_color_white(), 0);
        lv_obj_set_style_bg_opa(row, focused ? 255 : 0, 0);
    }
    lv_display_refr_now(back);
    EXPECT_EQ(bpx(2, 16), 0x00) << "the row's corner stays background";
    // Column 6 is the row's left edge 2 plus the radius 4, the first pixel of the top edge past
    // the corner.
    EXPECT_EQ(bpx(6, 16), 0xFF);
    std::vector<int> seen(16);
    // Rows 2 to 15 are exactly the first, unfocused row; y 16 would already bring in the white of
    // the focused one.
    for (int y = 2; y < 16; y++)
        for (int x = 0; x < 148; x++) seen[bpx(x, y) >> 4]++;
    EXPECT_GT(seen[0xA], 0) << "unfocused text is nibble A";
    // Nibble 0 is skipped because it is the background. Smoothed glyph edges would land in the
    // nibbles between 0 and A, so this also requires text without intermediate greys.
    for (int n = 1; n < 16; n++)
        if (n != 0xA) {
            EXPECT_EQ(seen[n], 0) << "only A and background in row 0, nibble " << n;
        }
    EXPECT_EQ(golden_check("back_inverted_row", back), "");
}

}  // namespace

namespace {

// A frame-sized RGB888 picture shows byte for byte on the front; the front buffer itself,
// mirrored on the back through a live descriptor at 2x, shows its luminance; translate_y moves
// the drawing only.
TEST_F(Render, FrontPictureAndItsMirrorOnTheBack) {
    // Static, because the descriptor and the image object hold pointers to these bytes and read
    // them when drawing, not when the source is set.
    static uint8_t frame[72 * 16 * 3];
    // i / 216 is the row number, 216 being the bytes in a row. The pattern differs between rows
    // and between channels, so a shifted row or swapped channels would break the comparison.
    for (int i = 0; i < int(sizeof frame); i++) frame[i] = uint8_t(i * 7 + i / 216);
    static lv_image_dsc_t pic;
    image_dsc_set(&pic, LV_COLOR_FORMAT_RGB888, 72, 16, 216, frame, sizeof frame);
    lv_obj_t* img = lv_image_create(lv_display_get_screen_active(front));
    lv_image_set_src(img, &pic);
    lv_display_refr_now(front);
    EXPECT_EQ(std::memcmp(front_buf, frame, sizeof frame), 0);

    lv_draw_buf_t* fb = lv_display_get_buf_active(front);
    static lv_image_dsc_t mirror;
    mirror.header = fb->header;
    // Points at the front's own pixels without copying them, so the back shows whatever the front
    // buffer holds when the back is refreshed. The front must be refreshed first.
    mirror.data = fb->data;
    mirror.data_size = fb->data_size;
    lv_obj_t* m = lv_image_create(lv_display_get_screen_active(back));
    lv_image_set_src(m, &mirror);
    lv_image_set_scale(m, 512);
    // 512 means 2x, as 256 is LVGL's unscaled value. With smoothing off each source pixel becomes
    // a plain 2 x 2 block, which the x / 2, y / 2 lookup below relies on.
    lv_image_set_antialias(m, false);
    lv_obj_set_pos(m, 2, 22);
    lv_obj_set_style_translate_y(m, 2, 0);
    lv_obj_update_layout(m);
    EXPECT_EQ(lv_obj_get_width(m), 144);
    EXPECT_EQ(lv_obj_get_y(m), 22) << "translation is not layout";
    lv_display_refr_now(back);
    int wrong = 0;
    for (int y = 0; y < 32; y++) {
        for (int x = 0; x < 144; x++) {
            const uint8_t* p = front_buf + ((y / 2) * 72 + x / 2) * 3;
            // The drawn row is 24: position 22 plus the translation of 2. Mismatches are counted
            // so that a broken mirror gives one failure, not up to 4608.
            wrong += bpx(2 + x, 24 + y) != lv_color_luminance(lv_color_t{p[0], p[1], p[2]});
        }
    }
    EXPECT_EQ(wrong, 0);
    // The mirror covers columns 2 to 145; columns 1 and 146 are its immediate neighbours and catch
    // a picture drawn one pixel too wide.
    EXPECT_EQ(bpx(1, 30), 0);
    EXPECT_EQ(bpx(146, 30), 0);
    EXPECT_EQ(bpx(10, 23), 0) << "row 22 of the untranslated place stays clear";
    // An L8 picture on the back is copied as is.
    static uint8_t grey[8 * 2];
    // Steps of 17 run from 0 to 255 in 16 values, so both ends of the grey range are covered.
    for (int i = 0; i < 16; i++) grey[i] = uint8_t(i * 17);
    static lv_image_dsc_t l8;
    image_dsc_set(&l8, LV_COLOR_FORMAT_L8, 8, 2, 0, grey, sizeof grey);
    lv_obj_t* gi = lv_image_create(lv_display_get_screen_active(back));
    lv_image_set_src(gi, &l8);
    lv_obj_set_pos(gi, 150, 0);
    lv_display_refr_now(back);
    for (int i = 0; i < 16; i++) EXPECT_EQ(bpx(150 + i % 8, i / 8), grey[i]);
    EXPECT_EQ(golden_check("back_front_mirror", back), "");
}

}  // namespace

namespace {

// Where the pixels are painted: the refresh hands each area to the draw unit's "swdraw" worker, a
// runtime thread made through the port (priority High, 17, above the GUI task's 16; 4096 stack
// bytes), and waits for it before the flush. Painting on the GUI task instead would leave the
// worker's count unchanged; a flush before the worker is done would see an unfinished frame.
// An RGB picture stretched 2x onto the back at half opacity inside a clipped rounded card:
// each pixel is its source pixel's luminance over the card's black, and the corners keep the
// parent's grey.
TEST_F(Render, StretchedPictureAtHalfOpacityInAClippedCard) {
    lv_obj_t* scr = lv_display_get_screen_active(back);
    box(scr, 0, 0, 160, 80, 0x444444);
    // Exactly twice the 12 x 6 picture, so the stretched image fills the card and reaches into all
    // four rounded corners.
    lv_obj_t* card = box(scr, 10, 10, 24, 12, 0x000000);
    lv_obj_set_style_radius(card, 6, 0);
    lv_obj_set_style_clip_corner(card, true, 0);
    static uint8_t px[12 * 6 * 3];
    for (int i = 0; i < int(sizeof px); i++) px[i] = uint8_t(i * 37 + 11);
    static lv_image_dsc_t pic;
    image_dsc_set(&pic, LV_COLOR_FORMAT_RGB888, 12, 6, 36, px, sizeof px);
    lv_obj_t* img = lv_image_create(card);
    lv_image_set_src(img, &pic);
    lv_image_set_scale(img, 512);
    lv_image_set_antialias(img, false);
    lv_obj_set_style_image_opa(img, 128, 0);
    lv_display_refr_now(back);
    int wrong = 0;
    for (int y = 0; y < 12; y++) {
        for (int x = 6; x < 18; x++) {  // clear of the corners' arcs
            const uint8_t* p = px + ((y / 2) * 12 + x / 2) * 3;
            const int grey = lv_color_luminance(lv_color_t{p[0], p[1], p[2]});
            // The order of rounding matters: luminance first, then opacity. Black beneath adds
            // nothing, so a luminance of 200 becomes 25727 / 255 = 100.
            wrong += bpx(10 + x, 10 + y) != (grey * 128 + 127) / 255;
        }
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(bpx(10, 10), 0x44) << "the corner keeps the parent";
    EXPECT_EQ(bpx(33, 21), 0x44);
}

TEST_F(Render, TheSwdrawWorkerExistsAndTheRefreshPaintsBeforeItFlushes) {
    ZelkThreadList* list = zelk_thread_list_alloc();
    ASSERT_TRUE(zelk_thread_enumerate(list));
    int workers = 0;
    for (size_t i = 0; i < zelk_thread_list_size(list); i++) {
        ZelkThreadListItem* t = zelk_thread_list_get_at(list, i);
        if (std::string(t->name) != "swdraw") continue;
        workers++;
        EXPECT_EQ(t->priority, ZelkThreadPriorityHigh);
        EXPECT_EQ(t->stack_size, 4096u);
    }
    // The items are taken out of the list, so it is released once the loop has finished with them;
    // the count below is a plain int.
    zelk_thread_list_free(list);
    EXPECT_EQ(workers, 1) << "one worker, made once for the whole process";

    lv_obj_t* scr = lv_display_get_screen_active(back);
    box(scr, 10, 10, 60, 30, 0x888888);
    lv_obj_t* grp = box(scr, 40, 20, 60, 30, 0, LV_OPA_TRANSP);
    lv_obj_set_style_blend_mode(grp, LV_BLEND_MODE_ADDITIVE, 0);
    box(grp, 0, 0, 60, 30, 0x444444);
    lv_obj_t* l = lv_label_create(scr);
    lv_label_set_text(l, "swdraw");
    lv_obj_set_pos(l, 4, 60);
    lv_obj_set_style_text_color(l, lv_color_white(), 0);
    // Fills the buffer with a value the scene does not use. A pixel the refresh failed to paint
    // would keep 0x5A, which the check of (0, 0) at the end relies on.
    std::memset(back_buf, 0x5A, sizeof back_buf);
    // Static because the flush callback is a plain function pointer and its lambda cannot capture.
    // It is cleared since a static keeps its contents if the test runs again.
    static std::vector<uint8_t> at_flush;
    at_flush.clear();
    // Takes the place of the counting callback and copies all 12800 bytes at the moment of the
    // flush, before reporting it ready.
    lv_display_set_flush_cb(back, [](lv_display_t* d, const lv_area_t*, uint8_t* px) {
        at_flush.assign(px, px + 160 * 80);
        lv_display_flush_ready(d);
    });
    lv_display_refr_now(back);
    // Compares the copy with the buffer after the refresh has returned: anything painted after the
    // flush would make the two differ.
    EXPECT_EQ(at_flush, std::vector<uint8_t>(back_buf, back_buf + sizeof back_buf)) << "all drawn before the flush";
    // Pixel (50, 30) lies in the overlap of the box (columns 10-69, rows 10-39) and the group
    // (columns 40-99, rows 20-49).
    EXPECT_EQ(bpx(50, 30), 0xCC) << "0x88 + 0x44 through the additive group";
    EXPECT_EQ(bpx(0, 0), 0x00);
}

}  // namespace
