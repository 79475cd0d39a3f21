// Strict text-to-number parsing: the whole number must fit, a sign where
// none is allowed is an error, and the caller learns where parsing stopped.
#pragma once

#include <cstdint>

typedef enum {
    StrintParseNoError = 0,
    StrintParseSignError = 1,
    StrintParseAbsentError = 2,
    StrintParseOverflowError = 3,
} StrintParseError;

// Leading white space is skipped, then one optional '+' or '-'. With
// `base` 0 the base follows the prefix: "0x"/"0X" 16, "0b"/"0B" 2, "0" 8,
// else 10. A non-zero `base` (2 to 36) is used as given; a prefix is then
// skipped only when it names that same base, so "0b12" in base 16 is
// 0xB12. Parsing stops at the first character that is not a digit of the
// base; `end` (may be NULL) gets its address. `out` (may be NULL) is
// written only on success.
StrintParseError strint_to_uint32(const char* str, char** end, uint32_t* out, uint8_t base);
StrintParseError strint_to_int32(const char* str, char** end, int32_t* out, uint8_t base);
