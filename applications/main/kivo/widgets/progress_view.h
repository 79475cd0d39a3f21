// The progress of an Interval run on the front display: a row of thin bars,
// work and rest in turn, the intervals done in their colours and the one to
// come highlighted or growing in. Every call under the GUI lock; a NULL view
// is a crash.
#pragma once

#include <widget.h>

#include <cstdint>

typedef struct ProgressView ProgressView;

// As wide as its parent, 3 px high; empty until given a progress.
ProgressView* progress_view_alloc(Widget* parent);
void progress_view_free(ProgressView* view);
Widget* progress_view_get_base(ProgressView* view);

// 2 x cycles_count - 1 bars. Bars up to `interval_idx` (negative: none) are
// done; without `wait_next` the one at `interval_idx` grows in, with it they
// are dimmed and the next one blinks. The counts come from the timer, which
// takes them from files and peers: a count of 0 or above KIVO_APP_CYCLES_MAX
// leaves the row empty, and an index past the run counts as its last bar.
void progress_view_set_progress(ProgressView* view, int32_t interval_idx, uint32_t cycles_count, bool wait_next);
