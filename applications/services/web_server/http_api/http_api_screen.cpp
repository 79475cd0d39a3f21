/*
 * Serves display frames: http_api_screen_callback answers one request with a single base64 frame,
 * http_api_streaming_callback upgrades to a WebSocket that receives run-length encoded frames. One
 * worker thread serves all sockets; on_open starts it for the first client and on_close joins it
 * after the last. It encodes a frame into the shared ApiStreamingCtx and wakes that display's
 * clients, then on_wakeup sends the frame from the web server thread. The mutex there guards the
 * client list, display counts and encoded frame. Frames flow once a text message has picked a
 * display.
 */
#include "http_api_screen.h"

#include "http_api_request.h"
#include "http_reply.h"
#include "http_api.h"
#include "http_api_paths.h"

#include <back_display_convert.h>
#include <network.h>
#include <toolbox/rle.h>

#include <zelk/core/check.h>
#include <zelk/core/kernel.h>
#include <zelk/core/log.h>
#include <zelk/core/record.h>

#include <cstdlib>
#include <cstring>

#define TAG "HttpScreen"

namespace {

// The worker copies one frame and encodes it in a pass; what it calls
// (the GUI lock, the encoder, the wake-up) needs no more stack.
constexpr uint32_t kWorkerStackSize = 1024;

// A wake-up carries nothing: the client's state says what it is for.
constexpr const char kNoData[1] = {0};

constexpr const char* kTextStart = "Start streaming...";
constexpr const char* kTextChange = "Change screen";
constexpr const char* kTextSame = "Same screen ignore";
constexpr const char* kTextWrongDisplay = "Wrong display value";
constexpr const char* kTextUnknownState = "Unknown client state";

size_t block_size_of(GuiDisplayId display) {
    return display == GuiDisplayIdFront ? kScreenFrontBlockSize : kScreenBackBlockSize;
}

// Gives up after kStreamMutexWaitMs, so a caller must cope with false by skipping its step;
// changes that must not be lost take the mutex with ZelkWaitForever instead.
bool lock(ApiStreamingCtx* streaming) {
    return zelk_mutex_acquire(streaming->mutex, zelk_ms_to_ticks(kStreamMutexWaitMs)) == ZelkStatusOk;
}

void unlock(ApiStreamingCtx* streaming) { zelk_check(zelk_mutex_release(streaming->mutex) == ZelkStatusOk); }

// Under the mutex.
void update_mode(ApiStreamingCtx* streaming) {
    // Dual needs a client on each display: counts of 2 and 1 give it, 2 and 0 do not. Idle is not
    // set here but by on_open, for a first client.
    streaming->mode = (streaming->front_clients_count > 0 && streaming->back_clients_count > 0)
                          ? ApiStreamingModeDualScreen
                          : ApiStreamingModeSingleScreen;
}

// Under the mutex.
void count_on(ApiStreamingCtx* streaming, GuiDisplayId display, int delta) {
    // GuiDisplayIdMax, held by a client that has not chosen, matches neither line, so its first
    // choice or its close takes nothing off the counts.
    if(display == GuiDisplayIdFront) streaming->front_clients_count = (uint8_t)(streaming->front_clients_count + delta);
    if(display == GuiDisplayIdBack) streaming->back_clients_count = (uint8_t)(streaming->back_clients_count + delta);
}

// Under the mutex: the display of the worker's next pass.
void choose_next_display(ApiStreamingCtx* streaming) {
    switch(streaming->mode) {
    case ApiStreamingModeDualScreen:
        // Front, back, front: with both displays watched, each gets at most every second pass.
        streaming->display_id = streaming->display_id == GuiDisplayIdFront ? GuiDisplayIdBack : GuiDisplayIdFront;
        break;
    case ApiStreamingModeSingleScreen:
        // Back is also the result when neither is watched, for example when the only viewer has
        // closed and an undecided client stays connected.
        streaming->display_id = streaming->front_clients_count > 0 ? GuiDisplayIdFront : GuiDisplayIdBack;
        break;
    // Until the first choice the display stays the front one set by on_open; frames are encoded,
    // but no client is woken for them.
    case ApiStreamingModeIdle: break;
    }
}

// A pass captures, encodes and wakes under the mutex, then sleeps without it, which leaves the web
// server the pause to send the frame. The stop flag is read once per pass, so stop_worker may have
// to wait out a sleep.
int32_t frame_worker(void* context) {
    auto* streaming = static_cast<ApiStreamingCtx*>(context);
    auto* network = static_cast<Network*>(zelk_record_open(RECORD_NETWORK));
    network_init_current_thread(network);
    struct mg_mgr* manager = web_srv_get_mgr();

    while(!streaming->stop.load()) {
        // The retry needs no delay: the failed lock has already waited, and going back to the top
        // looks at the stop flag again.
        if(!lock(streaming)) continue;
        const GuiDisplayId display = streaming->display_id;
        const size_t raw_size = http_api_screen_capture(streaming->gui, display, streaming->raw_buffer);
        size_t encoded = 0;
        const bool ok = rle_compress(streaming->raw_buffer, raw_size, streaming->compressed_buffer,
                                     kScreenEncodedFrameMax, block_size_of(display), &encoded);
        streaming->frame_size = encoded;
        // After a failed encoding GuiDisplayIdMax marks the buffer as no display's frame, and no
        // client is woken.
        streaming->frame_display_id = ok ? display : GuiDisplayIdMax;
        if(ok) {
            for(size_t i = 0; i < streaming->clients_count; ++i) {
                const StreamClientCtx* client = streaming->clients[i];
                // Sending is left to the web server thread, so this only posts a wake-up by
                // connection id.
                if(client->display_id == display) mg_wakeup(manager, client->conn_id, kNoData, 0);
            }
        }
        unlock(streaming);

        zelk_delay_ms(kStreamFramePeriodMs);

        // When the mutex is not had in time, display_id stays and the next pass captures the same
        // display again.
        if(lock(streaming)) {
            choose_next_display(streaming);
            unlock(streaming);
        }
        // No mutex here: while the worker runs, raw_buffer is used by this thread alone.
        memset(streaming->raw_buffer, 0, kScreenRawFrameMax);
    }

    network_deinit_current_thread(network);
    zelk_record_close(RECORD_NETWORK);
    return 0;
}

// Web server thread; the list was empty.
void start_worker(ApiStreamingCtx* streaming, Gui* gui) {
    streaming->gui = gui;
    streaming->raw_buffer = static_cast<uint8_t*>(malloc(kScreenRawFrameMax));
    streaming->compressed_buffer = static_cast<uint8_t*>(malloc(kScreenEncodedFrameMax));
    memset(streaming->raw_buffer, 0, kScreenRawFrameMax);
    streaming->frame_size = 0;
    streaming->frame_display_id = GuiDisplayIdMax;
    // Must precede the start, like the buffers and gui above: the previous stop_worker left the
    // flag true, which would end the new worker at once.
    streaming->stop.store(false);
    zelk_thread_start(streaming->thread);
    ZELK_LOG_D(TAG, "Frame worker started");
}

// Web server thread; the last client has gone.
void stop_worker(ApiStreamingCtx* streaming) {
    streaming->stop.store(true);
    // The join comes before any release, since the worker may still be capturing through gui into
    // the buffers. The thread object is kept for the next start.
    zelk_thread_join(streaming->thread);
    zelk_record_close(RECORD_GUI);
    streaming->gui = nullptr;
    free(streaming->raw_buffer);
    free(streaming->compressed_buffer);
    streaming->raw_buffer = nullptr;
    streaming->compressed_buffer = nullptr;
    streaming->frame_size = 0;
    streaming->frame_display_id = GuiDisplayIdMax;
    ZELK_LOG_D(TAG, "Frame worker stopped");
}

StreamClientCtx* client_of(struct mg_connection* connection) {
    return static_cast<StreamClientCtx*>(http_connection_context(connection)->context);
}

void send_text(struct mg_connection* connection, const char* text) {
    mg_ws_send(connection, text, strlen(text), WEBSOCKET_OP_TEXT);
}

// Two periods decide. The first asks for a ping; if no ping or pong has made the client Active by
// the next, it turns Invalid and on_wakeup closes it. Idle clients are pinged too.
void heartbeat(void* argument) {
    auto* client = static_cast<StreamClientCtx*>(argument);
    if(client->state == StreamClientStateWaitingPong || client->state == StreamClientStateInvalid) {
        client->state = StreamClientStateInvalid;
    } else {
        client->state = StreamClientStateRequestingPing;
    }
    mg_wakeup(web_srv_get_mgr(), client->conn_id, kNoData, 0);
}

void send_frame(StreamClientCtx* client) {
    ApiStreamingCtx* streaming = client->streaming;
    // A client that does not take what it was sent gets no more.
    if(client->conn->send.len > kStreamSendBacklogMax) return;
    // A frame missed here is not kept for later; another pass wakes the client again.
    if(!lock(streaming)) return;
    // Only a frame of the client's own display: the worker may have moved
    // on to the other one (and even encoded it) since it woke this client.
    if(streaming->frame_display_id == client->display_id && streaming->frame_size > 0) {
        // mg_ws_send copies into the connection's send buffer, so the worker may overwrite
        // compressed_buffer once the mutex is free.
        mg_ws_send(client->conn, streaming->compressed_buffer, streaming->frame_size, WEBSOCKET_OP_BINARY);
    }
    unlock(streaming);
}

void on_wakeup(struct mg_connection* connection, const char*, size_t) {
    StreamClientCtx* client = client_of(connection);
    if(client == nullptr) return;
    // Worker and heartbeat wake-ups look alike. A frame wake-up that finds RequestingPing sends
    // the ping, and the heartbeat's own one then finds WaitingPong and does nothing. No frames go
    // out until the pong.
    switch(client->state) {
    case StreamClientStateRequestingPing:
        mg_ws_send(connection, "", 0, WEBSOCKET_OP_PING);
        client->state = StreamClientStateWaitingPong;
        break;
    case StreamClientStateInvalid:
        ZELK_LOG_W(TAG, "Client %lu did not answer the ping, closing", client->conn_id);
        // This only marks the connection; the manager closes it later, and on_close frees the
        // client.
        connection->is_closing = 1;
        break;
    case StreamClientStateActive: send_frame(client); break;
    case StreamClientStateIdle:
    case StreamClientStateWaitingPong: break;
    }
}

void choose_display(StreamClientCtx* client, struct mg_connection* connection, long display) {
    if(display != GuiDisplayIdFront && display != GuiDisplayIdBack) {
        send_text(connection, kTextWrongDisplay);
        return;
    }
    const auto chosen = static_cast<GuiDisplayId>(display);
    const char* answer = nullptr;
    switch(client->state) {
    case StreamClientStateActive: answer = chosen == client->display_id ? kTextSame : kTextChange; break;
    case StreamClientStateIdle: answer = kTextStart; break;
    // While a ping is due or unanswered, a choice is refused and not queued: the client has to
    // send it again after its pong.
    default: send_text(connection, kTextUnknownState); return;
    }
    // Comparing addresses is enough, as answer was set from these same constants.
    if(answer != kTextSame) {
        ApiStreamingCtx* streaming = client->streaming;
        // The worker reads the clients' displays under the mutex; the web
        // server waits for it rather than lose the choice.
        zelk_check(zelk_mutex_acquire(streaming->mutex, ZelkWaitForever) == ZelkStatusOk);
        // With two clients on the front the counts are 2 and 0; one moving to the back makes them
        // 1 and 1, and update_mode turns to dual.
        count_on(streaming, client->display_id, -1);
        count_on(streaming, chosen, +1);
        client->display_id = chosen;
        update_mode(streaming);
        unlock(streaming);
        client->state = StreamClientStateActive;
    }
    send_text(connection, answer);
}

void on_message(struct mg_connection* connection, struct mg_ws_message* message) {
    StreamClientCtx* client = client_of(connection);
    if(client == nullptr) return;
    // The low four bits are the opcode and the top bit marks a final fragment: 0x81 & 0x0F gives
    // 1, a text frame.
    switch(message->flags & 0x0F) {
    case WEBSOCKET_OP_PING:
    case WEBSOCKET_OP_PONG:
        client->state = StreamClientStateActive;
        // Counts the next heartbeat from this message, which gives the client a full period before
        // another ping.
        client->heartbeat_timer->expire = mg_millis() + kStreamHeartbeatMs;
        break;
    // The 2 is what a message without a number at "display" yields; choose_display judges it like
    // a number that was sent.
    case WEBSOCKET_OP_TEXT: choose_display(client, connection, mg_json_get_long(message->data, "$.display", 2)); break;
    default: break;
    }
}

// The client was made by the upgrade; from here on it is in the list.
void on_open(struct mg_connection* connection) {
    StreamClientCtx* client = client_of(connection);
    ApiStreamingCtx* streaming = client->streaming;
    client->conn_id = connection->id;
    // The timer holds a bare pointer to the client, so it must be gone before the client is freed;
    // on_close sees to that order.
    client->heartbeat_timer = mg_timer_add(web_srv_get_mgr(), kStreamHeartbeatMs, MG_TIMER_REPEAT, heartbeat, client);
    zelk_check(client->heartbeat_timer);

    zelk_check(zelk_mutex_acquire(streaming->mutex, ZelkWaitForever) == ZelkStatusOk);
    const bool first = streaming->clients_count == 0;
    if(first) {
        // An earlier round leaves its last mode and display behind, so both are reset before the
        // worker starts.
        streaming->mode = ApiStreamingModeIdle;
        streaming->display_id = GuiDisplayIdFront;
    }
    zelk_check(streaming->clients_count < kStreamClientsMax);
    streaming->clients[streaming->clients_count++] = client;
    unlock(streaming);
    // The upgrade checked that the GUI is there.
    if(first) start_worker(streaming, static_cast<Gui*>(zelk_record_open(RECORD_GUI)));
    ZELK_LOG_I(TAG, "Client %lu connected", client->conn_id);
}

void on_close(struct mg_connection* connection) {
    ConnectionContext* context = http_connection_context(connection);
    auto* client = static_cast<StreamClientCtx*>(context->context);
    // Only on_open makes the timer. Where it is still NULL from calloc, the socket never opened:
    // the client is in no list and is just freed.
    if(client != nullptr && client->heartbeat_timer != nullptr) {
        ApiStreamingCtx* streaming = client->streaming;
        zelk_check(zelk_mutex_acquire(streaming->mutex, ZelkWaitForever) == ZelkStatusOk);
        size_t i = 0;
        while(i < streaming->clients_count && streaming->clients[i] != client) ++i;
        zelk_check(i < streaming->clients_count);
        // The last entry fills the gap, so order is not kept: removing A from A, B, C leaves C, B.
        // For the last entry itself this is a self-assignment, cleared on the next line.
        streaming->clients[i] = streaming->clients[--streaming->clients_count];
        streaming->clients[streaming->clients_count] = nullptr;
        count_on(streaming, client->display_id, -1);
        update_mode(streaming);
        const bool last = streaming->clients_count == 0;
        unlock(streaming);
        // This only unlinks the timer from the manager's list; its memory is released separately.
        mg_timer_free(&web_srv_get_mgr()->timers, client->heartbeat_timer);
        mg_free(client->heartbeat_timer);
        ZELK_LOG_I(TAG, "Client %lu disconnected", client->conn_id);
        // Called with the mutex free, because the worker may need it to finish its pass before the
        // join.
        if(last) stop_worker(streaming);
    }
    free(client);
    // With pointer and callbacks zeroed, client_of gives NULL for this connection from now on.
    memset(context, 0, sizeof(*context));
}

}  // namespace

