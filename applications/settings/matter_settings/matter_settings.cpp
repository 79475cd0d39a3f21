// The smart-home settings ("matter_settings", shown as "Smart home"): pairs the device with a
// Matter controller (the pairing codes that the Matter service gets from the co-processor, then
// the commissioning progress it publishes), insists on Wi-Fi before pairing, and forgets all
// pairings, which restarts the device.
//
// Threading: the Matter hub callback (Matter thread), the Wi-Fi poller's callback (its own
// thread) and the input callback (GUI thread) only queue events, without waiting; everything
// else runs on the application's thread, widget calls under the GUI lock.
#include "matter_code_view.h"
#include "wifi_poller.h"

#include <matter.h>
#include <power.h>
#include <settings_app_descriptor.h>
#include <settings_frame.h>
#include <status_view.h>
#include <submenu.h>
#include <wifi_not_connected_view.h>

#include <qr_code.h>

#include <zelk/core/check.h>
#include <zelk/core/event_loop_timer.h>
#include <zelk/core/log.h>
#include <zelk/core/record.h>

#include <atomic>
#include <iterator>

#define TAG "MatterSettings"

namespace {

constexpr char kAppId[] = "matter_settings";

enum : uint32_t {
    AppEventAboutToExit = 0,
    // These three must stay consecutive and in the order of event_to_scene: app_event subtracts
    // AppEventMatterCommStart to get the index into that table.
    AppEventMatterCommStart = 1,
    AppEventMatterCommComplete = 2,
    AppEventMatterCommFail = 3,
    AppEventRequiredWifiNotAvailable = 4,
    // Numbers from here on are reused between scenes: 5 is AppEventItemChosen in the main scene
    // and AppEventWifiUp in the connect-Wi-Fi scene. A number therefore has a meaning only
    // together with the scene that handles it.
    AppEventSceneEventsStart = 5,
    // The scenes' own events.
    AppEventItemChosen = AppEventSceneEventsStart,     // main scene
    AppEventWifiUp = AppEventSceneEventsStart,         // connect-Wi-Fi scene
    AppEventNotPaired = AppEventSceneEventsStart + 1,  // main scene
};

enum : uint32_t {
    MatterSceneMain = 0,
    MatterScenePairing = 1,
    MatterSceneCommissionStart = 2,
    MatterSceneCommissionDone = 3,
    MatterSceneCommissionFail = 4,
    MatterSceneConnectWifi = 5,
    MatterSceneReboot = 6,
    MatterSceneCount = 7,
};

enum : uint32_t {
    MainItemPair = 0,
    MainItemForget = 1,
};

// By MatterCommissioningStatus.
constexpr uint32_t event_table[] = {AppEventMatterCommStart, AppEventMatterCommComplete, AppEventMatterCommFail};
// By event, from AppEventMatterCommStart.
constexpr uint32_t event_to_scene[] = {MatterSceneCommissionStart, MatterSceneCommissionDone,
                                       MatterSceneCommissionFail};

constexpr uint32_t kRebootDelayMs = 2500;
constexpr int32_t kWifiQrSide = 33;
constexpr int32_t kWifiQrInset = 3;

#define SETTINGS_IMAGES "/ext/apps_assets/settings/images/"
#define MATTER_IMAGES "/ext/apps_assets/matter_settings/images/"
constexpr char kMatterLogo[] = MATTER_IMAGES "matter_back_14x14.bin";
constexpr char kInfoFront[] = SETTINGS_IMAGES "info_front_7x7.bin";
constexpr char kWifiFront[] = SETTINGS_IMAGES "wifi_front_7x7.bin";
constexpr char kWifiBack[] = SETTINGS_IMAGES "wifi_back_12x12.bin";
constexpr char kSpinnerFront[] = SETTINGS_IMAGES "spinner_front_7x7.bin";
constexpr char kSpinnerBack[] = SETTINGS_IMAGES "spinner_back_16x16.bin";
constexpr char kCheckmarkFront[] = SETTINGS_IMAGES "checkmark_front_8x6.bin";
constexpr char kCheckmarkBack[] = SETTINGS_IMAGES "checkmark_back_12x10.bin";
constexpr char kCrossFront[] = SETTINGS_IMAGES "cross_front_7x7.bin";
constexpr char kCrossBack[] = SETTINGS_IMAGES "cross_back_10x11.bin";

struct MatterSettings {
    SettingsFrame frame;
    // Set back to null once the poller is freed during teardown, which connect_wifi_exit tests
    // for.
    WifiPoller* wifi_poller;
    MatterSrv* matter;
    ZelkPubSubSubscription* matter_subscription;
    Power* power;
    // Both texts are filled by matter_enable_commissioning and then given to the code view in
    // pairing_enter.
    char qr_text[MATTER_QR_CODE_SIZE];
    char manual_text[MATTER_MANUAL_CODE_SIZE];
};

// The scenes' data blocks.
struct MainSceneData {
    // The front display's submenu comes first, then the back display's.
    Submenu* submenus[2];
    // Atomic because the submenu callback stores it on the GUI thread while main_event reads it on
    // the application's thread.
    std::atomic<uint32_t> index;
};

struct StatusScenesData {  // the status screens on both displays
    StatusView* views[2];
};

struct PairingSceneData {
    StatusView* front;
    MatterCodeView* back;
};

struct ConnectWifiSceneData {
    StatusView* front;
    Widget* back;
};

struct RebootSceneData {
    StatusView* views[2];
    // Fires once and restarts the device; reboot_exit frees it if the scene ends first.
    ZelkEventLoopTimer* timer;
};

const SettingsFrameConfig kFrame = {
    .log_tag = TAG,
    .input_queue_size = 8,
    .event_queue_size = 8,
    .about_to_exit_event = AppEventAboutToExit,
};

MatterSettings* app_of(void* context) { return settings_app_of<MatterSettings>(context); }

// The scene id alone says nothing about the type, so T must be the struct whose size stands in
// that scene's Scene entry further down.
template <typename T>
T* data_of(MatterSettings* app, uint32_t scene) {
    return settings_scene_data<T>(app->frame, scene);
}

// True when nothing lies below the current scene.
bool is_last_scene(MatterSettings* app) {
    // The scene manager is asked about one id at a time, so each id is tried. One hit is enough to
    // show that Back has somewhere to go inside the application.
    for(uint32_t id = 0; id < MatterSceneCount; id++) {
        if(scene_manager_has_previous_scene(app->frame.scene_manager, id)) return false;
    }
    return true;
}

// Back on a scene that leaves the application when it is the last one: not consumed, so that
// the scene manager steps back (or, on the last scene, empties its stack while the desktop
// replaces the application).
bool back_exits_if_last(MatterSettings* app) {
    if(is_last_scene(app)) settings_frame_return_to_menu(kAppId);
    return false;
}

// The events every scene shares: commissioning progress replaces the current scene, a
// pairing without Wi-Fi puts the connect-Wi-Fi scene on top. True when handled.
bool app_event(MatterSettings* app, uint32_t event) {
    SceneManager* scenes = app->frame.scene_manager;
    switch(event) {
    case AppEventAboutToExit: return true;
    case AppEventMatterCommStart:
    case AppEventMatterCommComplete:
    case AppEventMatterCommFail:
        // The event number becomes a table index: AppEventMatterCommFail is 3, 3 - 1 = 2, and
        // entry 2 is the failure scene. Replacing instead of pushing keeps finished steps off the
        // stack, so Back from a result does not lead to the codes or the spinner again.
        scene_manager_replace_current_scene(scenes, event_to_scene[event - AppEventMatterCommStart]);
        return true;
    // Pushed, not replaced: pairing stays below, so that AppEventWifiUp can step back to it.
    case AppEventRequiredWifiNotAvailable: scene_manager_next_scene(scenes, MatterSceneConnectWifi); return true;
    default: return false;
    }
}

void matter_event_callback(const void* message, void* context) {
    const auto* event = static_cast<const MatterEvent*>(message);
    if(event->type != MatterEventTypeCommissioning) return;
    // The status indexes a table of three entries, so it is checked first: 0 to 2 pass, while 3 or
    // more is logged and dropped.
    if(event->commissioning_status >= std::size(event_table)) {
        ZELK_LOG_W(TAG, "Commissioning status %u ignored", unsigned(event->commissioning_status));
        return;
    }
    // Status 1, for example, is posted as AppEventMatterCommComplete, which app_event later turns
    // into the "Connected" scene on the application's thread.
    settings_frame_post(&app_of(context)->frame, event_table[event->commissioning_status]);
}

void wifi_poller_callback(WifiPollerState state, void* context) {
    // Other states are ignored: the scene that sets this callback already asks for Wi-Fi, so a
    // link that is still down changes nothing on it.
    if(state == WifiPollerStateLinkUp) settings_frame_post(&app_of(context)->frame, AppEventWifiUp);
}

// Takes no lock itself: the caller must hold the GUI lock, and the same holds for
// front_status_view, which builds on this. A null additional text leaves that part of the view
// unset.
StatusView* status_view(Widget* parent, const char* icon, const char* header, const char* additional = nullptr) {
    StatusView* view = status_view_alloc(parent);
    status_view_set_icon(view, icon);
    status_view_set_header(view, header);
    if(additional) status_view_set_additional_text(view, additional);
    return view;
}

// The front matrix holds few of these texts: the others run round.
StatusView* front_status_view(MatterSettings* app, const char* icon, const char* header) {
    StatusView* view = status_view(app->frame.front_scene_window, icon, header);
    status_view_set_header_runs_round(view);
    return view;
}

// Takes the GUI lock itself, unlike the two builders above. The array comes by reference, so
// clearing an entry clears it in the scene's own data block, and a second call finds nothing left
// to free.
void free_status_views(MatterSettings* app, StatusView* (&views)[2]) {
    gui_lock(app->frame.gui);
    for(StatusView*& view : views) {
        if(view) status_view_free(view);
        view = nullptr;
    }
    gui_unlock(app->frame.gui);
}

// ---- Main (0) ----

void main_item_callback(uint32_t index, void* context) {
    MatterSettings* app = app_of(context);
    // Stored before the event is queued, so that main_event finds the new choice when it handles
    // AppEventItemChosen.
    data_of<MainSceneData>(app, MatterSceneMain)->index.store(index);
    settings_frame_post(&app->frame, AppEventItemChosen);
}

void main_enter(void* context) {
    MatterSettings* app = app_of(context);
    auto* data = data_of<MainSceneData>(app, MatterSceneMain);
    // Without a pairing there is nothing to choose from, so no submenus are built and main_event
    // moves on to pairing. The event is queued because the scene change belongs after this
    // function has returned, not in the middle of entering.
    if(!matter_is_commissioned(app->matter)) {
        settings_frame_post(&app->frame, AppEventNotPaired);
        return;
    }
    gui_lock(app->frame.gui);
    settings_frame_show_nav_bar(&app->frame, true);
    data->submenus[0] = submenu_alloc(app->frame.front_scene_window);
    data->submenus[1] = submenu_alloc(app->frame.back_scene_window);
    // Both displays list the same items, but the front ones have no callback: a choice is reported
    // by the back submenu alone.
    submenu_add_item(data->submenus[0], "Pair new controller", MainItemPair, nullptr, nullptr);
    submenu_add_item(data->submenus[0], "Forget all pairings", MainItemForget, nullptr, nullptr);
    submenu_add_item(data->submenus[1], "Pair new controller", MainItemPair, main_item_callback, app);
    submenu_add_item(data->submenus[1], "Forget all pairings", MainItemForget, main_item_callback, app);
    gui_unlock(app->frame.gui);
}

bool main_event(const SceneManagerEvent* event, void* context) {
    MatterSettings* app = app_of(context);
    if(event->type == SceneManagerEventTypeBack) return back_exits_if_last(app);
    if(event->type != SceneManagerEventTypeCustom) return false;
    // The shared events are tried first. They lie below AppEventSceneEventsStart, so app_event
    // returns false for this scene's own events and leaves them to the switch.
    if(app_event(app, event->event)) return true;
    SceneManager* scenes = app->frame.scene_manager;
    switch(event->event) {
    case AppEventItemChosen:
        if(data_of<MainSceneData>(app, MatterSceneMain)->index.load() == MainItemPair) {
            scene_manager_next_scene(scenes, MatterScenePairing);
        } else {
            if(!matter_factory_reset(app->matter)) ZELK_LOG_E(TAG, "Factory reset failed");
            scene_manager_next_scene(scenes, MatterSceneReboot);
        }
        return true;
    // Replaced, so that no empty main scene stays below: Back from pairing then leaves the
    // application instead of entering main, which would lead straight to pairing again.
    case AppEventNotPaired: scene_manager_replace_current_scene(scenes, MatterScenePairing); return true;
    default: return false;
    }
}

void main_exit(void* context) {
    MatterSettings* app = app_of(context);
    auto* data = data_of<MainSceneData>(app, MatterSceneMain);
    gui_lock(app->frame.gui);
    for(Submenu*& submenu : data->submenus) {
        // There is nothing to free when main_enter returned early on a device without pairings.
        if(submenu) submenu_free(submenu);
        submenu = nullptr;
    }
    gui_unlock(app->frame.gui);
}

// ---- Pairing (1) ----

void pairing_enter(void* context) {
    MatterSettings* app = app_of(context);
    auto* data = data_of<PairingSceneData>(app, MatterScenePairing);
    gui_lock(app->frame.gui);
    settings_frame_show_nav_bar(&app->frame, false);
    gui_unlock(app->frame.gui);
    if(wifi_poller_get_state(app->wifi_poller) != WifiPollerStateLinkUp) {
        settings_frame_post(&app->frame, AppEventRequiredWifiNotAvailable);
        return;
    }
    // Called without the GUI lock, so that drawing does not have to wait while the service gets
    // the codes. Both text buffers must be filled here before the code view below reads them.
    if(matter_enable_commissioning(app->matter, app->qr_text, app->manual_text) == 0) {
        // No window opened: there are no codes to show.
        ZELK_LOG_E(TAG, "Commissioning window not opened");
        // Uses the same event as a failure reported by the Matter hub, so both end on the "Cannot
        // connect" screen.
        settings_frame_post(&app->frame, AppEventMatterCommFail);
        return;
    }
    ZELK_LOG_I(TAG, "Commissioning window open");
    gui_lock(app->frame.gui);
    data->front = front_status_view(app, kInfoFront, "Look at back\nscreen");
    data->back = matter_code_view_alloc(app->frame.back_scene_window);
    matter_code_view_set_logo_path(data->back, kMatterLogo);
    matter_code_view_set_codes(data->back, app->qr_text, app->manual_text);
    gui_unlock(app->frame.gui);
}

bool pairing_event(const SceneManagerEvent* event, void* context) {
    MatterSettings* app = app_of(context);
    if(event->type == SceneManagerEventTypeBack) return back_exits_if_last(app);
    return event->type == SceneManagerEventTypeCustom && app_event(app, event->event);
}

void pairing_exit(void* context) {
    MatterSettings* app = app_of(context);
    auto* data = data_of<PairingSceneData>(app, MatterScenePairing);
    gui_lock(app->frame.gui);
    if(data->front) status_view_free(data->front);
    if(data->back) matter_code_view_free(data->back);
    gui_unlock(app->frame.gui);
    *data = PairingSceneData{};
}

// ---- Commission start (2), done (3), fail (4) ----

struct StatusScreen {
    // Selects the data block that receives the two views, which lets one enter function serve
    // three scenes.
    uint32_t scene;
    const char* front_icon;
    const char* back_icon;
    const char* header;
    // Shown on the back display only; null for no second text.
    const char* additional;
};

// The enter functions below pick their row by position, so the rows must stay in the order start,
// done, fail.
constexpr StatusScreen kStatusScreens[] = {
    {MatterSceneCommissionStart, kSpinnerFront, kSpinnerBack, "Connecting...", "Might take a few minutes"},
    {MatterSceneCommissionDone, kCheckmarkFront, kCheckmarkBack, "Connected", nullptr},
    {MatterSceneCommissionFail, kCrossFront, kCrossBack, "Cannot connect", nullptr},
};

void status_screen_enter(MatterSettings* app, const StatusScreen& screen) {
    auto* data = data_of<StatusScenesData>(app, screen.scene);
    gui_lock(app->frame.gui);
    settings_frame_show_nav_bar(&app->frame, false);
    data->views[0] = front_status_view(app, screen.front_icon, screen.header);
    data->views[1] = status_view(app->frame.back_scene_window, screen.back_icon, screen.header, screen.additional);
    gui_unlock(app->frame.gui);
}

void commission_start_enter(void* context) { status_screen_enter(app_of(context), kStatusScreens[0]); }
void commission_done_enter(void* context) { status_screen_enter(app_of(context), kStatusScreens[1]); }
void commission_fail_enter(void* context) { status_screen_enter(app_of(context), kStatusScreens[2]); }

// Commissioning runs: Back is consumed and does nothing.
bool commission_start_event(const SceneManagerEvent* event, void* context) {
    MatterSettings* app = app_of(context);
    if(event->type == SceneManagerEventTypeBack) return true;
    // Completion and failure still come through here, and app_event replaces this screen with the
    // result. With Back consumed above, those events are the way on from it.
    return event->type == SceneManagerEventTypeCustom && app_event(app, event->event);
}

// Serves both the done and the fail scene. Commissioning events are still followed, so a new start
// reported by the hub brings the spinner screen back.
bool commission_end_event(const SceneManagerEvent* event, void* context) {
    MatterSettings* app = app_of(context);
    if(event->type == SceneManagerEventTypeBack) return back_exits_if_last(app);
    return event->type == SceneManagerEventTypeCustom && app_event(app, event->event);
}

void commission_start_exit(void* context) {
    MatterSettings* app = app_of(context);
    free_status_views(app, data_of<StatusScenesData>(app, MatterSceneCommissionStart)->views);
}
void commission_done_exit(void* context) {
    MatterSettings* app = app_of(context);
    free_status_views(app, data_of<StatusScenesData>(app, MatterSceneCommissionDone)->views);
}
void commission_fail_exit(void* context) {
    MatterSettings* app = app_of(context);
    free_status_views(app, data_of<StatusScenesData>(app, MatterSceneCommissionFail)->views);
}

// ---- Connect Wi-Fi (5) ----

Widget* connect_wifi_back(Widget* parent) {
    Widget* root = widget_alloc(parent);
    auto* obj = &root->base;
    lv_obj_set_size(obj, LV_PCT(100), LV_PCT(100));
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);

