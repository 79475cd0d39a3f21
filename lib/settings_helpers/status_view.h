// The status view of the settings applications: an icon (a still image or an ".anim"
// animation) with a header and a line of additional text below or beside it. The display's
// theme places the parts: centred one above the other on the back display, at the left middle
// with the texts 10 pixels to the right on the front.
//
// Every call runs under the GUI lock or on the GUI thread; a NULL handle or text is a crash.
#pragma once

#include <widget.h>

typedef struct StatusView StatusView;

// 100 % x 100 % of the parent; no icon, empty texts.
StatusView* status_view_alloc(Widget* parent);
void status_view_free(StatusView* view);
Widget* status_view_get_base(StatusView* view);

// A path ending in ".anim" plays the animation (looping) in place of the still image; any other
// path shows the still image and hides the animation.
void status_view_set_icon(StatusView* view, const char* path);
void status_view_set_header(StatusView* view, const char* text);
void status_view_set_additional_text(StatusView* view, const char* text);
// The header keeps to the room right of where the theme put it and, wider than that, runs round
// (a circular scroll) instead of being cut: for the front matrix, where few texts fit.
void status_view_set_header_runs_round(StatusView* view);
