// The debug application list ("debug_app_list"): every row of the debug table on both displays
// (the back one in capitals); Ok starts the focused one through the desktop.
#include <applications.h>
#include <desktop.h>
#include <settings_app_descriptor.h>
#include <settings_frame.h>
#include <submenu.h>

#include <zelk/core/check.h>
#include <zelk/core/record.h>

#include <atomic>
#include <cctype>
#include <string>

namespace {

constexpr char kAppId[] = "debug_app_list";

enum : uint32_t {
    DebugAppsEventAboutToExit = 0,
    DebugAppsEventLaunch = 1,
};

struct DebugAppList {
    SettingsFrame frame;
};

// The desktop record stays open from the scene's enter to its exit. The chosen row travels from
// the list's callback to the event handler in the atomic index, as the event itself carries only
// its number.
struct SettingsSceneDebugApps {
    Submenu* submenus[2];
    Desktop* desktop;
    std::atomic<uint32_t> menu_idx;
};

const SettingsFrameConfig kFrame = {
    .log_tag = "DebugAppList",
    .input_queue_size = 8,
    .event_queue_size = 8,
    .about_to_exit_event = DebugAppsEventAboutToExit,
};

DebugAppList* app_of(void* context) { return settings_app_of<DebugAppList>(context); }

SettingsSceneDebugApps* scene_data(DebugAppList* app) {
    return settings_scene_data<SettingsSceneDebugApps>(app->frame, 0);
}

void item_callback(uint32_t index, void* context) {
    DebugAppList* app = app_of(context);
    // Stored before posting, so the handler finds the row that was chosen. If two choices are
    // queued before the first is handled, both events read the later index.
    scene_data(app)->menu_idx.store(index);
    settings_frame_post(&app->frame, DebugAppsEventLaunch);
}

void debug_enter(void* context) {
    DebugAppList* app = app_of(context);
    SettingsSceneDebugApps* data = scene_data(app);
    gui_lock(app->frame.gui);
    settings_frame_show_nav_bar(&app->frame, true);
    data->submenus[0] = submenu_alloc(app->frame.front_scene_window);
    data->submenus[1] = submenu_alloc(app->frame.back_scene_window);
    for(uint32_t i = 0; i < VARNOCK_DEBUG_APPS_COUNT; i++) {
        const char* name = VARNOCK_DEBUG_APPS[i].name;
        std::string upper(name);
        // toupper() is undefined for negative values, which a plain char may hold for bytes above
        // 127, hence the cast.
        for(char& c : upper) c = char(toupper(static_cast<unsigned char>(c)));
        submenu_add_item(data->submenus[0], name, i, nullptr, nullptr);
        // The callback sits on the back list only; the front list just shows the names. The item's
        // index is its row in the debug table, which the event handler uses to look the name up
        // again.
        submenu_add_item(data->submenus[1], upper.c_str(), i, item_callback, app);
    }
    gui_unlock(app->frame.gui);
    // Opened after the GUI lock is released, so that a wait for the service does not hold up the
    // GUI. An Ok pressed in between is harmless: the callback only queues, and the event is
    // handled on this same thread after enter has returned.
    data->desktop = static_cast<Desktop*>(zelk_record_open(RECORD_DESKTOP));
}

bool debug_event(const SceneManagerEvent* event, void* context) {
    DebugAppList* app = app_of(context);
    if(event->type == SceneManagerEventTypeBack) {
        settings_frame_return_to_menu(kAppId);
        return false;
    }
    if(event->type != SceneManagerEventTypeCustom || event->event != DebugAppsEventLaunch) return false;
    const uint32_t index = scene_data(app)->menu_idx.load();
    // Keeps the lookup inside the table. The event counts as handled either way.
    if(index < VARNOCK_DEBUG_APPS_COUNT) {
        desktop_replace_current_app(scene_data(app)->desktop, VARNOCK_DEBUG_APPS[index].name, nullptr);
    }
    return true;
}

void debug_exit(void* context) {
    DebugAppList* app = app_of(context);
    SettingsSceneDebugApps* data = scene_data(app);
    zelk_record_close(RECORD_DESKTOP);
    data->desktop = nullptr;
    gui_lock(app->frame.gui);
    submenu_free(data->submenus[0]);
    submenu_free(data->submenus[1]);
    gui_unlock(app->frame.gui);
    data->submenus[0] = data->submenus[1] = nullptr;
}

const Scene debug_scene = {debug_enter, debug_exit, debug_event, sizeof(SettingsSceneDebugApps)};
const SceneArray debug_scenes[] = {&debug_scene};

void describe(SettingsAppDescriptor* descriptor) {
    zelk_string_set_str(descriptor->front_title, "Debug apps");
    zelk_string_set_str(descriptor->back_title, "Debug apps");
    zelk_string_set_str(descriptor->front_icon, "/ext/apps_assets/debug_app_list/images/bug_front_7x7.bin");
    zelk_string_set_str(descriptor->back_icon, "/ext/apps_assets/debug_app_list/images/bug_back_12x12.bin");
}

}  // namespace

int32_t debug_app_list_entry(void* arg) {
    if(settings_app_descriptor_is_descriptor(arg)) {
        describe(static_cast<SettingsAppDescriptor*>(arg));
        return 0;
    }
    auto* app = new DebugAppList{};
    settings_frame_init(&app->frame, &kFrame, debug_scenes, 1, app);
    gui_lock(app->frame.gui);
    nav_bar_push_location(app->frame.back_nav_bar, "DEBUG APPS");
    gui_unlock(app->frame.gui);
    scene_manager_next_scene(app->frame.scene_manager, 0);
    settings_frame_run(&app->frame);
    // Takes the frame down before the application is deleted, because the frame is a member of it
    // and the scene's exit still reaches its data through the application.
    settings_frame_deinit(&app->frame);
    delete app;
    return 0;
}
