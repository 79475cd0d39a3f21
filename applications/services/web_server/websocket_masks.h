// Frames from a WebSocket client must be masked (RFC 6455, section 5.1):
// a frame that is not is a protocol error, answered with a Close of status
// 1002 after which the server closes the connection. The HTTP library
// unmasks what it gets but takes unmasked frames as well, so the check runs
// in front of its frame reader.
#pragma once

#include "web_server.h"

// Puts the check in front of the connection's frame reader; at
// MG_EV_WS_OPEN, on the server thread.
void http_websocket_require_masks(struct mg_connection* connection);
