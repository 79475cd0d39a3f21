// The thirteen fonts: metrics as the GUI's layouts expect them, a glyph for every listed code
// point that fits the line box, the fallback chain, and where glyphs land when drawn.
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "golden.h"
#include "lv_test_env.h"

namespace {

struct FontCase {
    const char* name;
    const lv_font_t* font;
    int32_t line_height;
    int32_t base_line;
    int32_t digit_bottom;  // lowest lit row of a digit drawn at y 0
};

const FontCase kFonts[] = {
    {"ark_numerals_condensed_10", &lv_font_ark_numerals_condensed_10, 7, 0, 6},
    {"ark_numerals_regular_10", &lv_font_ark_numerals_regular_10, 7, 0, 6},
    {"ark_numerals_small_10", &lv_font_ark_numerals_small_10, 5, -2, 4},
    {"ark_regular_10", &lv_font_ark_regular_10, 10, 2, 7},
    {"ark_regular_20", &lv_font_ark_regular_20, 20, 4, 15},
    {"qf_4x5", &lv_font_qf_4x5, 8, 1, 6},
    {"qf_5x7_condensed_numerals", &lv_font_qf_5x7_condensed_numerals, 11, 2, 8},
    {"qf_5x7", &lv_font_qf_5x7, 11, 2, 8},
    {"qf_7x10", &lv_font_qf_7x10, 14, 2, 11},
    {"cubic_12", &lv_font_cubic_12, 13, 4, 8},
    {"somybmp_7", &lv_font_somybmp_7, 5, -1, 4},
    // Its source draws capitals and digits 5 rows tall: they fill the box, base-line row included.
    {"tiny_6", &lv_font_tiny_6, 5, 1, 4},
    {"tiny5_8", &lv_font_tiny5_8, 7, 1, 5},
};

// The character sets as the font table lists them (the generator's input).
std::vector<uint32_t> listed_codes(const char* name) {
    std::ifstream in(LVGL_FONT_TABLE);
    std::string line;
    while (std::getline(in, line)) {
        line = line.substr(0, line.find(';'));
        std::istringstream ws(line);
        std::string n, src, lh, bl, set;
        if (!(ws >> n >> src >> lh >> bl >> set) || n != name) continue;
        std::vector<uint32_t> out;
        std::istringstream parts(set);
        std::string part;
        while (std::getline(parts, part, ',')) {
            size_t dash = part.find('-');
            uint32_t a = uint32_t(std::stoul(part.substr(0, dash), nullptr, 16));
            uint32_t b = dash == std::string::npos ? a : uint32_t(std::stoul(part.substr(dash + 1), nullptr, 16));
            for (uint32_t c = a; c <= b; c++) out.push_back(c);
        }
        return out;
    }
    return {};
}

TEST(Fonts, MetricsAndEveryListedGlyphFitTheLineBox) {
    for (const FontCase& fc : kFonts) {
        SCOPED_TRACE(fc.name);
        EXPECT_EQ(fc.font->line_height, fc.line_height);
        EXPECT_EQ(fc.font->base_line, fc.base_line);
        EXPECT_EQ(lv_font_get_line_height(fc.font), fc.line_height);
        std::vector<uint32_t> codes = listed_codes(fc.name);
        ASSERT_FALSE(codes.empty());
        for (uint32_t c : codes) {
            lv_font_glyph_dsc_t g;
            ASSERT_TRUE(lv_font_get_glyph_dsc(fc.font, &g, c, 0)) << std::hex << "U+" << c;
            EXPECT_EQ(g.resolved_font, fc.font) << std::hex << "U+" << c << " is the font's own";
            EXPECT_GT(g.adv_w, 0) << std::hex << "U+" << c;
            if (c != ' ' && c != 0xA0) {
                EXPECT_GT(g.box_w * g.box_h, 0) << std::hex << "U+" << c << " has ink";
            }
            int32_t bottom = fc.line_height - fc.base_line - g.ofs_y;  // one past the last row
            EXPECT_LE(bottom, fc.line_height) << std::hex << "U+" << c;
            EXPECT_GE(bottom - g.box_h, 0) << std::hex << "U+" << c;
        }
    }
}

TEST(Fonts, CubicFallsBackToTiny5) {
    lv_font_glyph_dsc_t g;
    ASSERT_TRUE(lv_font_get_glyph_dsc(&lv_font_cubic_12, &g, 0x25B6, 0));
    EXPECT_EQ(g.resolved_font, &lv_font_tiny5_8);
    EXPECT_FALSE(g.is_placeholder);
}

// The ink of a glyph as rows of '#' and '.', top row first, from the font's own bitmap.
std::vector<std::string> ink_rows(const lv_font_glyph_dsc_t& g) {
    std::vector<std::string> rows;
    const uint8_t* bits = lv_font_get_glyph_bitmap(&g);
    const uint32_t row_bytes = (g.box_w + 7u) / 8u;
    for (uint32_t y = 0; y < g.box_h; y++) {
        std::string row;
        for (uint32_t x = 0; x < g.box_w; x++) row += (bits[y * row_bytes + x / 8] >> (7 - x % 8)) & 1 ? '#' : '.';
        rows.push_back(row);
    }
    return rows;
}

// A colon between digits reads as one when it is two dots of one size, one above the other, and
// sits centred on the digits' height: as far below their top as above their foot (half a pixel
// off where the heights' parity leaves no middle). A cross-shaped dot reads as a dagger.
TEST(Fonts, ColonsAreTwoDotsCentredOnTheDigits) {
    for (const FontCase& fc : kFonts) {
        lv_font_glyph_dsc_t colon, zero;
        if (!lv_font_get_glyph_dsc(fc.font, &colon, ':', 0) || !lv_font_get_glyph_dsc(fc.font, &zero, '0', 0)) continue;
        SCOPED_TRACE(fc.name);
        const std::vector<std::string> rows = ink_rows(colon);
        // Runs of lit rows: each a dot; every lit row of a dot lights the whole box width.
        std::vector<std::pair<uint32_t, uint32_t>> dots;  // first row, row count
        for (uint32_t y = 0; y < rows.size(); y++) {
            const bool lit = rows[y].find('#') != std::string::npos;
            if (!lit) continue;
            EXPECT_EQ(rows[y], std::string(colon.box_w, '#')) << "row " << y << " of a dot is not solid";
            if (!dots.empty() && dots.back().first + dots.back().second == y)
                dots.back().second++;
            else
                dots.push_back({y, 1});
        }
        ASSERT_EQ(dots.size(), 2u);
        EXPECT_EQ(dots[0].second, dots[1].second) << "the dots differ in height";
        // Heights above the base line: the colon's and the digit's top and foot.
        const int32_t colon_foot = colon.ofs_y, colon_top = colon.ofs_y + colon.box_h - 1;
        const int32_t digit_foot = zero.ofs_y, digit_top = zero.ofs_y + zero.box_h - 1;
        const int32_t above = digit_top - colon_top, below = colon_foot - digit_foot;
        const int32_t slack = (zero.box_h - colon.box_h) % 2 ? 1 : 0;
        EXPECT_LE(std::abs(above - below), slack) << above << " rows above the colon, " << below << " below it";
    }
}

// The descenders of the text fonts reach the bottom of their line box: the rows below the base
// line are theirs (two in qf_5x7, one in tiny5_8), so a bottom-aligned text sits on its descenders.
TEST(Fonts, DescendersFillTheRowsBelowTheBaseLine) {
    const lv_font_t* fonts[] = {&lv_font_tiny5_8, &lv_font_qf_5x7, &lv_font_qf_5x7_condensed_numerals};
    for (const lv_font_t* f : fonts) {
        for (uint32_t c : {'g', 'j', 'p', 'q', 'y'}) {
            lv_font_glyph_dsc_t g;
            ASSERT_TRUE(lv_font_get_glyph_dsc(f, &g, c, 0));
            EXPECT_EQ(g.ofs_y, -f->base_line) << f->name << " '" << char(c) << "' ends on the line box's last row";
        }
        lv_font_glyph_dsc_t x;
        ASSERT_TRUE(lv_font_get_glyph_dsc(f, &x, 'x', 0));
        EXPECT_EQ(x.ofs_y, 0) << f->name << " 'x' sits on the base line";
    }
}

// Condensed numerals are narrower than their regular counterparts, digit for digit.
TEST(Fonts, CondensedNumeralsAreNarrower) {
    const struct {
        const lv_font_t* condensed;
        const lv_font_t* regular;
    } pairs[] = {{&lv_font_ark_numerals_condensed_10, &lv_font_ark_numerals_regular_10},
                 {&lv_font_qf_5x7_condensed_numerals, &lv_font_qf_5x7}};
    for (const auto& p : pairs) {
        for (uint32_t d = '0'; d <= '9'; d++)
            EXPECT_LT(lv_font_get_glyph_width(p.condensed, d, 0), lv_font_get_glyph_width(p.regular, d, 0))
                << p.condensed->name << " '" << char(d) << "'";
        EXPECT_LT(lv_text_get_width("10:45", 5, p.condensed, 0), lv_text_get_width("10:45", 5, p.regular, 0)) << p.condensed->name;
    }
}

class FontFrames : public LvTest {};

// The back theme's text fonts (the title card's too) have "\u221E" of their own, for a value's
// open end in the var-item list's editors.
TEST(Fonts, BackTextFontsHaveInfinity) {
    for (const lv_font_t* f : {&lv_font_tiny5_8, &lv_font_ark_regular_10, &lv_font_ark_regular_20}) {
        lv_font_glyph_dsc_t g;
        EXPECT_TRUE(lv_font_get_glyph_dsc(f, &g, 0x221E, 0)) << f->name;
        EXPECT_FALSE(g.is_placeholder) << f->name;
    }
}

std::vector<std::string>* s_log = nullptr;

// A character that no font of the chain has is drawn as the font's replacement box, an outline
// where its "0" would stand, and keeps that room in the text's width; the first time each font
// misses each character it says so in the log, once.
TEST_F(FontFrames, MissingGlyphsAreBoxesAndLoggedOncePerFontAndCharacter) {
    std::vector<std::string> log;
    s_log = &log;
    lv_log_register_print_cb([](lv_log_level_t level, const char* line) {
        if (level == LV_LOG_LEVEL_WARN && s_log) s_log->push_back(line);
    });
    lv_font_glyph_dsc_t e, zero;
    EXPECT_FALSE(lv_font_get_glyph_dsc(&lv_font_tiny5_8, &e, 0xE9, 0));
    ASSERT_TRUE(lv_font_get_glyph_dsc(&lv_font_tiny5_8, &zero, '0', 0));
    EXPECT_TRUE(e.is_placeholder);
    EXPECT_EQ(lv_font_get_glyph_bitmap(&e), nullptr);
    EXPECT_EQ(e.adv_w, zero.adv_w);
    EXPECT_EQ(e.box_w, zero.box_w);
    EXPECT_EQ(e.box_h, zero.box_h);
    EXPECT_EQ(lv_text_get_width("Caf\xC3\xA9", 5, &lv_font_tiny5_8, 1), lv_text_get_width("Caf0", 4, &lv_font_tiny5_8, 1));

    lv_obj_t* l = lv_label_create(lv_display_get_screen_active(back));
    lv_obj_set_style_text_color(l, lv_color_white(), 0);
    lv_obj_set_style_text_font(l, &lv_font_tiny5_8, 0);
    lv_label_set_text(l, "Caf\xC3\xA9");
    lv_obj_set_pos(l, 0, 0);
    lv_display_refr_now(back);
    lv_label_set_text(l, "\xC3\xA9t\xC3\xA9");
    // The box of the second "é" of "été": its outline lit and its inside dark, or all of it lit
    // where the box is too narrow for an outline not to read as a "0" (tiny5_8's 3 px).
    const struct {
        const lv_font_t* font;
        bool solid;
    } boxes[] = {{&lv_font_tiny5_8, true}, {&lv_font_ark_regular_10, false}};
    for (const auto& b : boxes) {
        SCOPED_TRACE(b.font->name);
        lv_obj_set_style_text_font(l, b.font, 0);
        lv_display_refr_now(back);
        lv_font_glyph_dsc_t z;
        ASSERT_TRUE(lv_font_get_glyph_dsc(b.font, &z, '0', 0));
        const int32_t x0 = z.adv_w + lv_font_get_glyph_width(b.font, 't', 0) + z.ofs_x;
        const int32_t y1 = b.font->line_height - b.font->base_line - z.ofs_y - 1, y0 = y1 - z.box_h + 1;
        const int32_t x1 = x0 + z.box_w - 1;
        for (int32_t y = y0; y <= y1; y++) {
            for (int32_t x = x0; x <= x1; x++) {
                const bool edge = x == x0 || x == x1 || y == y0 || y == y1;
                EXPECT_EQ(back_buf[y * 160 + x] != 0, b.solid || edge) << "(" << x << ", " << y << ")";
            }
        }
    }
    lv_log_register_print_cb(nullptr);
    s_log = nullptr;
    const std::vector<std::string> want = {"[Warn] Font tiny5_8 has no glyph for U+00E9; drawn as a box\n",
                                           "[Warn] Font ark_regular_10 has no glyph for U+00E9; drawn as a box\n"};
    EXPECT_EQ(log, want);
}

// One line per font at (0, 0): a digit's lowest row lies just above the base line
// (line_height - base_line - 1), or on the last row where the base line is below the box, and
// nothing leaves the line box.
TEST_F(FontFrames, GlyphsLandOnTheBaseLine) {
    lv_obj_t* scr = lv_display_get_screen_active(back);
    lv_obj_t* l = lv_label_create(scr);
    lv_obj_set_style_text_color(l, lv_color_white(), 0);
    for (const FontCase& fc : kFonts) {
        SCOPED_TRACE(fc.name);
        lv_obj_set_style_text_font(l, fc.font, 0);
        lv_label_set_text(l, "0123");
        lv_display_refr_now(back);
        int first = -1, last = -1;
        for (int y = 0; y < 80; y++)
            for (int x = 0; x < 160; x++)
                if (back_buf[y * 160 + x]) {
                    if (first < 0) first = y;
                    last = y;
                }
        EXPECT_GE(first, 0);
        EXPECT_EQ(last, fc.digit_bottom);
        EXPECT_LT(last, fc.line_height);
    }
    // The golden: every font's own sample, one under the other.
    lv_obj_clean(scr);
    int y = 0;
    for (const FontCase& fc : kFonts) {
        lv_obj_t* s = lv_label_create(scr);
        lv_obj_set_style_text_font(s, fc.font, 0);
        lv_obj_set_style_text_color(s, lv_color_white(), 0);
        lv_obj_set_pos(s, (y >= 74 ? 80 : 0), y >= 74 ? y - 74 : y);
        // Its sample, of the characters it has: the numerals' digits and signs, or letters, a
        // digit and a colon, and the back's arrow where the font has it.
        const char* sample = fc.line_height == 7 && fc.base_line == 0 ? "12:45" : fc.base_line < 0 ? "0/9:" : "Ag9:\xE2\x96\xB6";
        std::string own;
        for (uint32_t i = 0; sample[i];) {
            const uint32_t at = i, cp = lv_text_utf8_next(sample, &i);
            lv_font_glyph_dsc_t g;
            if (lv_font_get_glyph_dsc(fc.font, &g, cp, 0)) own.append(sample + at, i - at);
        }
        lv_label_set_text(s, own.c_str());
        y += fc.line_height;
    }
    lv_display_refr_now(back);
    EXPECT_EQ(golden_check("back_fonts", back), "");
}

}  // namespace
