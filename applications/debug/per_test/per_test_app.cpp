// The packet-error-rate tests' shared flow (see per_test_app.h).
#include "per_test_app.h"

#include <gui.h>
#include <image.h>
#include <label.h>
#include <var_item_list.h>
#include <widget.h>

#include <zelk/core/check.h>
#include <zelk/core/event_loop.h>
#include <zelk/core/log.h>
#include <zelk/core/record.h>

#include "network_test_assets.h"

namespace {

// Runs one packet-error-rate application from set-up to tear-down. per_test_app_run builds the
// widgets and stays in the event loop until an exit event stops it. Keys reach input_callback,
// which only posts custom events chosen by test_state; custom_event carries them out on the
// application thread, where the kind's start and stop may wait for seconds. test_state is the gate
// between the two threads: long Start acts only in Stop and Running.
bool input_callback(const InputEvent* event, void* context) {
    auto* app = static_cast<PerTestApp*>(context);
    const PerTestState state = app->test_state.load();
    if(event->key == InputKeyBack && event->type == InputTypeShort) {
        if(state == PerTestStateRunning) {
            zelk_event_loop_set_custom_event(app->event_loop, PerTestCustomEventStopTest);
        } else {
            app->exit_on_back = true;
            zelk_event_loop_set_custom_event(app->event_loop, PerTestCustomEventExit);
        }
        return true;
    }
    if(event->key == InputKeyStart && event->type == InputTypeLong) {
        if(state == PerTestStateRunning) {
            zelk_event_loop_set_custom_event(app->event_loop, PerTestCustomEventStopTest);
        } else if(state == PerTestStateStop) {
            // Loading is set here and not in the handler, so a second long Start before the event
            // is handled finds Loading and posts nothing. custom_event checks for this value.
            app->test_state = PerTestStateLoading;
            zelk_event_loop_set_custom_event(app->event_loop, PerTestCustomEventStartTest);
        }
        return true;
    }
    // The list takes keys only while no test is active.
    return state != PerTestStateStop;
}

// The list and the status label share the back display, so one is shown exactly when the other is
// hidden; both change under one GUI lock.
void show_list(PerTestApp* app, bool list) {
    gui_lock(app->gui);
    widget_set_visible(var_item_list_get_base(app->var_list), list);
    widget_set_visible(label_get_base(app->label_status), !list);
    gui_unlock(app->gui);
}

void custom_event(uint32_t events, void* context) {
    auto* app = static_cast<PerTestApp*>(context);
    const char* tag = app->kind->tag;
    if((events & PerTestCustomEventExit) && app->exit_on_back) {
        // The kind ends its connection while the widgets still exist, because the connection's
        // worker may still be writing the status label.
        app->kind->exit(app);
        zelk_event_loop_stop(app->event_loop);
    }
    if(events & PerTestCustomEventStartTest) {
        zelk_check(app->test_state == PerTestStateLoading);
        // The list stays visible until the start has succeeded, so a failed start only has to put
        // the state back to Stop.
        if(app->kind->start(app)) {
            show_list(app, false);
            app->test_state = PerTestStateRunning;
        } else {
            app->test_state = PerTestStateStop;
        }
    }
    if(events & PerTestCustomEventStopTest) {
        zelk_check(app->test_state == PerTestStateRunning);
        app->test_state = PerTestStateStoping;
        ZELK_LOG_I(tag, "Stop test");
        app->kind->stop(app);
        show_list(app, true);
        app->test_state = PerTestStateStop;
    }
}

}  // namespace

void per_test_app_set_status(PerTestApp* app, const char* text) {
    gui_lock(app->gui);
    label_set_text(app->label_status, text);
    gui_unlock(app->gui);
}

void per_test_app_run(const PerTestKind* kind, void* settings) {
    // The callbacks keep this object's address, so it must outlive the event loop and the input
    // callback.
    PerTestApp app{};
    app.kind = kind;
    app.settings = settings;
    app.test_state = PerTestStateStop;
    app.event_loop = zelk_event_loop_alloc();
    zelk_event_loop_set_custom_event_callback(app.event_loop, custom_event, &app);
    app.gui = static_cast<Gui*>(zelk_record_open(RECORD_GUI));

    gui_lock(app.gui);
    gui_layer_add_input_callback(gui_get_layer(app.gui, GuiLayerIdMain), input_callback, &app);
    Widget* top = gui_layer_get_root_widget(gui_get_layer(app.gui, GuiLayerIdTop), GuiDisplayIdBack);
    Widget* main = gui_layer_get_root_widget(gui_get_layer(app.gui, GuiLayerIdMain), GuiDisplayIdBack);
    app.label = label_alloc(top);
    label_set_text(app.label, kind->title);
    widget_set_pos(label_get_base(app.label), 10, 0);
    app.var_list = var_item_list_alloc(main);
    widget_set_pos(var_item_list_get_base(app.var_list), 0, 15);
    widget_set_height(var_item_list_get_base(app.var_list), 65);
    app.label_status = label_alloc(main);
    widget_set_pos(label_get_base(app.label_status), 10, 20);
    widget_set_height(label_get_base(app.label_status), 50);
    widget_set_visible(label_get_base(app.label_status), false);
    // Comes after var_list is allocated, since the kind adds its items to it, and inside the lock
    // the kind expects to be held.
    kind->build_list(&app);
    app.image_front = network_test_front_image_alloc(app.gui);
    gui_unlock(app.gui);

    zelk_event_loop_run(app.event_loop);

    gui_lock(app.gui);
    // The input callback goes first, so that no key is handled with the app while its parts are
    // freed.
    gui_layer_remove_input_callback(gui_get_layer(app.gui, GuiLayerIdMain), input_callback);
    image_free(app.image_front);
    label_free(app.label_status);
    var_item_list_free(app.var_list);
    label_free(app.label);
    gui_unlock(app.gui);
    zelk_record_close(RECORD_GUI);
    zelk_event_loop_free(app.event_loop);
}
