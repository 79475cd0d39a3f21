// The frame that the two menus and the settings applications share: the event loop with an
// input queue (short Back presses) and a custom-event queue, both handed to the scene manager;
// the window tree of both displays (the front scene window on the front Main layer; on the back
// Main layer a column of the navigation bar above the back scene window); the Main-layer input
// callback; and the thread's signal callback.
//
// Threading rules: the frame is built, run and freed on the application's thread, widget work
// under the GUI lock. The input callback (GUI thread) and settings_frame_post (any thread) never
// wait: an event that finds its queue full is dropped with a log line, so the GUI thread never
// waits on an application that itself waits for the GUI lock.
#pragma once

#include <cstdint>

#include <flex_layout.h>
#include <gui.h>
#include <nav_bar.h>
#include <scene_manager.h>
#include <widget.h>

#include <zelk/core/check.h>
#include <zelk/core/event_loop.h>
#include <zelk/core/message_queue.h>

typedef struct {
    const char* log_tag;
    uint32_t input_queue_size;
    uint32_t event_queue_size;
    // The navigation bar: header image and text, its height and left and right padding, and
    // the gap between it and the back scene window; by default the settings screens' own.
    const char* nav_bar_image = "/ext/apps_assets/settings/images/settings_back_7x7.bin";
    const char* nav_bar_title = "SETTINGS";
    int32_t nav_bar_height = 16;
    int32_t nav_bar_padding = 2;
    int32_t container_gap = 0;
    // The custom event that ZelkSignalAboutToExit posts.
    uint32_t about_to_exit_event;
} SettingsFrameConfig;

// Custom events larger than their number (an application whose events carry data): the size of
// one event, the function that, on the application's thread, answers the number the scene
// manager gets for a queued event (and may keep what else it carries), and the one that builds
// the event of a bare number (for settings_frame_post).
typedef struct {
    uint32_t size;
    uint32_t (*number_of)(const void* event, void* scene_context);
    void (*build)(uint32_t number, void* event);
} SettingsFrameEvents;

typedef struct {
    const SettingsFrameConfig* config;
    ZelkEventLoop* event_loop;
    ZelkMessageQueue* input_queue;
    ZelkMessageQueue* event_queue;
    SceneManager* scene_manager;
    Gui* gui;
    Widget* front_scene_window;
    FlexLayout* back_container;
    NavBar* back_nav_bar;
    Widget* back_scene_window;
    const SettingsFrameEvents* events;  // NULL: each event is its uint32_t number
    void* scene_context;
} SettingsFrame;

// Builds the frame; `scene_context` is what the scenes' handlers get. No scene is entered.
void settings_frame_init(SettingsFrame* frame, const SettingsFrameConfig* config, const SceneArray* scenes,
                         uint32_t scene_count, void* scene_context);
// The same with events of `events` (at most 64 bytes each) in place of bare numbers.
void settings_frame_init_with_events(SettingsFrame* frame, const SettingsFrameConfig* config,
                                     const SettingsFrameEvents* events, const SceneArray* scenes, uint32_t scene_count,
                                     void* scene_context);
// Installs the thread's signal callback (ZelkSignalExit stops the loop, ZelkSignalAboutToExit
// posts the configured event), runs the loop until it stops and removes the callback again.
void settings_frame_run(SettingsFrame* frame);
// Frees the scene manager (the current scene exits), the windows and the queues.
void settings_frame_deinit(SettingsFrame* frame);

// The application a callback's context names (never NULL).
template <typename App>
App* settings_app_of(void* context) {
    zelk_check(context);
    return static_cast<App*>(context);
}

// The data of scene `scene` of the frame.
template <typename Data>
Data* settings_scene_data(const SettingsFrame& frame, uint32_t scene) {
    return static_cast<Data*>(scene_manager_get_scene_data(frame.scene_manager, scene));
}

// Queues a custom event for the current scene without waiting; false when it was dropped.
bool settings_frame_post(SettingsFrame* frame, uint32_t event);
// Queues an event of the frame's own events without waiting; false when it was dropped.
bool settings_frame_post_event(SettingsFrame* frame, const void* event);
// Asks the desktop for the settings menu with `appid` selected: how a settings application
// leaves.
void settings_frame_return_to_menu(const char* appid);
// Shows or hides the navigation bar (under the GUI lock, held by the caller).
void settings_frame_show_nav_bar(SettingsFrame* frame, bool visible);
