// The service entry: the desktop over the records "loader", "gui" and
// "input", then the record "desktop" and the loop.
#include "desktop_i.h"

#include <gui.h>

#include <zelk/core/record.h>

int32_t desktop_srv(void* context) {
    (void)context;
    auto* loader = static_cast<Loader*>(zelk_record_open(RECORD_LOADER));
    auto* gui = static_cast<Gui*>(zelk_record_open(RECORD_GUI));
    Desktop* desktop = desktop_alloc_with(loader, desktop_overlay_alloc(gui));
    // The input service exists once the co-processor link is in sync: the
    // first application is already running by then.
    auto* input = static_cast<Input*>(zelk_record_open(RECORD_INPUT));
    desktop_follow_switch(desktop, input_get_switch_pos(input));
    zelk_record_create(RECORD_DESKTOP, desktop);
    for(;;) zelk_event_loop_run(desktop->event_loop);
    return 0;
}
