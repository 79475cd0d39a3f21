// The skeleton of the small debug applications. Each one runs on its own
// thread an event loop fed by a queue of small events; its input callback on
// the GUI's Main layer runs on the GUI thread, under the GUI lock, and only
// turns key events into those events (a put that never waits: an event that
// finds the queue full is dropped, as a key pressed too fast would be).
//
// Order of use, all on the application's thread: debug_app_alloc, build the
// widgets under the GUI lock, debug_app_run (adds the input callback, runs the
// loop until debug_app_exit or the loader's exit signal, removes the
// callback), free the widgets under the GUI lock, debug_app_free.
#pragma once

#include <gui.h>
#include <label.h>

#include <zelk/core/event_loop.h>

#include <cstdint>

typedef struct DebugApp DebugApp;

// On the GUI thread: the application's event for a key event, or
// kDebugAppNoEvent. `consumed` starts false; set it to end the key's dispatch.
inline constexpr uint32_t kDebugAppNoEvent = 0xFFFFFFFFu;
typedef uint32_t (*DebugAppKeyMap)(const InputEvent* event, bool* consumed, void* context);
// On the application's thread, for each event taken from the queue.
typedef void (*DebugAppEventCallback)(uint32_t event, void* context);

// A queue of `queue_length` events of `event_size` bytes (1 or 4: events
// above 255 need 4). Opens the record "gui".
DebugApp* debug_app_alloc(uint32_t queue_length, uint32_t event_size, DebugAppKeyMap key_map,
                          DebugAppEventCallback callback, void* context);
void debug_app_free(DebugApp* app);

Gui* debug_app_get_gui(DebugApp* app);
ZelkEventLoop* debug_app_get_event_loop(DebugApp* app);
// The Main layer's root on `display`.
Widget* debug_app_get_root(DebugApp* app, GuiDisplayId display);

void debug_app_run(DebugApp* app);
// debug_app_run with `tick` called at once and then every `interval_ms` on
// the application's thread (the displays' redraws, the readings' refresh).
void debug_app_run_ticking(DebugApp* app, uint32_t interval_ms, void (*tick)(void* context), void* context);
// Any thread: the loop ends after the event it is handling.
void debug_app_exit(DebugApp* app);
// Any thread; never waits (dropped when the queue is full).
void debug_app_post(DebugApp* app, uint32_t event);

// Under the GUI lock: a label with `text` aligned as `align` under `parent`.
Label* debug_app_label_alloc(Widget* parent, const char* text, Align align);
// Under the GUI lock: the label as wide as the front matrix, its text running
// past in a loop whenever it is wider than that; `align` places a shorter one.
void debug_app_label_fit_front(Label* label, TextAlign align);
