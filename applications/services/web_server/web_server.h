// The web server: the service "WebSrv" that carries the local HTTP API and
// the static web pages on TCP port 80 of every interface. It owns one HTTP
// event manager and hands each request to a chain of route tables: first in
// the head stage (as soon as the request head has arrived, where a row may
// take the connection over, for uploads and refusals), then in the request
// stage (once the whole request is buffered). The route tables, their walks
// and the connection take-over are the router's (http/http_router.h), which
// the server and its API share.
//
// Threading: every handler, callback and timer runs on the "WebSrv" thread.
// Other threads touch the server only through mg_wakeup on
// web_srv_get_mgr() with a connection's id; their data for the connection
// is written before they wake it.
#pragma once

#include "http_router.h"

#include <cstdint>

// The service entry (row "WebSrv", application id "web_server"); never returns.
int32_t web_srv_start(void* context);

// The listener's event function.
void http_event_handler(struct mg_connection* connection, int event, void* event_data);
