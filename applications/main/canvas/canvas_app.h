// The canvas application ("Canvas", application id "canvas"): shows the
// images, texts and countdowns that a client pushes through the HTTP API.
// Elements are keyed by an id text, belong to the client's application id,
// may expire after a number of seconds or at a wall-clock time and sit on
// either display. While no element is on the back display, the back display
// shows the front display's picture enlarged. The application ends when its
// last element is gone, when a client clears it, or on a short Back press.
//
// While it runs it offers the record "CANVAS" (a CanvasApp*).
//
// Threading rules: canvas_show_elements and canvas_delete_elements are made
// from another thread (the web server's) on the record's CanvasApp*; each
// waits until the application has handled (or, once it is stopping,
// refused) its request. The element helpers are pure.
#pragma once

#include <gui.h>
#include <countdown.h>
#include <toolbox/color.h>
#include <widget.h>

#include <zelk/core/zelk_string.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#define RECORD_CANVAS "CANVAS"

typedef enum {
    CanvasElementTypeImage = 0,
    CanvasElementTypeText = 1,
    CanvasElementTypeCountdown = 2,
} CanvasElementType;

// One element of a request. The texts are owned (malloc'd) by the element.
typedef struct {
    char* id;
    uint32_t timeout;       // seconds until removal; 0: none
    int64_t display_until;  // removal at this RTC time (seconds since 1970, UTC); 0 or below: none
    int16_t x;
    int16_t y;
    GuiDisplayId display;
    Align align;
    CanvasElementType type;
    union {
        struct {
            ZelkString* file_path;
        } image;
        struct {
            char* text_str;
            GuiFont font;
            Color color;
            size_t width;            // 0: as wide as the text
            size_t scroll_rate_cpm;  // 0: no scrolling
        } text;
        struct {
            int64_t timestamp;
            Color color;
            CountdownDirection direction;
            CountdownShowHour hours;
        } countdown;
    };
} CanvasElement;

// A growable array of elements.
typedef struct {
    size_t size;
    size_t alloc;
    CanvasElement* elements;
} CanvasElementsArray_t;

typedef struct CanvasApp CanvasApp;

// An element with nothing owned yet (id NULL, type Image without a path).
void canvas_element_init(CanvasElement* element);
// Copies `from` into `to`, duplicating its id, image path and text.
void canvas_element_clone(CanvasElement* to, const CanvasElement* from);
// Frees what the element owns and leaves it as canvas_element_init does.
void canvas_element_clear(CanvasElement* element);

void canvas_elements_init(CanvasElementsArray_t* array);
// A new element at the end, initialised; the pointer holds until the next push.
CanvasElement* canvas_elements_push(CanvasElementsArray_t* array);
// Clears every element and frees the storage.
void canvas_elements_clear(CanvasElementsArray_t* array);

// The application entry (start-up table row "Canvas").
int32_t canvas_app(void* context);

// Shows or updates the elements in array order for `app_id`. True when every
// element is shown; false when the request was refused or stopped at an
// element whose id is shown with another type (earlier ones stay). The
// request carries copies: the caller keeps its array.
bool canvas_show_elements(CanvasApp* canvas, const char* app_id, const CanvasElementsArray_t elements);
// Removes every element and ends the application; `app_id` may be NULL
// (whatever is shown). False, nothing changed, when another client owns the
// canvas.
bool canvas_delete_elements(CanvasApp* canvas, const char* app_id);
// True once the application has begun to end: every request from then on
// is answered false without being applied.
bool canvas_is_stopping(CanvasApp* canvas);
