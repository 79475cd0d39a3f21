// The router of the web server: route tables (rows matched by path prefix
// and method), the two walks over them (the head stage and the request
// stage), the per-connection context a handler fills when it takes a
// connection over, and the server's event manager. The web server and the
// HTTP API both build on it; neither needs the other's header for it.
//
// Threading: web server thread only, but for web_srv_get_mgr() with
// mg_wakeup (see web_server.h).
#pragma once

#include "mongoose_glue.h"

#include <zelk/core/zelk_string.h>

#include <cstddef>
#include <cstdint>

typedef enum {
    HttpHandlerCustom = 0,
    HttpHandlerFile = 1,
    HttpHandlerDir = 2,
} HttpHandlerType;

// `path` is the rest of the request path after the row's prefix (one
// leading "/" removed). True when the callback took the request.
typedef bool (*HttpHandlerCallback)(ZelkString* path, struct mg_connection* connection, struct mg_http_message* message,
                                    void* context);

// One row of a route table; constant data.
typedef struct {
    const char* uri;     // prefix of the request path; "" matches every path
    const char* method;  // glob pattern for the method: "*" or one name
    HttpHandlerType type;
    // File and Dir rows: the file, or the root of the served tree; an extra
    // MIME map ("ext=type,..."; NULL: none) and header lines for every
    // answer (NULL: none).
    const char* path;
    const char* mime_types_custom;
    const char* extra_headers;
    // Custom rows.
    void* (*ctx_alloc)(void);
    void (*ctx_free)(void* context);
    HttpHandlerCallback on_request;  // a complete request
    HttpHandlerCallback on_headers;  // the request head only
} HttpHandler;

typedef struct HttpHandlerInstance {
    const HttpHandler* handler;
    void* context;  // what ctx_alloc returned, or NULL
    struct HttpHandlerInstance* next;
} HttpHandlerInstance;

// A route list, walked from its head. Lists live as long as the server.
typedef struct {
    HttpHandlerInstance* head;
} HttpHandlersList_t;

typedef void (*ConnectionOnOpen)(struct mg_connection* connection);
typedef void (*ConnectionOnMessage)(struct mg_connection* connection, struct mg_ws_message* message);
typedef void (*ConnectionOnData)(struct mg_connection* connection, struct mg_iobuf* received);
typedef void (*ConnectionOnClose)(struct mg_connection* connection);
typedef void (*ConnectionOnWakeup)(struct mg_connection* connection, const char* data, size_t length);

// Laid over the user data every library connection carries (zero when the
// connection is created). A handler that takes a connection over fills it.
typedef struct {
    union {
        struct {
            ConnectionOnOpen on_open;
            ConnectionOnMessage on_message;
        } ws;
        struct {
            ConnectionOnData on_data;
        } raw;
    };
    ConnectionOnClose on_close;
    ConnectionOnWakeup on_wakeup;
    void* context;  // the handler's own state
} ConnectionContext;

// The library keeps the served file's remaining length in the last word of
// the connection's user data, so the context must end before it.
static_assert(sizeof(ConnectionContext) + sizeof(size_t) <= MG_DATA_SIZE,
              "the connection context must fit the connection's user data");

ConnectionContext* http_connection_context(struct mg_connection* connection);

// The server's event manager (one per device).
struct mg_mgr* web_srv_get_mgr(void);

// Puts the row at the head of the list; a Custom row gets its ctx_alloc
// result as context. Tables are added from their last row to their first.
void http_handler_add(HttpHandlersList_t* list, const HttpHandler* handler);
// Adds a whole table, so that the list runs in table order.
void http_handler_add_table(HttpHandlersList_t* list, const HttpHandler* table, size_t count);

// The head-stage walk: Custom rows with on_headers whose prefix and method
// match. True when a row took the request.
bool http_handle_headers(ZelkString* path, HttpHandlersList_t* list, struct mg_connection* connection,
                         struct mg_http_message* message);
// The request-stage walk: File and Dir rows serve, Custom rows with
// on_request are asked. True when a row took the request.
bool http_handle_request(ZelkString* path, HttpHandlersList_t* list, struct mg_connection* connection,
                         struct mg_http_message* message);

// Connection take-over in the head stage: the request head leaves the
// receive buffer and the HTTP parser lets go of the connection, so that no
// further head or request event comes; every read then goes to on_data.
void http_connection_take_over(struct mg_connection* connection, struct mg_http_message* message);
// A head-stage refusal: the error answer {"error":"<text>"} with
// "Connection: close", take-over, and the connection closes once the answer
// has been sent; the request's body is never read.
void http_connection_refuse(struct mg_connection* connection, struct mg_http_message* message, int status,
                            const char* text);
