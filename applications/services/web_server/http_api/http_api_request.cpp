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
