// The end-of-run summary on the Ending screen: a dark rounded box in which
// one red bar per cycle (ten at most) lights up after the other, each with
// a white flash, before the completed callback runs. Every call under the
// GUI lock; a NULL view is a crash.
#pragma once

#include <widget.h>

#include <cstdint>

// The most bars the box holds; a longer run shows this many.
#define SUMMARY_VIEW_ELEMENTS_MAX 10
// The bars share this width between them; each is this high.
#define SUMMARY_VIEW_WIDTH 70
#define SUMMARY_VIEW_ELEMENT_HEIGHT 7

typedef void (*SummaryViewCompletedCallback)(void* context);

typedef struct SummaryView SummaryView;

// Sized by its bars and a 1 px border round them; empty at first.
SummaryView* summary_view_alloc(Widget* parent);
void summary_view_free(SummaryView* view);
Widget* summary_view_get_base(SummaryView* view);
// Replaces the bars with min(count, 10) of them and starts the sequence:
// after 500 ms the bars are reached one after the other within 1000 ms
// (slow at first); each reached bar fades in over 500 ms while its white
// cover flashes. The completed callback runs once the last bar is in, and
// 500 ms after the start when there is no bar (a count of 0).
void summary_view_set_cycles_count(SummaryView* view, uint32_t count);
void summary_view_set_completed_callback(SummaryView* view, SummaryViewCompletedCallback callback, void* context);
