// A start hook for the acceptance tests' probe firmware (never part of the device's firmware): it
// puts widgets and input callbacks on several layers of both displays and logs every key event
// each of them receives, so that a test presses keys through the bench and reads, from the log,
// which receivers the GUI service offered each event to and where it stopped. Two of the widgets
// also show what reached them, so that the pictures read back from the panels show it too: the
// front Main widget counts the Ok presses it consumed, the back Main widget names the last key
// pressed that reached it.
//
//   System, back widget "system"     consumes Up
//   Top, callback "top"              consumes Down
//   Main, front widget "main front"  consumes Ok
//   Main, back widget "main back"    consumes nothing
//   Main, callback "main older"      consumes Back (added first)
//   Main, callback "main newer"      consumes nothing (added last, so called first)
//   Bottom, callback "bottom"        consumes everything
#include <gui.h>
#include <input.h>
#include <widget.h>

#include <zelk/core/log.h>
#include <zelk/core/record.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kTag = "GuiProbe";

struct Receiver {
    const char* name;
    InputKey consumes;  // InputKeyMAX: none, and for "bottom" every key
};

bool receive(const Receiver& r, const InputEvent* event) {
    ZELK_LOG_I(kTag, "%s %s %s", r.name, input_get_key_name(event->key), input_get_type_name(event->type));
    return r.consumes == InputKeyMAX ? r.name[0] == 'b' : event->key == r.consumes;
}

const Receiver kSystem{"system", InputKeyUp};
const Receiver kTop{"top", InputKeyDown};
const Receiver kMainFront{"main front", InputKeyOk};
const Receiver kMainBack{"main back", InputKeyMAX};
const Receiver kMainOlder{"main older", InputKeyBack};
const Receiver kMainNewer{"main newer", InputKeyMAX};
const Receiver kBottom{"bottom", InputKeyMAX};

bool system_widget_input(Widget* widget, const InputEvent* event) {
    (void)widget;
    return receive(kSystem, event);
}
lv_obj_t* s_ok_label = nullptr;
lv_obj_t* s_key_label = nullptr;
uint32_t s_ok_presses = 0;

bool main_front_widget_input(Widget* widget, const InputEvent* event) {
    (void)widget;
    bool consumed = receive(kMainFront, event);
    if(consumed && event->type == InputTypePress) {
        char text[16];
        snprintf(text, sizeof text, "Ok %u", unsigned(++s_ok_presses));
        lv_label_set_text(s_ok_label, text);
    }
    return consumed;
}
bool main_back_widget_input(Widget* widget, const InputEvent* event) {
    (void)widget;
    if(event->type == InputTypePress) {
        // "InputKeyStart" shows as "Start".
        lv_label_set_text(s_key_label, input_get_key_name(event->key) + strlen("InputKey"));
    }
    return receive(kMainBack, event);
}
// One function per layer and role: a function is registered once per layer.
bool top_input(const InputEvent* event, void* context) {
    return receive(*static_cast<const Receiver*>(context), event);
}
bool main_older_input(const InputEvent* event, void* context) {
    return receive(*static_cast<const Receiver*>(context), event);
}
bool main_newer_input(const InputEvent* event, void* context) {
    return receive(*static_cast<const Receiver*>(context), event);
}

Widget* probe_widget(Gui* gui, GuiLayerId layer, GuiDisplayId display, WidgetInputFeedCallback feed) {
    Widget* widget = widget_alloc(gui_layer_get_root_widget(gui_get_layer(gui, layer), display));
    widget_set_input_feed_callback(widget, feed);
    return widget;
}

lv_obj_t* probe_label(Widget* parent) {
    lv_obj_t* label = lv_label_create(&parent->base);
    lv_label_set_text(label, "");
    lv_obj_center(label);
    return label;
}

}  // namespace

void gui_probe_start() {
    auto* gui = static_cast<Gui*>(zelk_record_open(RECORD_GUI));
    gui_lock(gui);
    // The System widget is empty and covers nothing: it is as large as its layer.
    probe_widget(gui, GuiLayerIdSystem, GuiDisplayIdBack, system_widget_input);
    s_ok_label = probe_label(probe_widget(gui, GuiLayerIdMain, GuiDisplayIdFront, main_front_widget_input));
    s_key_label = probe_label(probe_widget(gui, GuiLayerIdMain, GuiDisplayIdBack, main_back_widget_input));
    gui_layer_add_input_callback(gui_get_layer(gui, GuiLayerIdTop), top_input, const_cast<Receiver*>(&kTop));
    GuiLayer* main = gui_get_layer(gui, GuiLayerIdMain);
    gui_layer_add_input_callback(main, main_older_input, const_cast<Receiver*>(&kMainOlder));
    gui_layer_add_input_callback(main, main_newer_input, const_cast<Receiver*>(&kMainNewer));
    // The same function as Top's, on another layer.
    gui_layer_add_input_callback(gui_get_layer(gui, GuiLayerIdBottom), top_input, const_cast<Receiver*>(&kBottom));
    gui_unlock(gui);
    zelk_record_close(RECORD_GUI);
    ZELK_LOG_I(kTag, "Ready");
}
