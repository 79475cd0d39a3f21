#include "back_display_convert.h"

#include <cmath>
#include <cstring>

namespace {

uint8_t l4_pair(const uint8_t* in) { return (uint8_t)((in[0] >> 4) | (in[1] & 0xF0)); }

}  // namespace

void buffer_l8_to_l4(uint8_t* out, const uint8_t* in, size_t out_size) {
    size_t i = 0;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // Four output bytes from eight input bytes at a time (the whole frame on every flush): each
    // 16-bit lane of the word is one pair, its left byte first.
    for(; i + 4 <= out_size; i += 4) {
        uint64_t v;
        std::memcpy(&v, in + 2 * i, sizeof v);
        uint64_t t = ((v >> 4) & 0x000F000F000F000Full) | ((v >> 8) & 0x00F000F000F000F0ull);
        t = (t | (t >> 8)) & 0x0000FFFF0000FFFFull;
        const uint32_t packed = (uint32_t)(t | (t >> 16));
        std::memcpy(out + i, &packed, sizeof packed);
    }
#endif
    for(; i < out_size; ++i) out[i] = l4_pair(in + 2 * i);
}

uint8_t back_display_brightness_to_contrast(int32_t brightness) {
    if(brightness > 100) brightness = 100;
    if(brightness < 0) brightness = 0;  // only 0..100 and 255 are ever stored
    return (uint8_t)(brightness * 117 / 100 + 1);
}

uint8_t back_display_sensor_level_to_contrast(uint8_t level) {
    if(level > 10) level = 10;
    // An exponential curve fitted to the panel's perceived brightness.
    float value = 7.1433773f * powf(1.3242648f, (float)level);
    uint8_t contrast = (uint8_t)((uint32_t)value % 256u);
    if(contrast == 0) return 1;
    return contrast > 118 ? 118 : contrast;
}
