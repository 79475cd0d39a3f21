// The brightness settings ("brightness_settings"): Manual with a level, or Auto (following the
// light level), for both displays and the status lights at once. The status lights show white
// meanwhile, so that their brightness can be judged.
#include "brightness_model.h"

#include <settings_app_descriptor.h>
#include <settings_frame.h>
#include <var_item_list.h>

#include <zelk/core/check.h>
#include <zelk/core/record.h>

#include <atomic>

namespace {

constexpr char kAppId[] = "brightness_settings";
// Automatic mode holds no level to read back, so the Level row starts from this one. It is also
// what gets applied when the user turns to Manual without touching the level.
constexpr uint8_t kLevelShownInAuto = 50;

enum : uint32_t {
    BrightnessEventAboutToExit = 0,
    BrightnessEventModeChanged = 1,
    BrightnessEventLevelChanged = 2,
};

// The selector's value is an index into this table and is used directly as a BrightnessMode, so
// the order must follow that enum.
const char* brightness_mode_names[] = {"Manual", "Auto"};

typedef struct {
    VarItemList* list;
    VarItem* items[1];  // the level row
} VarItemListContainer;

struct BrightnessSettings {
    SettingsFrame frame;
    StatusLights* status_lights;
    FrontDisplaySrv* front_display;
    BackDisplaySrv* back_display;
    BrightnessModel model;
};

// The list callbacks store the chosen values on the GUI thread and the event handler loads them on
// the application's thread, hence the atomics. An event carries only its number, so the handler
// acts on the newest value, not on the one that was current when the event was queued.
struct SettingsSceneBrightness {
    VarItemListContainer front_container;
    VarItemListContainer back_container;
    std::atomic<uint8_t> mode;
    std::atomic<uint8_t> brightness;
};

const SettingsFrameConfig kFrame = {
    .log_tag = "BrightnessSettings",
    .input_queue_size = 8,
    .event_queue_size = 8,
    .about_to_exit_event = BrightnessEventAboutToExit,
};

BrightnessSettings* app_of(void* context) { return settings_app_of<BrightnessSettings>(context); }

SettingsSceneBrightness* scene_data(BrightnessSettings* app) {
    return settings_scene_data<SettingsSceneBrightness>(app->frame, 0);
}

// Touches LVGL objects directly, so it must run on the GUI thread or under the GUI lock. It relies
// on a VarItem handle being the LVGL object of its row.
void show_level_rows(SettingsSceneBrightness* data, bool visible) {
    for(VarItemListContainer* container : {&data->front_container, &data->back_container}) {
        auto* row = reinterpret_cast<lv_obj_t*>(container->items[0]);
        if(visible) {
            lv_obj_remove_flag(row, LV_OBJ_FLAG_HIDDEN);
        } else {
            lv_obj_add_flag(row, LV_OBJ_FLAG_HIDDEN);
        }
    }
}

// Both on the GUI thread, from the front list.
void mode_changed(VarItem* item, void* context) {
    BrightnessSettings* app = app_of(context);
    SettingsSceneBrightness* data = scene_data(app);
    const uint8_t mode = uint8_t(var_item_get_value(item));
    // Stored before the event is posted, so that the handler cannot run with the old mode.
    data->mode.store(mode);
    // Hides or shows the row in both lists, because the back list has no callback that could do
    // it.
    show_level_rows(data, mode == BrightnessModeManual);
    settings_frame_post(&app->frame, BrightnessEventModeChanged);
}

void level_changed(VarItem* item, void* context) {
    BrightnessSettings* app = app_of(context);
    scene_data(app)->brightness.store(uint8_t(var_item_get_value(item)));
    settings_frame_post(&app->frame, BrightnessEventLevelChanged);
}

// A null context marks the list that only displays: it gets the same rows and values but no
// callbacks, so one change by the user is posted once.
void fill(VarItemListContainer* container, Widget* window, uint8_t mode, uint8_t level, void* context) {
    container->list = var_item_list_alloc(window);
    VarItem* selector = var_item_list_add_selector(container->list, "Mode", nullptr, brightness_mode_names, 2,
                                                   context ? mode_changed : nullptr, context);
    var_item_set_value(selector, mode);
    VarItem* spinbox =
        var_item_list_add_spinbox(container->list, "Level", "%", 0, 100, 5, context ? level_changed : nullptr, context);
    var_item_set_value(spinbox, level);
    container->items[0] = spinbox;
}

// The stored level is seeded even in automatic mode, because a later switch to Manual applies it
// as it stands. With the 50 shown then, the back display gets 5 + 47 = 52, the front one 25 + 37 =
// 62 and the lights 1 + 49 = 50.
void brightness_enter(void* context) {
    BrightnessSettings* app = app_of(context);
    SettingsSceneBrightness* data = scene_data(app);
    const uint8_t mode = brightness_model_get_mode(&app->model);
    const uint8_t level = mode == BrightnessModeAuto ? kLevelShownInAuto : brightness_model_get(&app->model);
    data->mode.store(mode);
    data->brightness.store(level);
    gui_lock(app->frame.gui);
    fill(&data->front_container, app->frame.front_scene_window, mode, level, app);
    fill(&data->back_container, app->frame.back_scene_window, mode, level, nullptr);
    // fill() creates the Level row visible. Hiding it under the same GUI lock keeps it from
    // showing up briefly in automatic mode.
    show_level_rows(data, mode == BrightnessModeManual);
    gui_unlock(app->frame.gui);
    status_lights_run_preset(app->status_lights, StatusLightsPresetStaticColor, color_hex_to_rgb(0xFFFFFF));
}

bool brightness_event(const SceneManagerEvent* event, void* context) {
    BrightnessSettings* app = app_of(context);
    if(event->type == SceneManagerEventTypeBack) {
        settings_frame_return_to_menu(kAppId);
        return false;
    }
    if(event->type != SceneManagerEventTypeCustom) return false;
    SettingsSceneBrightness* data = scene_data(app);
    switch(event->event) {
    case BrightnessEventModeChanged:
        // Looks at the mode as it is now. If the user goes to Auto and back to Manual before the
        // first event is handled, both events find Manual and just write the level twice.
        if(data->mode.load() == BrightnessModeAuto) {
            brightness_model_set_auto_mode(&app->model);
            return true;
        }
        // Turning to Manual has to write a level, since that is what replaces the 255 in the three
        // services.
        [[fallthrough]];
    case BrightnessEventLevelChanged: brightness_model_set(&app->model, data->brightness.load()); return true;
    default: return false;
    }
}

void brightness_exit(void* context) {
    BrightnessSettings* app = app_of(context);
    SettingsSceneBrightness* data = scene_data(app);
    gui_lock(app->frame.gui);
    var_item_list_free(data->front_container.list);
    var_item_list_free(data->back_container.list);
    gui_unlock(app->frame.gui);
    data->front_container = VarItemListContainer{};
    data->back_container = VarItemListContainer{};
    status_lights_run_preset(app->status_lights, StatusLightsPresetOff, color_hex_to_rgb(0));
}

const Scene brightness_scene = {brightness_enter, brightness_exit, brightness_event, sizeof(SettingsSceneBrightness)};
const SceneArray brightness_scenes[] = {&brightness_scene};

void describe(SettingsAppDescriptor* descriptor) {
    zelk_string_set_str(descriptor->front_title, "Brightness");
    zelk_string_set_str(descriptor->back_title, "Brightness");
    zelk_string_set_str(descriptor->front_icon, "/ext/apps_assets/brightness_settings/images/sun_front_7x7.bin");
    zelk_string_set_str(descriptor->back_icon, "/ext/apps_assets/brightness_settings/images/sun_back_12x12.bin");
    // Only the back display's value is read; the menu is never held up by a display service
    // that has not started.
    if(auto* back = static_cast<BackDisplaySrv*>(zelk_record_try_open(RECORD_BACK_DISPLAY))) {
        // Formatting reads the mode and the level, which both come from the back display, so the
        // two null services are never used. A setter must not be called on this model.
        BrightnessModel model{nullptr, back, nullptr};
        brightness_model_format(&model, descriptor->menu_extra);
        zelk_record_close(RECORD_BACK_DISPLAY);
    }
}

}  // namespace

