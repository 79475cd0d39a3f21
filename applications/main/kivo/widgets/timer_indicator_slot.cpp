/*
 * Turns a progress into the JSON text that moves one axis of the offset, leaving the other axis at
 * 0.
 */
#include "timer_indicator_slot.h"

#include <zelk/core/check.h>

#include <cmath>
#include <cstdio>

float timer_indicator_clamp_progress(float progress) {
    // NaN fails every comparison, so without its own test it would be returned unchanged.
    if(std::isnan(progress) || progress < 0.0f) return 0.0f;
    if(progress > 1.0f) return 1.0f;
    return progress;
}

void timer_indicator_format_slot(char* out, size_t size, TimerIndicatorProgressDirection direction,
                                 uint8_t start_offset_px, uint8_t end_offset_px, float progress) {
    zelk_check(out);
    zelk_check(size > TIMER_INDICATOR_SLOT_TEXT_LENGTH);
    // The end may lie below the start: from 10 to 2, progress 0.25 gives 8.
    const float offset = (float)start_offset_px +
                         ((float)end_offset_px - (float)start_offset_px) * timer_indicator_clamp_progress(progress);
    const char* key = nullptr;
    float x = 0.0f;
    float y = 0.0f;
    switch(direction) {
    case TimerIndicatorProgressDirectionHorizontal:
        key = "hor_offset";
        x = offset;
        break;
    case TimerIndicatorProgressDirectionVertical:
        key = "ver_offset";
        y = offset;
        break;
    default: zelk_crash("Invalid TimerIndicatorProgressDirection value");
    }
    // The longest text, with 255.00 on one axis, has 62 characters and fits.
    snprintf(out, TIMER_INDICATOR_SLOT_TEXT_LENGTH + 1, "{ \"%s\": {  \"p\": {   \"k\": [     %.2f,     %.2f   ]}}}",
             key, (double)x, (double)y);
}
