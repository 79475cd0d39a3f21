// How the transition overlay plays a change of screen on the front display:
// a colour or a mask animation faded in over the frozen old picture and out
// over the new one, with an optional press of the old picture.
#pragma once

#include <toolbox/color.h>

#include <cstdint>

typedef enum : uint8_t {
    TransitionOverlayTypeColor = 0,
    TransitionOverlayTypeMask = 1,
} TransitionOverlayType;

typedef enum : uint8_t {
    TransitionOverlayBlendModeNormal = 0,
    TransitionOverlayBlendModeMultiply = 1,
    TransitionOverlayBlendModeAdd = 2,
} TransitionOverlayBlendMode;

typedef enum : uint8_t {
    TransitionOverlayEffectNone = 0,
    TransitionOverlayEffectPress = 1,
} TransitionOverlayEffect;

typedef struct {
    uint32_t in_ms;
    uint32_t out_ms;
} TransitionOverlayTimings;

typedef struct {
    TransitionOverlayType type;
    TransitionOverlayBlendMode blend_mode;
    TransitionOverlayTimings timings;
    TransitionOverlayEffect effect;
    union {
        Color color;            // type Color
        const char* file_path;  // type Mask: the mask animation
    } mask;
} TransitionOverlayPreset;
