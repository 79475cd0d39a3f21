// "Power": a menu (Off, Reboot, Info) on both displays; the info screen shows
// the charger's state, the battery and USB readings twice a second; Ok on it
// lights the whole front matrix white at full brightness. Short Back steps
// back one screen, and out of the menu.
#include <canvas.h>
#include <debug_app.h>
#include <front_display.h>
#include <power.h>
#include <scene_manager.h>
#include <submenu.h>

#include <zelk/core/log.h>
#include <zelk/core/record.h>

#include <cstdint>

// Shows power readings and offers power actions through three scenes: menu, info and a white front
// canvas. Keys and menu choices both arrive as numbers in on_event, which sends Back to the scene
// manager as a step back and hands the rest to the current scene's event handler. Each scene's
// enter function creates its widgets under the GUI lock and its exit function frees them, with the
// PowerTest record as their shared state. The info scene also runs a periodic tick that must end
// before its labels go.
#define TAG "PowerTest"

namespace {

typedef enum : uint32_t {
    PowerTestSceneMenu = 0,
    PowerTestSceneInfo = 1,
    PowerTestSceneCanvas = 2,
    PowerTestSceneCount = 3,
} PowerTestScene;

// The menu rows' indexes, and the keys the scenes are given.
enum : uint32_t {
    // Rows and keys share one number range, because on_event receives both; a row must not take
    // the number of a key.
    PowerTestMenuInfo = 2,
    PowerTestMenuOff = 3,
    PowerTestMenuReboot = 4,
    PowerTestEventOk = 100,
    PowerTestEventBack = 101,
};

constexpr uint32_t kRefreshMs = 500;
constexpr uint8_t kFullBrightness = 100;
constexpr uint8_t kAutomaticBrightness = 255;

// The charger's status registers as read (REG1B to REG1F): bits of the
// thermal regulation, the charge timers and the thermistor's zones.
constexpr uint8_t kStatus2ThermalRegulation = 1u << 2;  // REG1D
constexpr uint8_t kStatus3PreChargeTimer = 1u << 1;     // REG1E
constexpr uint8_t kStatus3TrickleTimer = 1u << 2;
constexpr uint8_t kStatus3FastChargeTimer = 1u << 3;
constexpr uint8_t kStatus4TsHot = 1u << 0;  // REG1F
constexpr uint8_t kStatus4TsWarm = 1u << 1;
constexpr uint8_t kStatus4TsCool = 1u << 2;
constexpr uint8_t kStatus4TsCold = 1u << 3;

// The widget pointers are valid only between the enter and exit of their scene and are null
// otherwise. The record lives on power_test_app's stack, and the callbacks receive its address.
struct PowerTest {
    DebugApp* app;
    Power* power;
    SceneManager* scenes;
    Submenu* menu[GuiDisplayIdMax];
    Label* info_front;
    Label* info_back;
    Canvas* white;
};

Gui* gui_of(PowerTest* test) { return debug_app_get_gui(test->app); }

// Only short presses of Back and Ok become events; other key events yield kDebugAppNoEvent.
uint32_t key_map(const InputEvent* event, bool*, void*) {
    if(event->type != InputTypeShort) return kDebugAppNoEvent;
    if(event->key == InputKeyBack) return PowerTestEventBack;
    if(event->key == InputKeyOk) return PowerTestEventOk;
    return kDebugAppNoEvent;
}

// On the GUI thread: the front menu's rows.
void menu_callback(uint32_t index, void* context) { debug_app_post(static_cast<PowerTest*>(context)->app, index); }

void menu_enter(void* context) {
    auto* test = static_cast<PowerTest*>(context);
    gui_lock(gui_of(test));
    for(int d = 0; d < GuiDisplayIdMax; ++d) {
        Submenu* menu = submenu_alloc(debug_app_get_root(test->app, static_cast<GuiDisplayId>(d)));
        // Only the front menu acts; the back one moves in step with it.
        const bool front = d == GuiDisplayIdFront;
        // The row's index is posted unchanged as the event, so it is the same number that
        // menu_event switches on.
        submenu_add_item(menu, "Off", PowerTestMenuOff, front ? menu_callback : nullptr, front ? test : nullptr);
        submenu_add_item(menu, "Reboot", PowerTestMenuReboot, front ? menu_callback : nullptr, front ? test : nullptr);
        submenu_add_item(menu, "Info", PowerTestMenuInfo, front ? menu_callback : nullptr, front ? test : nullptr);
        test->menu[d] = menu;
    }
    gui_unlock(gui_of(test));
}

void menu_exit(void* context) {
    auto* test = static_cast<PowerTest*>(context);
    gui_lock(gui_of(test));
    // The loop variable is a reference to the pointer, so the null is written into the array and
    // not into a copy.
    for(Submenu*& menu : test->menu) {
        submenu_free(menu);
        menu = nullptr;
    }
    gui_unlock(gui_of(test));
}

bool menu_event(const SceneManagerEvent* event, void* context) {
    auto* test = static_cast<PowerTest*>(context);
    if(event->type != SceneManagerEventTypeCustom) return false;
    switch(event->event) {
    case PowerTestMenuOff: power_off(test->power); return true;  // refused while USB power is present
    case PowerTestMenuReboot: power_reboot(test->power, PowerRebootNormal); return true;
    case PowerTestMenuInfo: scene_manager_next_scene(test->scenes, PowerTestSceneInfo); return true;
    // Ok is mapped in every scene, so its event can arrive here too; it is left unhandled.
    default: return false;
    }
}

const char* state_text(const PowerInfo& info) {
    if(!info.is_charging) return "Idle";
    // The top three bits of the second status register hold the charging phase: 0x60 >> 5 is 3,
    // "Fast chrg". The phases 0, 5 and 7 have no text of their own and fall to the default, where
    // the full-charge flag decides.
    switch(info.debug.status.reg[1] >> 5) {
    case 1: return "Tr chrg";
    case 2: return "Prechrg";
    case 3: return "Fast chrg";
    case 4: return "Tap chrg";
    case 6: return "TopOff chrg";
    default: return info.is_full_charged ? "Chrgd" : "Chrg";
    }
}

// The thermistor's zone: later zones in this order replace earlier ones.
const char* thermistor_text(const PowerInfo& info) {
    // Several zone bits may be set at once, and the last match wins: 0x06 has warm and cool set
    // and gives "C". No bit gives an empty text.
    const uint8_t zones = info.debug.status.reg[4];
    const char* text = "";
    if(zones & kStatus4TsHot) text = "H";
    if(zones & kStatus4TsWarm) text = "W";
    if(zones & kStatus4TsCool) text = "C";
    if(zones & kStatus4TsCold) text = "-";
    return text;
}

void log_flags(const PowerInfo& info) {
    // The array begins at REG1B, so REG1D is reg[2], REG1E is reg[3] and REG1F is reg[4].
    const uint8_t* reg = info.debug.status.reg;
    if(reg[2] & kStatus2ThermalRegulation) ZELK_LOG_I(TAG, "r");
    if(reg[3] & kStatus3PreChargeTimer) ZELK_LOG_I(TAG, "p");
    if(reg[3] & kStatus3TrickleTimer) ZELK_LOG_I(TAG, "t");
    if(reg[3] & kStatus3FastChargeTimer) ZELK_LOG_I(TAG, "c");
}

// Called once by info_enter and then by the tick. The readings are taken and the values worked out
// before the GUI lock, so the lock is held only while the labels change.
void info_refresh(void* context) {
    auto* test = static_cast<PowerTest*>(context);
    PowerInfo info;
    power_get_info(test->power, &info);
    log_flags(info);
    const char* state = state_text(info);
    const char* zone = thermistor_text(info);
    // The readings are in thousandths: 3850 is shown as 3.85V. Dividing by 1000.0 and not by 1000
    // keeps the decimals.
    const double battery_v = info.voltage_battery / 1000.0, usb_v = info.voltage_usb / 1000.0;
    const double battery_a = info.current_battery / 1000.0, usb_a = info.current_usb / 1000.0;
    const double battery_c = power_get_temperature_battery_celsius(info.temperature_battery);
    gui_lock(gui_of(test));
    label_set_text_fmt(test->info_front, "%s %u%% %s%s\nB%.2fV U%.2fV %.2fC", state, info.charge, zone, "", battery_v,
                       usb_v, battery_c);
    label_set_text_fmt(test->info_back, "%s %u%% %s%s\n\nBAT: %.2fV %.2fA %.2fC\n\nUSB: %.2fV %.2fA", state,
                       info.charge, zone, "", battery_v, battery_a, battery_c, usb_v, usb_a);
    gui_unlock(gui_of(test));
}

void info_enter(void* context) {
    auto* test = static_cast<PowerTest*>(context);
    gui_lock(gui_of(test));
    test->info_front = debug_app_label_alloc(debug_app_get_root(test->app, GuiDisplayIdFront), "", AlignLeftMid);
    debug_app_label_fit_front(test->info_front, TextAlignLeft);
    test->info_back = debug_app_label_alloc(debug_app_get_root(test->app, GuiDisplayIdBack), "", AlignTopLeft);
    gui_unlock(gui_of(test));
    // The labels must exist by now, and the lock has been released because info_refresh takes it
    // itself. The direct call fills the empty labels at once, not only after the first 500 ms.
    info_refresh(test);
    zelk_event_loop_tick_set(debug_app_get_event_loop(test->app), kRefreshMs, info_refresh, test);
}

void info_exit(void* context) {
    auto* test = static_cast<PowerTest*>(context);
    // The tick is cleared before the labels are freed; a refresh after that would write to freed
    // labels.
    zelk_event_loop_tick_set(debug_app_get_event_loop(test->app), 0, nullptr, nullptr);
    gui_lock(gui_of(test));
    label_free(test->info_front);
    label_free(test->info_back);
    test->info_front = test->info_back = nullptr;
    gui_unlock(gui_of(test));
}

bool info_event(const SceneManagerEvent* event, void* context) {
    auto* test = static_cast<PowerTest*>(context);
    if(event->type == SceneManagerEventTypeCustom && event->event == PowerTestEventOk) {
        scene_manager_next_scene(test->scenes, PowerTestSceneCanvas);
        return true;
    }
    return false;
}

void canvas_enter(void* context) {
    auto* test = static_cast<PowerTest*>(context);
    gui_lock(gui_of(test));
    test->white = canvas_alloc(debug_app_get_root(test->app, GuiDisplayIdFront), GUI_FRONT_WIDTH, GUI_FRONT_HEIGHT);
    canvas_set_fill_color(test->white, color_hex_to_rgb(0xFFFFFF));
    canvas_fill(test->white);
    gui_unlock(gui_of(test));
    // The record is open only for this one call. The brightness belongs to the display service and
    // not to the canvas, so freeing the canvas does not undo it; canvas_exit has to.
    auto* display = static_cast<FrontDisplaySrv*>(zelk_record_open(RECORD_FRONT_DISPLAY));
    front_display_set_brightness(display, kFullBrightness);
    zelk_record_close(RECORD_FRONT_DISPLAY);
}

void canvas_exit(void* context) {
    auto* test = static_cast<PowerTest*>(context);
    auto* display = static_cast<FrontDisplaySrv*>(zelk_record_open(RECORD_FRONT_DISPLAY));
    // Hands the brightness back to automatic control; the value before the canvas was not kept.
    front_display_set_brightness(display, kAutomaticBrightness);
    zelk_record_close(RECORD_FRONT_DISPLAY);
    gui_lock(gui_of(test));
    canvas_free(test->white);
    test->white = nullptr;
    gui_unlock(gui_of(test));
}

// The canvas has no actions of its own. Back still works, as on_event deals with it before any
// scene handler is asked.
bool canvas_event(const SceneManagerEvent*, void*) { return false; }

const Scene kMenuScene = {menu_enter, menu_exit, menu_event, 0};
const Scene kInfoScene = {info_enter, info_exit, info_event, 0};
const Scene kCanvasScene = {canvas_enter, canvas_exit, canvas_event, 0};
// Indexed by PowerTestScene, so the order here must match the enumerators.
SceneArray kScenes[PowerTestSceneCount] = {&kMenuScene, &kInfoScene, &kCanvasScene};

void on_event(uint32_t event, void* context) {
    auto* test = static_cast<PowerTest*>(context);
    if(event == PowerTestEventBack) {
        // A false result means there was no earlier scene to return to, which is the case in the
        // menu, so Back leaves the application there.
        if(!scene_manager_handle_back_event(test->scenes)) debug_app_exit(test->app);
    } else {
        scene_manager_handle_custom_event(test->scenes, event);
    }
}

}  // namespace

int32_t power_test_app(void*) {
    PowerTest test = {};
    test.power = static_cast<Power*>(zelk_record_open(RECORD_POWER));
    // One event of four bytes: a key that comes while one waits is dropped.
    test.app = debug_app_alloc(1, 4, key_map, on_event, &test);
    // on_event uses the scene manager, so it must be set before debug_app_run delivers the first
    // event.
    test.scenes = scene_manager_alloc(kScenes, PowerTestSceneCount, &test);
    // menu_enter reaches the GUI through test.app, so the first scene can be entered only once the
    // app exists.
    scene_manager_next_scene(test.scenes, PowerTestSceneMenu);

    debug_app_run(test.app);

    // Released in the reverse order of creation: the scenes work on the app, and the app's
    // callbacks use the power record.
    scene_manager_free(test.scenes);
    debug_app_free(test.app);
    zelk_record_close(RECORD_POWER);
    return 0;
}
