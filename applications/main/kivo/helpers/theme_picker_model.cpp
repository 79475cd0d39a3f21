/*
 * Keeps a vector of heap copies of themes, which the model owns and frees. The card's themes are
 * added in two passes: valid folder names are gathered while the folder is open, then each is read
 * into one scratch theme and copied into the list if the read succeeds.
 */
#include "theme_picker_model.h"

#include <storage.h>

#include <zelk/core/check.h>
#include <zelk/core/record.h>

#include <cstring>
#include <string>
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
    // The pointer stays the model's and holds until the model is freed: adding items may move the
    // vector's pointers, but not the themes.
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

void theme_picker_model_add_card_themes(ThemePickerModel* model) {
    zelk_check(model);
    KivoTheme* theme = kivo_theme_alloc_default();
    // Added before the card is looked at, so the list has this item even when the folder cannot be
    // opened.
    theme_picker_model_add_item(model, theme);

    // The names first, the themes after: reading a theme opens the storage
    // service for calls of its own while the folder is not held open.
    std::vector<std::string> names;
    {
        StorageRecord record;
        File* dir = storage_file_alloc(record.get());
        if(storage_dir_open(dir, KIVO_THEMES_PATH)) {
            // Room for any name the card's file systems hold (255 characters).
            char name[256];
            FileInfo info;
            while(storage_dir_read(dir, &info, name, sizeof name)) {
                // "default" is the built-in theme, listed already.
                if(file_info_is_dir(&info) && kivo_theme_name_is_valid(name) &&
                   strcmp(name, KIVO_THEME_DEFAULT_NAME) != 0) {
                    names.emplace_back(name);
                }
            }
        }
        // Outside the if, because the handle was allocated whether or not the folder opened.
        storage_file_free(dir);
    }

    for(const std::string& name : names) {
        // Adding makes a copy, so reading the next name into the same scratch theme leaves earlier
        // items as they are. A folder that does not read is skipped.
        if(kivo_theme_read(theme, name.c_str())) theme_picker_model_add_item(model, theme);
    }
    kivo_theme_free(theme);
}
