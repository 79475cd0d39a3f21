// The account settings ("account_settings"): links the device to a cloud account with a PIN the
// user types on the account web site, shows the linked account and unlinks it, on both displays.
// All cloud traffic goes through the MQTT client; the model asks it and follows its events.
#include "account_model.h"
#include "link_pin_view.h"

#include <dialog.h>
#include <settings_app_descriptor.h>
#include <settings_frame.h>
#include <status_view.h>
#include <submenu.h>
#include <wifi.h>
#include <wifi_not_connected_view.h>

#include <zelk/core/check.h>
#include <zelk/core/log.h>
#include <zelk/core/record.h>

#include <cstring>

namespace {

constexpr char kAppId[] = "account_settings";
constexpr char kImages[] = "/ext/apps_assets/account_settings/images/";
constexpr char kSpinnerFront[] = "/ext/apps_assets/settings/animations/spinner_front_8x8.anim";
constexpr char kSpinnerBack[] = "/ext/apps_assets/settings/animations/spinner_back_16x16.anim";
constexpr char kErrorFront[] = "/ext/apps_assets/settings/images/error_front_7x7.bin";
constexpr char kErrorBack[] = "/ext/apps_assets/settings/images/error_back_10x10.bin";
constexpr char kCheckFront[] = "/ext/apps_assets/settings/images/checkmark_front_8x6.bin";
constexpr char kCheckBack[] = "/ext/apps_assets/settings/images/checkmark_back_12x10.bin";
constexpr uint32_t kUnlinkColor = 0xED0018;
constexpr size_t kPinLength = 4;

// Account events and the scenes' own events share one number space. A new account event goes
// before AppEventSceneEventsStart, which then moves up, and the numbers must fit the uint8_t of
// AccountSettingsEvent.
enum AppEvent : uint8_t {
    AppEventAboutToExit = 0,
    AppEventAccountStateChange = 1,
    AppEventAccountLinkPin = 2,
    AppEventAccountLinkPinTimeout = 3,
    AppEventAccountLinkDone = 4,
    AppEventAccountUnlinked = 5,
    AppEventSceneEventsStart = 6,
};
// Going on (Ok or Start, the menu's item, the dialog's first option), and the dialog's second.
constexpr uint32_t kSceneEventNext = AppEventSceneEventsStart;
constexpr uint32_t kSceneEventSecond = AppEventSceneEventsStart + 1;

// One item of the event queue. The PIN travels inside it by value, because the model's pointer is
// good only during the callback while the item is handled later.
struct AccountSettingsEvent {
    uint8_t event;
    char link_pin[kPinLength + 1];  // AppEventAccountLinkPin only
};
// 1 byte of number plus 4 + 1 of PIN; all members are bytes, so there is no padding.
static_assert(sizeof(AccountSettingsEvent) == 6, "AccountSettingsEvent is 6 bytes");

// Each scene's number is its index in account_settings_scenes, so the order here and there must
// agree.
enum SceneId : uint32_t {
    SceneIdConnecting = 0,
    SceneIdNotLinked = 1,
    SceneIdLinkPin = 2,
    SceneIdLinked = 3,
    SceneIdError = 4,
    SceneIdLinkDone = 5,
    SceneIdNoWifi = 6,
    SceneIdsCount = 7,
};

// The application's state, made by account_settings_entry and passed as the context of the
// model's, the scenes' and the input callbacks. model_callback, which runs on other threads, only
// posts to the frame and leaves the PIN and the flag alone.
struct AccountSettings {
    SettingsFrame frame;
    AccountModel* model;
    char link_pin[kPinLength + 1];  // the last PIN received
    // Set by LinkPin just before it hands over to Connecting, read there to choose LinkDone over
    // Linked, and cleared when Connecting is left.
    bool link_reconnect_pending;    // a link was just completed and the client is reconnecting
};

// This and the structs below are the scenes' data blocks, sized in the Scene entries. The enter
// function fills the pointers; the exit function frees the views and nulls the pointers, so none
// outlives its view.
struct SceneStatus {  // Connecting, Error, LinkDone
    StatusView* front_status;
    StatusView* back_status;
};
struct SceneLinkPin {
    LinkPinView* front_view;
    LinkPinView* back_view;
};
struct SceneAccountInfo {
    Dialog* front_dialog;
    Dialog* back_dialog;
};
struct SceneNoWifi {
    WifiNotConnectedView* front_view;
    WifiNotConnectedView* back_view;
};
struct SceneAccountMenu {
    Submenu* front_menu;
    Submenu* back_menu;
};

const SettingsFrameConfig kFrame = {
    .log_tag = "AccountSettings",
    .input_queue_size = 4,
    .event_queue_size = 4,
    .about_to_exit_event = AppEventAboutToExit,
};

AccountSettings* app_of(void* context) { return settings_app_of<AccountSettings>(context); }

// T must be the struct whose size the Scene entry of id names.
template <typename T>
T* data_of(AccountSettings* app, SceneId id) {
    return settings_scene_data<T>(app->frame, id);
}

Gui* gui_of(AccountSettings* app) { return app->frame.gui; }

GuiLayer* main_layer(AccountSettings* app) { return gui_get_layer(gui_of(app), GuiLayerIdMain); }

// Events -------------------------------------------------------------------------------------

uint32_t event_number(const void* raw, void* context) {
    // A scene event carries a number only, so a PIN is moved into the application's state before
    // its number is handed on; link_pin_event then reads it from there.
    AccountSettings* app = app_of(context);
    const auto* event = static_cast<const AccountSettingsEvent*>(raw);
    if(event->event == AppEventAccountLinkPin) {
        memcpy(app->link_pin, event->link_pin, kPinLength);
        app->link_pin[kPinLength] = '\0';
    }
    return event->event;
}

// The reverse of event_number for events that are a bare number: the PIN bytes stay zero. The
// number is cut to 8 bits, so it must be below 256.
void build_event(uint32_t number, void* raw) {
    auto* event = static_cast<AccountSettingsEvent*>(raw);
    *event = AccountSettingsEvent{};
    event->event = uint8_t(number);
}

const SettingsFrameEvents kEvents = {sizeof(AccountSettingsEvent), event_number, build_event};

// On the MQTT client's thread or the timer thread: only queues.
void model_callback(AccountModelEvent model_event, const char* pin, void* context) {
    AccountSettings* app = app_of(context);
    // Zeroed first, since strncpy adds no terminator to a PIN of four characters or more: "123456"
    // leaves "1234" and the fifth byte stays zero.
    AccountSettingsEvent event{};
    switch(model_event) {
    case AccountModelEventStateChange: event.event = AppEventAccountStateChange; break;
    case AccountModelEventPinGot:
        zelk_check(pin);
        event.event = AppEventAccountLinkPin;
        // The first four characters; a shorter PIN keeps its terminator.
        strncpy(event.link_pin, pin, kPinLength);
        break;
    case AccountModelEventPinTimeout: event.event = AppEventAccountLinkPinTimeout; break;
    case AccountModelEventLinkDone: event.event = AppEventAccountLinkDone; break;
    case AccountModelEventUnlinked: event.event = AppEventAccountUnlinked; break;
    default: return;
    }
    settings_frame_post_event(&app->frame, &event);
}

void return_to_menu() { settings_frame_return_to_menu(kAppId); }

// Only a short press of the two keys counts; the input callbacks return false for the rest, so
// Back goes on past them.
bool ok_or_start(const InputEvent* event) {
    return event->type == InputTypeShort && (event->key == InputKeyOk || event->key == InputKeyStart);
}

// Status scenes (Connecting, Error, LinkDone) ---------------------------------------------------

// On the front matrix the header sits one pixel closer to the 8-pixel icon than the theme's 10,
// which "Connecting..." needs; a header wider still ("Cannot connect") scrolls through the rest
// of the row.
constexpr int32_t kFrontHeaderX = 9;
// Leaves 72 - 9 = 63 pixels for a header that scrolls.
constexpr int32_t kFrontWidth = 72;

// The header label is found by its LVGL class name among the base's direct children; if none has
// that name, the view keeps its layout. The position is set as a local style, which goes before
// the theme's.
void front_header_fit(StatusView* view, bool scrolls) {
    lv_obj_t* base = &status_view_get_base(view)->base;
    for(uint32_t i = 0; i < lv_obj_get_child_count(base); i++) {
        lv_obj_t* child = lv_obj_get_child(base, int32_t(i));
        if(strcmp(lv_obj_get_class(child)->name, "status-view-header") != 0) continue;
        lv_obj_set_style_x(child, kFrontHeaderX, 0);
        if(!scrolls) continue;
        // A label scrolls only when its text is wider than the label, so the width is fixed
        // instead of following the text.
        lv_obj_set_width(child, kFrontWidth - kFrontHeaderX);
        lv_label_set_long_mode(child, LV_LABEL_LONG_SCROLL_CIRCULAR);
    }
}

// Builds the same status on both displays; only the front header is refitted. It takes the GUI
// lock itself and releases it before returning, so a caller with more GUI work, such as
// link_done_enter, locks again.
void status_enter(AccountSettings* app, SceneId id, const char* front_icon, const char* back_icon, const char* header,
                  bool front_scrolls = false) {
    auto* data = data_of<SceneStatus>(app, id);
    gui_lock(gui_of(app));
    data->front_status = status_view_alloc(app->frame.front_scene_window);
    status_view_set_icon(data->front_status, front_icon);
    status_view_set_header(data->front_status, header);
    front_header_fit(data->front_status, front_scrolls);
    data->back_status = status_view_alloc(app->frame.back_scene_window);
    status_view_set_icon(data->back_status, back_icon);
    status_view_set_header(data->back_status, header);
    gui_unlock(gui_of(app));
}

void status_exit(AccountSettings* app, SceneId id) {
    auto* data = data_of<SceneStatus>(app, id);
    gui_lock(gui_of(app));
    status_view_free(data->front_status);
    status_view_free(data->back_status);
    gui_unlock(gui_of(app));
    *data = SceneStatus{};
}

// Connecting

void connecting_enter(void* context) {
    status_enter(app_of(context), SceneIdConnecting, kSpinnerFront, kSpinnerBack, "Connecting...");
}

// Waits for the client to reach a connected state. The event says only that something changed, so
// the state is read from the model now; a change that still means not connected leaves the spinner
// up.
bool connecting_event(const SceneManagerEvent* event, void* context) {
    AccountSettings* app = app_of(context);
    SceneManager* scenes = app->frame.scene_manager;
    if(event->type == SceneManagerEventTypeBack) {
        return_to_menu();
        return true;
    }
    if(event->type != SceneManagerEventTypeCustom || event->event != AppEventAccountStateChange) return false;
    switch(account_model_get_state(app->model)) {
    case AccountModelStateConnectedNotLinked: scene_manager_replace_current_scene(scenes, SceneIdNotLinked); break;
    case AccountModelStateConnectedLinked:
        // The flag is read before the replacement starts, as connecting_exit clears it.
        scene_manager_replace_current_scene(scenes, app->link_reconnect_pending ? SceneIdLinkDone : SceneIdLinked);
        break;
    case AccountModelStateNotConnected: break;
    }
    return true;
}

void connecting_exit(void* context) {
    AccountSettings* app = app_of(context);
    // Cleared on every way out, so the flag serves one reconnect: a later pass through Connecting
    // goes to Linked without the confirmation.
    app->link_reconnect_pending = false;
    status_exit(app, SceneIdConnecting);
}

// NotLinked: the menu with "Get pairing code"

void menu_item(uint32_t, void* context) { settings_frame_post(&app_of(context)->frame, kSceneEventNext); }

void not_linked_enter(void* context) {
    AccountSettings* app = app_of(context);
    auto* data = data_of<SceneAccountMenu>(app, SceneIdNotLinked);
    gui_lock(gui_of(app));
    data->front_menu = submenu_alloc(app->frame.front_scene_window);
    submenu_add_item(data->front_menu, "Get pairing code", kSceneEventNext, menu_item, app);
    data->back_menu = submenu_alloc(app->frame.back_scene_window);
    // A picture of the front menu for the other display: without a callback it posts nothing, so
    // Next comes from the front item alone.
    submenu_add_item(data->back_menu, "Get pairing code", kSceneEventNext, nullptr, nullptr);
    gui_unlock(gui_of(app));
}

bool not_linked_event(const SceneManagerEvent* event, void* context) {
    AccountSettings* app = app_of(context);
    SceneManager* scenes = app->frame.scene_manager;
    if(event->type == SceneManagerEventTypeBack) {
        return_to_menu();
        return false;
    }
    if(event->type != SceneManagerEventTypeCustom) return false;
    if(event->event == AppEventAccountStateChange) {
        // Only a link made meanwhile changes the scene. A lost connection leaves the menu standing
        // and is dealt with when the item is chosen.
        if(account_model_get_state(app->model) == AccountModelStateConnectedLinked) {
            scene_manager_replace_current_scene(scenes, SceneIdLinked);
        }
        return true;
    }
    if(event->event != kSceneEventNext) return false;
    // Checked before the connection: a linked device goes to Linked even while offline. Both are
    // asked afresh, because the menu may have been up for long.
    if(account_model_is_linked(app->model)) {
        scene_manager_replace_current_scene(scenes, SceneIdLinked);
    } else if(account_model_get_state(app->model) == AccountModelStateNotConnected) {
        scene_manager_replace_current_scene(scenes, SceneIdConnecting);
    } else {
        // Goes on instead of replacing, so NotLinked stays beneath the PIN scene, which leaves
        // Back unhandled.
        scene_manager_next_scene(scenes, SceneIdLinkPin);
    }
    return true;
}

void not_linked_exit(void* context) {
    AccountSettings* app = app_of(context);
    auto* data = data_of<SceneAccountMenu>(app, SceneIdNotLinked);
    gui_lock(gui_of(app));
    submenu_free(data->front_menu);
    submenu_free(data->back_menu);
    gui_unlock(gui_of(app));
    *data = SceneAccountMenu{};
}

// LinkPin

bool link_pin_input(const InputEvent* event, void* context) {
    if(!ok_or_start(event)) return false;
    settings_frame_post(&app_of(context)->frame, kSceneEventNext);
    return true;
}

// A NULL pin brings back the spinner. Both displays change under one lock, so they are not drawn
// with different states between the two calls.
void link_pin_show(AccountSettings* app, const char* pin) {
    auto* data = data_of<SceneLinkPin>(app, SceneIdLinkPin);
    gui_lock(gui_of(app));
    link_pin_view_set_state(data->front_view, pin);
    link_pin_view_set_state(data->back_view, pin);
    gui_unlock(gui_of(app));
}

void link_pin_enter(void* context) {
    AccountSettings* app = app_of(context);
    auto* data = data_of<SceneLinkPin>(app, SceneIdLinkPin);
    gui_lock(gui_of(app));
    gui_layer_add_input_callback(main_layer(app), link_pin_input, app);
    data->front_view = link_pin_view_front_alloc(app->frame.front_scene_window);
    data->back_view = link_pin_view_back_alloc(app->frame.back_scene_window);
    gui_unlock(gui_of(app));
    // Asked last and outside the GUI lock. The answer arrives as a queued event, and until then
    // the new views keep the code hidden, so link_pin_show is not needed here.
    account_model_request_link_pin(app->model);
}

bool link_pin_event(const SceneManagerEvent* event, void* context) {
    AccountSettings* app = app_of(context);
    SceneManager* scenes = app->frame.scene_manager;
    if(event->type != SceneManagerEventTypeCustom) return false;
    switch(event->event) {
    case AppEventAccountLinkPin: link_pin_show(app, app->link_pin); return true;
    case AppEventAccountLinkPinTimeout:
        ZELK_LOG_W(kFrame.log_tag, "No link PIN came");
        scene_manager_replace_current_scene(scenes, SceneIdError);
        return true;
    case AppEventAccountLinkDone:
        // Must precede the replacement: Connecting uses it to show LinkDone once the client is
        // back.
        app->link_reconnect_pending = true;
        scene_manager_replace_current_scene(scenes, SceneIdConnecting);
        return true;
    // Ok or Start asks for a new PIN at any time. The old code is taken off first, so it is not
    // typed in while the new one is on its way.
    case kSceneEventNext:
        link_pin_show(app, nullptr);
        account_model_request_link_pin(app->model);
        return true;
    default: return false;
    }
}

void link_pin_exit(void* context) {
    AccountSettings* app = app_of(context);
    auto* data = data_of<SceneLinkPin>(app, SceneIdLinkPin);
    gui_lock(gui_of(app));
    gui_layer_remove_input_callback(main_layer(app), link_pin_input);
    link_pin_view_free(data->front_view);
    link_pin_view_free(data->back_view);
    gui_unlock(gui_of(app));
    *data = SceneLinkPin{};
}

// Linked: the account and the choice to unlink

void dialog_option(uint8_t option, void* context) {
    // Option 0 is "Unlink" and becomes Next; "Cancel", option 1, becomes the second event.
    settings_frame_post(&app_of(context)->frame, option == 0 ? kSceneEventNext : kSceneEventSecond);
}

Dialog* account_dialog(Widget* window, const char* email) {
    Dialog* dialog = dialog_alloc(window);
    dialog_set_text(dialog, "Connected");
    dialog_set_text_sub(dialog, email);
    dialog_set_options(dialog, "Unlink", "Cancel");
    // Starts on "Cancel", so a confirming press without a choice does not unlink.
    dialog_select_option(dialog, 1);
    return dialog;
}

void linked_enter(void* context) {
    AccountSettings* app = app_of(context);
    auto* data = data_of<SceneAccountInfo>(app, SceneIdLinked);
    ZelkString* email = zelk_string_alloc();
    ZelkString* shown = zelk_string_alloc();
    // The client is asked and the address shortened before the GUI lock is taken, which keeps the
    // lock short. With no e-mail the dialogs get an empty second text.
    account_model_get_email(app->model, email);
    account_model_short_email(zelk_string_get_cstr(email), shown);
    gui_lock(gui_of(app));
    data->front_dialog = account_dialog(app->frame.front_scene_window, zelk_string_get_cstr(shown));
    // Colours and the callback go to the front dialog alone; the back one shows the same text and
    // posts nothing.
    dialog_set_option_colors(data->front_dialog, color_hex_to_rgb(kUnlinkColor), color_hex_to_rgb(0xFFFFFF));
    dialog_set_calback(data->front_dialog, dialog_option, app);
    data->back_dialog = account_dialog(app->frame.back_scene_window, zelk_string_get_cstr(shown));
    gui_unlock(gui_of(app));
    zelk_string_free(shown);
    zelk_string_free(email);
}

// A state change is not handled, so a lost connection leaves the account on show.
bool linked_event(const SceneManagerEvent* event, void* context) {
    AccountSettings* app = app_of(context);
    if(event->type == SceneManagerEventTypeBack) {
        return_to_menu();
        return false;
    }
    if(event->type != SceneManagerEventTypeCustom) return false;
    switch(event->event) {
    case kSceneEventNext:
        account_model_unlink(app->model);
        return_to_menu();
        return true;
    case kSceneEventSecond: return_to_menu(); return true;
    case AppEventAccountUnlinked:
        scene_manager_replace_current_scene(app->frame.scene_manager, SceneIdConnecting);
        return true;
    default: return false;
    }
}

void linked_exit(void* context) {
    AccountSettings* app = app_of(context);
    auto* data = data_of<SceneAccountInfo>(app, SceneIdLinked);
    gui_lock(gui_of(app));
    dialog_free(data->front_dialog);
    dialog_free(data->back_dialog);
    gui_unlock(gui_of(app));
    *data = SceneAccountInfo{};
}

// Error

void error_enter(void* context) {
    status_enter(app_of(context), SceneIdError, kErrorFront, kErrorBack, "Cannot connect", true);
}

// The whole event handler of Error and NoWifi: account events change nothing there, so neither
// moves on when the connection comes back. LinkDone uses it for what it does not handle itself.
bool back_returns_to_menu(const SceneManagerEvent* event, void*) {
    if(event->type != SceneManagerEventTypeBack) return false;
    return_to_menu();
    return false;
}

void error_exit(void* context) { status_exit(app_of(context), SceneIdError); }

// LinkDone

bool link_done_input(const InputEvent* event, void* context) {
    if(!ok_or_start(event)) return false;
    settings_frame_post(&app_of(context)->frame, kSceneEventNext);
    return true;
}

void link_done_enter(void* context) {
    AccountSettings* app = app_of(context);
    status_enter(app, SceneIdLinkDone, kCheckFront, kCheckBack, "Connected");
    gui_lock(gui_of(app));
    gui_layer_add_input_callback(main_layer(app), link_done_input, app);
    gui_unlock(gui_of(app));
}

bool link_done_event(const SceneManagerEvent* event, void* context) {
    AccountSettings* app = app_of(context);
    if(event->type == SceneManagerEventTypeCustom && event->event == kSceneEventNext) {
        scene_manager_replace_current_scene(app->frame.scene_manager, SceneIdLinked);
        return true;
    }
    return back_returns_to_menu(event, context);
}

void link_done_exit(void* context) {
    AccountSettings* app = app_of(context);
    gui_lock(gui_of(app));
    // Linked can follow, and there Next means unlink: a handler left on the layer would turn an Ok
    // press into an unlink.
    gui_layer_remove_input_callback(main_layer(app), link_done_input);
    gui_unlock(gui_of(app));
    status_exit(app, SceneIdLinkDone);
}

// NoWifi: the shared not-connected views, the back one over the navigation bar

void no_wifi_enter(void* context) {
    AccountSettings* app = app_of(context);
    auto* data = data_of<SceneNoWifi>(app, SceneIdNoWifi);
    gui_lock(gui_of(app));
    data->front_view = wifi_not_connected_view_front_alloc(app->frame.front_scene_window);
    // This widget belongs to the system layer, outside the scene's windows, so the view needs its
    // own free in no_wifi_exit to leave the display.
    Widget* system_back = gui_layer_get_root_widget(gui_get_layer(gui_of(app), GuiLayerIdSystem), GuiDisplayIdBack);
    data->back_view = wifi_not_connected_view_back_alloc(system_back);
    gui_unlock(gui_of(app));
}

void no_wifi_exit(void* context) {
    AccountSettings* app = app_of(context);
    auto* data = data_of<SceneNoWifi>(app, SceneIdNoWifi);
    gui_lock(gui_of(app));
    wifi_not_connected_view_free(data->front_view);
    wifi_not_connected_view_free(data->back_view);
    gui_unlock(gui_of(app));
    *data = SceneNoWifi{};
}

const Scene connecting_scene = {connecting_enter, connecting_exit, connecting_event, sizeof(SceneStatus)};
const Scene not_linked_scene = {not_linked_enter, not_linked_exit, not_linked_event, sizeof(SceneAccountMenu)};
const Scene link_pin_scene = {link_pin_enter, link_pin_exit, link_pin_event, sizeof(SceneLinkPin)};
const Scene linked_scene = {linked_enter, linked_exit, linked_event, sizeof(SceneAccountInfo)};
const Scene error_scene = {error_enter, error_exit, back_returns_to_menu, sizeof(SceneStatus)};
const Scene link_done_scene = {link_done_enter, link_done_exit, link_done_event, sizeof(SceneStatus)};
const Scene no_wifi_scene = {no_wifi_enter, no_wifi_exit, back_returns_to_menu, sizeof(SceneNoWifi)};
// Indexed by SceneId. The fixed size catches an entry too many, but a missing one only leaves a
// null pointer at the end.
const SceneArray account_settings_scenes[SceneIdsCount] = {
    &connecting_scene, &not_linked_scene, &link_pin_scene, &linked_scene,
    &error_scene,      &link_done_scene,  &no_wifi_scene,
};

// A linked device needs no connection to show its account, so that is asked first. Without Wi-Fi
// there is no cloud to wait for; otherwise a client ready to link goes to the menu and any other
// state waits in Connecting.
SceneId first_scene(AccountSettings* app) {
    if(account_model_is_linked(app->model)) return SceneIdLinked;
    auto* wifi = static_cast<Wifi*>(zelk_record_open(RECORD_WIFI));
    WifiInfo info{};
    wifi_get_info(wifi, &info);
    zelk_record_close(RECORD_WIFI);
    if(info.state == WifiStateDisconnected) return SceneIdNoWifi;
    return account_model_get_state(app->model) == AccountModelStateConnectedNotLinked ? SceneIdNotLinked
                                                                                      : SceneIdConnecting;
}

void describe(SettingsAppDescriptor* descriptor) {
    // The menu is never held up by a cloud client that has no record yet: not linked, then.
    bool linked = false;
    if(AccountModel* model = account_model_try_alloc()) {
        linked = account_model_is_linked(model);
        account_model_free(model);
    }
    zelk_string_set_str(descriptor->front_title, "Account");
    zelk_string_set_str(descriptor->back_title, "Account");
    zelk_string_printf(descriptor->front_icon, "%s%s", kImages,
                       linked ? "account_front_ok_8x8.bin" : "account_front_gray_8x8.bin");
    zelk_string_printf(descriptor->back_icon, "%s%s", kImages, "account_back_11x11.bin");
}

}  // namespace

// Entered in two ways: with a descriptor it only describes the app and returns without making a
// frame; with any other argument it runs the app until the frame's loop ends.
int32_t account_settings_entry(void* arg) {
    if(settings_app_descriptor_is_descriptor(arg)) {
        describe(static_cast<SettingsAppDescriptor*>(arg));
        return 0;
    }
    auto* app = new AccountSettings{};
    // The frame comes before the model, because model_callback posts into it.
    settings_frame_init_with_events(&app->frame, &kFrame, &kEvents, account_settings_scenes, SceneIdsCount, app);
    gui_lock(gui_of(app));
    nav_bar_push_location(app->frame.back_nav_bar, "ACCOUNT");
    gui_unlock(gui_of(app));
    app->model = account_model_alloc();
    // Set before first_scene reads the status, so a change right after that reading is queued and
    // reaches the scene.
    account_model_set_event_callback(app->model, model_callback, app);
    scene_manager_next_scene(app->frame.scene_manager, first_scene(app));
    settings_frame_run(&app->frame);
    // No model event reaches the queues once the model is gone; no scene's exit asks it.
    account_model_free(app->model);
    app->model = nullptr;
    settings_frame_deinit(&app->frame);
    delete app;
    return 0;
}
