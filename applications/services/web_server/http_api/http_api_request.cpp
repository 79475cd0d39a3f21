/*
 * Small request checks and fixed error replies for the API routes; they read just the parsed
 * message and keep no state.
 */
#include "http_api_request.h"

#include "http_reply.h"

bool http_method_is(const struct mg_http_message* message, const char* method) {
    return mg_strcmp(message->method, mg_str(method)) == 0;
}

bool http_reply_bad_request(struct mg_connection* connection) {
    http_reply_error(connection, 400, "Bad Request");
    return true;
}

bool http_reply_unavailable(struct mg_connection* connection) {
    http_reply_error(connection, 503, "Service Unavailable");
    return true;
}

bool http_request_body_length(struct mg_http_message* message, size_t* length) {
    // Tested before Content-Length, so a request carrying both headers is refused as well: the
    // size of a transfer-encoded body cannot be told beforehand.
    if(mg_http_get_header(message, "Transfer-Encoding") != nullptr) return false;
    if(mg_http_get_header(message, "Content-Length") == nullptr) return false;
    *length = message->body.len;
    return true;
}

bool http_request_expects_continue(struct mg_http_message* message) {
    const struct mg_str* expect = mg_http_get_header(message, "Expect");
    return expect != nullptr && mg_strcasecmp(*expect, mg_str("100-continue")) == 0;
}