    lv_obj_t* column = lv_obj_create(obj);
    lv_obj_remove_flag(column, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_scrollbar_mode(column, LV_SCROLLBAR_MODE_OFF);
    // The column serves only for layout, so the background, border and padding that a plain object
    // may get from the theme are taken away.
    lv_obj_set_style_bg_opa(column, LV_OPA_TRANSP, LV_PART_MAIN);
    lv_obj_set_style_border_width(column, 0, LV_PART_MAIN);
    lv_obj_set_style_pad_all(column, 0, LV_PART_MAIN);
    lv_obj_set_style_pad_left(column, 5, LV_PART_MAIN);
    lv_obj_set_style_pad_row(column, 4, LV_PART_MAIN);
    lv_obj_set_size(column, LV_SIZE_CONTENT, LV_PCT(100));
    lv_obj_set_layout(column, LV_LAYOUT_FLEX);
    lv_obj_set_flex_flow(column, LV_FLEX_FLOW_COLUMN);
    // In a column flow the first value acts vertically: icon and text are centred as a group in
    // the full height, while the other two keep them at the left.
    lv_obj_set_flex_align(column, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_START);
    lv_obj_align(column, LV_ALIGN_LEFT_MID, 0, 0);

    lv_obj_t* icon = lv_image_create(column);
    lv_image_set_src(icon, kWifiBack);
    lv_obj_t* text = lv_label_create(column);
    lv_label_set_text(text, "Connect KIVO Box\nto Wi-Fi via PC\nor KIVO App");
    lv_obj_set_style_text_line_space(text, 2, LV_PART_MAIN);
    lv_obj_set_style_text_color(text, lv_color_white(), LV_PART_MAIN);

    QRCode* qr = qr_code_alloc(root);
    qr_code_set_size(qr, kWifiQrSide);
    qr_code_set_data(qr, settings_wifi_help_url());
    // Offsets grow to the right and downwards, so the inset is negated for x only: 3 left of the
    // right edge and 3 below the top.
    lv_obj_align(&qr_code_get_base(qr)->base, LV_ALIGN_TOP_RIGHT, -kWifiQrInset, kWifiQrInset);
    return root;
}

void connect_wifi_enter(void* context) {
    MatterSettings* app = app_of(context);
    auto* data = data_of<ConnectWifiSceneData>(app, MatterSceneConnectWifi);
    // From here on the poller may call back from its own thread, even before the views below
    // exist. The callback only queues an event, so it does not touch them.
    wifi_poller_set_callback(app->wifi_poller, wifi_poller_callback, app);
    gui_lock(app->frame.gui);
    settings_frame_show_nav_bar(&app->frame, true);
    data->front = front_status_view(app, kWifiFront, "Connect to Wi-Fi\nto pair the device");
    data->back = connect_wifi_back(app->frame.back_scene_window);
    gui_unlock(app->frame.gui);
    // The link may have come up between the pairing scene's look and the callback being set.
    if(wifi_poller_get_state(app->wifi_poller) == WifiPollerStateLinkUp) {
        // The callback may have queued the same event already. The first one handled leaves this
        // scene, and pairing_event does not consume a second one.
        settings_frame_post(&app->frame, AppEventWifiUp);
    }
}

bool connect_wifi_event(const SceneManagerEvent* event, void* context) {
    MatterSettings* app = app_of(context);
    SceneManager* scenes = app->frame.scene_manager;
    if(event->type == SceneManagerEventTypeBack) {
        // On a paired device the stack is main, pairing, connect Wi-Fi. Back skips pairing,
        // because without a link pairing would open this scene again at once.
        if(scene_manager_search_and_switch_to_previous_scene(scenes, MatterSceneMain)) return true;
        if(is_last_scene(app)) return back_exits_if_last(app);
        // Reached on a device with no pairing, where pairing took the main scene's place.
        settings_frame_return_to_menu(kAppId);
        // Consumed, since an unconsumed Back would step to pairing, which would ask for Wi-Fi
        // again while the menu is taking over.
        return true;
    }
    if(event->type != SceneManagerEventTypeCustom) return false;
    if(event->event == AppEventWifiUp) {
        // The request for this scene comes from pairing_enter, so stepping back leads to pairing,
        // where the link is looked at again before a window is opened.
        scene_manager_previous_scene(scenes);
        return true;
    }
    return app_event(app, event->event);
}

void connect_wifi_exit(void* context) {
    MatterSettings* app = app_of(context);
    auto* data = data_of<ConnectWifiSceneData>(app, MatterSceneConnectWifi);
    // During teardown the poller is freed before the scenes exit, so the pointer can be null here.
    // Otherwise the callback is removed, and a later link-up no longer posts this scene's event to
    // whichever scene is then current.
    if(app->wifi_poller) wifi_poller_set_callback(app->wifi_poller, nullptr, nullptr);
    gui_lock(app->frame.gui);
    if(data->front) status_view_free(data->front);
    if(data->back) widget_free(data->back);
    gui_unlock(app->frame.gui);
    *data = ConnectWifiSceneData{};
}

// ---- Reboot (6) ----

void reboot_timer_callback(void* context) {
    ZELK_LOG_I(TAG, "Restarting");
    power_reboot(app_of(context)->power, PowerRebootNormal);
}

void reboot_enter(void* context) {
    MatterSettings* app = app_of(context);
    auto* data = data_of<RebootSceneData>(app, MatterSceneReboot);
    gui_lock(app->frame.gui);
    settings_frame_show_nav_bar(&app->frame, true);
    data->views[0] = front_status_view(app, kSpinnerFront, "Restarting device...");
    data->views[1] = status_view(app->frame.back_scene_window, kSpinnerBack, "Restarting device...");
    gui_unlock(app->frame.gui);
    // The timer runs on the frame's event loop, so entering returns at once and the message stays
    // visible for the 2.5 seconds. It is started after the views are built.
    data->timer =
        zelk_event_loop_timer_alloc(app->frame.event_loop, reboot_timer_callback, ZelkEventLoopTimerTypeOnce, app);
    zelk_event_loop_timer_start(data->timer, kRebootDelayMs);
    ZELK_LOG_I(TAG, "Pairings forgotten, restarting in %lu ms", (unsigned long)kRebootDelayMs);
}

// The pairings are gone and the restart is due: nothing leads elsewhere any more.
bool reboot_event(const SceneManagerEvent* event, void*) {
    // Custom events are consumed without going through app_event. A late commissioning event would
    // otherwise replace this scene, and reboot_exit would free the timer before the restart.
    return event->type == SceneManagerEventTypeBack || event->type == SceneManagerEventTypeCustom;
}

void reboot_exit(void* context) {
    MatterSettings* app = app_of(context);
    auto* data = data_of<RebootSceneData>(app, MatterSceneReboot);
    // The timer's callback uses the application pointer, so a timer that has not fired must not
    // outlive the scene.
    if(data->timer) zelk_event_loop_timer_free(data->timer);
    data->timer = nullptr;
    free_status_views(app, data->views);
}

// The functions stand in the order enter, exit, event, followed by the size of the scene's data
// block.
const Scene main_scene = {main_enter, main_exit, main_event, sizeof(MainSceneData)};
const Scene pairing_scene = {pairing_enter, pairing_exit, pairing_event, sizeof(PairingSceneData)};
const Scene commission_start_scene = {commission_start_enter, commission_start_exit, commission_start_event,
                                      sizeof(StatusScenesData)};
const Scene commission_done_scene = {commission_done_enter, commission_done_exit, commission_end_event,
                                     sizeof(StatusScenesData)};
const Scene commission_fail_scene = {commission_fail_enter, commission_fail_exit, commission_end_event,
                                     sizeof(StatusScenesData)};
const Scene connect_wifi_scene = {connect_wifi_enter, connect_wifi_exit, connect_wifi_event,
                                  sizeof(ConnectWifiSceneData)};
const Scene reboot_scene = {reboot_enter, reboot_exit, reboot_event, sizeof(RebootSceneData)};
// The position in this array is the scene id, so the order must follow the MatterScene enum. The
// assertion below catches a missing or extra entry but not two that are swapped.
const SceneArray matter_scenes[] = {
    &main_scene,         &pairing_scene, &commission_start_scene, &commission_done_scene, &commission_fail_scene,
    &connect_wifi_scene, &reboot_scene};
static_assert(std::size(matter_scenes) == MatterSceneCount, "one scene per id");

void describe(SettingsAppDescriptor* descriptor) {
    zelk_string_set_str(descriptor->front_title, "Smart home");
    zelk_string_set_str(descriptor->back_title, "Smart home");
    zelk_string_set_str(descriptor->front_icon, MATTER_IMAGES "house_front_7x7.bin");
    zelk_string_set_str(descriptor->back_icon, MATTER_IMAGES "house_back_12x12.bin");
}

}  // namespace

