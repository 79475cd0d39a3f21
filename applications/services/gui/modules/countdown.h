// The live countdown: the time left until a moment, or the time since one, read from the
// real-time clock and shown as "HH:MM:SS" or "MM:SS". It checks the clock every 100 ms and
// reformats only when the clock's second has changed. A NULL handle is a crash.
#pragma once

#include <ctime>

#include "widget.h"

typedef struct Countdown Countdown;

typedef enum {
    CountdownDirectionTimeLeft = 0,
    CountdownDirectionTimeSince = 1,
    CountdownDirectionMAX = 2,
} CountdownDirection;

typedef enum {
    CountdownShowHourAlways = 0,
    CountdownShowHourWhenNonZero = 1,
    CountdownShowHourMAX = 2,
} CountdownShowHour;

// Sized by its text (content x content); shows nothing until it begins.
Countdown* countdown_alloc(Widget* parent);
void countdown_free(Countdown* countdown);
Widget* countdown_get_base(Countdown* countdown);

// Colour and, from its alpha, the text's opacity.
void countdown_set_text_color(Countdown* countdown, Color color);
// Counts towards (TimeLeft) or from (TimeSince) `time`, in seconds since 1970 on the real-time
// clock. The new text shows at once, also when the countdown began earlier in the same second.
// A time left that has passed shows as zero; hours from 100 on take as many digits as they need.
void countdown_begin(Countdown* countdown, time_t time, CountdownDirection direction, CountdownShowHour hours);
