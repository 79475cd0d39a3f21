/*
 * Converts text to 32-bit integers with explicit errors instead of a silent wrap. Both public
 * functions hand their range to one parser, which works on an unsigned 64-bit magnitude and a
 * separate sign. They store the result only on success, so the caller's value is unchanged after
 * an error, and the output pointer may be null.
 */
#include "strint.h"

#include <zelk/core/check.h>

namespace {

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// 99 is above the largest base, 36, so any other character ends the number.
int digit_value(char c) {
    if(c >= '0' && c <= '9') return c - '0';
    if(c >= 'a' && c <= 'z') return c - 'a' + 10;
    if(c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

// Parses the magnitude; `limit` is the largest magnitude allowed.
StrintParseError parse(const char* str, char** end, uint64_t limit_positive, uint64_t limit_negative,
                       bool allow_negative, uint64_t* magnitude, bool* negative, uint8_t base) {
    zelk_check(str != nullptr);
    zelk_check(base == 0 || (base >= 2 && base <= 36));
    const char* p = str;
    // Sign errors return before any digit is read and leave the end pointer at the start of the
    // text.
    if(end) *end = const_cast<char*>(str);
    while(is_space(*p)) p++;
    *negative = false;
    if(*p == '+' || *p == '-') {
        *negative = *p == '-';
        p++;
    }
    if(*p == '+' || *p == '-') return StrintParseSignError;
    if(*negative && !allow_negative) return StrintParseSignError;

    unsigned inferred = 10;
    const char* after_prefix = p;
    if(p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        inferred = 16;
        after_prefix = p + 2;
    } else if(p[0] == '0' && (p[1] == 'b' || p[1] == 'B')) {
        inferred = 2;
        after_prefix = p + 2;
    } else if(p[0] == '0') {
        inferred = 8;
        after_prefix = p + 1;
    }
    unsigned used = base ? base : inferred;
    // A prefix for another base is made of digits (or stops the number).
    bool lone_zero = false;
    // A prefix is skipped only when it matches the base in use. In base 16, "0b1" is read as the
    // digits 0, b, 1 and gives 177; in base 10, "0x10" gives 0 and stops at the x.
    if(used == inferred) {
        // The leading 0 is skipped as an octal prefix, so "0" alone has no digits left; this flag
        // still lets it count as zero.
        lone_zero = inferred == 8;
        p = after_prefix;
    }

    uint64_t value = 0;
    const uint64_t limit = *negative ? limit_negative : limit_positive;
    bool overflow = false;
    const char* digits = p;
    for(int d; (d = digit_value(*p)) < static_cast<int>(used); p++) {
        value = value * used + d;
        if(value > limit) {
            overflow = true;
            // Parsing goes on after an overflow so that the end pointer lands behind the whole
            // number.
            value = limit + 1;  // stays bounded however many digits follow
        }
    }
    if(end) *end = const_cast<char*>(p);
    // A sign or a "0x" with no digit after it is not a number, so the end pointer goes back to the
    // start.
    if(p == digits && !lone_zero) {
        if(end) *end = const_cast<char*>(str);
        return StrintParseAbsentError;
    }
    if(overflow) return StrintParseOverflowError;
    *magnitude = value;
    return StrintParseNoError;
}

}  // namespace

StrintParseError strint_to_uint32(const char* str, char** end, uint32_t* out, uint8_t base) {
    uint64_t magnitude;
    bool negative;
    StrintParseError err = parse(str, end, 0xFFFFFFFFu, 0, false, &magnitude, &negative, base);
    if(err == StrintParseNoError && out) *out = static_cast<uint32_t>(magnitude);
    return err;
}

StrintParseError strint_to_int32(const char* str, char** end, int32_t* out, uint8_t base) {
    uint64_t magnitude;
    bool negative;
    // The negative limit is one larger, so "-2147483648" is accepted while "2147483648" overflows.
    // Negating in 64 bits keeps that lowest value representable.
    StrintParseError err = parse(str, end, 0x7FFFFFFFu, 0x80000000u, true, &magnitude, &negative, base);
    if(err == StrintParseNoError && out) {
        *out = negative ? static_cast<int32_t>(-static_cast<int64_t>(magnitude)) : static_cast<int32_t>(magnitude);
    }
    return err;
}
