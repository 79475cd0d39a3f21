// "Input Test": counts short Ok and Start presses and the encoder's steps and
// names the mode switch's last position, on the back display. Short Back
// resets the counts, long Back exits. The desktop is pinned meanwhile, so
// turning the switch is counted instead of replacing the application.
#include <debug_app.h>
#include <desktop.h>

#include <zelk/core/record.h>

#include <cstdint>

namespace {

// Turns key events into small event numbers and those into counts on the back display. key_map
// gives each key event one of these numbers or kDebugAppNoEvent, and on_event changes the counts
// in InputTest and redraws the label. The application function builds the labels, pins the desktop
// around the run and then takes everything down. Switch positions start at 0x10, clear of the six
// fixed events below it.
enum : uint8_t {
    InputTestEventOk = 0,
    InputTestEventStart = 1,
    InputTestEventUp = 2,
    InputTestEventDown = 3,
    InputTestEventReset = 4,
    InputTestEventExit = 5,
    // A switch position: this plus the key.
    InputTestEventSwitch = 0x10,
};

struct InputTest {
    DebugApp* app;
    Label* counters;
    uint32_t ok;
    uint32_t start;
    int32_t encoder;
    const char* switch_name;
};

// Relies on the switch keys being consecutive in InputKey, with InputKeyKivo first and
// InputKeySettings last.
bool is_switch_key(InputKey key) { return key >= InputKeyKivo && key <= InputKeySettings; }

uint32_t key_map(const InputEvent* event, bool* consumed, void*) {
    *consumed = true;
    // Switch keys are handled first and count on the press alone; their other event types give no
    // event. The remaining keys need a short press, except for long Back.
    if(is_switch_key(event->key)) {
        return event->type == InputTypePress ? (uint32_t)InputTestEventSwitch + (uint32_t)event->key : kDebugAppNoEvent;
    }
    if(event->key == InputKeyBack && event->type == InputTypeLong) return InputTestEventExit;
    if(event->type != InputTypeShort) return kDebugAppNoEvent;
    switch(event->key) {
    case InputKeyOk: return InputTestEventOk;
    case InputKeyStart: return InputTestEventStart;
    case InputKeyUp: return InputTestEventUp;
    case InputKeyDown: return InputTestEventDown;
    case InputKeyBack: return InputTestEventReset;
    default: return kDebugAppNoEvent;
    }
}

// Under the GUI lock.
void show(InputTest* test) {
    label_set_text_fmt(test->counters, "OK: %lu   Start: %lu\nEncoder: %ld\nSwitch: %s", (unsigned long)test->ok,
                       (unsigned long)test->start, (long)test->encoder, test->switch_name);
}

void on_event(uint32_t event, void* context) {
    auto* test = static_cast<InputTest*>(context);
    switch(event) {
    case InputTestEventOk: test->ok++; break;
    case InputTestEventStart: test->start++; break;
    case InputTestEventUp: test->encoder++; break;
    case InputTestEventDown: test->encoder--; break;
    case InputTestEventReset:
        test->ok = test->start = 0;
        test->encoder = 0;
        test->switch_name = "--";
        break;
    // Returns at once, without redrawing.
    case InputTestEventExit: debug_app_exit(test->app); return;
    // Takes the key back out of the event number: a key of value 3 travels as 0x13, and 0x13 -
    // 0x10 is 3 again.
    default: test->switch_name = input_get_key_name(static_cast<InputKey>(event - InputTestEventSwitch)); break;
    }
    Gui* gui = debug_app_get_gui(test->app);
    // The counts are already updated here; the lock covers just the label.
    gui_lock(gui);
    show(test);
    gui_unlock(gui);
}

void pin_desktop(bool pin) {
    auto* desktop = static_cast<Desktop*>(zelk_record_open(RECORD_DESKTOP));
    desktop_pin_current_app(desktop, pin);
    zelk_record_close(RECORD_DESKTOP);
}

}  // namespace

int32_t input_test_app(void*) {
    InputTest test = {};
    // Must be set before the first show, which prints it with %s; the zeroed structure holds a
    // null pointer.
    test.switch_name = "--";
    test.app = debug_app_alloc(16, 1, key_map, on_event, &test);
    Gui* gui = debug_app_get_gui(test.app);
    gui_lock(gui);
    Label* look =
        debug_app_label_alloc(debug_app_get_root(test.app, GuiDisplayIdFront), "Look at back display", AlignCenter);
    debug_app_label_fit_front(look, TextAlignCenter);
    Widget* back = debug_app_get_root(test.app, GuiDisplayIdBack);
    Label* title = debug_app_label_alloc(back, "Input Test", AlignTopMid);
    test.counters = debug_app_label_alloc(back, "", AlignLeftMid);
    label_set_line_spacing(test.counters, 2);
    show(&test);
    Label* hint = debug_app_label_alloc(back, "Hold 'Back' to exit", AlignBottomRight);
    gui_unlock(gui);

    pin_desktop(true);
    debug_app_run(test.app);
    pin_desktop(false);

    // The labels were made on the application's roots, so they go before debug_app_free.
    gui_lock(gui);
    label_free(hint);
    label_free(test.counters);
    label_free(title);
    label_free(look);
    gui_unlock(gui);
    debug_app_free(test.app);
    return 0;
}
