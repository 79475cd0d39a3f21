// The list of themes a theme picker offers: owned copies, in the order added.
#pragma once

#include "../kivo_theme.h"

#include <cstdint>

#define THEME_PICKER_MODEL_NOT_FOUND ((uint32_t)-1)

typedef struct ThemePickerModel ThemePickerModel;

ThemePickerModel* theme_picker_model_alloc();
// Frees every copy.
void theme_picker_model_free(ThemePickerModel* model);
// Appends a copy of `theme`.
void theme_picker_model_add_item(ThemePickerModel* model, const KivoTheme* theme);
// An index at or above the count is a crash.
const KivoTheme* theme_picker_model_get_item(const ThemePickerModel* model, uint32_t index);
uint32_t theme_picker_model_get_item_count(const ThemePickerModel* model);
// The first item with the theme's name, else THEME_PICKER_MODEL_NOT_FOUND.
uint32_t theme_picker_model_get_item_index(const ThemePickerModel* model, const KivoTheme* theme);

// The themes a user can pick: the built-in "default" first, then every
// other folder of the themes folder, in directory order, whose name the
// name rule takes and which reads as a theme (kivo_theme_read). Names are read whole,
// so a longer name is refused rather than cut to one the rule takes. Waits
// for the record "storage".
void theme_picker_model_add_card_themes(ThemePickerModel* model);
