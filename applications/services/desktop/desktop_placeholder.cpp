// Placeholder: the desktop service is not built yet (its start-up table row
// is a placeholder too, so the record "desktop" never exists on a running
// device). These stand-ins let the desktop's callers build; they refuse
// every request. Listed in the README's "Not yet".
#include "desktop.h"

#include <zelk/core/check.h>
#include <zelk/core/log.h>

bool desktop_replace_current_app(Desktop* desktop, const char* name, const char* args) {
    (void)args;
    zelk_check(desktop && name);
    ZELK_LOG_W("Desktop", "Not built yet: cannot start %s", name);
    return false;
}

void desktop_pin_current_app(Desktop* desktop, bool pin) {
    (void)pin;
    zelk_check(desktop);
}
