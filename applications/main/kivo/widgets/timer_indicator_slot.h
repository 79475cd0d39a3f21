// The timer indicator's progress as the override of its progress
// animation's offset slot: the one place where a progress becomes slot text.
#pragma once

#include <cstddef>
#include <cstdint>

typedef enum : uint8_t {
    TimerIndicatorProgressDirectionHorizontal = 0,
    TimerIndicatorProgressDirectionVertical = 1,
} TimerIndicatorProgressDirection;

// The slot text holds at most this many characters.
#define TIMER_INDICATOR_SLOT_TEXT_LENGTH 73

// A progress within 0..1; anything else (NaN, infinities, values outside)
// is taken as the nearest end, NaN as 0, so that no offset beyond the
// animation's range and no "nan" reaches the slot.
float timer_indicator_clamp_progress(float progress);

// Writes { "hor_offset" | "ver_offset": { "p": { "k": [x, y] } } } for the
// offset start + (end - start) x progress into `out` (`size` bytes, at
// least TIMER_INDICATOR_SLOT_TEXT_LENGTH + 1). A direction outside the
// enumeration is a crash.
void timer_indicator_format_slot(char* out, size_t size, TimerIndicatorProgressDirection direction,
                                 uint8_t start_offset_px, uint8_t end_offset_px, float progress);
