#include "connection_watch.h"

#include "web_server_options.h"

#include <zelk/core/log.h>

#include <cstring>

#define TAG "WebSrv"

namespace {

// Times in the library's milliseconds, kept to 32 bits: only differences
// of seconds are taken, which survive the wrap.
struct Watch {
    uint32_t last_ms;  // the last byte in or out, or the connection's start
    uint32_t head_ms;  // when the request head now awaited began
    uint8_t answered;  // a request has been answered: idle now means kept alive
    uint8_t in_head;   // part of a head is in, the rest awaited
};

// Behind the connection context, in front of the library's own last word.
constexpr size_t kWatchAt = (sizeof(ConnectionContext) + alignof(Watch) - 1) / alignof(Watch) * alignof(Watch);
static_assert(kWatchAt + sizeof(Watch) + sizeof(size_t) <= MG_DATA_SIZE,
              "the connection watch must fit the connection's user data");

Watch read_watch(const struct mg_connection* connection) {
    Watch watch;
    memcpy(&watch, connection->data + kWatchAt, sizeof(watch));
    return watch;
}

void write_watch(struct mg_connection* connection, const Watch& watch) {
    memcpy(connection->data + kWatchAt, &watch, sizeof(watch));
}

uint32_t now_ms() { return (uint32_t)mg_millis(); }

bool older_than(uint32_t since, uint32_t limit) { return (uint32_t)(now_ms() - since) > limit; }

// The limit that a silent connection has outrun, or nullptr.
const char* overdue(const struct mg_connection* connection, const Watch& watch) {
    const ConnectionContext* context = reinterpret_cast<const ConnectionContext*>(connection->data);
    if(context->raw.on_data) {  // an upload
        return older_than(watch.last_ms, kWebServerIdleTimeoutMs) ? "upload body" : nullptr;
    }
    if(context->context || connection->is_resp || connection->send.len > 0) return nullptr;
    if(connection->recv.len == 0) {
        const uint32_t limit = watch.answered ? kWebServerIdleTimeoutMs : kWebServerHeadTimeoutMs;
        return older_than(watch.last_ms, limit) ? (watch.answered ? "idle" : "no request") : nullptr;
    }
    if(mg_http_get_request_len(connection->recv.buf, connection->recv.len) > 0) {
        return older_than(watch.last_ms, kWebServerIdleTimeoutMs) ? "request body" : nullptr;
    }
    return older_than(watch.head_ms, kWebServerHeadTimeoutMs) ? "request head" : nullptr;
}

}  // namespace

void http_connection_watch(struct mg_connection* connection, int event) {
    if(event == MG_EV_WS_OPEN) mg_glue_tcp_set_reclaimable(connection, false);
    if(connection->is_listening || connection->is_websocket || connection->is_closing) return;
    Watch watch = read_watch(connection);
    switch(event) {
    case MG_EV_ACCEPT:
        watch.last_ms = watch.head_ms = now_ms();
        mg_glue_tcp_set_reclaimable(connection, true);
        break;
    case MG_EV_READ:
        watch.last_ms = now_ms();
        // What the parser left is the start of the next request; a new
        // connection's head counts from its start.
        if(connection->recv.len > 0 && !watch.in_head) {
            watch.in_head = 1;
            if(watch.answered) watch.head_ms = watch.last_ms;
        }
        break;
    case MG_EV_WRITE: watch.last_ms = now_ms(); break;
    case MG_EV_HTTP_MSG:
        watch.answered = 1;
        watch.in_head = 0;
        break;
    case MG_EV_POLL: {
        if(connection->is_draining) return;
        if(connection->recv.len == 0) watch.in_head = 0;
        if(const char* what = overdue(connection, watch)) {
            ZELK_LOG_D(TAG, "Connection %lu closed: %s timed out", connection->id, what);
            connection->is_closing = 1;
        }
        break;
    }
    default: return;
    }
    write_watch(connection, watch);
}
