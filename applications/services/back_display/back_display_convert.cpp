#include "back_display_convert.h"

#include <cmath>

void buffer_l8_to_l4(uint8_t* out, const uint8_t* in, size_t out_size) {
    for(size_t i = 0; i < out_size; ++i) {
        out[i] = (uint8_t)((in[2 * i] >> 4) | (in[2 * i + 1] & 0xF0));
    }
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
