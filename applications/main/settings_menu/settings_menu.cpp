/*
 * Shows the settings as twin menus on the front and back displays and hands the device over to the
 * chosen one. The app starts in the start scene and, when given a settings app's id, goes straight
 * on to the main scene with that row selected. The main scene fills both menus from
 * VARNOCK_SETTINGS_APPS in table order, so a menu index is also a table index. A choice is posted
 * as an event, and its handler asks the desktop to replace this app.
 */
#include "settings_menu.h"

#include <applications.h>
#include <desktop.h>
#include <menu.h>
#include <menu_start_scene.h>
#include <settings_app_descriptor.h>

#include <zelk/core/check.h>
#include <zelk/core/record.h>
#include <zelk/core/zelk_string.h>

#include <cstring>
#include <new>

namespace {

// SceneEventsStart has two uses: the start scene's config names it as the event that opens the
// menu, and in the main scene it opens the selected row.
enum {
    SettingsCustomEventAboutToExit = 0,
    SettingsCustomEventSceneEventsStart = 1,
};

// These ids are indexes into settings_scenes, so the two orders must match.
enum {
    SettingsSceneStart = 0,
    SettingsSceneMain = 1,
};

struct SettingsApp {
    MenuApp menu;  // first: the start scene reads it
    ZelkString* launching_subapp;
};

struct SettingsMainSceneData {
    Menu* front_menu;
    Menu* back_menu;
};

const SettingsFrameConfig kFrame = {
    .log_tag = "SettingsMenu",
    .input_queue_size = 8,
    .event_queue_size = 8,
    .about_to_exit_event = SettingsCustomEventAboutToExit,
};

const MenuStartSceneConfig kStart = {
    .title = "SETTINGS",
    .front_icon_anim = "/ext/apps_assets/settings/animations/settings_front_13x13.anim",
    .back_icon = "/ext/apps_assets/settings/images/settings_back_18x18.bin",
    .open_menu_event = SettingsCustomEventSceneEventsStart,
    .about_to_exit_event = SettingsCustomEventAboutToExit,
    .main_scene_id = SettingsSceneMain,
};

SettingsApp* app_of(void* context) { return settings_app_of<SettingsApp>(context); }

SettingsMainSceneData* main_data(SettingsApp* app) {
    return settings_scene_data<SettingsMainSceneData>(app->menu.frame, SettingsSceneMain);
}

// Ignores the index it is given: main_event reads the selection from the front menu when it
// handles the event.
void menu_callback(uint32_t, void* context) {
    settings_frame_post(&app_of(context)->menu.frame, SettingsCustomEventSceneEventsStart);
}

void main_enter(void* context) {
    SettingsApp* app = app_of(context);
    SettingsFrame& frame = app->menu.frame;
    SettingsMainSceneData* data = main_data(app);
    // Every entry describes itself on this thread before the lock is taken: an entry may ask its
    // service for the value it shows.
    SettingsAppDescriptor* descriptor = settings_app_descriptor_alloc();
    uint32_t selected = 0;
    gui_lock(frame.gui);
    data->front_menu = menu_alloc(frame.front_scene_window);
    data->back_menu = menu_alloc(frame.back_scene_window);
    gui_unlock(frame.gui);
    for(uint32_t i = 0; i < VARNOCK_SETTINGS_APPS_COUNT; i++) {
        const VarnockInternalApplication& row = VARNOCK_SETTINGS_APPS[i];
        // One descriptor serves all rows; without the reset a row that sets no extra text or icon
        // could show the previous row's.
        settings_app_descriptor_reset(descriptor);
        row.app(descriptor);
        // The lock is taken for each row and released again before the next entry describes
        // itself.
        gui_lock(frame.gui);
        const char* extra = zelk_string_get_cstr(descriptor->menu_extra);
        menu_add_item(data->front_menu, zelk_string_get_cstr(descriptor->front_title), extra,
                      zelk_string_get_cstr(descriptor->front_icon), i, menu_callback, app);
        // No callback here: only the front menu reacts to a choice.
        menu_add_item(data->back_menu, zelk_string_get_cstr(descriptor->back_title), extra,
                      zelk_string_get_cstr(descriptor->back_icon), i, nullptr, nullptr);
        gui_unlock(frame.gui);
        // With the third row's appid, selected becomes 2; when no id matches it stays 0, the first
        // row.
        if(zelk_string_equal_str(app->launching_subapp, row.appid)) selected = i;
    }
    settings_app_descriptor_free(descriptor);
    gui_lock(frame.gui);
    menu_set_selected_item_index(data->front_menu, selected);
    menu_set_selected_item_index(data->back_menu, selected);
    settings_frame_show_nav_bar(&frame, true);
    gui_unlock(frame.gui);
    // The id counts for the first entry only; coming back later from the start scene selects the
    // first row.
    zelk_string_reset(app->launching_subapp);
}

bool main_event(const SceneManagerEvent* event, void* context) {
    SettingsApp* app = app_of(context);
    if(event->type != SceneManagerEventTypeCustom || event->event != SettingsCustomEventSceneEventsStart) return false;
    SettingsFrame& frame = app->menu.frame;
    // Held just for reading the index, so the desktop is called without the GUI lock.
    gui_lock(frame.gui);
    const uint32_t index = menu_get_selected_item_index(main_data(app)->front_menu);
    gui_unlock(frame.gui);
    // Keeps an index outside the table from being used; the event still counts as handled.
    if(index < VARNOCK_SETTINGS_APPS_COUNT) {
        auto* desktop = static_cast<Desktop*>(zelk_record_open(RECORD_DESKTOP));
        desktop_replace_current_app(desktop, VARNOCK_SETTINGS_APPS[index].name, nullptr);
        zelk_record_close(RECORD_DESKTOP);
    }
    return true;
}

void main_exit(void* context) {
    SettingsApp* app = app_of(context);
    SettingsMainSceneData* data = main_data(app);
    gui_lock(app->menu.frame.gui);
    // Both menus are freed under the lock, and the scene's data is then cleared so that no stale
    // pointers remain.
    menu_free(data->front_menu);
    menu_free(data->back_menu);
    gui_unlock(app->menu.frame.gui);
    *data = SettingsMainSceneData{};
}

const Scene settings_main_scene = {main_enter, main_exit, main_event, sizeof(SettingsMainSceneData)};
const SceneArray settings_scenes[] = {&menu_start_scene, &settings_main_scene};

}  // namespace

int32_t settings_app(void* arg) {
    auto* app = new SettingsApp{};
    app->launching_subapp = zelk_string_alloc_set_str(arg ? static_cast<const char*>(arg) : "");
    // Has to be set before the start scene is entered, as that scene takes its title, icons and
    // events from it.
    app->menu.start = &kStart;
    settings_frame_init(&app->menu.frame, &kFrame, settings_scenes, 2, app);
    scene_manager_next_scene(app->menu.frame.scene_manager, SettingsSceneStart);
    // The main scene goes on top of the start scene, not in its place, so the start scene lies
    // beneath it in both cases.
    if(!zelk_string_empty(app->launching_subapp)) {
        scene_manager_next_scene(app->menu.frame.scene_manager, SettingsSceneMain);
    }
    settings_frame_run(&app->menu.frame);
    settings_frame_deinit(&app->menu.frame);
    // The scenes get the app as their context and main_enter reads this string, so both are freed
    // after the frame is shut down.
    zelk_string_free(app->launching_subapp);
    delete app;
    return 0;
}
