/*
 * Serves text commands over a Unix stream socket from a shared table of handlers. An accepting
 * thread queues each connection for a pool of workers; a worker cuts the input into lines, passes
 * each to the same run() that code in the process can call, and writes back the rendered reply.
 * The table and the connection queue have separate locks, and neither is held while a handler
 * runs.
 */
#include <bench/bench.h>

#include <kernel/kernel.h>
#include <kernel/host_process.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace bench {

namespace {

struct Command {
    std::string usage;
    Handler handler;
};

std::mutex& commands_lock() {
    static std::mutex lock;
    return lock;
}

// Function-local, so the table is built on first use and can be filled from constructors that run
// early, before ordinary globals are initialised.
std::map<std::string, Command>& commands() {
    static std::map<std::string, Command> all;
    return all;
}

std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    std::string word;
    while(in >> word) words.push_back(word);
    return words;
}

std::string render(const Reply& reply) {
    std::string out;
    for(const auto& l : reply.lines) out += l + "\n";
    out += reply.ok ? "ok\n" : "error: " + reply.error + "\n";
    return out;
}

void serve_client(int fd) {
    std::string pending;
    char buffer[1024];
    for(;;) {
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if(n <= 0) break;
        // A read may end in mid-line, so the rest is kept: "he" and then "lp\n" still run as one
        // help command.
        pending.append(buffer, (size_t)n);
        size_t end;
        while((end = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if(!line.empty() && line.back() == '\r') line.pop_back();
            std::string out = render(run(line));
            size_t off = 0;
            // write may take only part of the reply; off marks how much has gone.
            while(off < out.size()) {
                ssize_t w = write(fd, out.data() + off, out.size() - off);
                if(w <= 0) break;
                off += (size_t)w;
            }
        }
    }
    close(fd);
}

// Connections are served by workers that stay for the process's life, as
// many as were ever busy at once: tests poll the bench many times a second,
// and a thread started and ended per connection costs a sanitizer build
// far more than the command itself. Workers are made by the accepting
// thread, whose real-time placement they share.
struct Workers {
    std::mutex lock;
    std::condition_variable ready;
    std::deque<int> clients;
    size_t idle = 0;
};

Workers& workers() {
    // Not deleted, because detached workers may still use the lock and the queue while the process
    // exits.
    static Workers* w = new Workers();
    return *w;
}

void worker_main() {
    Workers& w = workers();
    for(;;) {
        int client;
        {
            std::unique_lock guard(w.lock);
            // A notified worker stays counted as idle until it takes its client, which matches the
            // client still in the queue.
            w.idle++;
            w.ready.wait(guard, [&] { return !w.clients.empty(); });
            w.idle--;
            client = w.clients.front();
            w.clients.pop_front();
        }
        serve_client(client);
    }
}

void hand_to_worker(int client) {
    Workers& w = workers();
    bool start = false;
    {
        std::lock_guard guard(w.lock);
        w.clients.push_back(client);
        // Each queued client needs one idle worker. With one idle, a first client gives 1 > 1,
        // false, and reuses it; a second arriving before that worker wakes gives 2 > 1 and starts
        // another thread.
        start = w.clients.size() > w.idle;
    }
    if(start) {
        std::thread([] {
            kern_host_thread_name("sim-bench-job");
            worker_main();
        }).detach();
    }
    w.ready.notify_one();
}

void register_builtins() {
    static std::once_flag once;
    std::call_once(once, [] {
        commands()["help"] = {"help: lists the commands", [](const std::vector<std::string>&, Reply& r) {
                                  std::lock_guard lock(commands_lock());
                                  for(const auto& [name, c] : commands()) r.line(c.usage);
                              }};
        commands()["stop"] = {"stop: ends the device process",
                              [](const std::vector<std::string>&, Reply&) { _exit(0); }};
    });
}

}  // namespace

void register_command(const std::string& name, const std::string& usage, Handler handler) {
    register_builtins();
    std::lock_guard lock(commands_lock());
    commands()[name] = {usage, std::move(handler)};
}

Reply run(const std::string& line) {
    register_builtins();
    Reply reply;
    std::vector<std::string> words = split(line);
    if(words.empty()) {
        reply.fail("empty command");
        return reply;
    }
    Handler handler;
    {
        std::lock_guard lock(commands_lock());
        auto it = commands().find(words[0]);
        if(it == commands().end()) {
            reply.fail("unknown command '" + words[0] + "' (try help)");
            return reply;
        }
        // The handler is copied and the lock dropped before the call: help takes the same lock
        // itself, and a long command would otherwise block the others.
        handler = it->second.handler;
    }
    words.erase(words.begin());
    handler(words, reply);
    return reply;
}

void start(const std::string& socket_path) {
    static std::once_flag once;
    // Only the first call has an effect, whatever path a later one gives.
    std::call_once(once, [socket_path] {
        register_builtins();
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if(fd < 0) return;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // One byte must remain for the terminator, which comes from the zeroed address because
        // copy adds none.
        if(socket_path.size() >= sizeof(address.sun_path)) {
            close(fd);
            return;
        }
        socket_path.copy(address.sun_path, socket_path.size());
        // A socket file left by an earlier process would make bind fail.
        unlink(socket_path.c_str());
        if(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 4) != 0) {
            close(fd);
            return;
        }
        std::thread([fd] {
            kern_host_thread_name("sim-bench");
            kern_host_thread_realtime();
            for(;;) {
                int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if(client < 0) continue;
                hand_to_worker(client);
            }
        }).detach();
    });
}

}  // namespace bench
