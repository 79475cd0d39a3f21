// The simulator's event loop: one host thread that owns the Coprocessor and
// serves the link socket, the control socket and its clients, the timers and
// the termination signals.
#pragma once

#include <string>

#include "coprocessor.h"

namespace coproc {

struct ServerOptions {
    int link_fd = -1;          // --link-fd: the link is this inherited socket
    std::string listen_path;   // --listen: wait for devices at this path
    std::string control_path;  // --control
};

// Runs until SIGTERM or SIGINT, or until the link closes in --link-fd mode.
// Returns the process exit status.
int server_run(Coprocessor& core, const ServerOptions& options);

}  // namespace coproc
