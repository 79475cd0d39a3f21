// The menu: a column of icon rows, each with a label, an optional sub-label and an arrow. Up
// focuses the next row, Down the previous one (neither wraps), Ok or Start calls the focused
// row's callback.
//
// Every call runs under the GUI lock or on the GUI thread; NULL handles and texts are crashes.
#pragma once

#include <cstdint>

#include "widget.h"

typedef struct Menu Menu;

typedef void (*MenuItemCallback)(uint32_t index, void* context);

Menu* menu_alloc(Widget* parent);
void menu_free(Menu* menu);
Widget* menu_get_base(Menu* menu);

// Appends a row and adds it to the focus group (the first row takes the focus). `label` and
// `icon_source` (an image path) are required. A non-NULL `sub_label` shows beside the label (an
// empty one shows nothing) and gives the row the arrow ">"; NULL gives neither a text.
void menu_add_item(Menu* menu, const char* label, const char* sub_label, const char* icon_source, uint32_t index,
                   MenuItemCallback callback, void* context);

// The position of the focused row among the rows; the row count when no row is focused.
uint32_t menu_get_selected_item_index(const Menu* menu);
// Focuses the row at `index` (at or above the row count is a crash). A menu that does not snap
// its rows scrolls to the row's top without animation.
void menu_set_selected_item_index(Menu* menu, uint32_t index);
