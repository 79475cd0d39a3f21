// The command line over TCP port 23: every accepted connection gets its own
// shell of the main registry ("cli") with the main banner, joined to the
// socket by a two-way pipe. A thread "CliSocketClient" per connection moves
// the bytes; the socket itself is driven through lwIP's raw TCP interface,
// always on the TCP/IP thread, to which the client thread hands every
// socket operation and waits for it.
//
// Access follows the HTTP API's rule (http_api_access.h): peers on the USB
// link's pool and 127.0.0.1 get the shell at once, as does anyone in mode
// "enabled"; in mode "key" any other peer must send the access key as its
// first line; in mode "disabled" it is refused.
#pragma once

#include <cstdint>

struct tcp_pcb;

// The fourth start-up hook: listens on port 23 (a failed bind halts).
void cli_socket_on_system_start(void);

// Creates the client of an accepted socket and starts its thread, which
// frees everything, itself included, when the connection ends. TCP/IP
// thread only.
void cli_socket_client_start(struct tcp_pcb* socket);
