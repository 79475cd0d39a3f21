// Connections that hold the server's room without using it.
//
// A client that connects and sends nothing, stops in the middle of a
// request head or body, or keeps an idle connection open would otherwise
// hold it for as long as it likes, and a few dozen such clients would take
// every connection the TCP/IP stack has. So:
// - a new connection has kWebServerHeadTimeoutMs to send a whole request
//   head, and so has every later head from its first byte;
// - between requests a kept-alive connection may be idle for
//   kWebServerIdleTimeoutMs, and a request body (buffered or an upload)
//   may pause for as long;
// - when the stack runs out of connections, a new one takes the place of
//   the HTTP connection that has been silent longest (see
//   mg_glue_tcp_set_reclaimable).
// WebSockets, answers on their way out and late answers (which bound their
// own wait) are left alone. Such a connection is closed without an answer.
//
// The watch's state lives in the connection's user data behind the
// connection context. On the server thread.
#pragma once

#include "web_server.h"

// Called with every event of an HTTP connection of the server, first.
void http_connection_watch(struct mg_connection* connection, int event);
