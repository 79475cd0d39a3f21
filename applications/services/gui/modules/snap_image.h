// The snapshot: a copy of the display's current frame, shown as a picture, optionally blurred
// and dimmed (the front display's RGB888 frames only). A NULL handle is a crash.
#pragma once

#include <cstdint>

#include "widget.h"

typedef struct SnapImage SnapImage;

typedef enum {
    SnapImageEffectBlur = 0,
    SnapImageEffectDim = 1,
    SnapImageEffectMax = 2,
} SnapImageEffect;

// The size of its display (content x content), black until the first capture.
SnapImage* snap_image_alloc(Widget* parent);
void snap_image_free(SnapImage* snap_image);
Widget* snap_image_get_base(SnapImage* snap_image);

// Applied at the next capture; 0 turns the effect off. Blur: strength / 127 passes of a 3 x 3
// box blur (none below 127, two from 254). Dim: mixed towards black by strength / 255.
void snap_image_set_effect(SnapImage* snap_image, SnapImageEffect effect, uint8_t strength);
// Copies the display's frame, then blurs and dims it as set. An effect on a display that is not
// RGB888 is a crash.
void snap_image_capture_display(SnapImage* snap_image);
