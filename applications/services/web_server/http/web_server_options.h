// Limits of the web server, in one place. The library's own (receive
// buffer, user data per connection) are set in mongoose_config.h.
#pragma once

#include "mongoose_glue.h"

#include <cstddef>
#include <cstdint>

// The largest body a request may announce when it is buffered whole (every
// route but the uploads, which stream). Together with the library's receive
// limit it bounds what one connection can make the server hold, so that no
// request can exhaust the heap.
inline constexpr size_t kWebServerRequestBodyMax = 8 * 1024;
static_assert(kWebServerRequestBodyMax < MG_MAX_RECV_SIZE, "a whole request must fit the receive limit");

// An upload's receive buffer grows to this before each read, so that a
// body reaches storage in larger writes.
inline constexpr size_t kWebServerUploadReadSize = 16 * 1024;
// A download's send buffer grows to this: the library reads the file into
// its free room, one storage request (and card transfer) per fill, so at
// the library's own 2 KiB a file went out in 2 KiB round trips.
inline constexpr size_t kWebServerFileSendSize = 16 * 1024;
// The card's block: an upload writes whole ones until its body's end.
inline constexpr size_t kWebServerCardBlock = 512;
// An upload gathers this much of its body in its receive buffer before it
// writes to the card (the body's last piece goes whatever its size). Below
// the library's receive limit, which a buffer that still held more after a
// read would reach and end the connection on.
inline constexpr size_t kWebServerUploadWriteMin = 8 * 1024;
static_assert(kWebServerUploadWriteMin + kWebServerCardBlock <= MG_MAX_RECV_SIZE,
              "what an upload leaves in its buffer stays below the receive limit");

// How long a client may take over a request head (a new connection's first
// one counts from its start), and how long a connection may stay silent
// between requests or in the middle of a body, before it is closed (see
// connection_watch.h).
inline constexpr uint32_t kWebServerHeadTimeoutMs = 10 * 1000;
inline constexpr uint32_t kWebServerIdleTimeoutMs = 30 * 1000;
