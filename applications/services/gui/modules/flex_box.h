// Two flex containers: the flex box, sized by its content, and the flex layout, which fills its
// parent and stretches its children across its flow.
//
// Every call runs under the GUI lock or on the GUI thread; NULL handles are crashes.
#pragma once

#include <cstdint>

#include "widget.h"

typedef struct FlexBox FlexBox;

typedef enum {
    FlexBoxFlowRow = 0,
    FlexBoxFlowColumn = 1,
    FlexBoxFlowMax = 2,
} FlexBoxFlow;

// The library's flex alignments.
typedef enum {
    FlexBoxAlignStart = 0,
    FlexBoxAlignEnd = 1,
    FlexBoxAlignCenter = 2,
    FlexBoxAlignMax = 3,
} FlexBoxAlign;

// A new box is not yet a flex container: set its flow first.
FlexBox* flex_box_alloc(Widget* parent);
void flex_box_free(FlexBox* box);
Widget* flex_box_get_base(FlexBox* box);

// Makes the box a flex container of that flow.
void flex_box_set_flow(FlexBox* box, FlexBoxFlow flow);
// Both need a box that is a flex container already.
void flex_box_set_align(FlexBox* box, FlexBoxAlign main, FlexBoxAlign cross);
// The gap between the items along the flow.
void flex_box_set_spacing(FlexBox* box, int32_t spacing);
