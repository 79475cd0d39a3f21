// The flex layout: a container that fills its parent and lays its children out in a row or a
// column; every child created in it spans the layout across the flow (100 % high in a row,
// 100 % wide in a column).
//
// Every call runs under the GUI lock or on the GUI thread; NULL handles are crashes.
#pragma once

#include <cstdint>

#include "widget.h"

typedef struct FlexLayout FlexLayout;

typedef enum {
    FlexLayoutTypeRow = 0,
    FlexLayoutTypeColumn = 1,
    FlexLayoutTypeMax = 2,
} FlexLayoutType;

FlexLayout* flex_layout_alloc(Widget* parent, FlexLayoutType type);
void flex_layout_free(FlexLayout* layout);
Widget* flex_layout_get_base(FlexLayout* layout);

// The gap between the items along the flow.
void flex_layout_set_spacing(FlexLayout* layout, int32_t spacing);
// The share of the free room the child takes; a widget that is not a direct child of the layout
// is left as it is.
void flex_layout_set_child_widget_grow(FlexLayout* layout, Widget* child, uint8_t grow);
