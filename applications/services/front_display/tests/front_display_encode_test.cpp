// The front matrix's bit stream against bytes derived by hand from the LED
// driver chips' wire format: words MSB first, SDI on the even bits, LE on the
// odd bits, the command's LE cycles at the end.
#include "front_display_encode.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Holds the two tables led_driver_encode_buffer reads: where each pixel sits in the frame, and the
// 16-bit value for each 8-bit level. Only the second depends on brightness, which is fixed at
// construction, so one Encoder can encode several frames.
struct Encoder {
    std::array<uint16_t, FRONT_DISPLAY_PIXELS> index{};
    std::array<uint16_t, 256> gamma{};
    explicit Encoder(uint8_t brightness) {
        led_driver_build_index_lut(index.data());
        front_display_gamma_lut_generate(gamma.data(), brightness, FRONT_DISPLAY_GAMMA);
    }
    Bytes encode(const Bytes& frame) const {
        Bytes out(LED_DRIVER_BUFFER_SIZE, 0xCC);  // garbage: every byte must be written
        led_driver_encode_buffer(out.data(), frame.data(), index.data(), gamma.data());
        return out;
    }
};

Bytes black() { return Bytes(FRONT_DISPLAY_FRAME_SIZE, 0); }

// Frames are row-major, 72 pixels to a row and three bytes to a pixel, blue first. Row 15, column
// 71 starts at (15 x 72 + 71) x 3 = 3453, the last pixel of the frame.
void set(Bytes& frame, int row, int column, uint8_t b, uint8_t g, uint8_t r) {
    uint8_t* p = &frame[(row * 72 + column) * 3];
    p[0] = b;
    p[1] = g;
    p[2] = r;
}

// The stream with only the latch bits: what an all-black frame gives.
Bytes latches_only() {
    Bytes expected(LED_DRIVER_BUFFER_SIZE, 0);
    // A group is three pixels of three colours at four bytes each, 36 bytes. Its last byte carries
    // LE in the last of its four cycles, bit 1, hence 0x02: byte 35 for group 0, byte 323 for
    // group 8.
    for(size_t g = 0; g < LED_DRIVER_GROUPS; ++g) expected[g * 36 + 35] = 0x02;
    return expected;
}

// Overwrites rather than merges, so bytes that reach the end of a group must bring its latch bit
// along: full red in a third pixel ends in 0x57, which is 0x55 | 0x02. The range must lie inside
// the stream, as nothing checks it.
void put(Bytes& stream, size_t offset, Bytes bytes) {
    for(size_t i = 0; i < bytes.size(); ++i) stream[offset + i] = bytes[i];
}

TEST(FrontDisplayEncode, WordsSpreadNibblesOntoTheDataBits) {
    // clang-format off
    const struct {
        // Each nibble becomes one byte with its bits on positions 6, 4, 2 and 0. In 0x1730 the 7
        // is 0111 and gives 00 01 01 01, or 0x15; the 3 gives 0x05.
        uint16_t value;
        std::array<uint8_t, 4> bytes;
    } cases[] = {
        {0x0000, {0x00, 0x00, 0x00, 0x00}}, {0xFFFF, {0x55, 0x55, 0x55, 0x55}},
        {0x1730, {0x01, 0x15, 0x05, 0x00}}, {0x23BA, {0x04, 0x05, 0x45, 0x44}},
        {0x8001, {0x40, 0x00, 0x00, 0x01}},
    };
    // clang-format on
    for(const auto& c : cases) {
        std::array<uint8_t, 4> out{};
        led_driver_encode_cmd_16(out.data(), c.value);
        EXPECT_EQ(out, c.bytes) << std::hex << c.value;
    }
}

TEST(FrontDisplayEncode, AllBlackFrameCarriesOnlyTheLatches) {
    Encoder encoder(100);
    EXPECT_EQ(encoder.encode(black()), latches_only());
}

TEST(FrontDisplayEncode, CornerPixelsLandInTheirGroupsWithColourOrder) {
    // Top-left blue, top-right green, bottom-left red, bottom-right white.
    Bytes frame = black();
    set(frame, 0, 0, 255, 0, 0);
    set(frame, 0, 71, 0, 255, 0);
    set(frame, 15, 0, 0, 0, 255);
    set(frame, 15, 71, 255, 255, 255);
    // A pixel's offset is group x 36 plus 12 for each pixel before it in the group, so group 8's
    // third pixel is at 8 x 36 + 24 = 312. The first pixels of groups 368 and 376 end before their
    // group's latch byte and so carry no 0x02.
    Bytes expected = latches_only();
    // (15, 0): group 0 (row 15, column group 0), third pixel: bytes 24..35.
    put(expected, 24, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x55, 0x55, 0x55, 0x57});
    // (0, 0): group 8 (row 0), third pixel: bytes 312..323.
    put(expected, 312, {0x55, 0x55, 0x55, 0x55, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02});
    // (15, 71): column 23 + 48, group 23 x 16 + 0 = 368, first pixel: 13248.
    put(expected, 13248, {0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55});
    // (0, 71): group 23 x 16 + 8 = 376, first pixel: 13536.
    put(expected, 13536, {0x00, 0x00, 0x00, 0x00, 0x55, 0x55, 0x55, 0x55, 0x00, 0x00, 0x00, 0x00});
    EXPECT_EQ(Encoder(100).encode(frame), expected);
}

