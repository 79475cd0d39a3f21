// The label's long modes and recolour, images from ".bin" and PNG files, the canvas and the QR
// code, on the two frame buffers.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include <zelk/core/memmgr.h>

#include "golden.h"
#include "host_fs.h"
#include "lv_test_env.h"

namespace {

// Reads pixels straight out of the two frame buffers: the front is 72 wide with three bytes a
// pixel, the back 160 wide with one. Widgets must be refreshed first, since the readers see only
// what has been drawn.
class Widgets : public LvTest {
protected:
    lv_color_t fpx(int x, int y) const {
        // Bytes lie in blue, green, red order, the field order of lv_color_t. Pixel (1, 2) starts
        // at (2 * 72 + 1) * 3 = 435. Coordinates are not checked, so they must lie on the screen.
        const uint8_t* p = front_buf + (y * 72 + x) * 3;
        return lv_color_t{p[0], p[1], p[2]};
    }
    uint8_t bpx(int x, int y) const { return back_buf[y * 160 + x]; }
    // Columns with any lit pixel in rows [y1, y2] of the back frame.
    std::string back_columns(int y1, int y2, int x1 = 0, int x2 = 159) const {
        std::string s;
        // Both ends are inclusive: the default range gives a string of 160 characters, and x1 =
        // 55, x2 = 64 gives ten.
        for (int x = x1; x <= x2; x++) {
            bool lit = false;
            for (int y = y1; y <= y2; y++) lit |= bpx(x, y) != 0;
            s += lit ? '#' : '.';
        }
        return s;
    }
    lv_obj_t* label(lv_obj_t* parent, const char* text, int x, int y) {
        lv_obj_t* l = lv_label_create(parent);
        lv_label_set_text(l, text);
        lv_obj_set_pos(l, x, y);
        // White text makes lit pixels stand out for back_columns and the shade counts; tests that
        // need another colour set it afterwards.
        lv_obj_set_style_text_color(l, lv_color_white(), 0);
        return l;
    }
    HostFs fs;
};

// Packs a colour as 0xRRGGBB, so comparisons read like the hex literals and a failure prints one
// number.
uint32_t hex_of(lv_color_t c) { return uint32_t(c.red) << 16 | uint32_t(c.green) << 8 | c.blue; }

// ---------------------------------------------------------------- labels

TEST_F(Widgets, LabelSizeFollowsTheTextAndWrapsAtASpace) {
    lv_obj_t* scr = lv_display_get_screen_active(back);
    const lv_font_t* f = &lv_font_tiny5_8;
    lv_obj_t* l = label(scr, "Hello world", 0, 0);
    lv_obj_update_layout(l);
    EXPECT_EQ(lv_obj_get_width(l), lv_text_get_width("Hello world", 11, f, 0));
    EXPECT_EQ(lv_obj_get_height(l), f->line_height);
    // Wide enough for "Hello wo" but not for "world", so the whole second word has to move down.
    lv_obj_set_width(l, lv_text_get_width("Hello wo", 8, f, 0));
    lv_obj_update_layout(l);
    EXPECT_EQ(lv_obj_get_height(l), 2 * f->line_height) << "WRAP breaks after the space";
    lv_obj_set_style_text_line_space(l, 2, 0);
    lv_obj_update_layout(l);
    // Two lines have one gap between them, so the line space counts once, not once per line.
    EXPECT_EQ(lv_obj_get_height(l), 2 * f->line_height + 2);
    // A word longer than the line breaks at the last glyph that fits.
    lv_label_set_text(l, "abcdefghijklmnopqrst");  // 20 glyphs, 8 a line
    lv_obj_update_layout(l);
    // 8 + 8 + 4 glyphs make three lines: two with the 2 px gap after them and a last one without.
    EXPECT_EQ(lv_obj_get_height(l), 2 * (f->line_height + 2) + f->line_height);
}

// A recolour command takes no room while a wrapping line grows either: a coloured word that fits
// its line stays on it (the width was once taken for the command's digits, part-way through it).
TEST_F(Widgets, WrappingKeepsARecolouredWordThatFitsOnItsLine) {
    lv_obj_t* l = label(lv_display_get_screen_active(back), ">  Apps  >  #FFFFFF Run #", 0, 0);
    lv_label_set_recolor(l, true);
    // The 15 characters that remain once the command, its closing mark and the space before that
    // mark are left out. A trailing space does not count against the line, so this is an exact
    // fit.
    const int32_t width = lv_text_get_width(">  Apps  >  Run", 15, &lv_font_tiny5_8, 0);
    lv_obj_set_width(l, width);
    lv_obj_update_layout(l);
    EXPECT_EQ(lv_obj_get_height(l), lv_font_tiny5_8.line_height);
    lv_obj_set_width(l, width - 1);
    lv_obj_update_layout(l);
    EXPECT_EQ(lv_obj_get_height(l), 2 * lv_font_tiny5_8.line_height) << "one pixel short, the word goes down";
}

// As in LVGL 9, a label whose width comes from outside its text wraps at that width too: a label
// that grows in a flex row (the back dialog's main text), and one that follows its text but is
// capped by max_width (the front menu's sub-label, the back dialog's second text).
TEST_F(Widgets, LabelsThatGrowInAFlexRowOrAreCappedWrapAtThatWidth) {
    const lv_font_t* f = &lv_font_tiny5_8;
    const char* text = "Connect to the network";
    lv_obj_t* row = lv_obj_create(lv_display_get_screen_active(back));
    lv_obj_set_size(row, 60, LV_SIZE_CONTENT);
    lv_obj_set_layout(row, LV_LAYOUT_FLEX);
    lv_obj_set_flex_flow(row, LV_FLEX_FLOW_ROW);
    // A fixed 10 px neighbour leaves 60 - 10 = 50 px for the label to grow into.
    lv_obj_t* icon = lv_obj_create(row);
    lv_obj_set_size(icon, 10, 5);
    lv_obj_t* grows = label(row, text, 0, 0);
    lv_obj_set_flex_grow(grows, 1);
    lv_obj_update_layout(row);
    EXPECT_EQ(lv_obj_get_width(grows), 50);
    EXPECT_GE(lv_obj_get_height(grows) / f->line_height, 2) << "wraps at the 50 px the row gives it";
    // With no line space set, the height must be a whole number of lines.
    EXPECT_EQ(lv_obj_get_height(grows) % f->line_height, 0);
    EXPECT_EQ(lv_obj_get_height(row), lv_obj_get_height(grows)) << "the row follows the wrapped height";

    lv_obj_t* capped = label(lv_display_get_screen_active(back), text, 0, 40);
    lv_obj_set_style_max_width(capped, 26, 0);
    lv_obj_update_layout(capped);
    // The label still follows its text, so after wrapping it may end up narrower than the cap.
    EXPECT_LE(lv_obj_get_width(capped), 26) << "its widest wrapped line";
    EXPECT_GE(lv_obj_get_height(capped), 3 * f->line_height);
    lv_obj_set_style_max_width(capped, LV_PCT(100), 0);  // of the screen's 160
    lv_obj_update_layout(capped);
    // The percentage cap resolves to 160, more than the 22 characters need, so the label shrinks
    // back to its text instead of filling the cap.
    EXPECT_EQ(lv_obj_get_width(capped), lv_text_get_width(text, 22, f, 0));
    EXPECT_EQ(lv_obj_get_height(capped), f->line_height) << "it fits: one line";
    lv_label_set_text(capped, "Connect to the network, then come back here");
    lv_obj_update_layout(capped);
    EXPECT_LE(lv_obj_get_width(capped), 160);
    EXPECT_EQ(lv_obj_get_height(capped), 2 * f->line_height);
    // The drawing wraps where the measure did: the second line shows.
    lv_display_refr_now(back);
    bool second_line_lit = false;
    // Samples one row three pixels below the top of the second line, where glyphs of this text
    // have ink.
    for (int x = 0; x < 160; x++) second_line_lit |= bpx(x, 40 + f->line_height + 3) != 0;
    EXPECT_TRUE(second_line_lit);

    // Measured at its cap, drawn at its widest line: both break after "go", whose space does not
    // count against the width.
    lv_label_set_text(capped, "All values go back to their defaults");
    lv_obj_set_style_max_width(capped, 86, 0);
    lv_obj_update_layout(capped);
    // The width comes from the widest line, "All values go" without its trailing space, and not
    // from the cap of 86.
    EXPECT_EQ(lv_obj_get_width(capped), lv_text_get_width("All values go", 13, f, 0));
    EXPECT_EQ(lv_obj_get_height(capped), 3 * f->line_height);
    lv_display_refr_now(back);
    // These ten columns lie where "go" is drawn. They would be blank if drawing at the narrower
    // final width had broken the line one word earlier than measuring did.
    EXPECT_NE(back_columns(40, 40 + f->line_height - 1, 55, 64), "..........") << "\"go\" ends the first line";
}

TEST_F(Widgets, LabelDotsClipAndRecolour) {
    lv_obj_t* scr = lv_display_get_screen_active(back);
    const lv_font_t* f = &lv_font_tiny5_8;
    // The box holds exactly ten digits, so the 16-character text overflows it in both the dots and
    // the clip label.
    int32_t w10 = lv_text_get_width("0123456789", 10, f, 0);
    lv_obj_t* dots = label(scr, "0123456789ABCDEF", 0, 0);
    lv_label_set_long_mode(dots, LV_LABEL_LONG_MODE_DOTS);
    lv_obj_set_size(dots, w10, f->line_height);
    lv_obj_t* clip = label(scr, "0123456789ABCDEF", 0, 10);
    lv_label_set_long_mode(clip, LV_LABEL_LONG_MODE_CLIP);
    lv_obj_set_size(clip, w10, f->line_height);
    lv_obj_t* crumbs = label(scr, ">  Settings  >  #FFFFFF Sound #", 0, 20);
    lv_label_set_recolor(crumbs, true);
    // A mid grey base colour lets the pixel counts below tell plain text from the recoloured white
    // run.
    lv_obj_set_style_text_color(crumbs, lv_color_hex(0x777777), 0);
    lv_display_refr_now(back);
    // DOT: the longest prefix that fits with "..." after it.
    lv_obj_t* ref = label(lv_display_get_screen_active(back), "", 0, 40);
    // Grows the prefix while one more digit and the dots still fit. It stops at 9 at the latest,
    // because ten digits alone already fill w10 and leave no room for the dots.
    int32_t prefix = 0;
    while (lv_text_get_width("0123456789", uint32_t(prefix + 1), f, 0) + lv_text_get_width("...", 3, f, 0) <= w10) prefix++;
    std::string want = std::string("0123456789").substr(0, size_t(prefix)) + "...";
    // A plain label with the expected text, drawn 40 rows lower, serves as the reference, so the
    // check does not depend on glyph shapes.
    lv_label_set_text(ref, want.c_str());
    lv_display_refr_now(back);
    EXPECT_EQ(back_columns(0, 6, 0, w10 - 1), back_columns(40, 46, 0, w10 - 1)) << "dots after " << prefix << " digits";
    EXPECT_EQ(back_columns(10, 16, w10, 159), std::string(size_t(160 - w10), '.')) << "CLIP draws nothing past its box";
    // Recolour: the run is white, the rest 0x777777, and no "#" is drawn.
    int32_t plain = lv_text_get_width(">  Settings  >  ", 16, f, 0);
    // The space before the closing mark belongs to the coloured run and takes width, hence "Sound
    // " with six characters.
    int32_t sound = lv_text_get_width("Sound ", 6, f, 0);
    int seven = 0, white = 0, other = 0;
    for (int y = 20; y < 27; y++) {
        for (int x = 0; x < 160; x++) {
            // Only the top four bits are compared: 0x77 gives 7 and 0xFF gives 0xF. A shade in the
            // wrong stretch of the line counts as other.
            uint8_t v = bpx(x, y);
            if (!v) continue;
            if (x < plain)
                (v >> 4) == 7 ? seven++ : other++;
            else if (x < plain + sound)
                (v >> 4) == 0xF ? white++ : other++;
            else
                other++;  // a drawn "#" would land here
        }
    }
    EXPECT_GT(seven, 0);
    EXPECT_GT(white, 0);
    EXPECT_EQ(other, 0);
    lv_obj_update_layout(crumbs);
    EXPECT_EQ(lv_obj_get_width(crumbs), plain + lv_text_get_width("Sound ", 6, f, 0)) << "commands take no width";
    // An empty string from golden_check means a match. The listed text is named because the check
    // would otherwise object to it being cut off.
    EXPECT_EQ(golden_check("back_labels", back, {"0123456789ABCDEF"}), "") << "the CLIP label is cut on purpose";
}

TEST_F(Widgets, CircularScrollRunsTheTextRoundWithoutPause) {
    lv_obj_t* scr = lv_display_get_screen_active(front);
    const lv_font_t* f = &lv_font_tiny5_8;
    const char* text = "Scrolling news ticker";
    lv_obj_t* l = label(scr, text, 0, 4);
    lv_label_set_long_mode(l, LV_LABEL_LONG_MODE_SCROLL_CIRCULAR);
    lv_obj_set_width(l, 72);
    // Duration of one full round, so the 800 ms steps below land at half way and at the end.
    lv_obj_set_style_anim_duration(l, 1600, 0);
    lv_obj_update_layout(l);
    // One round covers the text plus a gap of three spaces, after which the second copy stands
    // exactly where the first one began.
    int32_t period = lv_text_get_width(text, uint32_t(std::strlen(text)), f, 0) + 3 * lv_font_get_glyph_width(f, ' ', 0);
    // A pass with no time added, so the offset is read at the very start of the round.
    tick(0);
    EXPECT_EQ(lv_label_get_scroll_offset(l), 0);
    run_for(800);
    int32_t half = lv_label_get_scroll_offset(l);
    // Offsets are negative because the text moves left. The tolerance is 5 % of a round plus one
    // pixel for rounding and tick steps.
    EXPECT_NEAR(half, -period / 2, period / 20 + 1);
    run_for(800);
    int32_t end = lv_label_get_scroll_offset(l);
    // The round may just have ended or already restarted near zero, and both are right.
    EXPECT_TRUE(end == -period || end > -period / 10) << "end of a round, or already into the next: " << end;
    // The copy behind: at half way the text's start shows again at offset + period.
    lv_display_refr_now(front);
    EXPECT_EQ(golden_check("front_circular_scroll", front, {"Scrolling news ticker"}), "");
    // A text that fits does not scroll.
    lv_label_set_text(l, "Short");
    // Long enough for a quarter of a round, so a text that was still moving would show a clearly
    // nonzero offset.
    run_for(400);
    EXPECT_EQ(lv_label_get_scroll_offset(l), 0);
}

// The label hears STYLE_CHANGED: a scrolling label whose font changes runs over its new width.
TEST_F(Widgets, ScrollingLabelFollowsANewFont) {
    lv_obj_t* l = label(lv_display_get_screen_active(front), "Focus for twenty-five minutes", 0, 0);
    lv_obj_set_width(l, 40);
    lv_label_set_long_mode(l, LV_LABEL_LONG_MODE_SCROLL_CIRCULAR);
    lv_obj_update_layout(l);
    auto end_for = [](const lv_font_t* f) {
        // The same round length as in the circular scroll test, negated: 29 characters plus three
        // spaces in the given font.
        return -(lv_text_get_width("Focus for twenty-five minutes", 29, f, 0) + 3 * lv_font_get_glyph_width(f, ' ', 0));
    };
    // A null callback matches any animation on the label, so the lookup does not need to know the
    // label's internal one.
    ASSERT_NE(lv_anim_get(l, nullptr), nullptr);
    EXPECT_EQ(lv_anim_get(l, nullptr)->end_value, end_for(LV_FONT_DEFAULT));
    lv_obj_set_style_text_font(l, &lv_font_qf_4x5, 0);
    // No layout update or tick comes between the font change and this check: the style event
    // itself has to restart the animation.
    ASSERT_NE(lv_anim_get(l, nullptr), nullptr);
    EXPECT_EQ(lv_anim_get(l, nullptr)->end_value, end_for(&lv_font_qf_4x5));
}

TEST_F(Widgets, ScrollRunsToTheEndAndBack) {
    const lv_font_t* f = &lv_font_tiny5_8;
    const char* text = "A long line that scrolls";
    lv_obj_t* l = label(lv_display_get_screen_active(front), text, 0, 0);
    lv_label_set_long_mode(l, LV_LABEL_LONG_MODE_SCROLL);
    lv_obj_set_width(l, 72);
    lv_obj_set_style_anim_duration(l, 1000, 0);
    lv_obj_update_layout(l);
    // The offset at which the text's right edge meets the box's right edge. The assert below makes
    // sure the text really overflows, or there would be nothing to scroll.
    int32_t end = 72 - lv_text_get_width(text, uint32_t(std::strlen(text)), f, 0);
    ASSERT_LT(end, 0);
    tick(0);
    struct {
        uint32_t at;
        int32_t want;
    } points[] = {{504, end / 2}, {504, end}, {504, end / 2}, {496, 0}};
    for (auto& p : points) {
        run_for(p.at);
        // end is negative, so -end / 20 + 1 is a positive tolerance.
        EXPECT_NEAR(lv_label_get_scroll_offset(l), p.want, -end / 20 + 1);
    }
}

// ---------------------------------------------------------------- images

std::vector<uint8_t> bin(uint8_t cf, uint16_t w, uint16_t h, uint16_t stride, const std::vector<uint8_t>& body, uint16_t flags = 0) {
    // The 12-byte header with 16-bit fields low byte first: a width of 5000, 0x1388, is stored as
    // 0x88, 0x13. A stride of 0 means tightly packed rows.
    const uint8_t head[12] = {LV_IMAGE_HEADER_MAGIC,
                              cf,
                              uint8_t(flags),
                              uint8_t(flags >> 8),
                              uint8_t(w),
                              uint8_t(w >> 8),
                              uint8_t(h),
                              uint8_t(h >> 8),
                              uint8_t(stride),
                              uint8_t(stride >> 8),
                              0,
                              0};
    std::vector<uint8_t> v(12 + body.size());
    std::memcpy(v.data(), head, 12);
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!body.empty()) std::memcpy(v.data() + 12, body.data(), body.size());
    return v;
}

