// The dialog: a main text, an optional second line and two options. Up focuses the next option,
// Down the previous one (neither wraps), Ok or Start reports the focused option.
//
// Every call runs under the GUI lock or on the GUI thread; NULL handles and texts are crashes.
#pragma once

#include <cstdint>

#include <toolbox/color.h>

#include "widget.h"

typedef struct Dialog Dialog;

typedef void (*DialogCallback)(uint8_t option, void* context);

Dialog* dialog_alloc(Widget* parent);
void dialog_free(Dialog* dialog);
Widget* dialog_get_base(Dialog* dialog);

// The main text, wrapping.
void dialog_set_text(Dialog* dialog, const char* text);
// The second line, cut with dots where it is too long; NULL hides it (it starts hidden).
void dialog_set_text_sub(Dialog* dialog, const char* text);
void dialog_set_options(Dialog* dialog, const char* text_0, const char* text_1);
// The text colour of each option's label and arrow while it is focused.
void dialog_set_option_colors(Dialog* dialog, Color color_0, Color color_1);
// Focuses option 0 or 1; any other index is a crash.
void dialog_select_option(Dialog* dialog, uint8_t index);
void dialog_set_calback(Dialog* dialog, DialogCallback callback, void* context);
