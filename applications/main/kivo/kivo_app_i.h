// Inside the focus-timer application: its record, its scene ids and custom
// events, and the helpers its scenes call. Everything here runs on the
// application thread unless its comment says otherwise.
#pragma once

#include "kivo.h"
#include "kivo_presets.h"
#include "kivo_settings.h"
#include "kivo_theme.h"

#include <audio.h>
#include <gui.h>
#include <input.h>
#include <kivo_timer.h>
#include <matter.h>
#include <scene_manager.h>
#include <status_lights.h>

#include <zelk/core/api_lock.h>
#include <zelk/core/event_loop.h>
#include <zelk/core/message_queue.h>
#include <zelk/core/thread.h>

#define KIVO_APP_TAG "Kivo"

typedef struct Widget Widget;
typedef struct FlexLayout FlexLayout;
typedef struct NavBar NavBar;
typedef struct TimerCard TimerCard;
typedef struct TransitionOverlay TransitionOverlay;

typedef enum : uint8_t {
    KivoAppSceneIdStart = 0,
    KivoAppSceneIdOverview = 1,
    KivoAppSceneIdTimer = 2,
    KivoAppSceneIdNext = 3,
    KivoAppSceneIdProgress = 4,
    KivoAppSceneIdEnding = 5,
    KivoAppSceneIdFinish = 6,
    KivoAppSceneIdSetup = 7,
    KivoAppSceneIdSetupTimer = 8,
    KivoAppSceneIdSetupTheme = 9,
    KivoAppSceneIdShowTimer = 10,
    KivoAppSceneIdMax = 11,
} KivoAppSceneId;

// The custom events of the application's event queue (0 to 127: a menu or
// picker index).
typedef enum : uint32_t {
    KivoCustomEventIndexMax = 128,
    KivoCustomEventTimerTick = 129,
    KivoCustomEventTimerModeChanged = 130,
    KivoCustomEventTimerStateChanged = 131,
    KivoCustomEventTimerIntervalEnded = 132,
    KivoCustomEventTimerPaused = 133,
    KivoCustomEventTimerSkip = 134,
    KivoCustomEventTimeIncrement = 135,
    KivoCustomEventTimeDecrement = 136,
    KivoCustomEventStartPressed = 137,
    KivoCustomEventStartReleased = 138,
    KivoCustomEventStartShortPressed = 139,
    KivoCustomEventOkShortPressed = 140,
    KivoCustomEventReturnToStart = 141,
    KivoCustomEventAnimationCompleted = 142,
    // Timer events have come (see kivo_wake_for_timer_events).
    KivoCustomEventTimerEvents = 143,
} KivoCustomEvent;

typedef enum : uint8_t {
    KivoApiMessageTypeShowTimer = 0,
    KivoApiMessageTypeRequestExit = 1,
    KivoApiMessageTypeMax = 2,
} KivoApiMessageType;

typedef struct {
    KivoApiMessageType type;
    ZelkApiLock lock;  // may be NULL
} KivoApiMessage;

#define KIVO_APP_INPUT_QUEUE_SIZE 8
#define KIVO_APP_EVENT_QUEUE_SIZE 8
#define KIVO_APP_API_QUEUE_SIZE 1

struct KivoApp {
    ZelkThread* thread;  // the application thread: the owner of everything below
    ZelkEventLoop* event_loop;
    ZelkMessageQueue* input_queue;  // InputEvents from the GUI input callback
    ZelkMessageQueue* event_queue;  // custom events (uint32_t) for the scene manager
    ZelkMessageQueue* api_queue;    // KivoApiMessages from other threads
    // Events the application thread sent while the event queue was full.
    uint32_t event_overflow[KIVO_APP_EVENT_QUEUE_SIZE];
    uint32_t event_overflow_count;
    SceneManager* scene_manager;

    KivoTimer* kivo_timer;
    StatusLights* status_lights;
    Audio* audio;
    Gui* gui;
    MatterSrv* matter;

    // The window tree, built and changed under the GUI lock.
    Widget* front_window;                   // on the front root: parent of the scenes' front widgets
    FlexLayout* back_container;             // column on the back root: the nav bar above the back window
    Widget* back_window;                    // parent of the scenes' back widgets
    TransitionOverlay* transition_overlay;  // over the front root, pressing front_window
    TimerCard* timer_card;                  // on the back root at y 2, hidden at first
    NavBar* nav_bar;                        // the preset's header and the breadcrumbs

