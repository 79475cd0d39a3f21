// The colours of the time label's last seconds.
#pragma once

#include <toolbox/color.h>

typedef struct {
    struct {
        Color base;   // the colour of the last seconds
        Color blink;  // the colour each of the last seconds blinks to
    } countdown_colors;
} TimerLabelPreset;
