// The SetupTheme scene: the themes of the card, the built-in one first, in a
// picker on both displays; each step makes the shown theme the
// application's. Ok, Start or Back go back to Setup, and leaving saves the
// choice in the preset's settings file.
#include "kivo_scenes.h"
#include "helpers/theme_picker_model.h"
#include "widgets/theme_picker.h"

#include <zelk/core/log.h>

#include <cstdio>

namespace {

struct KivoSceneSetupThemeData {
    ThemePickerModel* picker_model;
    ThemePicker* front_picker;
    ThemePicker* back_picker;
};

KivoSceneSetupThemeData* scene_data(KivoApp* app) {
    return static_cast<KivoSceneSetupThemeData*>(
        scene_manager_get_scene_data(app->scene_manager, KivoAppSceneIdSetupTheme));
}

// The picker's index travels as a custom event below KivoCustomEventIndexMax,
// so the list holds at most that many themes: an index at or above it would
// read as another event (the Start key's, for one).
ThemePickerModel* build_model() {
    ThemePickerModel* all = theme_picker_model_alloc();
    theme_picker_model_add_card_themes(all);
    ThemePickerModel* model = theme_picker_model_alloc();
    const uint32_t count = theme_picker_model_get_item_count(all);
    for(uint32_t i = 0; i < count && i < KivoCustomEventIndexMax; i++) {
        theme_picker_model_add_item(model, theme_picker_model_get_item(all, i));
    }
    if(count > KivoCustomEventIndexMax) {
        ZELK_LOG_W(KIVO_APP_TAG, "Only the first %u of %lu themes are offered", unsigned(KivoCustomEventIndexMax),
                   (unsigned long)count);
    }
    theme_picker_model_free(all);
    return model;
}

// On the GUI thread, under the GUI lock.
bool input_callback(const InputEvent* event, void* context) {
    if(event->type != InputTypeShort) return false;
    auto* app = static_cast<KivoApp*>(context);
    if(event->key == InputKeyOk) {
        kivo_send_custom_event(app, KivoCustomEventOkShortPressed);
        return true;
    }
    if(event->key == InputKeyStart) {
        kivo_send_custom_event(app, KivoCustomEventStartShortPressed);
        return true;
    }
    return false;
}

void picker_callback(uint32_t index, void* context) { kivo_send_custom_event(static_cast<KivoApp*>(context), index); }

ThemePicker* add_picker(Widget* parent, const ThemePickerModel* model, uint32_t current_idx) {
    ThemePicker* picker = theme_picker_alloc(parent);
    widget_set_align(theme_picker_get_base(picker), AlignCenter);
    // The list shows its first theme; another current one is shown instead.
    theme_picker_set_model(picker, model);
    if(current_idx != THEME_PICKER_MODEL_NOT_FOUND && current_idx != 0) {
        theme_picker_set_current_item(picker, current_idx);
    }
    return picker;
}

void on_enter(void* context) {
    auto* app = static_cast<KivoApp*>(context);
    KivoSceneSetupThemeData* data = scene_data(app);
    data->picker_model = build_model();
    const uint32_t current_idx = theme_picker_model_get_item_index(data->picker_model, app->theme);

    gui_lock(app->gui);
    gui_layer_add_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), input_callback, app);
    // Both pickers take Up and Down and step together; the front one reports.
    data->front_picker = add_picker(app->front_window, data->picker_model, current_idx);
    theme_picker_set_callback(data->front_picker, picker_callback, app);
    data->back_picker = add_picker(app->back_window, data->picker_model, current_idx);
    kivo_scene_log_entered("SetupTheme");
    gui_unlock(app->gui);
}

void choose(KivoApp* app, uint32_t index) {
    const ThemePickerModel* model = scene_data(app)->picker_model;
    if(index >= theme_picker_model_get_item_count(model)) return;
    const KivoTheme* theme = theme_picker_model_get_item(model, index);
    kivo_theme_set(app->theme, theme);
    snprintf(app->settings.theme_name, sizeof app->settings.theme_name, "%s", kivo_theme_get_name(theme));
}

bool on_event(const SceneManagerEvent* event, void* context) {
    auto* app = static_cast<KivoApp*>(context);
    if(event->type == SceneManagerEventTypeBack) {
        kivo_pop_location(app);
        scene_manager_previous_scene(app->scene_manager);
        return true;
    }
    if(event->type != SceneManagerEventTypeCustom) return false;
    if(event->event < KivoCustomEventIndexMax) {
        choose(app, event->event);
    } else if(event->event == KivoCustomEventOkShortPressed || event->event == KivoCustomEventStartShortPressed) {
        kivo_pop_location(app);
        scene_manager_previous_scene(app->scene_manager);
    }
    return true;
}

void on_exit(void* context) {
    auto* app = static_cast<KivoApp*>(context);
    KivoSceneSetupThemeData* data = scene_data(app);
    // However the scene is left, the choice is kept.
    kivo_save_settings(app);
    gui_lock(app->gui);
    gui_layer_remove_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), input_callback);
    theme_picker_free(data->front_picker);
    theme_picker_free(data->back_picker);
    gui_unlock(app->gui);
    theme_picker_model_free(data->picker_model);
    *data = {};
}

}  // namespace

const Scene kivo_scene_setup_theme = {on_enter, on_exit, on_event, sizeof(KivoSceneSetupThemeData)};
