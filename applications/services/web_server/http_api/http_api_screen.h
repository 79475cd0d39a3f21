// The screen routes: one frame of either display on request ("screen"), and
// a live stream of run-length encoded frames over a WebSocket ("screen/ws")
// to at most four clients, each following the front or the back display.
//
// A worker thread, "FrameUpd", runs while at least one client is connected:
// about ten times a second it copies the display being captured from the
// GUI, encodes it and wakes the clients watching that display; the web
// server thread then sends them the frame. With clients on both displays
// the worker alternates between them. A heartbeat of pings (every 10 s)
// closes a client that stops answering.
//
// Threading: the row callbacks, the WebSocket callbacks and the heartbeat
// timers run on the web server thread, which alone reads and changes the
// clients' states. The worker and the server share the frame buffers, the
// captured display, the frame's length and display, the client list, the
// counts and the mode under the context's mutex; every send happens on the
// server thread.
#pragma once

#include "http_router.h"

#include <gui.h>

#include <zelk/core/mutex.h>
#include <zelk/core/thread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

// Raw frames: the front buffer as the GUI holds it (72 x 16 pixels of blue,
// green, red bytes), the back one packed to four bits a pixel (two pixels a
// byte, the left one in the low nibble).
inline constexpr size_t kScreenFrontFrameSize = GUI_FRONT_FRAME_SIZE;    // 3456
inline constexpr size_t kScreenBackFrameSize = GUI_BACK_FRAME_SIZE / 2;  // 6400
inline constexpr size_t kScreenRawFrameMax = kScreenBackFrameSize;
// An encoding that would reach this length is not sent.
inline constexpr size_t kScreenEncodedFrameMax = 7000;
// Blocks of the run-length encoding: one front pixel, four back pixels.
inline constexpr size_t kScreenFrontBlockSize = 3;
inline constexpr size_t kScreenBackBlockSize = 2;

inline constexpr size_t kStreamClientsMax = 4;
inline constexpr uint32_t kStreamHeartbeatMs = 10000;
inline constexpr uint32_t kStreamFramePeriodMs = 100;
inline constexpr uint32_t kStreamMutexWaitMs = 10;
// A client whose connection still holds this much unsent data gets no new
// frame until it has taken some: a client that stops reading must not make
// the server buffer ten frames a second until its heartbeat closes it.
inline constexpr size_t kStreamSendBacklogMax = 2 * kScreenEncodedFrameMax;

typedef enum {
    ApiStreamingModeIdle = 0,
    ApiStreamingModeSingleScreen = 1,
    ApiStreamingModeDualScreen = 2,
} ApiStreamingMode;

typedef enum {
    StreamClientStateIdle = 0,
    StreamClientStateActive = 1,
    StreamClientStateRequestingPing = 2,
    StreamClientStateWaitingPong = 3,
    StreamClientStateInvalid = 4,
} StreamClientState;

struct ApiStreamingCtx;

typedef struct {
    struct mg_connection* conn;
    unsigned long conn_id;
    struct mg_timer* heartbeat_timer;
    GuiDisplayId display_id;  // GuiDisplayIdMax: none chosen yet
    StreamClientState state;
    ConnectionContext* context;
    ApiStreamingCtx* streaming;
} StreamClientCtx;

typedef struct ApiStreamingCtx {
    StreamClientCtx* clients[kStreamClientsMax];
    size_t clients_count;
    uint8_t front_clients_count;
    uint8_t back_clients_count;
    ApiStreamingMode mode;
    ZelkMutex* mutex;
    ZelkThread* thread;  // "FrameUpd"
    std::atomic<bool> stop;
    Gui* gui;                 // while the worker runs
    GuiDisplayId display_id;  // the display being captured
    // The encoded frame: its length and the display it shows
    // (GuiDisplayIdMax while there is none).
    size_t frame_size;
    GuiDisplayId frame_display_id;
    uint8_t* compressed_buffer;  // kScreenEncodedFrameMax, while the worker runs
    uint8_t* raw_buffer;         // kScreenRawFrameMax, while the worker runs
} ApiStreamingCtx;

// The raw frame of `display` (length kScreenFrontFrameSize or
// kScreenBackFrameSize, which it returns), copied under the GUI lock.
size_t http_api_screen_capture(Gui* gui, GuiDisplayId display, uint8_t* out);

// The row "screen" (any method; no context).
bool http_api_screen_callback(ZelkString* path, struct mg_connection* connection, struct mg_http_message* message,
                              void* context);

// The row "screen/ws" (a WebSocket upgrade; its context is the server's
// ApiStreamingCtx).
void* http_api_streaming_alloc(void);
bool http_api_streaming_callback(ZelkString* path, struct mg_connection* connection, struct mg_http_message* message,
                                 void* context);
