/*
 * Prints the local time into one shared string and puts it on a centred label on each display,
 * again at every tick of a periodic loop timer. A short Back press is turned into a custom event
 * whose handler stops the loop, so clock_app does all the clean-up after zelk_event_loop_run
 * returns. Labels are created, changed and freed only between gui_lock and gui_unlock.
 */
#include "clock_app.h"

#include <gui.h>
#include <label.h>
#include <sntp.h>

#include <zelk/core/event_loop.h>
#include <zelk/core/event_loop_timer.h>
#include <zelk/core/record.h>

#include <cstdlib>

namespace {

constexpr uint32_t kRefreshMs = 500;
constexpr uint32_t kEventBack = 1;

struct Clock {
    ZelkEventLoop* event_loop;
    ZelkEventLoopTimer* timer;
    Gui* gui;
    Sntp* sntp;
    Label* labels[GuiDisplayIdMax];
    ZelkString* time_string;
};

// Touches only the string, not the labels, so it needs no GUI lock and the lock is held just for
// the label updates.
void refresh_text(Clock* clock) {
    DateTime now{};
    sntp_get_local_datetime(clock->sntp, &now);
    clock_app_format(&now, clock->time_string);
}

void timer_callback(void* context) {
    auto* clock = static_cast<Clock*>(context);
    refresh_text(clock);
    gui_lock(clock->gui);
    for(Label* label : clock->labels) label_set_text(label, zelk_string_get_cstr(clock->time_string));
    gui_unlock(clock->gui);
}

// Only posts the event; the loop is stopped later, from custom_event_callback.
bool input_callback(const InputEvent* event, void* context) {
    auto* clock = static_cast<Clock*>(context);
    if(event->key != InputKeyBack || event->type != InputTypeShort) return false;
    zelk_event_loop_set_custom_event(clock->event_loop, kEventBack);
    return true;
}

void custom_event_callback(uint32_t events, void* context) {
    // Events arrive as a bit mask, so the bit is tested rather than the whole value compared.
    if(events & kEventBack) zelk_event_loop_stop(static_cast<Clock*>(context)->event_loop);
}

}  // namespace

void clock_app_format(const DateTime* datetime, ZelkString* text) {
    // For 9:05:03 on day 7 of month 3, 2025, the lines are "   09:05:03" and "07-03-2025".
    zelk_string_printf(text, "   %02d:%02d:%02d\n%02d-%02d-%04d", datetime->hour, datetime->minute, datetime->second,
                       datetime->day, datetime->month, datetime->year);
}

int32_t clock_app(void* arg) {
    (void)arg;
    // malloc leaves the fields unset. Each must be filled before the loop runs, the labels above
    // all, since timer_callback writes to every one.
    auto* clock = static_cast<Clock*>(malloc(sizeof(Clock)));
    clock->event_loop = zelk_event_loop_alloc();
    clock->timer =
        zelk_event_loop_timer_alloc(clock->event_loop, timer_callback, ZelkEventLoopTimerTypePeriodic, clock);
    clock->time_string = zelk_string_alloc();
    clock->gui = static_cast<Gui*>(zelk_record_open(RECORD_GUI));
    clock->sntp = static_cast<Sntp*>(zelk_record_open(RECORD_SNTP));
    zelk_event_loop_set_custom_event_callback(clock->event_loop, custom_event_callback, clock);

    // Done before the labels exist, so they show the time at once instead of after the first 500
    // ms.
    refresh_text(clock);
    gui_lock(clock->gui);
    GuiLayer* main = gui_get_layer(clock->gui, GuiLayerIdMain);
    gui_layer_add_input_callback(main, input_callback, clock);
    for(int display = 0; display < GuiDisplayIdMax; display++) {
        Label* label = label_alloc(gui_layer_get_root_widget(main, GuiDisplayId(display)));
        widget_set_align(label_get_base(label), AlignCenter);
        label_set_text(label, zelk_string_get_cstr(clock->time_string));
        clock->labels[display] = label;
    }
    gui_unlock(clock->gui);

    zelk_event_loop_timer_start(clock->timer, kRefreshMs);
    zelk_event_loop_run(clock->event_loop);

    gui_lock(clock->gui);
    gui_layer_remove_input_callback(main, input_callback);
    for(Label* label : clock->labels) label_free(label);
    gui_unlock(clock->gui);
    zelk_record_close(RECORD_SNTP);
    zelk_record_close(RECORD_GUI);
    zelk_event_loop_timer_stop(clock->timer);
    // The timer was allocated on the loop, so it is freed before the loop.
    zelk_event_loop_timer_free(clock->timer);
    zelk_event_loop_free(clock->event_loop);
    zelk_string_free(clock->time_string);
    free(clock);
    return 0;
}
