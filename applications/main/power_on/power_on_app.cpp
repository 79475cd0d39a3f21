/*
 * Runs the boot screens on one thread that sleeps on thread flags. The timer, signal and input
 * callbacks only set a flag; the app's thread wakes up and does the work, so displays, power and
 * storage are handled in one place. It first waits for the exit request, then looks for the marker
 * file and either clears the screen or plays the first-use animations until a key or the timer
 * ends them. Widgets are created and freed under the GUI lock, which is never held during a wait.
 */
#include "power_on_app.h"

#include <anim_image.h>
#include <back_display.h>
#include <front_display.h>
#include <gui.h>
#include <label.h>
#include <power.h>
#include <storage.h>

#include <zelk/core/check.h>
#include <zelk/core/log.h>
#include <zelk/core/record.h>
#include <zelk/core/thread.h>
#include <zelk/core/timer.h>

#include <cstdlib>

namespace {

constexpr char kTag[] = "PowerON";
constexpr char kMarker[] = "/data/done.txt";
constexpr const char* kAnimations[GuiDisplayIdMax] = {
    "/assets/animations/front_power_on_72x16.anim",
    "/assets/animations/back_power_on_160x80.anim",
};
// Played once from the first frame, then frames 90 to 329 in a loop.
constexpr uint32_t kLoopFirst = 90;
constexpr uint32_t kLoopLast = 329;
constexpr uint32_t kStartingAfterMs = 500;
// 900000 ms, counted from the start of the app, so the time spent on "Starting..." is included.
constexpr uint32_t kBackToTransportMs = 15 * 60 * 1000;

// One bit each, so that a wait can name several and the result can hold more than one.
enum : uint32_t {
    PowerOnFlagStart = 1,
    PowerOnFlagTransport = 2,
    PowerOnFlagExit = 4,
};

// Allocated zeroed: a null label means that "Starting..." was never shown on that display.
struct PowerOnApp {
    Gui* gui;
    FrontDisplaySrv* front_display;
    BackDisplaySrv* back_display;
    Power* power;
    Storage* storage;
    ZelkThreadId thread;
    ZelkTimer* back_to_transport_timer;
    Label* labels[GuiDisplayIdMax];
    AnimImage* animations[GuiDisplayIdMax];
};

// Called from the callbacks, so app->thread has to be set before the timer starts or a callback is
// registered.
void set_flag(PowerOnApp* app, uint32_t flag) {
    zelk_check(!(zelk_thread_flags_set(app->thread, flag) & ZelkFlagError));
}

void transport_timer_callback(void* context) { set_flag(static_cast<PowerOnApp*>(context), PowerOnFlagTransport); }

bool signal_callback(uint32_t signal, void*, void* context) {
    if(signal != ZelkSignalExit) return false;
    set_flag(static_cast<PowerOnApp*>(context), PowerOnFlagExit);
    return true;
}

// Returns true for every short or long press, also of keys that do nothing here, and false for the
// other event types.
bool input_callback(const InputEvent* event, void* context) {
    auto* app = static_cast<PowerOnApp*>(context);
    if(event->type == InputTypeShort) {
        if(event->key == InputKeyStart) set_flag(app, PowerOnFlagStart);
        return true;
    }
    if(event->type == InputTypeLong) {
        if(event->key == InputKeyBack) set_flag(app, PowerOnFlagTransport);
        return true;
    }
    return false;
}

// Waits for any of `flags`; returns those received.
uint32_t wait_flags(uint32_t flags, uint32_t timeout) {
    const uint32_t got = zelk_thread_flags_wait(flags, ZelkFlagWaitAny, timeout);
    // A timeout comes back as an error value with bits of its own; turning it into 0 lets callers
    // test for their flags directly.
    return (got & ZelkFlagError) ? 0 : got;
}

void show_starting(PowerOnApp* app) {
    GuiLayer* main = gui_get_layer(app->gui, GuiLayerIdMain);
    gui_lock(app->gui);
    for(int display = 0; display < GuiDisplayIdMax; display++) {
        Label* label = label_alloc(gui_layer_get_root_widget(main, GuiDisplayId(display)));
        widget_set_align(label_get_base(label), AlignCenter);
        label_set_text(label, "Starting...");
        app->labels[display] = label;
    }
    gui_unlock(app->gui);
}

// The caller holds the GUI lock. Nulling each pointer makes a second call harmless.
void free_labels(PowerOnApp* app) {
    for(Label*& label : app->labels) {
        if(label) label_free(label);
        label = nullptr;
    }
}

// Only the file's existence is checked at boot, so it stays empty. If it can't be created, the
// next boot shows the first-use screen again.
void write_marker(PowerOnApp* app) {
    File* file = storage_file_alloc(app->storage);
    if(!storage_file_open(file, kMarker, FSAM_WRITE, FSOM_CREATE_ALWAYS)) {
        ZELK_LOG_W(kTag, "Failed to create file");
    }
    storage_file_free(file);
}

void first_use(PowerOnApp* app) {
    GuiLayer* main = gui_get_layer(app->gui, GuiLayerIdMain);
    gui_lock(app->gui);
    gui_layer_add_input_callback(main, input_callback, app);
    // The text goes and the animations come under one lock, so no empty screen is drawn in
    // between.
    free_labels(app);
    for(int display = 0; display < GuiDisplayIdMax; display++) {
        AnimImage* animation = anim_image_alloc(gui_layer_get_root_widget(main, GuiDisplayId(display)));
        widget_set_align(anim_image_get_base(animation), AlignCenter);
        anim_image_set_source(animation, kAnimations[display]);
        anim_image_set_range(animation, kLoopFirst, kLoopLast, true, true);
        app->animations[display] = animation;
    }
    gui_unlock(app->gui);

    const uint32_t got = wait_flags(PowerOnFlagStart | PowerOnFlagTransport, ZelkWaitForever);
    // Tested first: when both flags have arrived, the device powers off and no marker is written.
    if(got & PowerOnFlagTransport) {
        // Refused while USB power is present: the first-use screen then comes again next boot.
        power_off(app->power);
    } else if(got & PowerOnFlagStart) {
        // The device is in use from here on, so the timer must not ask for transport any more.
        zelk_timer_stop(app->back_to_transport_timer);
        write_marker(app);
    }

    gui_lock(app->gui);
    for(AnimImage*& animation : app->animations) {
        anim_image_free(animation);
        animation = nullptr;
    }
    // The callback's context is the app, which is freed soon after, so it has to be gone before
    // then.
    gui_layer_remove_input_callback(main, input_callback);
    gui_unlock(app->gui);
}

}  // namespace

