// What every API route asks of a request and the error answers that end
// one: the method check, and 400 {"error":"Bad Request"} and 503
// {"error":"Service Unavailable"}. The answers return true, as a route that
// took the request does.
//
// Threading: web server thread only.
#pragma once

#include "mongoose_glue.h"

#include <cstddef>

// True when the request's method is exactly `method` ("GET", "POST", ...).
bool http_method_is(const struct mg_http_message* message, const char* method);
// 400 {"error":"Bad Request"}.
bool http_reply_bad_request(struct mg_connection* connection);
// 503 {"error":"Service Unavailable"}: the route's service has not
// published its record yet.
bool http_reply_unavailable(struct mg_connection* connection);

// The announced body length of a request whose body is streamed (an
// upload). False for a body that cannot be told complete: chunked, or no
// Content-Length at all.
bool http_request_body_length(struct mg_http_message* message, size_t* length);
// Whether the client waits for an interim "100 Continue" before it sends
// the body.
bool http_request_expects_continue(struct mg_http_message* message);
