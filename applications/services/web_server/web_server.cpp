// The web server's service: the root route table and the per-connection
// event function over the router's walks.
#include "web_server.h"

#include "connection_watch.h"
#include "http_api.h"
#include "http_reply.h"
#include "web_server_options.h"
#include "websocket_masks.h"

#include <network.h>

#include <zelk/core/check.h>
#include <zelk/core/log.h>
#include <zelk/core/record.h>

#include <cstring>

// Serves every connection from one mg_mgr loop on a single thread and sorts its events to the
// route tables or to the callbacks kept in the connection's context. web_srv_start fills s_root
// before it listens and hands its address over as fn_data, which is where the event function finds
// the routes. A request is offered to the routes at its head and, if it is not taken over or
// refused there, again as a whole message. Once a context has raw.on_data, received bytes go to
// that callback instead.
#define TAG "WebSrv"

namespace {

HttpHandlersList_t s_root;

constexpr HttpHandler kRootTable[] = {
    {"/api", "*", HttpHandlerCustom, nullptr, nullptr, nullptr, http_api_root_alloc, http_api_root_free,
     http_api_root_callback, http_api_root_hdr_callback},
    {"/api", "OPTIONS", HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr, http_api_options_callback,
     nullptr},
    {"", "GET", HttpHandlerDir, "/assets/www/", nullptr, HTTP_CORS_HEADERS, nullptr, nullptr, nullptr, nullptr},
};

ZelkString* request_path(const struct mg_http_message* message) {
    // The URI is a pointer with a length into the receive buffer, not a terminated string, so the
    // precision bounds the copy. The caller frees the result.
    return zelk_string_alloc_printf("%.*s", (int)message->uri.len, message->uri.buf);
}

// A request that no head-stage row took is buffered whole before it is
// handled: its announced body must fit the buffer the library allows.
bool refuse_oversized_body(struct mg_connection* connection, struct mg_http_message* message) {
    // Only an announced length is judged: without the header body.len is no promise by the client.
    // A body of exactly kWebServerRequestBodyMax bytes passes, one byte more is refused.
    if(mg_http_get_header(message, "Content-Length") == nullptr || message->body.len <= kWebServerRequestBodyMax) {
        return false;
    }
    ZELK_LOG_W(TAG, "Request body of %lu bytes refused", (unsigned long)message->body.len);
    http_connection_refuse(connection, message, 413, "Payload Too Large");
    return true;
}

}  // namespace

void http_event_handler(struct mg_connection* connection, int event, void* event_data) {
    ConnectionContext* context = http_connection_context(connection);
    HttpHandlersList_t* root = static_cast<HttpHandlersList_t*>(connection->fn_data);
    http_connection_watch(connection, event);
    switch(event) {
    case MG_EV_READ:
        // A WebSocket connection skips both branches, because its buffer holds frames that the
        // frame reader still needs.
        if(!connection->is_websocket && context->raw.on_data) {
            context->raw.on_data(connection, &connection->recv);
        } else if(!connection->is_websocket && connection->pfn == nullptr) {
            // Refused or answered in the head stage: the body is never read.
            connection->recv.len = 0;
        }
        break;
    case MG_EV_CLOSE:
        if(context->on_close) context->on_close(connection);
        break;
    case MG_EV_HTTP_HDRS: {
        struct mg_http_message* message = static_cast<struct mg_http_message*>(event_data);
        ZelkString* path = request_path(message);
        // The routes come first, so a row that takes the connection over, such as an upload, is
        // not bound by the buffer limit.
        if(!http_handle_headers(path, root, connection, message)) refuse_oversized_body(connection, message);
        zelk_string_free(path);
        break;
    }
    case MG_EV_HTTP_MSG: {
        if(context->raw.on_data) break;
        struct mg_http_message* message = static_cast<struct mg_http_message*>(event_data);
        ZelkString* path = request_path(message);
        if(!http_handle_request(path, root, connection, message)) http_reply_error(connection, 400, "Bad Request");
        zelk_string_free(path);
        break;
    }
    case MG_EV_WS_OPEN:
        // The mask check goes in before the handler's on_open gets to run.
        http_websocket_require_masks(connection);
        if(context->ws.on_open) context->ws.on_open(connection);
        break;
    case MG_EV_WS_MSG:
    case MG_EV_WS_CTL:
        if(context->ws.on_message) context->ws.on_message(connection, static_cast<struct mg_ws_message*>(event_data));
        break;
    case MG_EV_WAKEUP:
        if(context->on_wakeup) {
            const struct mg_str* data = static_cast<const struct mg_str*>(event_data);
            context->on_wakeup(connection, data->buf, data->len);
        }
        break;
    default: break;
    }
}

int32_t web_srv_start(void*) {
    Network* network = static_cast<Network*>(zelk_record_open(RECORD_NETWORK));
    network_init_current_thread(network);

    mg_log_set(MG_LL_INFO);
    struct mg_mgr* manager = web_srv_get_mgr();
    mg_mgr_init(manager);
    // mg_wakeup works only on a manager prepared here, and the manager must be initialised first.
    zelk_check(mg_wakeup_init(manager));
    http_handler_add_table(&s_root, kRootTable, sizeof(kRootTable) / sizeof(kRootTable[0]));
    // The URL names no port, so the library takes 80, the default for http. Accepted connections
    // inherit the function and &s_root from the listener.
    zelk_check(mg_http_listen(manager, "http://0.0.0.0", http_event_handler, &s_root) != nullptr);
    ZELK_LOG_I(TAG, "Listening on port 80");

    for(;;) mg_mgr_poll(manager, 1000);
}
