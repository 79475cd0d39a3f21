// The theme picker of the setup screens: the current theme's background
// (a still image or an animation) between two darkened edges with arrows,
// Up and Down stepping through a theme list. Every call under the GUI lock;
// a NULL picker is a crash.
#pragma once

#include "../helpers/theme_picker_model.h"

#include <widget.h>

#include <cstdint>

// Called after Up or Down with the index of the theme now shown.
typedef void (*ThemePickerCallback)(uint32_t index, void* context);

typedef struct ThemePicker ThemePicker;

// As large as the parent, with no list: it shows nothing until given one.
ThemePicker* theme_picker_alloc(Widget* parent);
void theme_picker_free(ThemePicker* picker);
Widget* theme_picker_get_base(ThemePicker* picker);
// The list stays the caller's and must outlive the picker or be replaced;
// NULL is an empty list. The current index is kept where the list has it,
// else the first theme is current. Shows the current theme.
void theme_picker_set_model(ThemePicker* picker, const ThemePickerModel* model);
void theme_picker_set_callback(ThemePicker* picker, ThemePickerCallback callback, void* context);
// Shows the theme at `index`: an Image theme's picture, an AnimImage
// theme's animation playing; a LottieAnim theme leaves the picture as it
// is. An index outside the list is ignored.
void theme_picker_set_current_item(ThemePicker* picker, uint32_t index);
