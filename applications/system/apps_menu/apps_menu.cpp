/*
 * Runs the menu as two scenes on a settings frame: the start card, then the list. Choosing the
 * front row leads from menu_callback(), which stores the row's index and posts an event, to
 * main_event(), which has the desktop replace this app with the clock. apps_menu_app() owns the
 * app object and takes the frame through init, first scene, run and deinit in that order.
 */
#include "apps_menu.h"

#include <desktop.h>
#include <menu.h>
#include <menu_start_scene.h>

#include <zelk/core/check.h>
#include <zelk/core/record.h>

#include <atomic>

namespace {

enum {
    AppsMenuCustomEventLaunchMain = 0,
    AppsMenuCustomEventAboutToExit = 1,
    AppsMenuCustomEventSceneEventsStart = 2,
};

// The values are the scenes' indexes in apps_scenes, so the two have to change together.
enum {
    AppsMenuSceneStart = 0,
    AppsMenuSceneMain = 1,
};

struct AppsMenu {
    MenuApp menu;  // first: the start scene reads it
};

// Both menu pointers are valid between main_enter() and main_exit(); menu_idx is not reset on
// exit, and main_enter() reads it to set the selection.
struct AppsMenuMainSceneData {
    Menu* front_menu;
    Menu* back_menu;
    // Written by the menu's callback on the GUI thread, read by the scene on the menu's thread.
    std::atomic<uint8_t> menu_idx;
};

const SettingsFrameConfig kFrame = {
    .log_tag = "AppsMenu",
    .input_queue_size = 1,
    .event_queue_size = 1,
    .nav_bar_image = "/ext/apps_assets/apps_menu/images/apps_menu_back_7x7.bin",
    .nav_bar_title = "APPS",
    .nav_bar_height = 20,
    .nav_bar_padding = 6,
    .container_gap = 2,
    .about_to_exit_event = AppsMenuCustomEventAboutToExit,
};

const MenuStartSceneConfig kStart = {
    .title = "APPS",
    .front_icon_anim = "/ext/apps_assets/apps_menu/animations/apps_menu_front_13x13.anim",
    .back_icon = "/ext/apps_assets/apps_menu/images/apps_menu_back_18x18.bin",
    .open_menu_event = AppsMenuCustomEventLaunchMain,
    .about_to_exit_event = AppsMenuCustomEventAboutToExit,
    .main_scene_id = AppsMenuSceneMain,
};

AppsMenu* app_of(void* context) { return settings_app_of<AppsMenu>(context); }

AppsMenuMainSceneData* main_data(AppsMenu* app) {
    return settings_scene_data<AppsMenuMainSceneData>(app->menu.frame, AppsMenuSceneMain);
}

void menu_callback(uint32_t index, void* context) {
    AppsMenu* app = app_of(context);
    // Stored before the event is posted, so the handler finds the index of this choice.
    main_data(app)->menu_idx.store(uint8_t(index));
    settings_frame_post(&app->menu.frame, AppsMenuCustomEventSceneEventsStart);
}

void main_enter(void* context) {
    AppsMenu* app = app_of(context);
    SettingsFrame& frame = app->menu.frame;
    AppsMenuMainSceneData* data = main_data(app);
    gui_lock(frame.gui);
    data->front_menu = menu_alloc(frame.front_scene_window);
    data->back_menu = menu_alloc(frame.back_scene_window);
    menu_add_item(data->front_menu, "Clock", "", "/ext/apps_assets/apps_menu/images/clock_front_8x8.bin", 0,
                  menu_callback, app);
    // The back list shows the same row but has no callback, so one choice posts one event.
    menu_add_item(data->back_menu, "CLOCK", "", "/ext/apps_assets/apps_menu/images/clock_back_12x12.bin", 0, nullptr,
                  nullptr);
    const uint8_t selected = data->menu_idx.load();
    menu_set_selected_item_index(data->front_menu, selected);
    menu_set_selected_item_index(data->back_menu, selected);
    settings_frame_show_nav_bar(&frame, true);
    gui_unlock(frame.gui);
}

bool main_event(const SceneManagerEvent* event, void* context) {
    AppsMenu* app = app_of(context);
    // Other events, the start and exit ones included, are returned as unhandled.
    if(event->type != SceneManagerEventTypeCustom || event->event != AppsMenuCustomEventSceneEventsStart) return false;
    // The list holds the clock alone.
    zelk_check(main_data(app)->menu_idx.load() == 0);
    auto* desktop = static_cast<Desktop*>(zelk_record_open(RECORD_DESKTOP));
    desktop_replace_current_app(desktop, "clock", nullptr);
    zelk_record_close(RECORD_DESKTOP);
    return true;
}

void main_exit(void* context) {
    AppsMenu* app = app_of(context);
    AppsMenuMainSceneData* data = main_data(app);
    gui_lock(app->menu.frame.gui);
    menu_free(data->front_menu);
    menu_free(data->back_menu);
    gui_unlock(app->menu.frame.gui);
    // This function frees the menus but not the scene data, so the pointers are cleared rather
    // than left dangling.
    data->front_menu = nullptr;
    data->back_menu = nullptr;
}

const Scene apps_main_scene = {main_enter, main_exit, main_event, sizeof(AppsMenuMainSceneData)};
const SceneArray apps_scenes[] = {&menu_start_scene, &apps_main_scene};

}  // namespace

int32_t apps_menu_app(void* arg) {
    (void)arg;
    auto* app = new AppsMenu{};
    // Has to be set before the start scene is entered below, which reads it.
    app->menu.start = &kStart;
    settings_frame_init(&app->menu.frame, &kFrame, apps_scenes, 2, app);
    scene_manager_next_scene(app->menu.frame.scene_manager, AppsMenuSceneStart);
    settings_frame_run(&app->menu.frame);
    settings_frame_deinit(&app->menu.frame);
    // Comes last, because the frame is a member of the app and was given the app as its context.
    delete app;
    return 0;
}
