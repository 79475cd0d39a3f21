// The warnings on both displays: the table, which one is shown, and the input rule.
#include "supervisor_i.h"

#include <zelk/core/check.h>
#include <zelk/core/log.h>

const SupervisorWarning supervisor_warnings[SupervisorWarningTypeCount] = {
    {"Battery not present\nConnect battery", "Battery not present\nPlease connect battery\n>_<", true, nullptr},
    {"Connect charger\nPower off in 30 sec.", "Battery critical\nPlease connect charger\nPower off in 30 sec.", false,
     nullptr},
    {"No partitions\nPress OK to format", "Incorrect partitions\nPress OK to format\nDevice will reboot", true,
     supervisor_make_filesystem},
    {"Backup corrupted\nPress OK to format", "Backup partition corrupted\nPress OK to format\nDevice will reboot", true,
     supervisor_format_backup},
    {"Partition corrupted\nPress OK to format", "Main partition corrupted\nPress OK to format\nDevice will reboot",
     true, supervisor_format_external},
    {"Battery low", "Battery low", false, nullptr},
    {"Intercom error\nUpdate firmware", "Intercom error\nPlease update firmware", true, nullptr},
};

namespace {

struct GuiLock {
    explicit GuiLock(Gui* gui) : gui(gui) { gui_lock(gui); }
    ~GuiLock() { gui_unlock(gui); }
    Gui* gui;
};

// The label's background covers the whole display, dimming what lies beneath, with the text in
// the middle. Its text box is as wide as the display, less the status column on the back. On
// the back a line wider than that (a link error's text) goes on over the next line, which the
// display's height has room for; on the front matrix, one text line high, a text wider than the
// matrix (every warning of two lines) runs round instead of being cut.
Label* cover_label(Gui* gui, GuiDisplayId display) {
    Widget* root = gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdSystem), display);
    const int32_t width = widget_get_width(root);
    const int32_t column = display == GuiDisplayIdBack ? GUI_BACK_STATUS_BAR_WIDTH : 0;
    const int32_t half_w = width / 2;
    const int32_t half_h = widget_get_height(root) / 2;
    Label* label = label_alloc(root);
    Widget* base = label_get_base(label);
    widget_set_padding(base, half_w, half_w + column, half_h, half_h);
    widget_set_width(base, width + 2 * half_w);
    label_set_long_content_mode(
        label, display == GuiDisplayIdBack ? LabelLongContentModeWrap : LabelLongContentModeScrollCircular, 0);
    widget_set_align(base, AlignCenter);
    widget_set_background_color(base, Color{0, 0, 0, 0xE5});
    label_set_text_align(label, TextAlignCenter);
    return label;
}

}  // namespace

SupervisorWarningType supervisor_shown_warning(uint32_t warnings) {
    for(uint8_t type = 0; type < SupervisorWarningTypeCount; type++) {
        if(warnings & (1u << type)) return SupervisorWarningType(type);
    }
    return SupervisorWarningTypeCount;
}

void supervisor_update_warning(SupervisorGui* gui, SupervisorWarningType type, bool active) {
    zelk_check(gui);
    zelk_check(type < SupervisorWarningTypeCount);
    GuiLock lock(gui->gui);
    if(active) {
        gui->current_warnings |= 1u << type;
    } else {
        gui->current_warnings &= ~(1u << type);
    }
    const SupervisorWarningType shown = supervisor_shown_warning(gui->current_warnings);
    if(shown == SupervisorWarningTypeCount) {
        if(gui->back_label) label_free(gui->back_label);
        if(gui->front_label) label_free(gui->front_label);
        gui->back_label = nullptr;
        gui->front_label = nullptr;
        gui->input_locked = false;
        gui->ok_callback = nullptr;
        return;
    }
    const SupervisorWarning& row = supervisor_warnings[shown];
    gui->input_locked = row.input_locked;
    gui->ok_callback = row.ok_callback;
    if(!gui->back_label) {
        gui->back_label = cover_label(gui->gui, GuiDisplayIdBack);
        label_set_line_spacing(gui->back_label, 4);
    }
    if(!gui->front_label) gui->front_label = cover_label(gui->gui, GuiDisplayIdFront);
    label_set_text(gui->back_label, row.back_text);
    label_set_text(gui->front_label, row.front_text);
}

void supervisor_gui_set_texts(SupervisorGui* gui, const char* front, const char* back) {
    GuiLock lock(gui->gui);
    if(gui->front_label) label_set_text(gui->front_label, front);
    if(gui->back_label) label_set_text(gui->back_label, back);
}

void supervisor_gui_set_back_text(SupervisorGui* gui, const char* back) {
    GuiLock lock(gui->gui);
    if(gui->back_label) label_set_text(gui->back_label, back);
}

bool supervisor_input(const InputEvent* event, void* context) {
    auto* supervisor = static_cast<Supervisor*>(context);
    SupervisorGui& gui = supervisor->gui;
    if(gui.ok_callback && event->key == InputKeyOk && event->type == InputTypePress) {
        const SupervisorEvent ok{SupervisorEventTypeOKPressed, nullptr};
        // The GUI thread never waits on the supervisor: a press that finds the queue full is
        // dropped (the warning stays, so the user presses again).
        if(zelk_message_queue_put(supervisor->message_queue, &ok, 0) != ZelkStatusOk) {
            ZELK_LOG_W("Supervisor", "Event queue full, OK press dropped");
        }
        return true;
    }
    return gui.input_locked;
}
