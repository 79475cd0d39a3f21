// The submenu: a column of plain text rows with a cursor. Up focuses the next row, Down the
// previous one (neither wraps), Ok or Start calls the focused row's callback.
//
// Every call runs under the GUI lock or on the GUI thread; NULL handles and texts are crashes.
#pragma once

#include <cstdint>

#include "widget.h"

typedef struct Submenu Submenu;

typedef void (*SubmenuItemCallback)(uint32_t index, void* context);

Submenu* submenu_alloc(Widget* parent);
void submenu_free(Submenu* submenu);
Widget* submenu_get_base(Submenu* submenu);

// Appends a row (its label wraps) and adds it to the focus group; the first row takes the focus.
void submenu_add_item(Submenu* submenu, const char* label, uint32_t index, SubmenuItemCallback callback, void* context);
