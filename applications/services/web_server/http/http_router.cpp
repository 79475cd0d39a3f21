// The router: route tables, their two walks and the connection take-over.
#include "http_router.h"

#include "http_reply.h"

#include <zelk/core/check.h>

#include <cstring>

namespace {

// Hands each request to the first route row that takes it. http_handler_add builds a list from its
// head, and the two walks, http_handle_headers for the head stage and http_handle_request for the
// complete request, test rows with row_matches and ask Custom rows through call_row. A callback
// that returns false passes the request on to later rows, so list order decides between
// overlapping prefixes.
struct mg_mgr s_mgr;

bool row_matches(const HttpHandler* row, const ZelkString* path, const struct mg_http_message* message) {
    // The prefix is compared as plain text, so a row "screen" also matches the path "screen/ws".
    return zelk_string_start_with_str(path, row->uri) && mg_match(message->method, mg_str(row->method), nullptr);
}

// The path after the row's prefix, with one leading "/" removed.
ZelkString* rest_of(const ZelkString* path, const HttpHandler* row) {
    ZelkString* rest = zelk_string_alloc();
    const size_t prefix = strlen(row->uri);
    // Only matched rows come here, so the subtraction cannot wrap. Row "storage" and path
    // "storage/read": prefix 7 leaves "/read", then "read".
    zelk_string_set_n(rest, path, prefix, zelk_string_size(path) - prefix);
    if(zelk_string_start_with_str(rest, "/")) zelk_string_right(rest, 1);
    return rest;
}

bool call_row(HttpHandlerCallback callback, const HttpHandlerInstance* instance, ZelkString* path,
              struct mg_connection* connection, struct mg_http_message* message) {
    // The rest is a separate string, so later rows still see the full path; it is freed as soon as
    // the callback returns.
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

}  // namespace

ConnectionContext* http_connection_context(struct mg_connection* connection) {
    return reinterpret_cast<ConnectionContext*>(connection->data);
}

struct mg_mgr* web_srv_get_mgr(void) {
    return &s_mgr;
}

void http_handler_add(HttpHandlersList_t* list, const HttpHandler* handler) {
    zelk_check(list && handler);
    HttpHandlerInstance* instance = new HttpHandlerInstance{handler, nullptr, list->head};
    // ctx_alloc runs once, when the row is added, so all requests to this row share one context.
    if(handler->type == HttpHandlerCustom && handler->ctx_alloc) instance->context = handler->ctx_alloc();
    list->head = instance;
}

void http_handler_add_table(HttpHandlersList_t* list, const HttpHandler* table, size_t count) {
    // Counting down from count keeps the unsigned index from passing zero; a count of 0 adds
    // nothing.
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
        // The library sends its own error answer for a missing file, so the walk ends here either
        // way.
        case HttpHandlerFile: mg_http_serve_file(connection, message, row->path, &options); return true;
        case HttpHandlerDir: mg_http_serve_dir(connection, message, &options); return true;
        case HttpHandlerCustom:
            // A missing or declining on_request only leaves the switch; the loop goes on to the
            // next row.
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
    // The message's strings point into this buffer, so they must not be used after the deletion.
    // Body bytes that have already arrived move to the front.
    mg_iobuf_del(&connection->recv, 0, end);
    connection->pfn = nullptr;
}

void http_connection_refuse(struct mg_connection* connection, struct mg_http_message* message, int status,
                            const char* text) {
    http_reply_error_and_close(connection, status, text);
    http_connection_take_over(connection, message);
}
