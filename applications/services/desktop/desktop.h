// Desktop service: decides which application runs. It follows the mode
// switch, replaces the running application when another module asks for
// one and starts the position's application again whenever one ends.
// Service "DesktopSrv", record "desktop".
//
// Threading rules: both calls may be made from any thread and never wait.
#pragma once

#define RECORD_DESKTOP "desktop"

typedef struct Desktop Desktop;

// Queues a start of `name` (a table name or application id) with `args`
// (may be NULL); false, the request dropped, when the desktop's start queue
// is full.
bool desktop_replace_current_app(Desktop* desktop, const char* name, const char* args);
// While pinned, mode-switch changes are ignored.
void desktop_pin_current_app(Desktop* desktop, bool pin);
