// What a drawing body becomes for the canvas (the refusals are checked over
// HTTP, where "nothing shown" can be seen too), and the key names' table.
#include "http_api/http_api_canvas.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Parses a drawing body on construction and keeps the resulting elements until the end of the
// test, so that their texts and paths can be looked at in place. The first test sends a single
// body with nine elements through it and checks them by index, each element standing for a few
// values or defaults. The second needs no such object: it looks names up in the key table
// directly.
struct Parsed {
    bool ok = false;
    std::string app_id;
    CanvasElementsArray_t elements;
    explicit Parsed(const std::string& body) {
        // The array is initialised before the parser fills it and cleared by the destructor
        // whatever `ok` says, so a refused body is released the same way.
        canvas_elements_init(&elements);
        ZelkString* id = zelk_string_alloc();
        ok = http_api_draw_parse(body.data(), body.size(), id, &elements);
        // Copied, because the ZelkString is freed on the next line.
        app_id = zelk_string_get_cstr(id);
        zelk_string_free(id);
    }
    ~Parsed() { canvas_elements_clear(&elements); }
    // The index is not checked; a test asserts the size first.
    const CanvasElement& operator[](size_t i) const { return elements.elements[i]; }
};

TEST(HttpDrawParse, EveryFieldReachesItsElement) {
    Parsed p(R"({"app_id":"weather","elements":[
        {"id":"t","type":"text","text":"Hi \u00e9","font":"small","color":"#FF000080","x":3,"y":-4,
         "align":"bottom_right","display":"back","timeout":5,"width":20,"scroll_rate":90},
        {"id":"i","type":"image","path":"icons/sun.png","display_until":"1767225600"},
        {"id":"b","type":"image","builtin_image":"clock/digits","timeout":-3},
        {"id":"n","type":"image","builtin_image":"clock/x/y/ring"},
        {"id":"c","type":"countdown","timestamp":"-5","direction":"time_since","show_hours":"when_non_zero"},
        {"id":"d","type":"countdown","timestamp":"100","direction":"sideways","show_hours":"never","color":"#00FF00FF"},
        {"id":"m","type":"text","text":"x","font":"medium_condensed","x":100000,"y":-100000,"align":"center"},
        {"id":"f","type":"text","text":"x","font":"medium"},
        {"id":"g","type":"text","text":"x","font":"big","align":"mid_left"}]})");
    // Asserted rather than expected, as the checks below index into the elements.
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.app_id, "weather");
    ASSERT_EQ(p.elements.size, 9u);

    const CanvasElement& text = p[0];
    EXPECT_STREQ(text.id, "t");
    EXPECT_EQ(text.type, CanvasElementTypeText);
    EXPECT_STREQ(text.text.text_str, "Hi \xc3\xa9");  // "\u" escapes become UTF-8
    EXPECT_EQ(text.text.font, GuiFontQf4x5);
    EXPECT_EQ(text.text.color.r, 0xFF);
    EXPECT_EQ(text.text.color.g, 0);
    EXPECT_EQ(text.text.color.b, 0);
    // Eight digits are red, green, blue, alpha: in #FF000080 the last pair, 80, is the alpha.
    EXPECT_EQ(text.text.color.a, 0x80);
    EXPECT_EQ(text.x, 3);
    EXPECT_EQ(text.y, -4);
    EXPECT_EQ(text.align, AlignBottomRight);
    EXPECT_EQ(text.display, GuiDisplayIdBack);
    EXPECT_EQ(text.timeout, 5u);
    // Without "display_until" the field is 0.
    EXPECT_EQ(text.display_until, 0);
    EXPECT_EQ(text.text.width, 20u);
    EXPECT_EQ(text.text.scroll_rate_cpm, 90u);

    // A "path" is relative to the directory of the body's app_id, here weather.
    EXPECT_STREQ(zelk_string_get_cstr(p[1].image.file_path), "/ext/assets/weather/icons/sun.png");
    // The time arrives as a JSON string and is stored as a number, like the countdown's
    // "timestamp".
    EXPECT_EQ(p[1].display_until, 1767225600);
    EXPECT_EQ(p[1].display, GuiDisplayIdFront);
    EXPECT_EQ(p[1].align, AlignDefault);
    EXPECT_EQ(p[1].x, 0);
    // "clock/digits" splits into the application, clock, and the image, digits, and ".bin" is
    // added. The app_id of the body plays no part.
    EXPECT_STREQ(zelk_string_get_cstr(p[2].image.file_path), "/ext/apps_assets/clock/images/digits.bin");
    EXPECT_EQ(p[2].timeout, 0u);  // negative: none
    // The text before the first "/" and after the last.
    EXPECT_STREQ(zelk_string_get_cstr(p[3].image.file_path), "/ext/apps_assets/clock/images/ring.bin");

    EXPECT_EQ(p[4].countdown.timestamp, -5);
    EXPECT_EQ(p[4].countdown.direction, CountdownDirectionTimeSince);
    EXPECT_EQ(p[4].countdown.hours, CountdownShowHourWhenNonZero);
    EXPECT_EQ(p[4].countdown.color.a, 255);  // white without "color"
    EXPECT_EQ(p[4].countdown.color.r, 255);
    // "sideways" and, one line down, "never" do not fail the body: the element falls back to time
    // left and to hours always shown.
    EXPECT_EQ(p[5].countdown.direction, CountdownDirectionTimeLeft);
    EXPECT_EQ(p[5].countdown.hours, CountdownShowHourAlways);
    EXPECT_EQ(p[5].countdown.color.g, 255);
    EXPECT_EQ(p[5].countdown.color.r, 0);

    // Coordinates beyond 16 bits stop at its ends rather than wrap.
    EXPECT_EQ(p[6].x, INT16_MAX);
    // Cut to 16 bits, 100000 would have become -31072 and -100000 would have become 31072, putting
    // the element on the opposite side.
    EXPECT_EQ(p[6].y, INT16_MIN);
    EXPECT_EQ(p[6].align, AlignCenter);
    EXPECT_EQ(p[6].text.font, GuiFontQf5x7CondensedNumerals);
    EXPECT_EQ(p[6].text.color.a, 255);
    // Width 0 is what a text without "width" gets.
    EXPECT_EQ(p[6].text.width, 0u);
    EXPECT_EQ(p[7].text.font, GuiFontQf5x7);
    EXPECT_EQ(p[8].text.font, GuiFontQf7x10);
    EXPECT_EQ(p[8].align, AlignLeftMid);
}

