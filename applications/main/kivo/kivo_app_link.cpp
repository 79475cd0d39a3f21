// The focus-timer service's way to the application and to the desktop: it
// shows a timer started from outside in the running application, or has
// the desktop start the application for it, and asks the application to
// end. Installed once when the system starts.
#include "kivo.h"

#include <desktop.h>
#include <kivo_timer_i.h>

namespace {

void show_timer(void* app) { kivo_show_timer(static_cast<KivoApp*>(app)); }

void request_exit(void* app) { kivo_request_exit(static_cast<KivoApp*>(app)); }

bool replace_current_app(void* desktop, const char* name, const char* args) {
    return desktop_replace_current_app(static_cast<Desktop*>(desktop), name, args);
}

constexpr KivoTimerAppLink kAppLink = {show_timer, request_exit, replace_current_app};

}  // namespace

void kivo_app_on_system_start() { kivo_timer_set_app_link(&kAppLink); }
