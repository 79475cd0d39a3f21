// What the timer indicator shows: up to three layers, each left out when
// its path is NULL: a looping background animation, a Lottie progress
// animation whose offset slot follows the interval's progress, and a
// foreground image.
#pragma once

#include "timer_indicator_slot.h"

#include <cstdint>

typedef struct {
    const char* anim_path;
} TimerIndicatorBgConfig;

typedef struct {
    const char* lottie_path;
    TimerIndicatorProgressDirection direction;
    uint8_t start_offset_px;
    uint8_t end_offset_px;
} TimerIndicatorProgressConfig;

typedef struct {
    const char* image_path;
} TimerIndicatorFgConfig;

typedef struct {
    TimerIndicatorBgConfig background_config;
    TimerIndicatorProgressConfig progress_config;
    TimerIndicatorFgConfig foreground_config;
} TimerIndicatorPreset;

// A change of preset played as an animation while the indicator's width
// moves from one size to the other.
typedef struct {
    const char* anim_path;
    uint32_t duration_ms;
    int32_t start_width_px;
    int32_t end_width_px;
} TimerIndicatorTransition;
