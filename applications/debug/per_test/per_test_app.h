// The packet-error-rate test applications ("Ble PER Test", "WiFi PER Test"):
// one flow for both. A settings list on the back display, a long Start that
// starts a test (Loading, then Running with the statistics shown instead of
// the list), a short Back or a long Start that stops it, and a short Back in
// Stop that leaves.
//
// Threading: the application thread runs the event loop and the test
// connection; the input callback (GUI thread) only posts custom events and
// sets `exit_on_back` or the Loading state; the connection's worker updates
// the status label under the GUI lock.
#pragma once

#include <atomic>
#include <cstdint>

typedef struct ZelkEventLoop ZelkEventLoop;
typedef struct Gui Gui;
typedef struct VarItemList VarItemList;
typedef struct Label Label;
typedef struct Image Image;

typedef enum {
    PerTestStateStop = 0,
    PerTestStateLoading = 1,
    PerTestStateRunning = 2,
    PerTestStateStoping = 3,
} PerTestState;

typedef enum : uint32_t {
    PerTestCustomEventExit = 1,
    PerTestCustomEventStartTest = 2,
    PerTestCustomEventStopTest = 4,
} PerTestCustomEvent;

typedef struct PerTestApp PerTestApp;

// What the two tests do differently.
typedef struct {
    const char* tag;
    const char* title;
    // Adds the settings items to `app->var_list` (GUI lock held).
    void (*build_list)(PerTestApp* app);
    // StartTest: true when the test runs; it logs its own lines.
    bool (*start)(PerTestApp* app);
    // StopTest, after "Stop test" has been logged.
    void (*stop)(PerTestApp* app);
    // Leaving: ends what is still open.
    void (*exit)(PerTestApp* app);
} PerTestKind;

struct PerTestApp {
    const PerTestKind* kind;
    ZelkEventLoop* event_loop;
    Gui* gui;
    VarItemList* var_list;
    Label* label_status;
    bool exit_on_back;
    Label* label;
    void* settings;
    std::atomic<PerTestState> test_state;
    Image* image_front;
};

// The whole application on the caller's thread; returns when it leaves.
void per_test_app_run(const PerTestKind* kind, void* settings);
// Shows the status text (any thread but the GUI's).
void per_test_app_set_status(PerTestApp* app, const char* text);