TEST_F(Widgets, BinImagesInEveryAcceptedFormatGiveExactPixels) {
    lv_obj_t* scr = lv_display_get_screen_active(front);
    // A background with three different channels makes transparent and mixed pixels recognisable,
    // and a swapped channel shows.
    lv_obj_set_style_bg_color(scr, lv_color_hex(0x204060), 0);
    lv_obj_set_style_bg_opa(scr, 255, 0);
    // 2 x 2 pictures; body bytes per format.
    fs.write("/img/l8.bin", bin(LV_COLOR_FORMAT_L8, 2, 2, 0, {0x00, 0x40, 0x80, 0xFF}));
    // Two palette entries in B, G, R, A order, red then blue, followed by one byte per row with
    // the leftmost pixel in the top bit. 0x40 is 01, red then blue; 0x80 is 10, blue then red.
    fs.write("/img/i1.bin", bin(LV_COLOR_FORMAT_I1, 2, 2, 0, {0, 0, 255, 255, /*1:*/ 255, 0, 0, 255, 0x40, 0x80}));
    fs.write("/img/a8.bin", bin(LV_COLOR_FORMAT_A8, 2, 2, 0, {0, 255, 128, 255}));
    fs.write("/img/rgb.bin", bin(LV_COLOR_FORMAT_RGB888, 2, 2, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    // The second and fourth pixels have alpha 0, so the background must show through whatever
    // their colour bytes say.
    fs.write("/img/argb.bin", bin(LV_COLOR_FORMAT_ARGB8888, 2, 2, 0, {255, 255, 255, 255, 255, 255, 255, 0, 0, 0, 255, 128, 0, 0, 0, 0}));
    // Stride 4 for a width of 2: the two 0xEE bytes ending each row are padding and must not reach
    // the screen.
    fs.write("/img/pad.bin", bin(LV_COLOR_FORMAT_L8, 2, 2, 4, {0x11, 0x22, 0xEE, 0xEE, 0x33, 0x44, 0xEE, 0xEE}));
    struct Case {
        const char* path;
        uint32_t want[4];  // (0,0) (1,0) (0,1) (1,1)
    } cases[] = {
        {"/img/l8.bin", {0x000000, 0x404040, 0x808080, 0xFFFFFF}},
        {"/img/i1.bin", {0xFF0000, 0x0000FF, 0x0000FF, 0xFF0000}},  // rows 0b01.., 0b10..
        {"/img/a8.bin", {0x204060, 0x00FF00, 0x10A030, 0x00FF00}},  // recoloured green
        {"/img/rgb.bin", {0x030201, 0x060504, 0x090807, 0x0C0B0A}},
        {"/img/argb.bin", {0xFFFFFF, 0x204060, 0x80A0B0, 0x204060}},
        {"/img/pad.bin", {0x111111, 0x222222, 0x333333, 0x444444}},
    };
    for (int i = 0; i < 6; i++) {
        lv_obj_t* img = lv_image_create(scr);
        // Four pixels apart for pictures two wide, so neighbours never overlap.
        lv_obj_set_pos(img, i * 4, 0);
        lv_image_set_src(img, cases[i].path);
        ASSERT_NE(lv_image_get_src(img), nullptr) << cases[i].path;
        if (i == 2) {
            // An A8 file holds only alpha; the recolour at full opacity supplies the green.
            lv_obj_set_style_image_recolor(img, lv_color_hex(0x00FF00), 0);
            lv_obj_set_style_image_recolor_opa(img, 255, 0);
        }
    }
    lv_display_refr_now(front);
    for (int i = 0; i < 6; i++) {
        for (int k = 0; k < 4; k++) {
            lv_color_t want = lv_color_hex(cases[i].want[k]);
            // For the two half-transparent pixels the expected colour comes from lv_color_mix at
            // 128 and replaces the table's entry, so the rounding matches the library's own.
            if (i == 2 && k == 2) want = lv_color_mix(lv_color_hex(0x00FF00), lv_color_hex(0x204060), 128);
            if (i == 4 && k == 2) want = lv_color_mix(lv_color_hex(0xFF0000), lv_color_hex(0x204060), 128);
            // k runs through the 2 x 2 picture row by row: k = 2 is x = 0, y = 1.
            EXPECT_EQ(hex_of(fpx(i * 4 + k % 2, k / 2)), hex_of(want)) << cases[i].path << " pixel " << k;
        }
    }
    EXPECT_EQ(golden_check("front_bin_images", front), "");
}

TEST_F(Widgets, UnacceptedFilesLeaveNoSource) {
    std::vector<uint8_t> good = bin(LV_COLOR_FORMAT_L8, 2, 2, 0, {1, 2, 3, 4});
    std::vector<uint8_t> bad_magic = good;
    // One byte differs from the accepted file, so the refusal can only come from that field.
    bad_magic[0] = 0x18;
    std::vector<uint8_t> unknown_cf = good;
    unknown_cf[1] = 0x30;
    std::vector<uint8_t> compressed = bin(LV_COLOR_FORMAT_L8, 2, 2, 0, {1, 2, 3, 4}, LV_IMAGE_FLAGS_COMPRESSED);
    // The body is complete at 5000 bytes, which leaves the width as the reason to refuse it.
    std::vector<uint8_t> huge = bin(LV_COLOR_FORMAT_L8, 5000, 1, 0, std::vector<uint8_t>(5000));
    fs.write("/a/good.bin", good);
    fs.write("/a/magic.bin", bad_magic);
    fs.write("/a/cf.bin", unknown_cf);
    fs.write("/a/z.bin", compressed);
    fs.write("/a/huge.bin", huge);
    // The same valid bytes under two wrong extensions: the name, not only the content, decides how
    // a file is read.
    fs.write("/a/good.txt", good);
    fs.write("/a/fake.png", good);
    const char* refused[] = {"/a/magic.bin", "/a/cf.bin", "/a/z.bin", "/a/huge.bin", "/a/good.txt", "/a/fake.png", "/a/missing.bin"};
    lv_obj_t* img = lv_image_create(lv_display_get_screen_active(back));
    for (const char* p : refused) {
        // A good source goes in first, so the null result below proves that a refused file clears
        // the old picture instead of keeping it.
        lv_image_set_src(img, "/a/good.bin");
        ASSERT_NE(lv_image_get_src(img), nullptr);
        lv_image_set_src(img, p);
        EXPECT_EQ(lv_image_get_src(img), nullptr) << p;
        lv_obj_update_layout(img);
        // With no source the image's content size falls to zero, leaving no gap in a layout.
        EXPECT_EQ(lv_obj_get_width(img), 0) << p;
        lv_image_header_t h;
        // The header query must agree with the image widget about the same path.
        EXPECT_EQ(lv_image_decoder_get_info(p, &h), LV_RESULT_INVALID) << p;
    }
    // Every truncation of a valid file is refused.
    for (size_t n = 0; n < good.size(); n++) {
        // The valid file has 16 bytes: lengths 0 to 11 cut the header, 12 to 15 cut the pixels.
        fs.write("/a/short.bin", std::vector<uint8_t>(good.begin(), good.begin() + long(n)));
        lv_image_set_src(img, "/a/short.bin");
        EXPECT_EQ(lv_image_get_src(img), nullptr) << n << " bytes";
    }
    // Setting the same path again re-reads the file.
    fs.write("/a/x.bin", good);
    lv_image_set_src(img, "/a/x.bin");
    int opens = fs.opens;
    // Another shape under the same name: the width of 3 proves the new content was used, beyond
    // the file merely being opened.
    fs.write("/a/x.bin", bin(LV_COLOR_FORMAT_L8, 3, 1, 0, {1, 2, 3}));
    lv_image_set_src(img, "/a/x.bin");
    EXPECT_GT(fs.opens, opens);
    EXPECT_EQ(lv_image_get_src_width(img), 3);
}

// A driver may return fewer bytes than asked before the end: the decoder reads on until a read
// gives nothing.
TEST_F(Widgets, ImagesDecodeThroughShortReads) {
    fs.write("/img/l8.bin", bin(LV_COLOR_FORMAT_L8, 2, 2, 0, {0x00, 0x40, 0x80, 0xFF}));
    uint8_t rgba[] = {255, 0, 0, 255, 0, 255, 0, 64};
    golden_write_png(fs.host("/img/p.png"), rgba, 2, 1, 4);
    // At most 5 bytes per read, so even the 12-byte header arrives in three pieces and the 16-byte
    // file needs at least four reads.
    fs.max_read = 5;
    lv_obj_t* img = lv_image_create(lv_display_get_screen_active(back));
    lv_image_set_src(img, "/img/l8.bin");
    ASSERT_NE(lv_image_get_src(img), nullptr);
    lv_display_refr_now(back);
    EXPECT_EQ(bpx(0, 0), 0x00);
    EXPECT_EQ(bpx(1, 0), 0x40);
    EXPECT_EQ(bpx(0, 1), 0x80);
    EXPECT_EQ(bpx(1, 1), 0xFF);
    lv_image_set_src(img, "/img/p.png");
    EXPECT_NE(lv_image_get_src(img), nullptr);
    EXPECT_EQ(lv_image_get_src_width(img), 2);
}

// PNGs as an image tool writes them (every colour type, 1 to 16 bits, a palette with per-entry
// alpha) decode to their exact straight-alpha pixels; files and pictures the heap cannot hold, and
// hostile ones (cut short, a broken checksum, data or text that inflates to 10 MB), are refused or
// read without what they would blow up into, and each decode gives its memory back
// (gen_png_fixtures.py).
TEST_F(Widgets, PngsFromAnImageToolAndHostileOnes) {
    // A file that cannot be opened yields an empty vector, which the size check on the reference
    // pixels then catches.
    auto slurp = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    };
    std::ifstream manifest(LVGL_PNG_FIXTURES_DIR "/pngs.txt");
    std::string name, verdict;
    uint32_t w, h;
    int accepted = 0, refused = 0;
    lv_obj_t* img = lv_image_create(lv_display_get_screen_active(back));
    // Rows hold a name, a verdict, a width and a height separated by white space. The loop ends at
    // the first row that does not parse.
    while (manifest >> name >> verdict >> w >> h) {
        SCOPED_TRACE(name);
        std::string dir = std::string(LVGL_PNG_FIXTURES_DIR) + "/" + name;
        std::string path = "/png/" + name + ".png";
        fs.write(path.c_str(), slurp(dir + ".png"));
        std::vector<uint8_t> rgba = verdict == "accepted" ? slurp(dir + ".rgba") : std::vector<uint8_t>{};
        // Measured after the fixtures are loaded, so the test's own vectors do not enter the
        // before and after comparison.
        size_t free_before = memmgr_get_free_heap();
        lv_draw_buf_t* buf = lv_image_decoder_open_file(path.c_str());
        if (verdict == "refused") {
            refused++;
            EXPECT_EQ(buf, nullptr);
        } else if (verdict == "accepted") {
            accepted++;
            ASSERT_NE(buf, nullptr);
            EXPECT_EQ(buf->header.w, w);
            EXPECT_EQ(buf->header.h, h);
            EXPECT_EQ(buf->header.cf, LV_COLOR_FORMAT_ARGB8888);
            // The reference is tightly packed R, G, B, A, so its size must match exactly before
            // the loop indexes into it.
            ASSERT_EQ(rgba.size(), size_t(w) * h * 4);
            int wrong = 0;
            for (uint32_t y = 0; y < h; y++)
                for (uint32_t x = 0; x < w; x++) {
                    // The decoded rows may be padded, so they advance by the header's stride,
                    // while the reference advances by w.
                    const uint8_t* got = buf->data + y * buf->header.stride + x * 4;  // B, G, R, A
                    const uint8_t* want = &rgba[(size_t(y) * w + x) * 4];
                    // Reports at most three wrong pixels per picture: wrong grows only on a
                    // mismatch, since && skips it otherwise.
                    if ((got[2] != want[0] || got[1] != want[1] || got[0] != want[2] || got[3] != want[3]) && wrong++ < 3)
                        ADD_FAILURE() << "pixel " << x << "," << y << ": B G R A " << int(got[0]) << " " << int(got[1]) << " "
                                      << int(got[2]) << " " << int(got[3]) << ", want R G B A " << int(want[0]) << " " << int(want[1])
                                      << " " << int(want[2]) << " " << int(want[3]);
                }
        } else {
            // A misspelt verdict fails the test instead of silently checking nothing.
            ADD_FAILURE() << "verdict " << verdict;
        }
        // Must come before the heap comparison, because an accepted picture's buffer belongs to
        // the caller until it is destroyed.
        if (buf) lv_draw_buf_destroy(buf);
        EXPECT_EQ(memmgr_get_free_heap(), free_before) << "the decode gave its memory back";
        // As an image's source: shown at its size, or no source at all.
        lv_image_set_src(img, path.c_str());
        if (verdict == "accepted") {
            EXPECT_EQ(lv_image_get_src_width(img), int32_t(w));
        } else {
            EXPECT_EQ(lv_image_get_src(img), nullptr);
        }
    }
    // A missing or empty manifest would make the loop run zero times; these minimums keep that
    // from passing.
    EXPECT_GE(accepted, 10);
    EXPECT_GE(refused, 6);
}

TEST_F(Widgets, PngWithAlphaAndStretchedDescriptor) {
    // 2 x 1 PNG: opaque red, then green at alpha 64.
    uint8_t rgba[] = {255, 0, 0, 255, 0, 255, 0, 64};
    golden_write_png(fs.host("/p.png"), rgba, 2, 1, 4);
    lv_obj_t* scr = lv_display_get_screen_active(front);
    lv_obj_t* img = lv_image_create(scr);
    lv_image_set_src(img, "C:/p.png");  // with the drive letter
    ASSERT_NE(lv_image_get_src(img), nullptr);
    // A live descriptor, stretched 2x without smoothing.
    static uint8_t px[2 * 2 * 3] = {0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255};
    static lv_image_dsc_t dsc;
    // Stride 6 is two pixels of three bytes. Pixels are B, G, R, so px reads red, green, blue,
    // white.
    image_dsc_set(&dsc, LV_COLOR_FORMAT_RGB888, 2, 2, 6, px, sizeof px);
    lv_obj_t* big = lv_image_create(scr);
    lv_obj_set_pos(big, 10, 0);
    lv_image_set_src(big, &dsc);
    // A 4 x 4 box for a 2 x 2 picture: stretching gives each source pixel a 2 x 2 block, with no
    // blended edges.
    lv_obj_set_size(big, 4, 4);
    lv_image_set_inner_align(big, LV_IMAGE_ALIGN_STRETCH);
    lv_display_refr_now(front);
    EXPECT_EQ(hex_of(fpx(0, 0)), 0xFF0000u);
    // Green at alpha 64 over black: (16320 + 127) / 255 = 64, with 127 added to round to nearest.
    EXPECT_EQ(hex_of(fpx(1, 0)), hex_of(lv_color_make(0, (255 * 64 + 127) / 255, 0)));
    uint32_t want[4][4] = {{0xFF0000, 0xFF0000, 0x00FF00, 0x00FF00},
                           {0xFF0000, 0xFF0000, 0x00FF00, 0x00FF00},
                           {0x0000FF, 0x0000FF, 0xFFFFFF, 0xFFFFFF},
                           {0x0000FF, 0x0000FF, 0xFFFFFF, 0xFFFFFF}};
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++) EXPECT_EQ(hex_of(fpx(10 + x, y)), want[y][x]) << x << "," << y;
    px[0] = 0;  // read live: a change shows at the next draw
    // The first pixel was red, held in its third byte; clearing that turns its block black.
    px[2] = 0;
    // The library cannot notice a write to the array, so the redraw has to be asked for.
    lv_obj_invalidate(big);
    lv_display_refr_now(front);
    EXPECT_EQ(hex_of(fpx(10, 0)), 0u);
}

