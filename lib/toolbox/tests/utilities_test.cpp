/*
 * Checks small toolbox helpers against fixed answers: checksums, colours, hex text, a low-pass
 * filter, property output and string lookup. The tests share no state; each calls its helper
 * directly and compares the result with literals or, where HAVE_ZLIB is defined, with zlib. Only
 * the property test works through a callback, in which record adds each emitted line to the Seen
 * passed as context.
 */
#include <gtest/gtest.h>
#include <toolbox/color.h>
#include <toolbox/crc32_calc.h>
#include <toolbox/dsp.h>
#include <toolbox/hex.h>
#include <toolbox/property.h>
#include <toolbox/value_index.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#ifdef HAVE_ZLIB
#include <zlib.h>
#endif

namespace {

TEST(Crc32, KnownVectors) {
    struct Case {
        const char* text;
        uint32_t crc;
    };
    const Case cases[] = {
        {"", 0x00000000},
        {"a", 0xE8B7BE43},
        {"123456789", 0xCBF43926},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(crc32_calc_buffer(0, c.text, std::strlen(c.text)), c.crc);
    }
    // Fed back in, the result continues over more data.
    EXPECT_EQ(crc32_calc_buffer(crc32_calc_buffer(0, "1234", 4), "56789", 5), 0xCBF43926u);
}

#ifdef HAVE_ZLIB
// The fixed seed repeats the same bytes and cuts on each run. Pieces are 0 to 999 bytes long, and
// an empty piece must leave the running checksum as it was.
TEST(Crc32, MatchesZlibInPieces) {
    std::mt19937 rng(3);
    std::vector<uint8_t> data(100000);
    for(auto& b : data) b = static_cast<uint8_t>(rng());
    uint32_t ours = 0;
    size_t done = 0;
    while(done < data.size()) {
        size_t n = std::min<size_t>(data.size() - done, rng() % 1000);
        ours = crc32_calc_buffer(ours, data.data() + done, n);
        done += n;
    }
    EXPECT_EQ(ours, crc32(0, data.data(), data.size()));
}
#endif

TEST(Color, Conversions) {
    Color c = color_hex_to_rgb(0x123456);
    EXPECT_EQ(c.r, 0x12);
    EXPECT_EQ(c.g, 0x34);
    EXPECT_EQ(c.b, 0x56);
    EXPECT_EQ(c.a, 255);
    c = color_hexa_to_rgb(0x12345678);
    EXPECT_EQ(c.r, 0x12);
    EXPECT_EQ(c.g, 0x34);
    EXPECT_EQ(c.b, 0x56);
    EXPECT_EQ(c.a, 0x78);
    // One above the largest 24-bit value must end the process, not lose its top bit.
    EXPECT_DEATH(color_hex_to_rgb(0x1000000), "");
}

TEST(Color, ParsesNineCharacterTexts) {
    struct Case {
        const char* text;
        bool ok;
        uint32_t rgba;
    };
    // clang-format off
    const Case cases[] = {
        {"#FF000080", true, 0xFF000080},
        {"#0B112233", true, 0x0B112233},  // "0B" is the red byte, not a prefix
        {"#0x112233", false, 0},
        {"#00ff00ff", true, 0x00FF00FF},
        {"x12345678", true, 0x12345678},   // the first character is not checked
        {"#FF0000", false, 0},
        {"#FF00000000", false, 0},
        {"#FF00zz80", false, 0},           // would stop early and give another colour
        {"# 1234567", false, 0},
        {"#+1234567", false, 0},
        {"", false, 0},
    };
    // clang-format on
    for(const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Color color{1, 2, 3, 4};
        EXPECT_EQ(color_parse_hexa_string(c.text, &color), c.ok);
        // A refused text must leave the preset 1, 2, 3, 4 in place, not a half-parsed colour.
        Color expected = c.ok ? color_hexa_to_rgb(c.rgba) : Color{1, 2, 3, 4};
        EXPECT_EQ(std::memcmp(&color, &expected, sizeof color), 0);
    }
}

TEST(Hex, BytesAsLowerCaseText) {
    // The old text shows that the conversion replaces the content instead of appending to it.
    ZelkString* s = zelk_string_alloc_set_str("old");
    const uint8_t bytes[] = {0x00, 0x0F, 0xA0, 0xFF, 0x5c};
    hex_bytes_to_string(bytes, sizeof bytes, s);
    EXPECT_STREQ(zelk_string_get_cstr(s), "000fa0ff5c");
    hex_bytes_to_string(bytes, 0, s);
    EXPECT_STREQ(zelk_string_get_cstr(s), "");
    zelk_string_free(s);
}

// The last argument is the weight of the old value: 10 * 0.25 + 0 * 0.75 = 2.5. At 0 the input is
// taken whole, and at 1 the old value stays.
TEST(Dsp, LowPassMovesTowardsTheInput) {
    EXPECT_FLOAT_EQ(dsp_low_pass(10.0f, 0.0f, 0.75f), 2.5f);
    EXPECT_FLOAT_EQ(dsp_low_pass(10.0f, 4.0f, 0.0f), 10.0f);
    EXPECT_FLOAT_EQ(dsp_low_pass(10.0f, 4.0f, 1.0f), 4.0f);
}

struct Seen {
    std::vector<std::string> lines;
};

void record(const char* key, const char* value, bool last, void* context) {
    static_cast<Seen*>(context)->lines.push_back(std::string(key) + "=" + value + (last ? " (last)" : ""));
}

// The number after the format counts the key parts, and the format's own arguments follow them: 3
// takes "firmware", "version" and "major", which leaves 2u and 7u to print as 2.07. With a null
// format the next argument is the value itself.
TEST(Property, KeysJoinedAndValuesFormatted) {
    Seen seen;
    PropertyValueContext ctx{zelk_string_alloc(), zelk_string_alloc(), record, '.', false, &seen};
    property_value_out(&ctx, "%u.%02u", 3, "firmware", "version", "major", 2u, 7u);
    property_value_out(&ctx, nullptr, 2, "hardware", "name", "kivo");
    ctx.sep = '_';
    ctx.last = true;
    property_value_out(&ctx, "%s", 1, "single", "x");
    EXPECT_EQ(seen.lines,
              (std::vector<std::string>{"firmware.version.major=2.07", "hardware.name=kivo", "single=x (last)"}));
    zelk_string_free(ctx.key);
    zelk_string_free(ctx.value);
}

// Zero stands both for a match at entry 0 and for no match, so "off" and "auto" give the same
// answer. A null entry is passed over but still counts as a position.
TEST(ValueIndex, FirstEqualEntryOrZero) {
    const char* const values[] = {"off", nullptr, "on", "On", "on"};
    EXPECT_EQ(value_index_string("on", values, 5), 2u);
    EXPECT_EQ(value_index_string("On", values, 5), 3u);
    EXPECT_EQ(value_index_string("off", values, 5), 0u);
    EXPECT_EQ(value_index_string("auto", values, 5), 0u);
    EXPECT_EQ(value_index_string("on", values, 2), 0u) << "only the first count entries";
}

}  // namespace