// The given text has to be a beginning of a row's name, in the same case, and the first such row
// wins. So "o" finds ok and it takes "of" to reach off; "s" finds start and "se" settings. "upx"
// is longer than the name up and matches nothing.
TEST(HttpInputKeys, PrefixesPickTheFirstRowAndUpDownAreSwapped) {
    struct Case {
        const char* name;
        int key;  // -1: none
    };
    // clang-format off
    const Case cases[] = {
        {"up", InputKeyDown}, {"down", InputKeyUp}, {"u", InputKeyDown}, {"d", InputKeyUp},
        {"ok", InputKeyOk},   {"o", InputKeyOk},    {"s", InputKeyStart}, {"se", InputKeySettings},
        {"back", InputKeyBack}, {"kivo", InputKeyKivo}, {"c", InputKeyCustom}, {"of", InputKeyOff},
        {"a", InputKeyApps},  {"", -1},             {"upx", -1},         {"x", -1},  {"OK", -1},
    };
    // clang-format on
    for(const Case& c : cases) {
        const HttpInputKey* row = http_api_input_key_find(c.name);
        if(c.key < 0) {
            EXPECT_EQ(row, nullptr) << c.name;
        } else {
            // Asserted, since the next line reads through the row.
            ASSERT_NE(row, nullptr) << c.name;
            EXPECT_EQ(row->key, c.key) << c.name;
        }
    }
}

}  // namespace
