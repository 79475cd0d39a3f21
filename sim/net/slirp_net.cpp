// The user-mode network, forwards and TAP interfaces of the simulated
// networks.
#include <sim_net/slirp_net.h>

#include <slirp/libslirp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sim_net {

namespace {

// Ports tried for a forward whose picked port was taken before it was bound.
constexpr int kPortAttempts = 20;

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The user-mode network listens for a forward with room for a single
// waiting connection, so a burst of clients (a page and its assets, tools
// side by side, a load test) overflows it: the host falls back to SYN
// cookies and drops the handshakes that complete while it is full, and a
// client whose retries outlive them is reset. Linux lets a listening
// socket's queue be set again, so the forward's socket, found among the
// process's descriptors by its address, gets the host's largest queue.
bool widen_listen_queue(uint16_t port) {
    DIR* dir = opendir("/proc/self/fd");
    if(dir == nullptr) return false;
    bool widened = false;
    while(const dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long fd = strtol(entry->d_name, &end, 10);
        if(end == entry->d_name || *end != '\0' || fd == dirfd(dir)) continue;
        int listening = 0;
        socklen_t size = sizeof(listening);
        if(getsockopt((int)fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening) continue;
        sockaddr_in address{};
        socklen_t length = sizeof(address);
        if(getsockname((int)fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sin_family != AF_INET ||
           address.sin_port != htons(port) || address.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) {
            continue;
        }
        widened = listen((int)fd, SOMAXCONN) == 0;
    }
    closedir(dir);
    return widened;
}

int interface_ioctl(const std::string& name, unsigned long request, ifreq* ifr) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if(s < 0) return -1;
    strncpy(ifr->ifr_name, name.c_str(), IFNAMSIZ - 1);
    const int r = ioctl(s, request, ifr);
    close(s);
    return r;
}

}  // namespace

bool parse_forward(const std::string& text, Forward* f) {
    std::string rest = text;
    f->udp = false;
    if(rest.rfind("udp:", 0) == 0) {
        f->udp = true;
        rest = rest.substr(4);
    } else if(rest.rfind("tcp:", 0) == 0) {
        rest = rest.substr(4);
    }
    unsigned host = 0, device = 0;
    char tail;
    if(sscanf(rest.c_str(), "%u:%u%c", &host, &device, &tail) != 2 || host > 65535 || device == 0 || device > 65535) {
        return false;
    }
    f->host_port = (uint16_t)host;
    f->device_port = (uint16_t)device;
    return true;
}

uint16_t free_port(bool udp) {
    int fd = socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
    if(fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    uint16_t port = 0;
    if(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
       getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    close(fd);
    return port;
}

int open_tap(const std::string& name, std::string* error) {
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if(fd < 0) {
        *error = std::string("cannot open /dev/net/tun: ") + strerror(errno);
        return -1;
    }
    ifreq ifr{};
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if(ioctl(fd, TUNSETIFF, &ifr) < 0) {
        *error = "cannot create TAP " + name + ": " + strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

bool set_interface_mac(const std::string& name, const uint8_t mac[6]) {
    ifreq ifr{};
    ifr.ifr_hwaddr.sa_family = ARPHRD_ETHER;
    memcpy(ifr.ifr_hwaddr.sa_data, mac, 6);
    return interface_ioctl(name, SIOCSIFHWADDR, &ifr) == 0;
}

bool set_interface_mtu(const std::string& name, int mtu) {
    ifreq ifr{};
    ifr.ifr_mtu = mtu;
    return interface_ioctl(name, SIOCSIFMTU, &ifr) == 0;
}

// ---------------------------------------------------------------------------

struct SlirpNet::Timer {
    SlirpTimerCb cb;
    void* cb_opaque;
    int64_t expire_ms;
};

const ::SlirpCb SlirpNet::kCallbacks = {
    [](const void* buf, size_t len, void* opaque) -> ssize_t {
        static_cast<SlirpNet*>(opaque)->output_(static_cast<const uint8_t*>(buf), len);
        return (ssize_t)len;
    },
    [](const char* msg, void* opaque) {
        fprintf(stderr, "%s: %s\n", static_cast<SlirpNet*>(opaque)->config_.log_prefix.c_str(), msg);
    },
    [](void*) -> int64_t { return now_ns(); },
    [](SlirpTimerCb cb, void* cb_opaque, void* opaque) -> void* {
        auto* self = static_cast<SlirpNet*>(opaque);
        self->timers_.push_back(std::make_unique<Timer>(Timer{cb, cb_opaque, -1}));
        return self->timers_.back().get();
    },
    [](void* timer, void* opaque) {
        auto& timers = static_cast<SlirpNet*>(opaque)->timers_;
        timers.erase(std::remove_if(timers.begin(), timers.end(), [timer](const auto& t) { return t.get() == timer; }),
                     timers.end());
    },
    [](void* timer, int64_t expire_ms, void*) { static_cast<Timer*>(timer)->expire_ms = expire_ms; },
    // Every socket of the user-mode network, the host side of each forwarded
    // connection among them, ends with this image: a reset's exec closes it,
    // so its peer sees the connection end.
    [](int fd, void*) { fcntl(fd, F_SETFD, FD_CLOEXEC); },
    [](int, void*) {},
    [](void* opaque) { static_cast<SlirpNet*>(opaque)->notify_(); },
    nullptr,
    nullptr,
};

SlirpNet::SlirpNet(const SlirpNetConfig& config, std::function<void(const uint8_t*, size_t)> output,
                   std::function<void()> notify)
        : config_(config), output_(std::move(output)), notify_(std::move(notify)) {
    SlirpConfig cfg{};
    cfg.version = 4;
    cfg.restricted = config.restricted ? 1 : 0;
    cfg.in_enabled = true;
    cfg.vnetwork = config.network;
    cfg.vnetmask = config.netmask;
    cfg.vhost = config.host;
    cfg.vdhcp_start = config.dhcp_start;
    cfg.vnameserver = config.nameserver;
    cfg.in6_enabled = false;
    cfg.disable_host_loopback = !config.host_loopback;
    cfg.disable_dns = true;
    cfg.disable_dhcp = !config.dhcp;
    cfg.if_mtu = (size_t)config.mtu;
    cfg.if_mru = (size_t)config.mtu;
    slirp_ = slirp_new(&cfg, &kCallbacks, this);
}

SlirpNet::~SlirpNet() {
    if(slirp_) slirp_cleanup(slirp_);
}

void SlirpNet::input(const uint8_t* frame, size_t size) { slirp_input(slirp_, frame, (int)size); }

void SlirpNet::fill(std::vector<pollfd>& fds, uint32_t* timeout_ms) {
    slirp_pollfds_fill(
        slirp_, timeout_ms,
        [](int fd, int events, void* opaque) -> int {
            auto& v = *static_cast<std::vector<pollfd>*>(opaque);
            short e = 0;
            if(events & SLIRP_POLL_IN) e |= POLLIN;
            if(events & SLIRP_POLL_OUT) e |= POLLOUT;
            if(events & SLIRP_POLL_PRI) e |= POLLPRI;
            v.push_back({fd, e, 0});
            return (int)v.size() - 1;
        },
        &fds);
    const int64_t now_ms = now_ns() / 1000000;
    for(const auto& t : timers_) {
        if(t->expire_ms >= 0) {
            *timeout_ms = (uint32_t)std::min<int64_t>(*timeout_ms, std::max<int64_t>(0, t->expire_ms - now_ms));
        }
    }
}

void SlirpNet::dispatch(const std::vector<pollfd>& fds, bool poll_failed) {
    slirp_pollfds_poll(
        slirp_, poll_failed ? 1 : 0,
        [](int idx, void* opaque) -> int {
            const auto& all = *static_cast<const std::vector<pollfd>*>(opaque);
            if(idx < 0 || (size_t)idx >= all.size()) return 0;  // a socket it did not ask about
            const pollfd& p = all[(size_t)idx];
            int r = 0;
            if(p.revents & POLLIN) r |= SLIRP_POLL_IN;
            if(p.revents & POLLOUT) r |= SLIRP_POLL_OUT;
            if(p.revents & POLLPRI) r |= SLIRP_POLL_PRI;
            if(p.revents & POLLERR) r |= SLIRP_POLL_ERR;
            if(p.revents & POLLHUP) r |= SLIRP_POLL_HUP;
            return r;
        },
        const_cast<std::vector<pollfd>*>(&fds));
    const int64_t now_ms = now_ns() / 1000000;
    for(size_t i = 0; i < timers_.size(); ++i) {
        Timer* t = timers_[i].get();
        if(t->expire_ms >= 0 && t->expire_ms <= now_ms) {
            t->expire_ms = -1;
            t->cb(t->cb_opaque);
        }
    }
}

bool SlirpNet::add_forward(Forward& f, bool picked, const in_addr& device,
                           const std::function<uint16_t(uint16_t taken)>& repick) {
    in_addr host{};
    host.s_addr = htonl(INADDR_LOOPBACK);
    auto add = [&] { return slirp_add_hostfwd(slirp_, f.udp ? 1 : 0, host, f.host_port, device, f.device_port) == 0; };
    bool added = add();
    // A port picked at the start may have been taken since by another
    // process (devices started side by side pick theirs at once): another
    // one is picked. A port given on the command line stays.
    for(int attempt = 0; !added && picked && attempt < kPortAttempts; ++attempt) {
        const uint16_t port = repick ? repick(f.host_port) : free_port(f.udp);
        if(port == 0) break;
        fprintf(stderr, "%s: 127.0.0.1:%u is taken: 127.0.0.1:%u (%s) forwards to the device's port %u\n",
                config_.log_prefix.c_str(), f.host_port, port, f.udp ? "udp" : "tcp", f.device_port);
        f.host_port = port;
        added = add();
    }
    if(!added) {
        fprintf(stderr, "%s: cannot forward 127.0.0.1:%u\n", config_.log_prefix.c_str(), f.host_port);
    } else if(!f.udp && !widen_listen_queue(f.host_port)) {
        fprintf(stderr, "%s: the forward 127.0.0.1:%u keeps a queue of one connection\n", config_.log_prefix.c_str(),
                f.host_port);
    }
    return added;
}

}  // namespace sim_net
