// The Bluetooth settings ("ble_settings", shown as "Bluetooth"): a menu of "Enable", "Disable"
// and "Forget pairing" on both displays, the keys acting on the front one (the back menu follows
// the same keys, with no callbacks of its own). Each item is one call to the BLE service; a call
// that fails leaves the screen as it is. Leaving turns the status lights off.
//
// Threading: the front menu's callback (GUI thread) only queues the item's event; everything
// else runs on the application's thread, widget work under the GUI lock.
#include <ble.h>
#include <settings_app_descriptor.h>
#include <settings_frame.h>
#include <status_lights.h>
#include <submenu.h>

#include <zelk/core/check.h>
#include <zelk/core/log.h>
#include <zelk/core/record.h>

#define TAG "BleSettings"

namespace {

constexpr char kAppId[] = "ble_settings";
constexpr char kTitle[] = "Bluetooth";
constexpr char kFrontIcon[] = "/ext/apps_assets/ble_settings/images/ble_front_8x8.bin";
constexpr char kBackIcon[] = "/ext/apps_assets/ble_settings/images/ble_back_12x12.bin";

enum : uint32_t {
    AppEventAboutToExit = 0,
    SceneEventBleEnable = 1,
    SceneEventBleDisable = 2,
    SceneEventRemovePairing = 3,
};

struct Item {
    const char* label;
    uint32_t event;
};
constexpr Item kItems[] = {
    {"Enable", SceneEventBleEnable},
    {"Disable", SceneEventBleDisable},
    {"Forget pairing", SceneEventRemovePairing},
};

struct BleSettings {
    SettingsFrame frame;
    StatusLights* status_lights;
};

struct SettingsSceneBle {
    Submenu* front_menu;
    Submenu* back_menu;
};

const SettingsFrameConfig kFrame = {
    .log_tag = TAG,
    .input_queue_size = 4,
    .event_queue_size = 4,
    .about_to_exit_event = AppEventAboutToExit,
};

BleSettings* app_of(void* context) { return settings_app_of<BleSettings>(context); }

SettingsSceneBle* scene_data(BleSettings* app) { return settings_scene_data<SettingsSceneBle>(app->frame, 0); }

void item_callback(uint32_t index, void* context) { settings_frame_post(&app_of(context)->frame, index); }

// One call to the BLE service, which is opened for it.
bool run_ble(uint32_t event) {
    Ble* ble = static_cast<Ble*>(zelk_record_open(RECORD_BLE));
    bool done = false;
    switch(event) {
    case SceneEventBleEnable: done = ble_start(ble); break;
    case SceneEventBleDisable: done = ble_stop(ble); break;
    case SceneEventRemovePairing: done = ble_forget(ble); break;
    default: break;
    }
    zelk_record_close(RECORD_BLE);
    if(!done) ZELK_LOG_W(TAG, "BLE request %lu failed", (unsigned long)event);
    return done;
}

void ble_enter(void* context) {
    BleSettings* app = app_of(context);
    SettingsSceneBle* data = scene_data(app);
    gui_lock(app->frame.gui);
    data->front_menu = submenu_alloc(app->frame.front_scene_window);
    data->back_menu = submenu_alloc(app->frame.back_scene_window);
    for(const Item& item : kItems) {
        submenu_add_item(data->front_menu, item.label, item.event, item_callback, app);
        submenu_add_item(data->back_menu, item.label, item.event, nullptr, nullptr);
    }
    gui_unlock(app->frame.gui);
}

bool ble_event(const SceneManagerEvent* event, void*) {
    if(event->type == SceneManagerEventTypeBack) {
        settings_frame_return_to_menu(kAppId);
        return false;
    }
    if(event->type != SceneManagerEventTypeCustom) return false;
    switch(event->event) {
    case SceneEventBleEnable:
    case SceneEventBleDisable:
    case SceneEventRemovePairing: return run_ble(event->event);
    default: return false;
    }
}

void ble_exit(void* context) {
    BleSettings* app = app_of(context);
    SettingsSceneBle* data = scene_data(app);
    gui_lock(app->frame.gui);
    submenu_free(data->front_menu);
    submenu_free(data->back_menu);
    gui_unlock(app->frame.gui);
    *data = {};
    status_lights_run_preset(app->status_lights, StatusLightsPresetOff, Color{});
}

const Scene ble_scene = {ble_enter, ble_exit, ble_event, sizeof(SettingsSceneBle)};
const SceneArray ble_settings_scenes[] = {&ble_scene};

}  // namespace

int32_t ble_settings_entry(void* arg) {
    if(settings_app_descriptor_is_descriptor(arg)) {
        settings_app_descriptor_set(static_cast<SettingsAppDescriptor*>(arg), kTitle, kFrontIcon, kBackIcon);
        return 0;
    }
    auto* app = new BleSettings{};
    app->status_lights = static_cast<StatusLights*>(zelk_record_open(RECORD_STATUS_LIGHTS));
    settings_frame_init(&app->frame, &kFrame, ble_settings_scenes, 1, app);
    gui_lock(app->frame.gui);
    nav_bar_push_location(app->frame.back_nav_bar, "Bluetooth");
    gui_unlock(app->frame.gui);
    scene_manager_next_scene(app->frame.scene_manager, 0);
    settings_frame_run(&app->frame);
    // The scene manager goes first: the scene's exit still uses the status lights.
    settings_frame_deinit(&app->frame);
    zelk_record_close(RECORD_STATUS_LIGHTS);
    delete app;
    return 0;
}
