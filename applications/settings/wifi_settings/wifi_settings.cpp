// The Wi-Fi settings ("wifi_settings"): whether the device is on Wi-Fi, with which network and
// address, and forgetting the network. It joins no network: without one it shows the shared
// "connect Wi-Fi" view, which sends the user to a computer or the phone application.
//
// Both displays show each screen at once; the keys act on the front widgets (the back submenu
// and dialog follow the same keys, with no callbacks of their own). The Wi-Fi service's state
// callback and the GUI's input callbacks only post events; everything else runs on the
// application's thread, widget work under the GUI lock.
#include "wifi_info_view.h"
#include "wifi_model.h"
#include "wifi_state_view.h"

#include <back_display.h>
#include <desktop.h>
#include <dialog.h>
#include <front_display.h>
#include <settings_app_descriptor.h>
#include <settings_frame.h>
#include <submenu.h>
#include <wifi_not_connected_view.h>

#include <zelk/core/check.h>
#include <zelk/core/record.h>

namespace {

constexpr char kAppId[] = "wifi_settings";

enum : uint32_t {
    WifiSettingsEventAboutToExit = 0,
    WifiSettingsEventStateChanged = 1,
    // Ok or Start, the menu's "View IP address" and the dialog's first option.
    WifiSettingsEventOk = 2,
    // The menu's "Forget network" and the dialog's second option.
    WifiSettingsEventForget = 3,
};

// The values index wifi_settings_scenes and select each scene's data in settings_scene_data, so
// their order must match that table; the count sizes it.
enum : uint32_t {
    WifiSettingsSceneNotConnected = 0,
    WifiSettingsSceneState = 1,
    WifiSettingsSceneMenu = 2,
    WifiSettingsSceneInfo = 3,
    WifiSettingsSceneForget = 4,
    WifiSettingsSceneCount = 5,
};

struct WifiSettingsApp {
    SettingsFrame frame;
    WifiModel* model;
};

// Each scene keeps one widget per display.
template <typename View>
struct ScenePair {
    View* front;
    View* back;
};

const SettingsFrameConfig kFrame = {
    .log_tag = "WifiSettingsApp",
    .input_queue_size = 4,
    .event_queue_size = 4,
    .about_to_exit_event = WifiSettingsEventAboutToExit,
};

WifiSettingsApp* app_of(void* context) { return settings_app_of<WifiSettingsApp>(context); }

// Neither argument is checked against the other here: View must be the one whose ScenePair size
// the scene's entry in the tables below gives, or the memory is read as the wrong widgets.
template <typename View>
ScenePair<View>* scene_data(WifiSettingsApp* app, uint32_t scene) {
    return settings_scene_data<ScenePair<View>>(app->frame, scene);
}

// False both when offline and when not set up. Code that must tell those two apart, such as
// state_event, compares the model's state itself.
bool connected(WifiSettingsApp* app) { return wifi_model_get_state(app->model) == WifiModelStateConnected; }

// Swaps the current scene rather than stacking a new one, for when a change of the network's state
// makes the current screen the wrong one.
void replace_scene(WifiSettingsApp* app, uint32_t scene) {
    scene_manager_replace_current_scene(app->frame.scene_manager, scene);
}

GuiLayer* main_layer(WifiSettingsApp* app) { return gui_get_layer(app->frame.gui, GuiLayerIdMain); }

// Scenes state and info: a short Ok or Start.
bool ok_input_callback(const InputEvent* event, void* context) {
    // Other keys and press types return false, unclaimed; Ok and Start are turned into one event,
    // which each scene reads in its own way.
    if(event->type != InputTypeShort || (event->key != InputKeyOk && event->key != InputKeyStart)) return false;
    settings_frame_post(&app_of(context)->frame, WifiSettingsEventOk);
    return true;
}

void model_state_callback(void* context) {
    // The event carries no state. The handling scene reads the model afresh, so in a burst of
    // changes each refresh shows the state of its own moment and the last one the latest.
    settings_frame_post(&app_of(context)->frame, WifiSettingsEventStateChanged);
}

bool is_custom(const SceneManagerEvent* event, uint32_t custom) {
    return event->type == SceneManagerEventTypeCustom && event->event == custom;
}

// --- Not connected -------------------------------------------------------------------------------

void not_connected_enter(void* context) {
    WifiSettingsApp* app = app_of(context);
    auto* data = scene_data<WifiNotConnectedView>(app, WifiSettingsSceneNotConnected);
    gui_lock(app->frame.gui);
    data->front = wifi_not_connected_view_front_alloc(app->frame.front_scene_window);
    // Over the navigation bar: the System layer's back root.
    data->back = wifi_not_connected_view_back_alloc(
        gui_layer_get_root_widget(gui_get_layer(app->frame.gui, GuiLayerIdSystem), GuiDisplayIdBack));
    gui_unlock(app->frame.gui);
}

bool not_connected_event(const SceneManagerEvent* event, void* context) {
    WifiSettingsApp* app = app_of(context);
    if(event->type == SceneManagerEventTypeBack) {
        // Leaves for the settings menu outright, whatever scenes this one was reached through, for
        // it can replace the menu or info scene as well as the state scene.
        settings_frame_return_to_menu(kAppId);
        return true;
    }
    if(is_custom(event, WifiSettingsEventStateChanged)) {
        // Only a finished connection leaves this screen. WifiStateConnecting reads as offline, so
        // the view stays up until WifiStateConnected follows.
        if(connected(app)) replace_scene(app, WifiSettingsSceneState);
        return true;
    }
    return false;
}

void not_connected_exit(void* context) {
    WifiSettingsApp* app = app_of(context);
    auto* data = scene_data<WifiNotConnectedView>(app, WifiSettingsSceneNotConnected);
    gui_lock(app->frame.gui);
    wifi_not_connected_view_free(data->front);
    // The back view hangs on the System layer, not on the scene window, and would stay over the
    // navigation bar if it were not freed here.
    wifi_not_connected_view_free(data->back);
    gui_unlock(app->frame.gui);
    *data = {};
}

// --- State ---------------------------------------------------------------------------------------

void state_refresh(WifiSettingsApp* app) {
    auto* data = scene_data<WifiStateView>(app, WifiSettingsSceneState);
    const bool on = connected(app);
    ZelkString* ssid = zelk_string_alloc();
    wifi_model_get_ssid(app->model, ssid);
    gui_lock(app->frame.gui);
    wifi_state_view_set_state(data->front, on, zelk_string_get_cstr(ssid));
    wifi_state_view_set_state(data->back, on, zelk_string_get_cstr(ssid));
    gui_unlock(app->frame.gui);
    zelk_string_free(ssid);
}

void state_enter(void* context) {
    WifiSettingsApp* app = app_of(context);
    auto* data = scene_data<WifiStateView>(app, WifiSettingsSceneState);
    gui_lock(app->frame.gui);
    gui_layer_add_input_callback(main_layer(app), ok_input_callback, app);
    data->front = wifi_state_view_front_alloc(app->frame.front_scene_window);
    data->back = wifi_state_view_back_alloc(app->frame.back_scene_window);
    gui_unlock(app->frame.gui);
    state_refresh(app);
}

bool state_event(const SceneManagerEvent* event, void* context) {
    WifiSettingsApp* app = app_of(context);
    if(event->type == SceneManagerEventTypeBack) {
        settings_frame_return_to_menu(kAppId);
        return true;
    }
    if(is_custom(event, WifiSettingsEventStateChanged)) {
        // The service's Disconnected means no network is set up, so the screen is replaced. The
        // other states keep it: WifiStateReconnecting, say, redraws it as offline, and
        // WifiStateConnected redraws it with the name.
        if(wifi_model_get_state(app->model) == WifiModelStateNotConfigured) {
            replace_scene(app, WifiSettingsSceneNotConnected);
        } else {
            state_refresh(app);
        }
        return true;
    }
    if(is_custom(event, WifiSettingsEventOk)) {
        scene_manager_next_scene(app->frame.scene_manager, WifiSettingsSceneMenu);
        return true;
    }
    return false;
}

void state_exit(void* context) {
    WifiSettingsApp* app = app_of(context);
    auto* data = scene_data<WifiStateView>(app, WifiSettingsSceneState);
    gui_lock(app->frame.gui);
    // Paired with the registration in state_enter. Left in place, it would still post Ok events
    // once another scene is up, where Ok can mean something else, such as confirming the forget
    // dialog.
    gui_layer_remove_input_callback(main_layer(app), ok_input_callback);
    wifi_state_view_free(data->front);
    wifi_state_view_free(data->back);
    gui_unlock(app->frame.gui);
    *data = {};
}

// --- Menu ----------------------------------------------------------------------------------------

void menu_item_callback(uint32_t index, void* context) { settings_frame_post(&app_of(context)->frame, index); }

// Both lists hold the same items in the same order, because the same keys move through both and
// the highlighted lines have to agree.
void menu_enter(void* context) {
    WifiSettingsApp* app = app_of(context);
    auto* data = scene_data<Submenu>(app, WifiSettingsSceneMenu);
    gui_lock(app->frame.gui);
    data->front = submenu_alloc(app->frame.front_scene_window);
    data->back = submenu_alloc(app->frame.back_scene_window);
    // The item's index is the event it sends.
    submenu_add_item(data->front, "View IP address", WifiSettingsEventOk, menu_item_callback, app);
    submenu_add_item(data->front, "Forget network", WifiSettingsEventForget, menu_item_callback, app);
    // Without a callback the back list only shows the choice; a second one would post the choice
    // twice.
    submenu_add_item(data->back, "View IP address", WifiSettingsEventOk, nullptr, nullptr);
    submenu_add_item(data->back, "Forget network", WifiSettingsEventForget, nullptr, nullptr);
    gui_unlock(app->frame.gui);
}

// Here Ok opens the address and Forget opens the question; nothing is forgotten yet.
bool menu_event(const SceneManagerEvent* event, void* context) {
    WifiSettingsApp* app = app_of(context);
    if(is_custom(event, WifiSettingsEventOk)) {
        scene_manager_next_scene(app->frame.scene_manager, WifiSettingsSceneInfo);
        return true;
    }
    if(is_custom(event, WifiSettingsEventForget)) {
        scene_manager_next_scene(app->frame.scene_manager, WifiSettingsSceneForget);
        return true;
    }
    if(is_custom(event, WifiSettingsEventStateChanged)) {
        // The menu shows no state, so going offline changes nothing here; among state changes,
        // only losing the network setup replaces it.
        if(wifi_model_get_state(app->model) == WifiModelStateNotConfigured) {
            replace_scene(app, WifiSettingsSceneNotConnected);
        }
        return true;
    }
    return false;  // Back: the state scene
}

void menu_exit(void* context) {
    WifiSettingsApp* app = app_of(context);
    auto* data = scene_data<Submenu>(app, WifiSettingsSceneMenu);
    gui_lock(app->frame.gui);
    submenu_free(data->front);
    submenu_free(data->back);
    gui_unlock(app->frame.gui);
    *data = {};
}

// --- Info ----------------------------------------------------------------------------------------

void info_refresh(WifiSettingsApp* app) {
    auto* data = scene_data<WifiInfoView>(app, WifiSettingsSceneInfo);
    const bool on = connected(app);
    ZelkString* address = zelk_string_alloc();
    if(on) wifi_model_get_ip(app->model, address);
    gui_lock(app->frame.gui);
    wifi_info_view_set_address(data->front, on, zelk_string_get_cstr(address));
    wifi_info_view_set_address(data->back, on, zelk_string_get_cstr(address));
    gui_unlock(app->frame.gui);
    zelk_string_free(address);
}

void info_enter(void* context) {
    WifiSettingsApp* app = app_of(context);
    auto* data = scene_data<WifiInfoView>(app, WifiSettingsSceneInfo);
    gui_lock(app->frame.gui);
    gui_layer_add_input_callback(main_layer(app), ok_input_callback, app);
    data->front = wifi_info_view_front_alloc(app->frame.front_scene_window);
    data->back = wifi_info_view_back_alloc(app->frame.back_scene_window);
    gui_unlock(app->frame.gui);
    info_refresh(app);
}

bool info_event(const SceneManagerEvent* event, void* context) {
    WifiSettingsApp* app = app_of(context);
    if(is_custom(event, WifiSettingsEventStateChanged)) {
        if(wifi_model_get_state(app->model) == WifiModelStateNotConfigured) {
            replace_scene(app, WifiSettingsSceneNotConnected);
        } else {
            // Also reached when the connection drops for a while: the screen stays and shows
            // "none", then the address again once connected.
            info_refresh(app);
        }
        return true;
    }
    if(is_custom(event, WifiSettingsEventOk)) {
        // Returns to the menu, which opened this scene, as the "Back" box on the back display
        // says.
        scene_manager_previous_scene(app->frame.scene_manager);
        return true;
    }
    return false;
}

void info_exit(void* context) {
    WifiSettingsApp* app = app_of(context);
    auto* data = scene_data<WifiInfoView>(app, WifiSettingsSceneInfo);
    gui_lock(app->frame.gui);
    gui_layer_remove_input_callback(main_layer(app), ok_input_callback);
    wifi_info_view_free(data->front);
    wifi_info_view_free(data->back);
    gui_unlock(app->frame.gui);
    *data = {};
}

// --- Forget --------------------------------------------------------------------------------------

void dialog_callback(uint8_t option, void* context) {
    // Option 0 becomes Ok and confirms, any other becomes Forget and cancels: in this scene the
    // names of the events run against their effect, and forget_event reads them the same way.
    settings_frame_post(&app_of(context)->frame, option == 0 ? WifiSettingsEventOk : WifiSettingsEventForget);
}

// The order of the options is fixed by dialog_callback, which takes the first as the confirmation;
// swapping the two texts would make "Cancel" forget the network.
Dialog* forget_dialog(Widget* window) {
    Dialog* dialog = dialog_alloc(window);
    dialog_set_text(dialog, "Forget network?");
    dialog_set_options(dialog, "Forget", "Cancel");
    return dialog;
}

void forget_enter(void* context) {
    WifiSettingsApp* app = app_of(context);
    auto* data = scene_data<Dialog>(app, WifiSettingsSceneForget);
    gui_lock(app->frame.gui);
    data->front = forget_dialog(app->frame.front_scene_window);
    // On the 16-pixel display the question would wrap inside a word beside the options: it
    // scrolls on one line instead (the dialog's first child holds its texts, the question first).
    lv_obj_t* question = lv_obj_get_child(lv_obj_get_child(&dialog_get_base(data->front)->base, 0), 0);
    // A label with no set width grows with its text and has nothing to scroll, so the width goes
    // together with the long mode.
    lv_obj_set_width(question, lv_pct(100));
    lv_label_set_long_mode(question, LV_LABEL_LONG_MODE_SCROLL_CIRCULAR);
    dialog_set_option_colors(data->front, color_hex_to_rgb(0xED0018), color_hex_to_rgb(0xFFFFFF));
    // Only the front dialog answers; the back one, made below without a callback, mirrors the
    // question.
    dialog_set_calback(data->front, dialog_callback, app);
    data->back = forget_dialog(app->frame.back_scene_window);
    gui_unlock(app->frame.gui);
}

bool forget_event(const SceneManagerEvent* event, void* context) {
    WifiSettingsApp* app = app_of(context);
    if(is_custom(event, WifiSettingsEventOk)) {
        // Blocks until the service answers, so it runs on the application's thread and outside the
        // GUI lock, and the menu is asked for only afterwards.
        wifi_model_forget(app->model);
        settings_frame_return_to_menu(kAppId);
        return true;
    }
    if(is_custom(event, WifiSettingsEventForget)) {
        scene_manager_previous_scene(app->frame.scene_manager);
        return true;
    }
    return false;
}

void forget_exit(void* context) {
    WifiSettingsApp* app = app_of(context);
    auto* data = scene_data<Dialog>(app, WifiSettingsSceneForget);
    gui_lock(app->frame.gui);
    dialog_free(data->front);
    dialog_free(data->back);
    gui_unlock(app->frame.gui);
    *data = {};
}

const Scene not_connected_scene = {not_connected_enter, not_connected_exit, not_connected_event,
                                   sizeof(ScenePair<WifiNotConnectedView>)};
const Scene state_scene = {state_enter, state_exit, state_event, sizeof(ScenePair<WifiStateView>)};
const Scene menu_scene = {menu_enter, menu_exit, menu_event, sizeof(ScenePair<Submenu>)};
const Scene info_scene = {info_enter, info_exit, info_event, sizeof(ScenePair<WifiInfoView>)};
const Scene forget_scene = {forget_enter, forget_exit, forget_event, sizeof(ScenePair<Dialog>)};
const SceneArray wifi_settings_scenes[WifiSettingsSceneCount] = {&not_connected_scene, &state_scene, &menu_scene,
                                                                 &info_scene, &forget_scene};

// Asks the service directly rather than through wifi_model_alloc, which waits until the service is
// there.
void describe(SettingsAppDescriptor* descriptor) {
    // The menu is never held up by a Wi-Fi service that has not started: it reads as not set up.
    WifiModelState state = WifiModelStateNotConfigured;
    if(auto* wifi = static_cast<Wifi*>(zelk_record_try_open(RECORD_WIFI))) {
        WifiInfo info{};
        wifi_get_info(wifi, &info);
        state = wifi_model_state_of(info.state);
        zelk_record_close(RECORD_WIFI);
    }
    // The gray pair stands for not set up, and so also for a service that is absent; connected and
    // offline each replace both names.
    const char* front = "wifi_front_gray_8x8.bin";
    const char* back = "wifi_back_12x12.bin";
    if(state == WifiModelStateConnected) {
        front = "wifi_front_ok_8x8.bin";
        back = "wifi_back_ok_12x12.bin";
    } else if(state == WifiModelStateDisconnected) {
        front = "wifi_front_error_8x8.bin";
        back = "wifi_back_error_12x12.bin";
    }
    zelk_string_set_str(descriptor->front_title, "Wi-Fi");
    zelk_string_set_str(descriptor->back_title, "Wi-Fi");
    zelk_string_printf(descriptor->front_icon, "/ext/apps_assets/wifi_settings/images/%s", front);
    zelk_string_printf(descriptor->back_icon, "/ext/apps_assets/wifi_settings/images/%s", back);
}

}  // namespace