TEST(FrontDisplayEncode, RampOfOneLatchGroupIsGammaCorrected) {
    // Group 8 carries row 0 at columns 48, 24 and 0.
    Bytes frame = black();
    set(frame, 0, 48, 200, 0, 0);  // gamma 32735 = 0x7FDF
    set(frame, 0, 24, 0, 128, 0);  // gamma 9146 = 0x23BA
    set(frame, 0, 0, 0, 0, 64);    // gamma 1262 = 0x04EE
    Bytes expected = latches_only();
    // Each pixel lights one colour, so its word moves on by 16 bytes: blue at 0, green at 12 + 4,
    // red at 24 + 8. The last word, 0x04EE, spreads to 00 10 54 54, and the latch turns its final
    // byte into 0x56.
    put(expected, 288, {0x15, 0x55, 0x51, 0x55, 0,    0,    0,    0,    0,    0,    0,    0,  //
                        0,    0,    0,    0,    0x04, 0x05, 0x45, 0x44, 0,    0,    0,    0,  //
                        0,    0,    0,    0,    0,    0,    0,    0,    0x00, 0x10, 0x54, 0x56});
    EXPECT_EQ(Encoder(100).encode(frame), expected);
}

// Entry k belongs to group k / 3, and its three entries step through columns 48, 24 and 0 plus the
// group's column offset. Sixteen groups share an offset, rows 15 down to 8 and then 0 up to 7.
// Entry 1151 is thus group 383 = 23 x 16 + 15, third pixel: row 7, column 23.
TEST(FrontDisplayEncode, IndexTableFollowsTheMatrixWiring) {
    std::array<uint16_t, FRONT_DISPLAY_PIXELS> index{};
    led_driver_build_index_lut(index.data());
    auto at = [](int row, int column) { return (uint16_t)(row * 72 + column); };
    EXPECT_EQ(index[0], at(15, 48));
    EXPECT_EQ(index[1], at(15, 24));
    EXPECT_EQ(index[2], at(15, 0));
    EXPECT_EQ(index[3], at(14, 48));
    const uint16_t group_7_and_8[] = {at(8, 48), at(8, 24), at(8, 0), at(0, 48), at(0, 24), at(0, 0)};
    for(int i = 0; i < 6; ++i) EXPECT_EQ(index[21 + i], group_7_and_8[i]) << 21 + i;
    EXPECT_EQ(index[48], at(15, 49));
    EXPECT_EQ(index[1151], at(7, 23));
    // Every pixel is sent exactly once.
    std::vector<int> seen(FRONT_DISPLAY_PIXELS, 0);
    // at() throws on an index beyond the frame, so a bad entry fails the test instead of writing
    // outside the vector.
    for(uint16_t i : index) seen.at(i)++;
    for(int count : seen) ASSERT_EQ(count, 1);
}

TEST(FrontDisplayEncode, GammaTableAtBrightnessSteps) {
    // clang-format off
    const struct {
        uint8_t brightness;
        // Brightness scales the full curve and the fraction is dropped: 65535 x 50 / 100 is
        // 32767.5 and reads 32767, and 9146 x 1 / 100 reads 91. Small levels may therefore become
        // 0.
        uint16_t at1, at5, at6, at64, at128, at254, at255;
    } cases[] = {
        {100, 0, 0, 1, 1262, 9146, 64803, 65535},
        {50, 0, 0, 0, 631, 4573, 32401, 32767},
        {1, 0, 0, 0, 12, 91, 647, 655},
        {0, 0, 0, 0, 0, 0, 0, 0},
        {200, 0, 0, 1, 1262, 9146, 64803, 65535},  // above 100 counts as 100
    };
    // clang-format on
    for(const auto& c : cases) {
        std::array<uint16_t, 256> lut{};
        // The filler shows up any entry the generator leaves unwritten; it would also break the
        // rising order checked below.
        lut.fill(0xBEEF);
        front_display_gamma_lut_generate(lut.data(), c.brightness, FRONT_DISPLAY_GAMMA);
        SCOPED_TRACE(c.brightness);
        EXPECT_EQ(lut[0], 0);
        EXPECT_EQ(lut[1], c.at1);
        EXPECT_EQ(lut[5], c.at5);
        EXPECT_EQ(lut[6], c.at6);
        EXPECT_EQ(lut[64], c.at64);
        EXPECT_EQ(lut[128], c.at128);
        EXPECT_EQ(lut[254], c.at254);
        EXPECT_EQ(lut[255], c.at255);
        for(int i = 1; i < 256; ++i) ASSERT_GE(lut[i], lut[i - 1]) << i;
    }
}

