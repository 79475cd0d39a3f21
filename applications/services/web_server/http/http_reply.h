// The answers every route gives: JSON with the CORS lines, success and
// error bodies, and the escaping of outside text put into JSON or into a
// header line. Web server thread only (they write to a connection).
#pragma once

#include "mongoose_glue.h"

#include <zelk/core/zelk_string.h>

#include <cstddef>

#define HTTP_CORS_HEADERS                                      \
    "Access-Control-Allow-Origin: *\r\n"                       \
    "Access-Control-Allow-Methods: GET, POST, PUT, DELETE\r\n" \
    "Access-Control-Allow-Headers: *\r\n"
#define HTTP_JSON_HEADERS HTTP_CORS_HEADERS "Content-Type: application/json\r\n"

// `body` is sent as it stands (never read as a format).
void http_reply_json(struct mg_connection* connection, int status, const char* body);
// 200 {"result":"OK"}
void http_reply_ok(struct mg_connection* connection);
// {"error":"<message>"} with the message escaped, so that outside text in
// it can neither break the JSON nor shape what a client reads.
void http_reply_error(struct mg_connection* connection, int status, const char* message);

// The same two answers where the connection ends with them: they carry
// "Connection: close" and the connection is marked draining (the library
// closes it once the answer has gone out). A client that keeps connections
// alive thus opens a new one for its next request instead of sending it
// into one that is closing.
void http_reply_ok_and_close(struct mg_connection* connection);
void http_reply_error_and_close(struct mg_connection* connection, int status, const char* message);

// Appends `text` as the inside of a JSON string: '"', '\' and control
// characters escaped, bytes that are not UTF-8 replaced by U+FFFD. Text
// without any of them is appended unchanged.
void http_json_escape_append(ZelkString* out, const char* text, size_t length);
// Appends `text` as the inside of a quoted header value: '"' and '\'
// escaped, control characters (CR and LF among them) replaced by '_'.
void http_header_quote_append(ZelkString* out, const char* text);

// An answer written in pieces, for bodies built while they are read (a
// folder listing): the same status line and headers as the library's own
// replies, the body appended straight to the send buffer, and the length
// put into the header at the end.
typedef struct {
    struct mg_connection* connection;
    size_t body_start;
} HttpReplyStream;

HttpReplyStream http_reply_stream_begin(struct mg_connection* connection, int status, const char* headers);
void http_reply_stream_write(HttpReplyStream* stream, const char* data, size_t length);
void http_reply_stream_end(HttpReplyStream* stream);
