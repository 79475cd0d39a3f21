// Stand-ins for the rows of the settings table whose applications are not built yet (it waits
// for the updater): each describes itself as its application will (titles and icons) and, opened,
// shows that it is not there yet until Back returns to the settings menu with its row selected.
#include <settings_app_descriptor.h>
#include <settings_frame.h>
#include <status_view.h>

#include <zelk/core/check.h>

#include <cctype>
#include <new>
#include <string>

namespace {

// The fixed texts of one row. The app keeps a pointer to its row, so a StandIn must outlive the
// run, as the static kFirmware does.
struct StandIn {
    const char* appid;
    const char* title;
    const char* front_icon;
    const char* back_icon;
};

constexpr StandIn kFirmware = {"fw_update", "Firmware", "/ext/apps_assets/fw_update/images/microchip_front_8x8.bin",
                               "/ext/apps_assets/fw_update/images/microchip_back_12x12.bin"};

constexpr char kNotYet[] = "not yet";

// Everything one run owns; the scene callbacks receive it as their context.
struct StandInApp {
    SettingsFrame frame;
    const StandIn* row;
    std::string location;
    // Index 0 is the front display, 1 the back. The pointers are set only between on_enter and
    // on_exit.
    StatusView* views[2];
};

const SettingsFrameConfig kFrame = {
    .log_tag = "Settings",
    .input_queue_size = 8,
    .event_queue_size = 8,
    .about_to_exit_event = 0,
};

StandInApp* app_of(void* context) {
    zelk_check(context);
    return static_cast<StandInApp*>(context);
}

void on_enter(void* context) {
    StandInApp* app = app_of(context);
    gui_lock(app->frame.gui);
    app->views[0] = status_view_alloc(app->frame.front_scene_window);
    status_view_set_icon(app->views[0], app->row->front_icon);
    status_view_set_header(app->views[0], kNotYet);
    app->views[1] = status_view_alloc(app->frame.back_scene_window);
    status_view_set_icon(app->views[1], app->row->back_icon);
    status_view_set_header(app->views[1], app->row->title);
    status_view_set_additional_text(app->views[1], kNotYet);
    gui_unlock(app->frame.gui);
}

// Returns false for Back as well, so the event is reported as not consumed even after the return
// to the menu has been requested.
bool on_event(const SceneManagerEvent* event, void* context) {
    if(event->type != SceneManagerEventTypeBack) return false;
    settings_frame_return_to_menu(app_of(context)->row->appid);
    return false;
}

void on_exit(void* context) {
    StandInApp* app = app_of(context);
    gui_lock(app->frame.gui);
    // Iterates by reference so that the null is written into the array and no freed pointer stays
    // behind.
    for(StatusView*& view : app->views) {
        status_view_free(view);
        view = nullptr;
    }
    gui_unlock(app->frame.gui);
}

// The initialiser is positional: the exit handler comes before the event handler.
const Scene stand_in_scene = {on_enter, on_exit, on_event, 0};
const SceneArray stand_in_scenes[] = {&stand_in_scene};

// Serves two kinds of call, told apart by the argument: given a descriptor it fills in the titles
// and icons and returns without creating any interface; otherwise it runs the app until its frame
// ends.
int32_t run(const StandIn& row, void* arg) {
    if(settings_app_descriptor_is_descriptor(arg)) {
        auto* descriptor = static_cast<SettingsAppDescriptor*>(arg);
        zelk_string_set_str(descriptor->front_title, row.title);
        zelk_string_set_str(descriptor->back_title, row.title);
        zelk_string_set_str(descriptor->front_icon, row.front_icon);
        zelk_string_set_str(descriptor->back_icon, row.back_icon);
        return 0;
    }
    auto* app = new StandInApp{};
    app->row = &row;
    app->location = row.title;
    // Turns "Firmware" into "FIRMWARE". The cast matters because toupper is undefined for negative
    // char values.
    for(char& c : app->location) c = char(toupper(static_cast<unsigned char>(c)));
    settings_frame_init(&app->frame, &kFrame, stand_in_scenes, 1, app);
    gui_lock(app->frame.gui);
    nav_bar_push_location(app->frame.back_nav_bar, app->location.c_str());
    gui_unlock(app->frame.gui);
    // 0 is the index of the only scene in stand_in_scenes.
    scene_manager_next_scene(app->frame.scene_manager, 0);
    settings_frame_run(&app->frame);
    // The frame lives inside the app, so it is shut down before the app is deleted.
    settings_frame_deinit(&app->frame);
    delete app;
    return 0;
}

}  // namespace

int32_t fw_update_stand_in_entry(void* arg) { return run(kFirmware, arg); }
