// Number conversions shared by the settings and snapshot codecs. JSON
// numbers arrive as doubles of any size; converting one that is out of the
// target's range is undefined in C++, so every conversion clamps first.
#pragma once

#include <cmath>
#include <cstdint>

namespace kivo_timer_json {

// Fraction dropped; below 0 (and NaN) gives 0, above 4294967295 gives that.
inline uint32_t to_u32(double value) {
    if(!(value > 0.0)) return 0;
    if(value >= 4294967295.0) return UINT32_MAX;
    return static_cast<uint32_t>(value);
}

// Fraction dropped; clamped to the 64-bit range (NaN gives 0).
inline int64_t to_i64(double value) {
    if(std::isnan(value)) return 0;
    // 2^63 is exactly representable; INT64_MAX is not.
    if(value >= 9223372036854775808.0) return INT64_MAX;
    if(value <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(value);
}

}  // namespace kivo_timer_json
