#include "theme_picker_model.h"

#include <zelk/core/check.h>

#include <vector>

struct ThemePickerModel {
    std::vector<KivoTheme*> items;
};

ThemePickerModel* theme_picker_model_alloc() { return new ThemePickerModel(); }

void theme_picker_model_free(ThemePickerModel* model) {
    zelk_check(model);
    for(KivoTheme* theme : model->items) kivo_theme_free(theme);
    delete model;
}

void theme_picker_model_add_item(ThemePickerModel* model, const KivoTheme* theme) {
    zelk_check(model);
    model->items.push_back(kivo_theme_alloc_set(theme));
}

const KivoTheme* theme_picker_model_get_item(const ThemePickerModel* model, uint32_t index) {
    zelk_check(model);
    zelk_check(index < model->items.size());
    return model->items[index];
}

uint32_t theme_picker_model_get_item_count(const ThemePickerModel* model) {
    zelk_check(model);
    return (uint32_t)model->items.size();
}

uint32_t theme_picker_model_get_item_index(const ThemePickerModel* model, const KivoTheme* theme) {
    zelk_check(model);
    for(uint32_t i = 0; i < model->items.size(); ++i) {
        if(kivo_theme_is_equal(model->items[i], theme)) return i;
    }
    return THEME_PICKER_MODEL_NOT_FOUND;
}