// Has two uses: given a descriptor, it fills in titles and icons and returns before any service is
// opened; with any other argument it runs the application until its event loop ends.
int32_t matter_settings_entry(void* arg) {
    if(settings_app_descriptor_is_descriptor(arg)) {
        describe(static_cast<SettingsAppDescriptor*>(arg));
        return 0;
    }
    auto* app = new MatterSettings{};
    // Comes before the subscription and the poller, because their callbacks post to the queues of
    // this frame.
    settings_frame_init(&app->frame, &kFrame, matter_scenes, MatterSceneCount, app);
    app->matter = static_cast<MatterSrv*>(zelk_record_open(RECORD_MATTER));
    app->matter_subscription = zelk_pubsub_subscribe(matter_get_pubsub(app->matter), matter_event_callback, app);
    app->power = static_cast<Power*>(zelk_record_open(RECORD_POWER));
    gui_lock(app->frame.gui);
    nav_bar_push_location(app->frame.back_nav_bar, "SMART HOME");
    gui_unlock(app->frame.gui);
    // Needed before the first scene is entered: a device without pairings goes straight on to
    // pairing, which reads the poller's state.
    app->wifi_poller = wifi_poller_alloc();
    // An event that main_enter queues waits until settings_frame_run below starts handling the
    // queue.
    scene_manager_next_scene(app->frame.scene_manager, MatterSceneMain);
    settings_frame_run(&app->frame);
    // Nothing posts to the frame's queues any more once the hub subscription is gone and the
    // poller's thread has been joined; only then do the scenes exit and the queues go.
    zelk_pubsub_unsubscribe(matter_get_pubsub(app->matter), app->matter_subscription);
    wifi_poller_free(app->wifi_poller);
    app->wifi_poller = nullptr;
    settings_frame_deinit(&app->frame);
    // The power service has to outlast the reboot timer, which uses it and is freed when the
    // scenes exit during the deinit above.
    zelk_record_close(RECORD_POWER);
    zelk_record_close(RECORD_MATTER);
    delete app;
    return 0;
}
