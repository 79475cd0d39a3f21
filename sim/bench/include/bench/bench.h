// The bench: the control socket of a running device, for tests and people.
//
// A line-based protocol over a Unix socket at <state folder>/bench.sock:
// the client sends one command per line ("rtc get", "reset", ...); the
// device answers with zero or more lines of text and then one line that is
// "ok" or starts with "error: ". Device models register their commands.
//
// Commands run on the bench's own host thread, never on a firmware task;
// handlers touch models through their own locks.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace bench {

struct Reply {
    std::vector<std::string> lines;  // text lines before the final status
    bool ok = true;
    std::string error;  // when !ok
    void line(const std::string& text) { lines.push_back(text); }
    void fail(const std::string& why) {
        ok = false;
        error = why;
    }
};

using Handler = std::function<void(const std::vector<std::string>& args, Reply& reply)>;

// Registers a command: `name` is the first word; `usage` is shown by "help".
// Models register theirs from a constructor of priority 205: the bench
// answers from its own start (constructor 210, before main and before the
// ordinary static objects), and a command registered later would be
// "unknown" to a client that asks that early.
void register_command(const std::string& name, const std::string& usage, Handler handler);

// Starts listening at `socket_path` (called by the chip reset once the
// state folder is known). Safe to call once.
void start(const std::string& socket_path);

// Runs one command line as the socket would (for tests of the models).
Reply run(const std::string& line);

}  // namespace bench