size_t http_api_screen_capture(Gui* gui, GuiDisplayId display, uint8_t* out) {
    zelk_check(display == GuiDisplayIdFront || display == GuiDisplayIdBack);
    // Held over the whole copy or conversion, so the GUI cannot change the frame midway. The
    // caller's buffer must have room for that display's full frame.
    gui_lock(gui);
    const uint8_t* frame = gui_display_get_frame_buffer(gui, display);
    if(display == GuiDisplayIdFront) {
        memcpy(out, frame, kScreenFrontFrameSize);
    } else {
        buffer_l8_to_l4(out, frame, kScreenBackFrameSize);
    }
    gui_unlock(gui);
    return display == GuiDisplayIdFront ? kScreenFrontFrameSize : kScreenBackFrameSize;
}

bool http_api_screen_callback(ZelkString* path, struct mg_connection* connection, struct mg_http_message* message,
                              void*) {
    // "screen/ws" and anything longer belong to other rows.
    if(!zelk_string_empty(path)) return false;
    ZelkString* value = zelk_string_alloc();
    // One character at most: "01" already fails here.
    const bool has_display = http_api_query_get(message, "display", 1, value);
    const bool front = has_display && zelk_string_equal_str(value, "0");
    const bool back = has_display && zelk_string_equal_str(value, "1");
    zelk_string_free(value);
    if(!front && !back) {
        http_reply_error(connection, 400, "Wrong display");
        return true;
    }
    if(!zelk_record_exists(RECORD_GUI)) return http_reply_unavailable(connection);
    auto* gui = static_cast<Gui*>(zelk_record_open(RECORD_GUI));
    uint8_t* raw = static_cast<uint8_t*>(malloc(kScreenRawFrameMax));
    const size_t size = http_api_screen_capture(gui, front ? GuiDisplayIdFront : GuiDisplayIdBack, raw);
    zelk_record_close(RECORD_GUI);
    // The cast matters: mg_print_base64 takes its length as an int from the variable arguments.
    // The reply is formatted into the send buffer, so raw can be freed right after.
    mg_http_reply(connection, 200, HTTP_CORS_HEADERS "Content-Type: image/bmp\r\n", "%M\r\n", mg_print_base64,
                  (int)size, raw);
    free(raw);
    return true;
}

