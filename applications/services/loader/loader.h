// Loader service: runs one application at a time, each in its own thread,
// found by name or application id in the start-up tables. It stops the
// running application only by sending its thread ZelkSignalExit, and reports
// starts and stops on its hub. At boot it runs the system-start hooks and
// the autorun application. Service "LoaderSrv", record "loader".
//
// Only the desktop and the command "loader" start or stop applications;
// every other module asks the desktop.
//
// Threading rules:
//   - the synchronous calls (all but loader_get_pubsub) may be made from any
//     thread except "LoaderSrv" itself: a call from there (for example from
//     an application's signal callback, which runs on the loader thread)
//     would wait for itself and halts the device instead;
//   - the hub's events are published on "LoaderSrv"; subscribers copy them
//     to their own thread;
//   - a NULL loader is a check failure.
#pragma once

#include <zelk/core/pubsub.h>
#include <zelk/core/zelk_string.h>

#include <cstdint>

#define RECORD_LOADER "loader"

typedef struct Loader Loader;

typedef enum {
    LoaderStatusOk = 0,
    LoaderStatusErrorAppStarted = 1,
    LoaderStatusErrorAppNotRunning = 2,
    LoaderStatusErrorUnknownApp = 3,
    LoaderStatusErrorNoSignalHandler = 4,
} LoaderStatus;

typedef enum : uint8_t {
    LoaderEventTypeApplicationBeforeLoad = 0,
    // Defined for the event's users; the loader never publishes it.
    LoaderEventTypeApplicationLoadFailed = 1,
    LoaderEventTypeApplicationStopped = 2,
} LoaderEventType;

typedef struct {
    LoaderEventType type;
} LoaderEvent;

// Starts the application whose table name or application id is `name`
// (exact, case-sensitive); `args` may be NULL, and an empty text reaches the
// application as NULL. `error_message`, when given, receives the result text.
LoaderStatus loader_start(Loader* loader, const char* name, const char* args, ZelkString* error_message);
// Sends the running application ZelkSignalExit and returns without waiting
// for it to end; its end is published as ApplicationStopped.
LoaderStatus loader_stop(Loader* loader);
// True while an application runs.
bool loader_is_locked(Loader* loader);
// The running application's thread name (its table name) into `name`;
// false, `name` untouched, when none runs.
bool loader_get_application_name(Loader* loader, ZelkString* name);
// Calls the running application's signal callback with (signal, arg) on the
// loader thread; its result, or false when none runs.
bool loader_send_signal(Loader* loader, uint32_t signal, void* arg);
// The hub of LoaderEvent. Any thread.
ZelkPubSub* loader_get_pubsub(Loader* loader);
