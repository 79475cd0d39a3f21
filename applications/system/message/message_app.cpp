/*
 * Puts one text in the middle of the front display and then blocks in an event loop until a short
 * Back press stops it. The label and the input callback are set up under the GUI lock before the
 * loop runs and taken down under it afterwards.
 */
#include "message_app.h"

#include <gui.h>
#include <label.h>

#include <zelk/core/event_loop.h>
#include <zelk/core/record.h>

namespace {

// Lives on the stack of message_app and is handed to input_callback by address, so it must outlast
// the callback's registration.
struct MessageApp {
    ZelkEventLoop* event_loop;
    Gui* gui;
    Label* label;
};

bool input_callback(const InputEvent* event, void* context) {
    // Other keys, and long or repeated Back events, return false and leave the loop running.
    if(event->key != InputKeyBack || event->type != InputTypeShort) return false;
    zelk_event_loop_stop(static_cast<MessageApp*>(context)->event_loop);
    return true;
}

}  // namespace

int32_t message_app(void* arg) {
    MessageApp app{};
    app.event_loop = zelk_event_loop_alloc();
    app.gui = static_cast<Gui*>(zelk_record_open(RECORD_GUI));
    GuiLayer* main = gui_get_layer(app.gui, GuiLayerIdMain);
    gui_lock(app.gui);
    gui_layer_add_input_callback(main, input_callback, &app);
    app.label = label_alloc(gui_layer_get_root_widget(main, GuiDisplayIdFront));
    Widget* base = label_get_base(app.label);
    widget_set_align(base, AlignCenter);
    // A start error can be longer than the matrix is wide: it then runs round instead of being cut.
    widget_set_width(base, GUI_FRONT_WIDTH);
    label_set_text_align(app.label, TextAlignCenter);
    label_set_long_content_mode(app.label, LabelLongContentModeScrollCircular, 0);
    label_set_text(app.label, arg ? static_cast<const char*>(arg) : "Hello There");
    gui_unlock(app.gui);

    zelk_event_loop_run(app.event_loop);

    gui_lock(app.gui);
    // Goes before the loop is freed and the app leaves the stack, because the callback uses both.
    gui_layer_remove_input_callback(main, input_callback);
    label_free(app.label);
    gui_unlock(app.gui);
    zelk_record_close(RECORD_GUI);
    zelk_event_loop_free(app.event_loop);
    return 0;
}