void* http_api_streaming_alloc(void) {
    auto* streaming = new ApiStreamingCtx{};
    streaming->mutex = zelk_mutex_alloc(ZelkMutexTypeNormal);
    streaming->display_id = GuiDisplayIdFront;
    streaming->frame_display_id = GuiDisplayIdMax;
    // Allocated once and not started yet; start_worker runs the same thread again for each new
    // first client.
    streaming->thread = zelk_thread_alloc_ex("FrameUpd", kWorkerStackSize, frame_worker, streaming);
    return streaming;
}

bool http_api_streaming_callback(ZelkString* path, struct mg_connection* connection, struct mg_http_message* message,
                                 void* context) {
    if(!zelk_string_empty(path) || !http_api_is_websocket_upgrade(message)) return false;
    auto* streaming = static_cast<ApiStreamingCtx*>(context);
    // Read without the mutex, since clients_count is changed only on this thread; the worker just
    // reads it.
    if(streaming->clients_count >= kStreamClientsMax) {
        http_reply_error(connection, 400, "Exceed max clients count");
        return true;
    }
    if(!zelk_record_exists(RECORD_GUI)) return http_reply_unavailable(connection);
    auto* client = static_cast<StreamClientCtx*>(calloc(1, sizeof(StreamClientCtx)));
    client->conn = connection;
    client->display_id = GuiDisplayIdMax;
    client->state = StreamClientStateIdle;
    client->streaming = streaming;
    ConnectionContext* connection_context = http_connection_context(connection);
    client->context = connection_context;
    connection_context->ws.on_open = on_open;
    connection_context->ws.on_message = on_message;
    connection_context->on_close = on_close;
    connection_context->on_wakeup = on_wakeup;
    connection_context->context = client;
    // Comes last because the open event can be raised from inside the upgrade, and on_open needs
    // the client and callbacks in place.
    mg_ws_upgrade(connection, message, nullptr);
    return true;
}
