/*
 * Runs a single-threaded ppoll loop that carries bytes between the device link, the control
 * clients and the Coprocessor. Each round first pumps the core, sends what is waiting and drops
 * finished clients, then builds the poll list afresh and handles what became ready. Input handlers
 * mostly just queue their output, which the next round sends. Control commands may answer later
 * through a callback, and that client's following lines wait until then, so its replies keep the
 * order of its commands. The sockets are non-blocking, so one slow peer can't hold up the others.
 */
#include "server.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "sim_log.h"

namespace coproc {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kControlLineMax = 64 * 1024;

// Microseconds since the first call, on a clock that changes to the wall time don't touch. Times
// given to the core and the deadlines it returns are on this scale.
uint64_t now_us() {
    static const auto start = std::chrono::steady_clock::now();
    return (uint64_t)std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
        .count();
}

void set_nonblocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if(flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Returns a listening non-blocking socket, or -1. A path as long as sun_path is refused too,
// because the terminator copied along with it needs a byte.
int listen_unix(const std::string& path) {
    sockaddr_un addr{};
    if(path.size() >= sizeof(addr.sun_path)) {
        sim_log("socket path too long: %s", path.c_str());
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if(fd < 0) return -1;
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // bind() fails on a path that exists, such as a socket file left by an earlier run.
    unlink(path.c_str());
    if(bind(fd, (sockaddr*)&addr, sizeof(addr)) != 0 || listen(fd, 8) != 0) {
        sim_log("cannot listen at %s: %s", path.c_str(), strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

struct Client {
    int fd = -1;
    std::string in;
    std::string out;
    bool busy = false;  // waiting for a deferred reply; later lines wait
    bool gone = false;
};

// Owns its descriptors, the inherited link included, and closes them in teardown(); -1 means not
// open. Clients are keyed by a number that isn't used again, unlike a descriptor, so a late reply
// can't reach a newer client.
class Server {
public:
    Server(Coprocessor& core, const ServerOptions& options) : core_(core), options_(options) {}
    int run();

private:
    bool setup();
    void teardown();
    void accept_link();
    bool read_link();   // false: the link closed
    bool flush_link();  // false: the link closed
    void close_link();
    void accept_control();
    void read_client(uint64_t id);
    void serve_lines(uint64_t id);
    void flush_client(Client& client);

    Coprocessor& core_;
    ServerOptions options_;
    int signal_fd_ = -1;
    int link_fd_ = -1;
    int link_listen_fd_ = -1;
    int control_fd_ = -1;
    std::map<uint64_t, Client> clients_;
    uint64_t next_client_ = 1;
    std::vector<uint64_t> pending_;  // clients whose deferred reply came: serve their next lines
};

// May return false half way; run() then calls teardown(), which closes only what was opened.
bool Server::setup() {
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    // A signalfd only gets signals that are blocked. Unblocked, SIGTERM would end the process
    // before teardown() removes the socket files.
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    signal(SIGPIPE, SIG_IGN);
    signal_fd_ = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
    if(signal_fd_ < 0) return false;
    if(!options_.control_path.empty()) {
        control_fd_ = listen_unix(options_.control_path);
        if(control_fd_ < 0) return false;
    }
    if(options_.link_fd >= 0) {
        link_fd_ = options_.link_fd;
        fcntl(link_fd_, F_SETFD, FD_CLOEXEC);
        // Sockets made here get this flag at creation, but the inherited one may lack it, and
        // read_link() would then block once the data ran out.
        set_nonblocking(link_fd_);
        core_.link_up(now_us());
    } else {
        link_listen_fd_ = listen_unix(options_.listen_path);
        if(link_listen_fd_ < 0) return false;
        sim_log("waiting for a device at %s", options_.listen_path.c_str());
    }
    return true;
}

void Server::teardown() {
    if(link_fd_ >= 0) close(link_fd_);
    if(link_listen_fd_ >= 0) {
        close(link_listen_fd_);
        unlink(options_.listen_path.c_str());
    }
    if(control_fd_ >= 0) {
        close(control_fd_);
        unlink(options_.control_path.c_str());
    }
    for(auto& [id, client] : clients_) close(client.fd);
    if(signal_fd_ >= 0) close(signal_fd_);
}

void Server::accept_link() {
    int fd = accept4(link_listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if(fd < 0) return;
    if(link_fd_ >= 0) {
        sim_log("a second device tried to connect; refused (one device at a time)");
        close(fd);
        return;
    }
    link_fd_ = fd;
    core_.link_up(now_us());
}

void Server::close_link() {
    close(link_fd_);
    link_fd_ = -1;
    core_.link_down(now_us());
}

// Reads until the socket is drained. A buffer that isn't filled counts as drained, which saves a
// read; if more arrives meanwhile, ppoll reports it again.
bool Server::read_link() {
    std::vector<uint8_t> buffer(kReadChunk);
    for(;;) {
        ssize_t n = read(link_fd_, buffer.data(), buffer.size());
        if(n > 0) {
            core_.on_link_bytes(std::span<const uint8_t>(buffer.data(), (size_t)n), now_us());
            if((size_t)n < buffer.size()) return true;
            continue;
        }
        if(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if(n < 0 && errno == EINTR) continue;
        return false;
    }
}

bool Server::flush_link() {
    auto& out = core_.link_out();
    while(!out.empty()) {
        ssize_t n = send(link_fd_, out.data(), out.size(), MSG_NOSIGNAL);
        if(n > 0) {
            out.erase(out.begin(), out.begin() + n);
            // Room in the output lets the core move more frames.
            core_.pump(now_us());
            continue;
        }
        // The rest stays in the core's output, and run() asks for POLLOUT while there is some.
        if(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if(n < 0 && errno == EINTR) continue;
        return false;
    }
    return true;
}

void Server::accept_control() {
    // One readiness event may stand for several waiting connections, so it accepts until none is
    // left.
    for(;;) {
        int fd = accept4(control_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if(fd < 0) return;
        Client client;
        client.fd = fd;
        clients_.emplace(next_client_++, std::move(client));
    }
}

void Server::flush_client(Client& client) {
    while(!client.out.empty()) {
        ssize_t n = send(client.fd, client.out.data(), client.out.size(), MSG_NOSIGNAL);
        if(n > 0) {
            client.out.erase(0, (size_t)n);
            continue;
        }
        if(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if(n < 0 && errno == EINTR) continue;
        // Only marks the client. run() closes and erases it, so callers that hold a reference or
        // walk the map aren't disturbed.
        client.gone = true;
        return;
    }
}

// Runs the client's complete lines in order and stops at a deferred one. It is called again
// through pending_ once that reply has come.
void Server::serve_lines(uint64_t id) {
    for(;;) {
        auto it = clients_.find(id);
        if(it == clients_.end() || it->second.busy) return;
        Client& client = it->second;
        size_t end = client.in.find('\n');
        if(end == std::string::npos) {
            if(client.in.size() > kControlLineMax) {
                client.in.clear();
                client.out += "error: line too long\n";
            }
            return;
        }
        std::string line = client.in.substr(0, end);
        client.in.erase(0, end + 1);
        if(!line.empty() && line.back() == '\r') line.pop_back();
        // Shared with the callback, which may run long after this function has returned.
        auto finished = std::make_shared<bool>(false);
        // Captures the id and not the client, which may have disconnected and been erased by the
        // time the reply is ready.
        Reply reply = core_.command(line, now_us(), [this, id, finished](const Reply& final_reply) {
            *finished = true;
            auto found = clients_.find(id);
            if(found == clients_.end()) return;
            found->second.out += final_reply.render();
            found->second.busy = false;
            pending_.push_back(id);
        });
        it = clients_.find(id);
        if(it == clients_.end()) return;
        if(reply.deferred) {
            // A completion may already have run inside the command.
            if(!*finished) it->second.busy = true;
        } else {
            it->second.out += reply.render();
        }
    }
}

void Server::read_client(uint64_t id) {
    auto it = clients_.find(id);
    if(it == clients_.end()) return;
    char buffer[4096];
    for(;;) {
        ssize_t n = read(it->second.fd, buffer, sizeof(buffer));
        if(n > 0) {
            it->second.in.append(buffer, (size_t)n);
            continue;
        }
        if(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if(n < 0 && errno == EINTR) continue;
        // Lines received before the close are still served below, and their replies get one
        // attempt at sending before run() erases the client.
        it->second.gone = true;
        break;
    }
    serve_lines(id);
}

int Server::run() {
    if(!setup()) {
        teardown();
        return 1;
    }
    int status = 0;
    bool running = true;
    while(running) {
        uint64_t now = now_us();
        core_.pump(now);
        if(link_fd_ >= 0 && !flush_link()) {
            // An inherited link can't be connected again, so losing it ends the loop; with a
            // listener, the next device can connect.
            if(options_.link_fd >= 0) break;
            close_link();
        }
        std::vector<uint64_t> again;
        // Serving a line can complete a deferred reply at once and add to pending_, so the loop
        // walks a swapped-out copy. New ids wait for the next round.
        again.swap(pending_);
        for(uint64_t id : again) serve_lines(id);
        // Flushing comes before erasing, so that a client that has closed its sending side can
        // still get its last replies.
        for(auto& [id, client] : clients_) flush_client(client);
        std::erase_if(clients_, [](auto& entry) {
            if(!entry.second.gone) return false;
            close(entry.second.fd);
            return true;
        });

        std::vector<pollfd> fds;
        // The signal descriptor is always entry 0 and the control socket, if open, entry 1; the
        // checks after ppoll rely on it.
        fds.push_back({signal_fd_, POLLIN, 0});
        if(control_fd_ >= 0) fds.push_back({control_fd_, POLLIN, 0});
        size_t link_index = fds.size();
        if(link_fd_ >= 0) {
            short events = POLLIN;
            // POLLOUT is asked for only with output waiting; a socket with room is ready at once,
            // and the loop would spin.
            if(!core_.link_out().empty()) events |= POLLOUT;
            fds.push_back({link_fd_, events, 0});
        } else if(link_listen_fd_ >= 0) {
            fds.push_back({link_listen_fd_, POLLIN, 0});
        }
        // Frames of the network behind Wi-Fi for the device.
        const size_t wifi_index = fds.size();
        fds.push_back({core_.wifi_ready_fd(), POLLIN, 0});
        size_t client_index = fds.size();
        // Records which client each entry belongs to, as accept_control() may add clients to the
        // map before the entries are looked at.
        std::vector<uint64_t> ids;
        for(auto& [id, client] : clients_) {
            short events = POLLIN;
            if(!client.out.empty()) events |= POLLOUT;
            fds.push_back({client.fd, events, 0});
            ids.push_back(id);
        }
        timespec timeout{};
        timespec* timeout_ptr = nullptr;
        // Clients in pending_ may have complete lines already in memory, which no descriptor would
        // report, so ppoll must not wait.
        if(!pending_.empty()) {
            timeout_ptr = &timeout;
        } else if(auto deadline = core_.next_deadline()) {
            // A deadline already past gives 0 and not a huge unsigned difference. One 1250000 us
            // ahead becomes 1 s and 250000000 ns. Without a deadline the null pointer lets ppoll
            // wait for as long as it takes.
            uint64_t wait = *deadline > now ? *deadline - now : 0;
            timeout.tv_sec = (time_t)(wait / 1000000);
            timeout.tv_nsec = (long)(wait % 1000000) * 1000;
            timeout_ptr = &timeout;
        }
        int ready = ppoll(fds.data(), fds.size(), timeout_ptr, nullptr);
        if(ready < 0) {
            if(errno == EINTR) continue;
            sim_log("poll failed: %s", strerror(errno));
            status = 1;
            break;
        }
        if(fds[0].revents & POLLIN) {
            signalfd_siginfo info;
            if(read(signal_fd_, &info, sizeof(info)) > 0) sim_log("signal %u: stopping", info.ssi_signo);
            break;
        }
        if(control_fd_ >= 0 && (fds[1].revents & POLLIN)) accept_control();
        // The two indexes are equal when neither the link nor its listener was added. Otherwise
        // the entry's descriptor tells which of them it is.
        if(link_index < wifi_index) {
            short revents = fds[link_index].revents;
            if(fds[link_index].fd == link_listen_fd_) {
                if(revents & POLLIN) accept_link();
            } else if(revents & (POLLIN | POLLHUP | POLLERR)) {
                if(!read_link()) {
                    if(options_.link_fd >= 0) {
                        sim_log("the link closed: exiting");
                        running = false;
                    } else {
                        close_link();
                    }
                }
            }
        }
        if(fds[wifi_index].revents & POLLIN) core_.on_wifi_ready(now_us());
        for(size_t i = 0; i < ids.size(); i++) {
            if(fds[client_index + i].revents & (POLLIN | POLLHUP | POLLERR)) read_client(ids[i]);
        }
    }
    teardown();
    return status;
}

}  // namespace

int server_run(Coprocessor& core, const ServerOptions& options) {
    Server server(core, options);
    return server.run();
}

}  // namespace coproc
