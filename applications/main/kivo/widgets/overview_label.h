// The overview of an Interval run on the front display: the work and the
// rest length side by side, each under its name, each column pulsing once
// in its accent colour (work first, rest a second later). Every call under
// the GUI lock; a NULL label is a crash.
#pragma once

#include <widget.h>

#include <cstdint>

typedef struct OverviewLabel OverviewLabel;

// Fills the parent.
OverviewLabel* overview_label_alloc(Widget* parent);
void overview_label_free(OverviewLabel* label);
Widget* overview_label_get_base(OverviewLabel* label);

// The lengths in minutes ("25m", "2h", "1:30") and the pulse started again.
void overview_label_set_intervals(OverviewLabel* label, uint32_t work_mn, uint32_t rest_mn);