// ---------------------------------------------------------------- canvas and QR

TEST_F(Widgets, CanvasSetPxWaitsForAnInvalidateAndRectanglesMixInside) {
    static uint8_t buf[20 * 10 * 3];
    lv_obj_t* cv = lv_canvas_create(lv_display_get_screen_active(front));
    lv_canvas_set_buffer(cv, buf, 20, 10, LV_COLOR_FORMAT_RGB888);
    lv_canvas_fill_bg(cv, lv_color_white(), 255);
    // Draws the fill and empties the list of invalid areas, so the zero count below speaks for
    // set_px alone.
    lv_display_refr_now(front);
    lv_canvas_set_px(cv, 0, 0, lv_color_hex(0xFF0000), 255);
    lv_canvas_set_px(cv, 19, 9, lv_color_hex(0x0000FF), 255);
    lv_canvas_set_px(cv, 20, 0, lv_color_black(), 255);  // outside: ignored
    lv_canvas_set_px(cv, -1, 3, lv_color_black(), 255);
    EXPECT_EQ(lv_display_get_invalid_area_count(front), 0u);
    lv_display_refr_now(front);
    // The new pixel is in the canvas buffer, but the screen still shows the earlier white.
    EXPECT_EQ(hex_of(fpx(0, 0)), 0xFFFFFFu) << "set_px does not invalidate";
    lv_obj_invalidate(cv);
    lv_display_refr_now(front);
    EXPECT_EQ(hex_of(fpx(0, 0)), 0xFF0000u);
    EXPECT_EQ(hex_of(fpx(19, 9)), 0x0000FFu);
    lv_layer_t layer;
    lv_canvas_init_layer(cv, &layer);
    lv_draw_rect_dsc_t d;
    lv_draw_rect_dsc_init(&d);
    d.bg_color = lv_color_black();
    d.bg_opa = 128;
    d.border_width = 1;
    d.border_color = lv_color_hex(0x00FF00);
    // Both corners are included: 6 pixels wide and 5 high.
    lv_area_t a = {2, 2, 7, 6};
    lv_draw_rect(&layer, &d, &a);
    // Still white after lv_draw_rect: the rectangle is only queued, and the buffer must not be
    // read for it before finish.
    EXPECT_EQ(buf[(2 * 20 + 2) * 3], 255) << "a canvas layer draws at finish";
    lv_canvas_finish_layer(cv, &layer);
    EXPECT_EQ(hex_of(lv_color_t{buf[(2 * 20 + 2) * 3], buf[(2 * 20 + 2) * 3 + 1], buf[(2 * 20 + 2) * 3 + 2]}), 0x00FF00u);
    EXPECT_EQ(hex_of(lv_color_t{buf[(6 * 20 + 7) * 3], buf[(6 * 20 + 7) * 3 + 1], buf[(6 * 20 + 7) * 3 + 2]}), 0x00FF00u)
        << "the area is inclusive";
    // (4, 4) lies inside the one-pixel border. Black at 128 over white leaves 255 * 127 / 255 =
    // 127.
    EXPECT_EQ(buf[(4 * 20 + 4) * 3], 127) << "fill mixed at 128 over white";
    EXPECT_EQ(buf[(7 * 20 + 4) * 3], 255) << "nothing below the area";
    // Unlike set_px, finishing a layer invalidates the canvas by itself.
    EXPECT_GT(lv_display_get_invalid_area_count(front), 0u);
    lv_display_refr_now(front);
    EXPECT_EQ(golden_check("front_canvas", front), "");
}

