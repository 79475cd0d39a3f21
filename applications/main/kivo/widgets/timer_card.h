// The timer card on the back display: "ACTIVE" between two marks, the
// front display mirrored below it, and the time left under the mirror.
// Every call under the GUI lock; a NULL card is a crash.
#pragma once

#include <widget.h>

#include <cstdint>

#define TIMER_CARD_LEFT_IMAGE_PATH "/ext/apps_assets/kivo/images/active_indicator_left_28x7.bin"
#define TIMER_CARD_RIGHT_IMAGE_PATH "/ext/apps_assets/kivo/images/active_indicator_right_28x7.bin"

typedef struct TimerCard TimerCard;

TimerCard* timer_card_alloc(Widget* parent);
void timer_card_free(TimerCard* card);
Widget* timer_card_get_base(TimerCard* card);
// Shows or hides the header ("ACTIVE" and its marks) and the time, each
// keeping its place.
void timer_card_show_header(TimerCard* card, bool show);
void timer_card_show_time(TimerCard* card, bool show);
// "MM:SS" under an hour, else "H:MM:SS".
void timer_card_set_time(TimerCard* card, uint32_t seconds);
