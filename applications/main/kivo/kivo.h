// The focus-timer application "kivo" (record "kivo_app" while it runs).
//
// Other threads reach it only through the two calls below, which post a
// request and return at once: a request that finds the application's queue
// full is dropped. The timer service is their caller, and it never waits for
// the application.
#pragma once

#include <cstdint>

#define RECORD_KIVO_APP "kivo_app"

typedef struct KivoApp KivoApp;

// Goes to the running timer's screen unless it is shown already.
void kivo_show_timer(KivoApp* app);
// Started for a timer from outside: ends the application; started from the
// mode switch: returns to the start screen and keeps running.
void kivo_request_exit(KivoApp* app);

// Start-up hook: installs the focus-timer service's link to the application
// and the desktop.
void kivo_app_on_system_start();