// What an independent reader makes of a picture: zbarimg (Debian's zbar-tools) on a PNG, the
// decoded text without a type prefix; "" when it finds no symbol.
std::string zbar_decode(const std::string& png) {
    // Switches off the other symbol types and enables QR alone, so a stray barcode match cannot
    // count. The path stands in single quotes and therefore must not contain one.
    std::string cmd = "zbarimg --raw -q -Sdisable -Sqrcode.enable '" + png + "' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return "";
    std::string out;
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    // The tool ends its output with a newline, which is not part of the encoded text.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// The shell's command -v exits with 0 only when the program is found on the path.
bool have_zbarimg() { return std::system("command -v zbarimg > /dev/null 2>&1") == 0; }

TEST_F(Widgets, QrCodeIsScaledCentredAndCarriesTheText) {
    const char* text = "WIFI:S:kivo-desk;T:WPA;P:secret123;;";
    lv_obj_t* scr = lv_display_get_screen_active(back);
    lv_obj_t* qr = lv_qrcode_create(scr);
    lv_qrcode_set_size(qr, 66);
    // The 66 px picture covers x 40 to 105 and y 7 to 72, the ranges scanned below.
    lv_obj_set_pos(qr, 40, 7);
    ASSERT_EQ(lv_qrcode_update(qr, text, uint32_t(std::strlen(text))), LV_RESULT_OK);
    lv_display_refr_now(back);
    // The symbol's dark extent in the 66 x 66 picture, and the module scale from the top-left
    // finder pattern, whose first row is 7 dark modules.
    int x1 = 999, y1 = 999, x2 = -1, y2 = -1;
    for (int y = 7; y < 73; y++)
        for (int x = 40; x < 106; x++)
            if (bpx(x, y) == 0) x1 = std::min(x1, x), y1 = std::min(y1, y), x2 = std::max(x2, x), y2 = std::max(y2, y);
    // x1 and x2 are both dark columns, hence the + 1.
    int side = x2 - x1 + 1;
    EXPECT_EQ(side, y2 - y1 + 1);
    // Counts dark pixels from the symbol's top-left corner. The light separator after the finder
    // pattern ends the run, so at scale 2 it is 14 pixels.
    int run = 0;
    while (bpx(x1 + run, y1) == 0) run++;
    ASSERT_EQ(run % 7, 0) << "finder row of " << run << " px";
    int scale = run / 7;
    ASSERT_EQ(side % scale, 0);
    int modules = side / scale;
    // A QR side is 17 + 4 * version modules. A side of 29, for example, is version 3.
    EXPECT_EQ((modules - 17) % 4, 0) << modules << " modules is not a QR version";
    // Whole-number division picks the largest scale that fits: 29 modules would give 66 / 29 = 2,
    // a side of 58 and a margin of 4.
    EXPECT_EQ(scale, 66 / modules) << "scale = size / modules";
    EXPECT_EQ(x1 - 40, (66 - side) / 2) << "centred";
    EXPECT_EQ(y1 - 7, (66 - side) / 2);
    EXPECT_EQ(bpx(40, 7), 0xFF) << "light around the symbol";
    EXPECT_EQ(golden_check("back_qr_code", back), "");
    // More than the 2953 bytes that the largest QR symbol can hold, so the update has to report
    // failure.
    std::string too_long(3000, 'x');
    EXPECT_EQ(lv_qrcode_update(qr, too_long.data(), uint32_t(too_long.size())), LV_RESULT_INVALID);

    // The captured picture, 4x with a quiet zone of 4 modules, must read back as the text.
    if (!have_zbarimg()) GTEST_SKIP() << "zbarimg not installed (Debian package zbar-tools): QR decoding not checked";
    constexpr int k = 4;
    // The quiet zone is in output pixels: at scale 2 it is 4 * 2 * 4 = 32 a side, making the
    // picture 264 + 64 = 328 wide.
    const int quiet = 4 * scale * k, big = 66 * k + 2 * quiet;
    // Starts out fully light, so the quiet zone needs no drawing of its own.
    std::vector<uint8_t> png(size_t(big) * big, 0xFF);
    for (int y = 0; y < 66 * k; y++)
        for (int x = 0; x < 66 * k; x++) png[size_t(y + quiet) * big + x + quiet] = bpx(40 + x / k, 7 + y / k);
    // Apart for each process: copies of this test may run at once.
    std::string path = testing::TempDir() + std::to_string(getpid()) + "_back_qr_code.decode.png";
    golden_write_png(path, png.data(), unsigned(big), unsigned(big), 1);
    EXPECT_EQ(zbar_decode(path), text);
    // And the decoder is no pushover: the picture with one finder pattern wiped reads as nothing.
    for (int y = 0; y < 7 * scale * k; y++)
        for (int x = 0; x < 7 * scale * k; x++) png[size_t(y + quiet + (y1 - 7) * k) * big + x + quiet + (x1 - 40) * k] = 0xFF;
    // Reuses the same path: the earlier picture has been decoded by now, and one removal at the
    // end is enough.
    golden_write_png(path, png.data(), unsigned(big), unsigned(big), 1);
    EXPECT_EQ(zbar_decode(path), "");
    std::remove(path.c_str());
}

TEST_F(Widgets, FileSystemRoutesByDriveLetter) {
    fs.write("/ext/a.txt", {'h', 'i', '!'});
    lv_fs_file_t f;
    ASSERT_EQ(lv_fs_open(&f, "/ext/a.txt", LV_FS_MODE_RD), LV_FS_RES_OK) << "no letter: the default drive";
    char buf[8] = {};
    uint32_t br = 0;
    // Asks for 8 bytes of a 3-byte file; the caller learns the real length from br, not from the
    // result code.
    EXPECT_EQ(lv_fs_read(&f, buf, sizeof buf, &br), LV_FS_RES_OK) << "a short read is not an error";
    EXPECT_EQ(br, 3u);
    // Counted from the start of the file, so the position is 1 although the read had reached the
    // end.
    EXPECT_EQ(lv_fs_seek(&f, 1, LV_FS_SEEK_SET), LV_FS_RES_OK);
    uint32_t pos = 0;
    lv_fs_tell(&f, &pos);
    EXPECT_EQ(pos, 1u);
    lv_fs_close(&f);
    // The same file through an explicit letter, which shows that C is the drive used when none is
    // given.
    EXPECT_EQ(lv_fs_open(&f, "C:/ext/a.txt", LV_FS_MODE_RD), LV_FS_RES_OK);
    lv_fs_close(&f);
    // The path exists on C, so the failure comes from the drive letter and not from a missing
    // file.
    EXPECT_NE(lv_fs_open(&f, "D:/ext/a.txt", LV_FS_MODE_RD), LV_FS_RES_OK) << "no driver on D";
    EXPECT_NE(lv_fs_open(&f, "/ext/none.txt", LV_FS_MODE_RD), LV_FS_RES_OK);
}

}  // namespace
