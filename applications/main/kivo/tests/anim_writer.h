// ".anim" files made by the focus-timer widget tests: RGB888 frames from a
// function of (frame, x, y), with the frame's index in the blue channel of
// its top-left pixel so that a test reads which frame is shown.
#pragma once

#include <kernel/host.h>

#include <cstdint>
#include <functional>
#include <string>

struct AnimRgb {
    uint8_t r, g, b;
};

inline std::string anim_file_bytes(uint32_t width, uint32_t height, uint32_t frames, uint32_t fps,
                                   const std::function<AnimRgb(uint32_t frame, uint32_t x, uint32_t y)>& pixel) {
    KernHostHeapScope host_heap;
    std::string s;
    for(uint32_t word : {105u, 0u, fps, 3u, width, height, frames})
        for(int b = 0; b < 4; b++) s.push_back(char(word >> (8 * b)));
    for(uint32_t f = 0; f < frames; f++)
        for(uint32_t y = 0; y < height; y++)
            for(uint32_t x = 0; x < width; x++) {
                AnimRgb c = pixel(f, x, y);
                if(x == 0 && y == 0) c.b = uint8_t(f);
                s.push_back(char(c.b));
                s.push_back(char(c.g));
                s.push_back(char(c.r));
            }
    return s;
}