int32_t power_on_app(void* arg) {
    (void)arg;
    auto* app = static_cast<PowerOnApp*>(calloc(1, sizeof(PowerOnApp)));
    app->gui = static_cast<Gui*>(zelk_record_open(RECORD_GUI));
    app->front_display = static_cast<FrontDisplaySrv*>(zelk_record_open(RECORD_FRONT_DISPLAY));
    app->back_display = static_cast<BackDisplaySrv*>(zelk_record_open(RECORD_BACK_DISPLAY));
    app->power = static_cast<Power*>(zelk_record_open(RECORD_POWER));
    app->storage = static_cast<Storage*>(zelk_record_open(RECORD_STORAGE));
    app->thread = zelk_thread_get_current_id();
    app->back_to_transport_timer = zelk_timer_alloc(transport_timer_callback, ZelkTimerTypeOnce, app);
    zelk_timer_start(app->back_to_transport_timer, kBackToTransportMs);
    ZelkThread* thread = zelk_thread_get_current();
    zelk_thread_set_signal_callback(thread, signal_callback, app);

    // A fast exit request skips "Starting..." altogether; otherwise the text appears after 500 ms
    // and the wait goes on without a limit.
    if(!(wait_flags(PowerOnFlagExit, kStartingAfterMs) & PowerOnFlagExit)) {
        show_starting(app);
        wait_flags(PowerOnFlagExit, ZelkWaitForever);
    }
    if(storage_file_exists(app->storage, kMarker)) {
        gui_lock(app->gui);
        free_labels(app);
        gui_unlock(app->gui);
    } else {
        first_use(app);
    }

    // The loader's exit request has come already; a later signal has nothing to do here.
    zelk_thread_set_signal_callback(thread, nullptr, nullptr);
    // The timer's callback also gets the app, so it is stopped and freed before the app's memory.
    zelk_timer_stop(app->back_to_transport_timer);
    zelk_timer_free(app->back_to_transport_timer);
    zelk_record_close(RECORD_STORAGE);
    zelk_record_close(RECORD_POWER);
    zelk_record_close(RECORD_BACK_DISPLAY);
    zelk_record_close(RECORD_FRONT_DISPLAY);
    zelk_record_close(RECORD_GUI);
    free(app);
    return 0;
}