    KivoTheme* theme;
    KivoSettings settings;
    KivoAppRunMode run_mode;
    KivoAppGlobalPresetId global_preset_id;
    bool show_timer_requested;  // the Timer scene is entered to show a timer that runs already
    // The Timer scene has been entered for a timer of this application's
    // own (started here, shown at the timer service's request, or the one
    // it was started for): the timer is its to end when it is left.
    bool timer_shown;
    // A timer found running at the start is shown, but is not this
    // application's: the Timer scene's entry takes this instead of
    // timer_shown (see kivo_alloc).
    bool timer_found_running;
};

// The thread, the event loop, the three queues subscribed to their handlers
// and the scene manager over `scenes` (KivoAppSceneIdMax of them); no scene
// is entered. On the application thread; undone by kivo_queues_free.
void kivo_queues_alloc(KivoApp* app, const SceneArray* scenes);
void kivo_queues_free(KivoApp* app);

// From other threads the put does not wait, and an event that finds the
// queue full is dropped. On the application thread no event is lost: one
// that finds the queue full reaches the scene manager on a later pass of
// the loop, after the queued ones.
void kivo_send_custom_event(KivoApp* app, uint32_t event);
// Hands the scene manager KivoCustomEventTimerEvents on the application
// thread. For the timer service's hub callback, which must not wait and
// whose events must not be lost to a full queue: a catch-up after the clock
// moved publishes more of them at once than the queue holds, and one that
// is dropped (the run's end) would leave the screen behind the timer for
// good. So the callback keeps its events itself and only wakes the
// application, through a bit of its event loop that never fills: wakes
// before the first is handled are one. Any thread.
void kivo_wake_for_timer_events(KivoApp* app);
void kivo_set_status_lights(KivoApp* app, KivoStatusLightsType type);
// Under the GUI lock: freezes the front picture under the row's transition,
// then plays it (the next screen built meanwhile shows through at its end).
void kivo_prepare_transition(KivoApp* app, KivoTransitionType type);
void kivo_start_transition(KivoApp* app);
// Under the GUI lock: a breadcrumb on the nav bar (the name must outlive it).
void kivo_push_location(KivoApp* app, const char* name);
void kivo_pop_location(KivoApp* app);
// Under the GUI lock: the timer card in the nav bar's place on the back
// display, without its header and time (the front display mirrored alone),
// as a timer screen is being entered; or the nav bar back in its place,
// its breadcrumbs reset, and the card hidden.
void kivo_show_timer_card(KivoApp* app);
void kivo_show_nav_bar(KivoApp* app);
void kivo_set_matter(KivoApp* app, bool state);
// Shows the timer's state on the status lights and the Matter switch: the
// lights by kivo_status_lights_for_timer (left as they are while Idle), the
// switch on exactly for a work interval that is not paused.
void kivo_apply_timer_status(KivoApp* app, KivoTimerState state, bool is_paused);
void kivo_go_to_show_timer_scene(KivoApp* app);
void kivo_go_to_initial_scene(KivoApp* app);
// Searches back on the scene stack to Start; true when found.
bool kivo_return_to_start_scene(KivoApp* app);
void kivo_exit(KivoApp* app);
const KivoAppGlobalPreset* kivo_get_global_preset(const KivoApp* app);
// Pauses or resumes the running timer. While the timer is Idle there is no
// interval to pause or resume, and nothing is sent to the service: a Start
// pressed there must not lead the scenes on into an interval counter with
// nothing counted.
void kivo_toggle_timer(KivoApp* app);

// The preset's settings and theme (defaults written back and logged when
// the file is missing or invalid, the built-in theme when the named one
// cannot be read); in run mode Normal the timer switches to the preset's
// profile.
void kivo_load_settings(KivoApp* app);
bool kivo_save_settings(KivoApp* app);

// The Main layer's input callback, on the GUI thread under the GUI lock:
// takes Short presses of Back onto the input queue without waiting (one that
// finds the queue full is dropped: the application thread may be waiting
// for the GUI lock) and consumes them; every other event is left.
bool kivo_gui_input_callback(const InputEvent* event, void* context);

// The queues' handlers.
void kivo_api_queue_callback(void* queue, void* context);
void kivo_event_queue_callback(void* queue, void* context);
void kivo_input_queue_callback(void* queue, void* context);