TEST(FrontDisplayEncode, RegisterMessagesOfTheConfiguration) {
    // Word 1: Preactive (LE in its last 14 cycles); nine value words in the
    // order blue, green, red; the command's LE cycles at the end.
    const Bytes preactive = {0x0A, 0xAA, 0xAA, 0xAA};
    // Builds the 40 bytes of one register write: a command word and nine value words. The indices
    // in tail count from the start of the message, so 36 to 39 are the last red word.
    auto message = [&](Bytes blue, Bytes green, Bytes red, std::vector<std::pair<int, uint8_t>> tail) {
        Bytes m = preactive;
        for(int i = 0; i < 3; ++i) {
            m.insert(m.end(), blue.begin(), blue.end());
            m.insert(m.end(), green.begin(), green.end());
            m.insert(m.end(), red.begin(), red.end());
        }
        // The tail replaces whole bytes, so each value must hold the data bits as well as LE. For
        // the second message 0x5F is 0x55 | 0x0A and 0xFF is 0x55 | 0xAA: two and four LE cycles,
        // six in all.
        for(auto [index, value] : tail) m[index] = value;
        return m;
    };
    // clang-format off
    const Bytes expected[5] = {
        message({0x01, 0x15, 0x05, 0x00}, {0x01, 0x15, 0x05, 0x00}, {0x01, 0x15, 0x05, 0x00}, {{39, 0xAA}}),
        message({0x11, 0x55, 0x55, 0x55}, {0x15, 0x05, 0x55, 0x55}, {0x15, 0x55, 0x55, 0x55},
                {{38, 0x5F}, {39, 0xFF}}),
        message({0x10, 0x01, 0x55, 0x15}, {0x10, 0x01, 0x55, 0x15}, {0x10, 0x01, 0x55, 0x15},
                {{38, 0xFF}, {39, 0xBF}}),
        message({0x10, 0x00, 0x00, 0x01}, {0x10, 0x00, 0x00, 0x01}, {0x10, 0x00, 0x00, 0x01},
                {{37, 0x0A}, {38, 0xAA}, {39, 0xAB}}),
        message({0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {{37, 0xAA}, {38, 0xAA}, {39, 0xAA}}),
    };
    // clang-format on
    const LedDriverCommand order[5] = {LedDriverCmdWriteCfg1, LedDriverCmdWriteCfg2, LedDriverCmdWriteCfg3,
                                       LedDriverCmdWriteCfg4, LedDriverCmdEnOp};
    for(int i = 0; i < 5; ++i) {
        // Expected messages are paired with the table by position, so a wrong order stops the test
        // before any bytes are compared.
        ASSERT_EQ(led_driver_init_table[i].command, order[i]);
        Bytes buf(LED_DRIVER_REG_MESSAGE_SIZE, 0xCC);
        led_driver_write_reg(buf.data(), led_driver_init_table[i].command, led_driver_init_table[i].values);
        EXPECT_EQ(buf, expected[i]) << "register write " << i + 1;
    }
}

TEST(FrontDisplayEncode, CommandsLongerThanAWordReachBack) {
    Bytes buf(8, 0);
    // Fifteen LE cycles fill the last four bytes except for the first cycle of their sixteen,
    // which makes the first of these bytes 0x2A instead of 0xAA.
    led_driver_set_command(buf.data(), buf.size(), LedDriverCmdMbist);  // 15 cycles
    EXPECT_EQ(buf, (Bytes{0, 0, 0, 0, 0x2A, 0xAA, 0xAA, 0xAA}));
    Bytes word(4, 0x55);
    // LE is added to the data already there: three cycles are 0x2A, and 0x55 | 0x2A is 0x7F.
    led_driver_set_command(word.data(), word.size(), LedDriverCmdVsync);
    EXPECT_EQ(word, (Bytes{0x55, 0x55, 0x55, 0x7F}));
    EXPECT_EQ(LED_DRIVER_VSYNC_BYTE, 0x80 | 0x20 | 0x08);  // LE in cycles 1 to 3 of one byte
}

TEST(FrontDisplayBrightness, AutomaticFromLightLevelAndOverride) {
    const uint8_t table[11] = {25, 25, 28, 31, 37, 43, 52, 61, 73, 85, 100};
    for(uint32_t level = 0; level <= 10; ++level) {
        EXPECT_EQ(front_display_light_sensor_level_to_brightness(level), table[level]) << level;
        // A setting of 255 means automatic and takes the value for the light level.
        EXPECT_EQ(front_display_get_brightness(255, level), table[level]);
    }
    EXPECT_EQ(front_display_light_sensor_level_to_brightness(11), 100);
    EXPECT_EQ(front_display_light_sensor_level_to_brightness(255), 100);
    // Any other setting wins over the level, 0 included: at level 10 the table would give 100, yet
    // 40 and 0 come back unchanged.
    EXPECT_EQ(front_display_get_brightness(40, 10), 40);
    EXPECT_EQ(front_display_get_brightness(0, 10), 0);
}

}  // namespace
