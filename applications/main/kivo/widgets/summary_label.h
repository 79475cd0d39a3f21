// The end-of-run summary on the Finish screen: a row of a red tick and the
// cycles done ("4/4"), and the message "Well done!", shown one at a time
// and swapped by a short slide and fade. Every call under the GUI lock; a
// NULL label is a crash.
#pragma once

#include <widget.h>

#include <cstdint>

#define SUMMARY_LABEL_TICK_PATH "/ext/apps_assets/kivo/images/tick_red_6x5.bin"
#define SUMMARY_LABEL_MESSAGE "Well done!"
// The swap's length; the slide covers SUMMARY_LABEL_SLIDE_PX.
#define SUMMARY_LABEL_SWITCH_MS 250
#define SUMMARY_LABEL_SLIDE_PX 7

typedef struct SummaryLabel SummaryLabel;

// As wide as the parent and as high as its text; at first the message is
// shown and the row is transparent.
SummaryLabel* summary_label_alloc(Widget* parent);
void summary_label_free(SummaryLabel* label);
Widget* summary_label_get_base(SummaryLabel* label);
// "n/n" in the row, which is shown at once; the message is hidden and is
// the next to be shown.
void summary_label_set_cycles_count(SummaryLabel* label, uint32_t count);
// Fades the hidden one in while it slides down into place and the shown one
// out while it slides up; the next call swaps them back. A call while a swap
// is running finishes that swap first.
void summary_label_switch_display(SummaryLabel* label);
