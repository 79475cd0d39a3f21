// The canvas application's internals: its record, its requests, and the
// pure rules of placement and expiry that its tests check on their own.
#pragma once

#include "canvas_app.h"

#include <countdown.h>
#include <display_mirror.h>
#include <image.h>
#include <label.h>

#include <zelk/core/api_lock.h>
#include <zelk/core/event_loop.h>
#include <zelk/core/event_loop_timer.h>
#include <zelk/core/message_queue.h>

#include <atomic>
#include <string>
#include <unordered_map>

#define CANVAS_APP_TAG "CanvasApp"

// The longest timeout an element takes: the loop timer counts milliseconds
// in 32 bits. Longer ones are cut to this.
inline constexpr uint32_t kCanvasTimeoutMaxSeconds = 4294967;
inline constexpr uint32_t kCanvasQueueSize = 8;

typedef enum {
    CanvasAppEventUpdate = 0,
    CanvasAppEventClear = 1,
} CanvasAppEventType;

typedef struct {
    CanvasAppEventType type;
    ZelkApiLock lock;
    bool* result;
    char* app_id;                    // copy, or NULL
    CanvasElementsArray_t elements;  // Update only
} CanvasAppQueueEvent;

typedef struct {
    CanvasApp* canvas;
    char* id;
} CanvasWidgetTimeoutContext;

typedef struct {
    ZelkEventLoopTimer* timeout_timer;            // or NULL
    CanvasWidgetTimeoutContext* timeout_context;  // or NULL
    CanvasElementType type;
    GuiDisplayId display;  // where it counts for the back-display check
    union {
        Image* image;
        Label* label;
        Countdown* countdown;
    };
} CanvasWidget;

struct CanvasApp {
    ZelkEventLoop* event_loop;
    ZelkMessageQueue* event_queue;  // kCanvasQueueSize x CanvasAppQueueEvent
    Gui* gui;
    std::unordered_map<std::string, CanvasWidget> widgets;
    DisplayMirror* display_mirror;
    char* app_id;  // the owning client, or NULL before the first request
    // Set once the loop has stopped: requests still queued (or queued from
    // now on, by callers that opened the record in time) are answered false.
    std::atomic<bool> stopping;
};

// Where an element's widget goes, relative to the point its alignment
// names on a root of that size: its (x, y) less the alignment's anchor,
// with a text's font nudge added.
struct CanvasPosition {
    int32_t x;
    int32_t y;
};
CanvasPosition canvas_element_position(const CanvasElement* element, int32_t root_width, int32_t root_height);

// The seconds after which an element goes: its timeout when not 0; else,
// for a display_until above 0, the time left until then (at least 1);
// else 0 (none). At most kCanvasTimeoutMaxSeconds.
uint32_t canvas_effective_timeout(uint32_t timeout, int64_t display_until, int64_t now);
