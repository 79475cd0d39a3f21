/*
 * Carries key events from the GUI thread to an application's own event loop and hands them to its
 * callback one by one. input_callback, hooked to the Main layer only while debug_app_run is
 * running, maps a key and posts the result as raw bytes to a message queue; the loop then calls
 * queue_callback, which rebuilds the number and passes it on. Both threads share one DebugApp,
 * whose fields stay as debug_app_alloc set them. Freeing it has to wait until debug_app_run has
 * returned.
 */
#include "debug_app.h"

#include <zelk/core/check.h>
#include <zelk/core/event_loop_timer.h>
#include <zelk/core/message_queue.h>
#include <zelk/core/record.h>

#include <cstring>

struct DebugApp {
    Gui* gui;
    ZelkEventLoop* loop;
    ZelkMessageQueue* queue;
    uint32_t event_size;
    DebugAppKeyMap key_map;
    DebugAppEventCallback callback;
    void* context;
};

namespace {

bool input_callback(const InputEvent* event, void* context) {
    auto* app = static_cast<DebugApp*>(context);
    bool consumed = false;
    const uint32_t mapped = app->key_map(event, &consumed, app->context);
    if(mapped != kDebugAppNoEvent) debug_app_post(app, mapped);
    return consumed;
}

void queue_callback(void* object, void* context) {
    auto* app = static_cast<DebugApp*>(context);
    uint8_t raw[4] = {};
    if(zelk_message_queue_get(static_cast<ZelkMessageQueue*>(object), raw, 0) != ZelkStatusOk) return;
    uint32_t event = 0;
    // Only event_size bytes are filled and event starts at zero, so the one-byte form relies on
    // little-endian order: a posted 5 is queued as the single byte 05 and reads back as 5.
    memcpy(&event, raw, app->event_size);
    app->callback(event, app->context);
}

}  // namespace

DebugApp* debug_app_alloc(uint32_t queue_length, uint32_t event_size, DebugAppKeyMap key_map,
                          DebugAppEventCallback callback, void* context) {
    zelk_check(key_map && callback && queue_length > 0);
    zelk_check(event_size == 1 || event_size == 4);
    auto* app = new DebugApp{};
    app->gui = static_cast<Gui*>(zelk_record_open(RECORD_GUI));
    app->loop = zelk_event_loop_alloc();
    app->queue = zelk_message_queue_alloc(queue_length, event_size);
    app->event_size = event_size;
    app->key_map = key_map;
    app->callback = callback;
    app->context = context;
    zelk_event_loop_subscribe_message_queue(app->loop, app->queue, ZelkEventLoopEventIn, queue_callback, app);
    return app;
}

void debug_app_free(DebugApp* app) {
    zelk_check(app);
    // The subscription ties the loop to the queue, so it is undone before either is freed.
    zelk_event_loop_unsubscribe(app->loop, app->queue);
    zelk_message_queue_free(app->queue);
    zelk_event_loop_free(app->loop);
    zelk_record_close(RECORD_GUI);
    delete app;
}

Gui* debug_app_get_gui(DebugApp* app) {
    zelk_check(app);
    return app->gui;
}

ZelkEventLoop* debug_app_get_event_loop(DebugApp* app) {
    zelk_check(app);
    return app->loop;
}

Widget* debug_app_get_root(DebugApp* app, GuiDisplayId display) {
    zelk_check(app);
    return gui_layer_get_root_widget(gui_get_layer(app->gui, GuiLayerIdMain), display);
}

void debug_app_run(DebugApp* app) {
    zelk_check(app);
    GuiLayer* main = gui_get_layer(app->gui, GuiLayerIdMain);
    gui_lock(app->gui);
    gui_layer_add_input_callback(main, input_callback, app);
    gui_unlock(app->gui);
    zelk_event_loop_run(app->loop);
    gui_lock(app->gui);
    // Removed under the same lock that input_callback runs under, so no call is still using app
    // afterwards and the caller may free it.
    gui_layer_remove_input_callback(main, input_callback);
    gui_unlock(app->gui);
}

void debug_app_run_ticking(DebugApp* app, uint32_t interval_ms, void (*tick)(void* context), void* context) {
    zelk_check(app && tick);
    ZelkEventLoopTimer* timer = zelk_event_loop_timer_alloc(app->loop, tick, ZelkEventLoopTimerTypePeriodic, context);
    tick(context);
    zelk_event_loop_timer_start(timer, interval_ms);
    debug_app_run(app);
    // The timer was made on the app's loop, so it goes before debug_app_free frees that loop.
    zelk_event_loop_timer_free(timer);
}

void debug_app_exit(DebugApp* app) {
    zelk_check(app);
    zelk_event_loop_stop(app->loop);
}

void debug_app_post(DebugApp* app, uint32_t event) {
    zelk_check(app);
    // A one-byte queue would keep only the low byte, so 256 would arrive as event 0; the check
    // stops that.
    zelk_check(app->event_size == 4 || event <= 0xFF);
    uint8_t raw[4];
    memcpy(raw, &event, sizeof(raw));
    zelk_message_queue_put(app->queue, raw, 0);
}

Label* debug_app_label_alloc(Widget* parent, const char* text, Align align) {
    Label* label = label_alloc(parent);
    label_set_text(label, text);
    widget_set_align(label_get_base(label), align);
    return label;
}

void debug_app_label_fit_front(Label* label, TextAlign align) {
    label_set_text_align(label, align);
    widget_set_width(label_get_base(label), GUI_FRONT_WIDTH);
    label_set_long_content_mode(label, LabelLongContentModeScrollCircular, 0);
}
