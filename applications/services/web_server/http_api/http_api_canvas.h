// The drawing and input routes: display/draw puts texts, images and
// countdowns on either display through the canvas application (starting it
// through the desktop when it does not run); input presses the device's
// keys, one press and release per POST, or held down over a WebSocket until
// a frame or the socket's close lets them go.
//
// Threading: web server thread only. A drawing request holds the server
// while the desktop swaps applications and while the canvas handles it;
// the input calls only post to the input service.
#pragma once

#include "http_router.h"

#include <canvas_app.h>
#include <input.h>

#include <cstddef>
#include <cstdint>

// The display row hands "draw" here.
bool http_api_draw_callback(ZelkString* path, struct mg_connection* connection, struct mg_http_message* message,
                            void* context);

// The input row; its context (the key marks shared by every input socket)
// is made once with the API table.
void* http_api_input_alloc(void);
bool http_api_input_callback(ZelkString* path, struct mg_connection* connection, struct mg_http_message* message,
                             void* context);

// How long a drawing request waits for the canvas to publish its record
// after the desktop took the start, in device milliseconds.
inline constexpr uint32_t kHttpApiCanvasStartWaitMs = 5000;

enum class HttpCanvasStart {
    Running,  // opened: close RECORD_CANVAS after use
    Busy,     // the focus-timer application runs
    Failed,   // the desktop did not take the start, or the canvas did not come in time
};
// The running canvas, or, when there is none, its start through the desktop
// and a bounded wait for its record.
HttpCanvasStart http_api_canvas_open(CanvasApp** canvas);

// The drawing body: "app_id" and the "elements" array, every element parsed
// into `elements` (which the caller has initialised and clears). False at
// the first fault, with nothing to show.
bool http_api_draw_parse(const char* body, size_t length, ZelkString* app_id, CanvasElementsArray_t* elements);

// The key table, in its order: "up" presses InputKeyDown and "down"
// InputKeyUp (the front's arrows stand the other way round).
typedef struct {
    const char* name;
    InputKey key;
} HttpInputKey;
inline constexpr size_t kHttpInputKeyCount = 10;
extern const HttpInputKey http_input_keys[kHttpInputKeyCount];
// The first row whose name begins with `prefix` (not empty), or NULL.
const HttpInputKey* http_api_input_key_find(const char* prefix);
