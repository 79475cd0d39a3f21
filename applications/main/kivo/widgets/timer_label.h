// The time left on the front display: minutes and seconds (or hours and
// minutes, with the seconds beside them) above "LEFT", with a gradient
// background that slides in and out, and a colour that warns of the end.
// Every call under the GUI lock; a NULL label or preset is a crash.
#pragma once

#include "timer_label_preset.h"

#include <widget.h>

#include <cstdint>

typedef struct TimerLabel TimerLabel;

// The label is as wide as its text and the 10 px before it; hiding slides
// the gradient this far to the right, out of the text's way.
#define TIMER_LABEL_WIDTH 40

TimerLabel* timer_label_alloc(Widget* parent);
void timer_label_free(TimerLabel* label);
Widget* timer_label_get_base(TimerLabel* label);
// Under an hour "MM:SS"; from an hour "H:MM" (a condensed font from 10
// hours) with the seconds "SS" beside it. At 4 s the text fades to the
// preset's base colour; at 3 s and below each second blinks; above 4 s it is
// white.
void timer_label_set_time(TimerLabel* label, uint32_t seconds);
void timer_label_set_preset(TimerLabel* label, const TimerLabelPreset* preset);
void timer_label_enable_background(TimerLabel* label, bool enable);
// Showing a shown label or hiding a hidden one does nothing.
void timer_label_show(TimerLabel* label, bool animate);
void timer_label_hide(TimerLabel* label, bool animate);