// Called with a descriptor, it only fills in the menu entry and returns; no frame or model is
// made. Otherwise it runs the application and returns once the frame has stopped.
int32_t wifi_settings_entry(void* arg) {
    if(settings_app_descriptor_is_descriptor(arg)) {
        describe(static_cast<SettingsAppDescriptor*>(arg));
        return 0;
    }
    auto* app = new WifiSettingsApp{};
    zelk_record_open(RECORD_DESKTOP);
    zelk_record_open(RECORD_FRONT_DISPLAY);
    zelk_record_open(RECORD_BACK_DISPLAY);
    // Comes before the model, because the callback set below may post to the frame's queue as soon
    // as it is subscribed.
    settings_frame_init(&app->frame, &kFrame, wifi_settings_scenes, WifiSettingsSceneCount, app);
    gui_lock(app->frame.gui);
    nav_bar_push_location(app->frame.back_nav_bar, "Wi-Fi");
    gui_unlock(app->frame.gui);
    app->model = wifi_model_alloc();
    // Subscribed before the state is read for the choice of the first scene: a change in between
    // is then posted for that scene to handle, not missed.
    wifi_model_set_state_callback(app->model, model_state_callback, app);
    // A network that is set up but offline still opens the state screen; only without one does the
    // connect view come first.
    scene_manager_next_scene(app->frame.scene_manager, wifi_model_get_state(app->model) == WifiModelStateNotConfigured
                                                           ? WifiSettingsSceneNotConnected
                                                           : WifiSettingsSceneState);
    settings_frame_run(&app->frame);
    // No state change may post to the frame's queues once they are gone.
    wifi_model_set_state_callback(app->model, nullptr, nullptr);
    settings_frame_deinit(&app->frame);
    // Freed only after the frame, whose scenes read the model while they handle events.
    wifi_model_free(app->model);
    // The records close in the reverse of the order they were opened.
    zelk_record_close(RECORD_BACK_DISPLAY);
    zelk_record_close(RECORD_FRONT_DISPLAY);
    zelk_record_close(RECORD_DESKTOP);
    delete app;
    return 0;
}
