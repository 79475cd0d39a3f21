// The web server's service: its event manager, the root route table, the
// two walks and the per-connection event function.
#include "web_server.h"

#include "connection_watch.h"
#include "http_api/http_api.h"
#include "http_reply.h"
#include "web_server_options.h"
#include "websocket_masks.h"

#include <network.h>

#include <zelk/core/check.h>
#include <zelk/core/log.h>
#include <zelk/core/record.h>

#include <cstring>

#define TAG "WebSrv"

namespace {

struct mg_mgr s_mgr;
HttpHandlersList_t s_root;

constexpr HttpHandler kRootTable[] = {
    {"/api", "*", HttpHandlerCustom, nullptr, nullptr, nullptr, http_api_root_alloc, http_api_root_free,
     http_api_root_callback, http_api_root_hdr_callback},
    {"/api", "OPTIONS", HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr, http_api_options_callback,
     nullptr},
    {"", "GET", HttpHandlerDir, "/assets/www/", nullptr, HTTP_CORS_HEADERS, nullptr, nullptr, nullptr, nullptr},
};

bool row_matches(const HttpHandler* row, const ZelkString* path, const struct mg_http_message* message) {
    return zelk_string_start_with_str(path, row->uri) && mg_match(message->method, mg_str(row->method), nullptr);
}

// The path after the row's prefix, with one leading "/" removed.
ZelkString* rest_of(const ZelkString* path, const HttpHandler* row) {
    ZelkString* rest = zelk_string_alloc();
    const size_t prefix = strlen(row->uri);
    zelk_string_set_n(rest, path, prefix, zelk_string_size(path) - prefix);
    if(zelk_string_start_with_str(rest, "/")) zelk_string_right(rest, 1);
    return rest;
}

bool call_row(HttpHandlerCallback callback, const HttpHandlerInstance* instance, ZelkString* path,
              struct mg_connection* connection, struct mg_http_message* message) {
    ZelkString* rest = rest_of(path, instance->handler);
    const bool taken = callback(rest, connection, message, instance->context);
    zelk_string_free(rest);
    return taken;
}

struct mg_http_serve_opts serve_options(const HttpHandler* row) {
    struct mg_http_serve_opts options = {};
    options.root_dir = row->path;
    options.extra_headers = row->extra_headers;
    options.mime_types = row->mime_types_custom;
    options.fs = http_fs_get();
    return options;
}

ZelkString* request_path(const struct mg_http_message* message) {
    return zelk_string_alloc_printf("%.*s", (int)message->uri.len, message->uri.buf);
}

// A request that no head-stage row took is buffered whole before it is
// handled: its announced body must fit the buffer the library allows.
bool refuse_oversized_body(struct mg_connection* connection, struct mg_http_message* message) {
    if(mg_http_get_header(message, "Content-Length") == nullptr || message->body.len <= kWebServerRequestBodyMax) {
        return false;
    }
    ZELK_LOG_W(TAG, "Request body of %lu bytes refused", (unsigned long)message->body.len);
    http_connection_refuse(connection, message, 413, "Payload Too Large");
    return true;
}

}  // namespace

ConnectionContext* http_connection_context(struct mg_connection* connection) {
    return reinterpret_cast<ConnectionContext*>(connection->data);
}

struct mg_mgr* web_srv_get_mgr(void) { return &s_mgr; }

void http_handler_add(HttpHandlersList_t* list, const HttpHandler* handler) {
    zelk_check(list && handler);
    HttpHandlerInstance* instance = new HttpHandlerInstance{handler, nullptr, list->head};
    if(handler->type == HttpHandlerCustom && handler->ctx_alloc) instance->context = handler->ctx_alloc();
    list->head = instance;
}

void http_handler_add_table(HttpHandlersList_t* list, const HttpHandler* table, size_t count) {
    for(size_t i = count; i > 0; --i) http_handler_add(list, &table[i - 1]);
}

bool http_handle_headers(ZelkString* path, HttpHandlersList_t* list, struct mg_connection* connection,
                         struct mg_http_message* message) {
    for(HttpHandlerInstance* instance = list->head; instance; instance = instance->next) {
        const HttpHandler* row = instance->handler;
        if(row->type != HttpHandlerCustom || !row->on_headers || !row_matches(row, path, message)) continue;
        if(call_row(row->on_headers, instance, path, connection, message)) return true;
    }
    return false;
}

bool http_handle_request(ZelkString* path, HttpHandlersList_t* list, struct mg_connection* connection,
                         struct mg_http_message* message) {
    for(HttpHandlerInstance* instance = list->head; instance; instance = instance->next) {
        const HttpHandler* row = instance->handler;
        if(!row_matches(row, path, message)) continue;
        struct mg_http_serve_opts options = serve_options(row);
        switch(row->type) {
        case HttpHandlerFile: mg_http_serve_file(connection, message, row->path, &options); return true;
        case HttpHandlerDir: mg_http_serve_dir(connection, message, &options); return true;
        case HttpHandlerCustom:
            if(row->on_request && call_row(row->on_request, instance, path, connection, message)) return true;
            break;
        }
    }
    return false;
}

void http_connection_take_over(struct mg_connection* connection, struct mg_http_message* message) {
    // Everything up to the end of this head goes: earlier pipelined
    // requests in front of it have been answered already.
    const size_t end = (size_t)(message->head.buf - (const char*)connection->recv.buf) + message->head.len;
    mg_iobuf_del(&connection->recv, 0, end);
    connection->pfn = nullptr;
}

void http_connection_refuse(struct mg_connection* connection, struct mg_http_message* message, int status,
                            const char* text) {
    http_reply_error_and_close(connection, status, text);
    http_connection_take_over(connection, message);
}

void http_event_handler(struct mg_connection* connection, int event, void* event_data) {
    ConnectionContext* context = http_connection_context(connection);
    HttpHandlersList_t* root = static_cast<HttpHandlersList_t*>(connection->fn_data);
    http_connection_watch(connection, event);
    switch(event) {
    case MG_EV_READ:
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
    mg_mgr_init(&s_mgr);
    zelk_check(mg_wakeup_init(&s_mgr));
    http_handler_add_table(&s_root, kRootTable, sizeof(kRootTable) / sizeof(kRootTable[0]));
    zelk_check(mg_http_listen(&s_mgr, "http://0.0.0.0", http_event_handler, &s_root) != nullptr);
    ZELK_LOG_I(TAG, "Listening on port 80");

    for(;;) mg_mgr_poll(&s_mgr, 1000);
}
