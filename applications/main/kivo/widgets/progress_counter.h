// The interval counter between two intervals of a run: "done/total" on the
// front display, the done count rolling in from the one before it. Every
// call under the GUI lock; a NULL counter is a crash.
#pragma once

#include <widget.h>

#include <cstdint>

typedef struct ProgressCounter ProgressCounter;

// Sized by its texts.
ProgressCounter* progress_counter_alloc(Widget* parent);
void progress_counter_free(ProgressCounter* counter);
Widget* progress_counter_get_base(ProgressCounter* counter);

// Shows done - 1 next to "/total" and, 500 ms later, rolls to done. Done 0
// is a crash: there is nothing to roll from, and the scenes show no counter
// then (kivo_progress_counter_values).
void progress_counter_set_values(ProgressCounter* counter, uint32_t done, uint32_t total);
