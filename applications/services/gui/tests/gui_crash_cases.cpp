// Misuse of the GUI service's calls that halts the device (run by gui_crash_test.cpp in child
// processes). The calls below check their arguments before they touch the library, so a record
// with empty layers stands in for a running service.
#include "crash_cases.h"
#include "gui_i.h"

namespace {

Gui s_gui = {};

bool consume(const InputEvent* event, void* context) {
    (void)event;
    (void)context;
    return true;
}

}  // namespace

CRASH_CASE(gui_lock_null, InTask) { gui_lock(nullptr); }
CRASH_CASE(gui_get_layer_null, InTask) { gui_get_layer(nullptr, GuiLayerIdMain); }
CRASH_CASE(gui_get_layer_above_bottom, InTask) { gui_get_layer(&s_gui, GuiLayerIdMax); }
CRASH_CASE(gui_root_of_null_layer, InTask) { gui_layer_get_root_widget(nullptr, GuiDisplayIdFront); }
CRASH_CASE(gui_root_of_display_above_back, InTask) {
    gui_layer_get_root_widget(gui_get_layer(&s_gui, GuiLayerIdMain), GuiDisplayIdMax);
}
CRASH_CASE(gui_frame_buffer_of_display_above_back, InTask) { gui_display_get_frame_buffer(&s_gui, GuiDisplayIdMax); }
CRASH_CASE(gui_add_null_callback, InTask) {
    gui_layer_add_input_callback(gui_get_layer(&s_gui, GuiLayerIdMain), nullptr, nullptr);
}
CRASH_CASE(gui_remove_null_callback, InTask) {
    gui_layer_remove_input_callback(gui_get_layer(&s_gui, GuiLayerIdMain), nullptr);
}
CRASH_CASE(gui_font_above_the_table, InTask) { gui_font_to_lvgl(GuiFontMax); }
// The second registration differs in its context only.
CRASH_CASE(gui_callback_registered_twice, InTask) {
    static int first, second;
    GuiLayer* layer = gui_get_layer(&s_gui, GuiLayerIdTop);
    gui_layer_add_input_callback(layer, consume, &first);
    gui_layer_add_input_callback(layer, consume, &second);
}
