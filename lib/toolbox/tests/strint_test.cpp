/*
 * Runs tables of texts through strint_to_uint32 and strint_to_int32 and compares the error code,
 * the value and the stop position. Each table row is a Case, and the loops preset the output with
 * a marker to show that a refused text leaves it untouched. The end pointer is compared only after
 * a successful parse.
 */
#include <gtest/gtest.h>
#include <toolbox/strint.h>

#include <string>

namespace {

// The value is 64 bits wide so that one struct can hold both ranges, from -2147483648 up to
// 4294967295.
struct Case {
    const char* text;
    uint8_t base;
    StrintParseError error;
    int64_t value;      // when no error
    size_t stopped_at;  // offset `end` points at when no error
};

// Base 0 takes the base from the prefix: "017" is octal and gives 1 * 8 + 7 = 15. A foreign digit
// ends the parse without an error once a digit was read, so "12ab" gives 12 and stops at offset 2.
// A minus sign is refused even before zero.
TEST(Strint, Unsigned) {
    // clang-format off
    const Case cases[] = {
        {"  0x1F", 0, StrintParseNoError, 31, 6},
        {"\t\n\v\f\r 42", 0, StrintParseNoError, 42, 8},
        {"+7", 0, StrintParseNoError, 7, 2},
        {"0", 0, StrintParseNoError, 0, 1},
        {"017", 0, StrintParseNoError, 15, 3},
        {"0b101", 0, StrintParseNoError, 5, 5},
        {"0B11", 0, StrintParseNoError, 3, 4},
        {"0XfF", 0, StrintParseNoError, 255, 4},
        {"12ab", 10, StrintParseNoError, 12, 2},
        {"12ab", 0, StrintParseNoError, 12, 2},
        {"019", 0, StrintParseNoError, 1, 2},  // 9 is not an octal digit
        {"zz", 36, StrintParseNoError, 35 * 36 + 35, 2},
        {"4294967295", 0, StrintParseNoError, 4294967295, 10},
        {"0xFFFFFFFF", 0, StrintParseNoError, 0xFFFFFFFF, 10},
        {"0x1F", 16, StrintParseNoError, 31, 4},
        {"0b12", 16, StrintParseNoError, 0xB12, 4},  // not a binary prefix in base 16
        {"0x10", 10, StrintParseNoError, 0, 1},     // stops at 'x' as strtoul does
        {"-5", 0, StrintParseSignError, 0, 0},
        {"-0", 0, StrintParseSignError, 0, 0},
        {"+-5", 0, StrintParseSignError, 0, 0},
        {"--5", 0, StrintParseSignError, 0, 0},
        {"4294967296", 0, StrintParseOverflowError, 0, 0},
        {"0x100000000", 0, StrintParseOverflowError, 0, 0},
        {"99999999999999999999999999", 0, StrintParseOverflowError, 0, 0},
        {"", 0, StrintParseAbsentError, 0, 0},
        {"   ", 0, StrintParseAbsentError, 0, 0},
        {"abc", 0, StrintParseAbsentError, 0, 0},
        {"+", 0, StrintParseAbsentError, 0, 0},
        {"0x", 0, StrintParseAbsentError, 0, 0},
        {"0b2", 0, StrintParseAbsentError, 0, 0},
        {"- 5", 0, StrintParseSignError, 0, 0},
    };
    // clang-format on
    for(const Case& c : cases) {
        SCOPED_TRACE(std::string("'") + c.text + "' base " + std::to_string(c.base));
        // No row expects this value, so a successful parse that stores nothing fails as well.
        uint32_t out = 0xDEADBEEF;
        char* end = nullptr;
        EXPECT_EQ(strint_to_uint32(c.text, &end, &out, c.base), c.error);
        if(c.error == StrintParseNoError) {
            EXPECT_EQ(out, c.value);
            EXPECT_EQ(end, c.text + c.stopped_at);
        } else {
            EXPECT_EQ(out, 0xDEADBEEF) << "an error leaves the result alone";
        }
    }
}

// The limits are uneven: -2147483648 parses while 2147483648 overflows. " -012x" skips the space,
// reads octal 12 as 10, negates it and stops at offset 5, on the 'x'. A sign without a digit right
// after it counts as absent here, whereas the unsigned parser reports "- 5" as a sign error.
TEST(Strint, Signed) {
    const Case cases[] = {
        {"-5", 0, StrintParseNoError, -5, 2},
        {"+5", 0, StrintParseNoError, 5, 2},
        {"2147483647", 0, StrintParseNoError, 2147483647, 10},
        {"-2147483648", 0, StrintParseNoError, -2147483648LL, 11},
        {"-0x80000000", 0, StrintParseNoError, -2147483648LL, 11},
        {"-0", 0, StrintParseNoError, 0, 2},
        {" -012x", 0, StrintParseNoError, -10, 5},
        {"2147483648", 0, StrintParseOverflowError, 0, 0},
        {"-2147483649", 0, StrintParseOverflowError, 0, 0},
        {"0x80000000", 0, StrintParseOverflowError, 0, 0},
        {"-+1", 0, StrintParseSignError, 0, 0},
        {"-", 0, StrintParseAbsentError, 0, 0},
        {"- 5", 0, StrintParseAbsentError, 0, 0},
        {"x", 0, StrintParseAbsentError, 0, 0},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.text);
        int32_t out = 12345;
        char* end = nullptr;
        EXPECT_EQ(strint_to_int32(c.text, &end, &out, c.base), c.error);
        if(c.error == StrintParseNoError) {
            EXPECT_EQ(out, c.value);
            EXPECT_EQ(end, c.text + c.stopped_at);
        } else {
            EXPECT_EQ(out, 12345);
        }
    }
    // Both outputs are optional.
    EXPECT_EQ(strint_to_int32("7", nullptr, nullptr, 0), StrintParseNoError);
}

}  // namespace
