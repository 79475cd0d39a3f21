// The timer indicator on the front display: the layers of a preset stacked
// at the left (background animation, progress animation, foreground image).
// Every call under the GUI lock; a NULL indicator or preset is a crash.
#pragma once

#include "timer_indicator_preset.h"

#include <widget.h>

typedef struct TimerIndicator TimerIndicator;

// As wide and high as its layers.
TimerIndicator* timer_indicator_alloc(Widget* parent);
void timer_indicator_free(TimerIndicator* indicator);
Widget* timer_indicator_get_base(TimerIndicator* indicator);
// Replaces the layers by those the preset names. With a transition the old
// layers go at once, the transition's animation plays once while the width
// moves, and the preset's layers come when it has moved.
void timer_indicator_set_preset(TimerIndicator* indicator, const TimerIndicatorPreset* preset,
                                const TimerIndicatorTransition* transition);
// Moves the progress animation's offset for a progress of 0..1 (anything
// else is taken as the nearest end, NaN as 0); nothing without a progress
// animation.
void timer_indicator_set_progress(TimerIndicator* indicator, float progress);
// Kept for the scenes' calls; the layers' animations never stop.
void timer_indicator_enable_animations(TimerIndicator* indicator);
