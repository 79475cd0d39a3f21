// The progress bar: a fill over the bar's width, styled by each display's theme. A NULL handle is
// a crash.
#pragma once

#include <cstdint>

#include "widget.h"

typedef struct ProgressBar ProgressBar;

// 100 % x 100 % of the parent, empty.
ProgressBar* progress_bar_alloc(Widget* parent);
void progress_bar_free(ProgressBar* progress_bar);
Widget* progress_bar_get_base(ProgressBar* progress_bar);

// The fill covers `value` percent of the bar's width (below 0 as 0, above 100 as 100) and its
// whole height.
void progress_bar_set_value(ProgressBar* progress_bar, int32_t value);