int32_t brightness_settings_entry(void* arg) {
    if(settings_app_descriptor_is_descriptor(arg)) {
        describe(static_cast<SettingsAppDescriptor*>(arg));
        return 0;
    }
    auto* app = new BrightnessSettings{};
    app->status_lights = static_cast<StatusLights*>(zelk_record_open(RECORD_STATUS_LIGHTS));
    app->front_display = static_cast<FrontDisplaySrv*>(zelk_record_open(RECORD_FRONT_DISPLAY));
    app->back_display = static_cast<BackDisplaySrv*>(zelk_record_open(RECORD_BACK_DISPLAY));
    // Copies the three handles, so it has to follow the opens, and the model is good only until
    // the records are closed.
    app->model = BrightnessModel{app->front_display, app->back_display, app->status_lights};
    settings_frame_init(&app->frame, &kFrame, brightness_scenes, 1, app);
    gui_lock(app->frame.gui);
    nav_bar_push_location(app->frame.back_nav_bar, "BRIGHTNESS");
    gui_unlock(app->frame.gui);
    scene_manager_next_scene(app->frame.scene_manager, 0);
    settings_frame_run(&app->frame);
    // Must come before the records are closed and the application is deleted: the scene's exit
    // still switches the status lights off, and the frame is a member of the application.
    settings_frame_deinit(&app->frame);
    zelk_record_close(RECORD_BACK_DISPLAY);
    zelk_record_close(RECORD_FRONT_DISPLAY);
    zelk_record_close(RECORD_STATUS_LIGHTS);
    delete app;
    return 0;
}
