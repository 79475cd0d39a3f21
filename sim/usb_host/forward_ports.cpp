#include "forward_ports.h"

#include <chip/models.h>
#include <chip/reset.h>

#include <kernel/host.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace usb_host {
namespace {

// The held sockets an image hands to the next one across a reset:
// "tcp:DEVICE_PORT:HOST_PORT:FD" entries separated by ",". Set only for the
// exec; the new image takes it out of its environment at once.
constexpr char kHeldVariable[] = "KIVO_USB_FORWARD_HELD";
constexpr char kFileName[] = "/usb-forwards.txt";

struct Entry {
    bool udp = false;
    uint16_t device_port = 0;
    uint16_t port = 0;
    int fd = -1;  // the socket holding a TCP port, -1 for none
};

struct Ports {
    std::mutex mutex;
    bool loaded = false;
    bool after_reset = false;      // this image was started by a reset
    std::vector<Entry> inherited;  // handed over by the image before a reset
    std::vector<Entry> stored;     // as the state folder has them
    std::vector<Entry> held;       // this image's
};

// On the host heap: the computer's constructor runs on the firmware's main
// thread, whose allocations would go to the device's heap.
Ports& ports() {
    KernHostHeapScope host_heap;
    static Ports* p = new Ports();
    return *p;
}

uint16_t bound_port(int fd) {
    sockaddr_in a{};
    socklen_t length = sizeof(a);
    if(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0 || a.sin_family != AF_INET) return 0;
    return ntohs(a.sin_port);
}

// A socket on 127.0.0.1:port (0: any free one); -1 when the port is in use.
// A TCP one keeps SO_REUSEADDR, as the user-mode network's listener has it:
// the two share the port, while a program without it, or one that listens
// there, is refused.
int bind_loopback(bool udp, uint16_t port) {
    const int fd = socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    if(fd < 0) return -1;
    const int one = 1;
    if(!udp) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Holds the port (TCP) or checks that it is free (UDP, whose forward is
// made at once after); the port, 0 when it is in use.
Entry hold(bool udp, uint16_t device_port, uint16_t port) {
    Entry e{udp, device_port, 0, -1};
    const int fd = bind_loopback(udp, port);
    if(fd < 0) return e;
    e.port = bound_port(fd);
    if(udp || e.port == 0) {
        close(fd);
    } else {
        e.fd = fd;
    }
    return e;
}

std::string file_path() { return std::string(chip_state_folder()) + kFileName; }

void load_file(Ports& p) {
    FILE* f = fopen(file_path().c_str(), "re");
    if(!f) return;
    char kind[8];
    unsigned device = 0, port = 0;
    while(fscanf(f, "%7s %u %u", kind, &device, &port) == 3) {
        const std::string k = kind;
        if((k == "tcp" || k == "udp") && device > 0 && device <= 65535 && port > 0 && port <= 65535) {
            p.stored.push_back({k == "udp", (uint16_t)device, (uint16_t)port, -1});
        }
    }
    fclose(f);
}

void save_file(const Ports& p) {
    const std::string path = file_path(), temporary = path + ".new";
    FILE* f = fopen(temporary.c_str(), "we");
    if(!f) return;
    for(const Entry& e : p.stored) fprintf(f, "%s %u %u\n", e.udp ? "udp" : "tcp", e.device_port, e.port);
    const bool written = fclose(f) == 0;
    if(written) rename(temporary.c_str(), path.c_str());
}

void store(Ports& p, const Entry& e) {
    for(Entry& s : p.stored) {
        if(s.udp == e.udp && s.device_port == e.device_port) {
            if(s.port == e.port) return;
            s.port = e.port;
            save_file(p);
            return;
        }
    }
    p.stored.push_back({e.udp, e.device_port, e.port, -1});
    save_file(p);
}

// What the image before a reset held; each socket is checked to be the
// bound, not listening TCP socket it was said to be.
void load_inherited(Ports& p) {
    const char* value = getenv(kHeldVariable);
    if(!value) return;
    p.after_reset = true;
    std::string text = value;
    unsetenv(kHeldVariable);  // not for the programs the device starts
    size_t at = 0;
    while(at < text.size()) {
        size_t end = text.find(',', at);
        if(end == std::string::npos) end = text.size();
        const std::string item = text.substr(at, end - at);
        at = end + 1;
        char kind[4] = {};
        unsigned device = 0, port = 0;
        int fd = -1;
        if(sscanf(item.c_str(), "%3[a-z]:%u:%u:%d", kind, &device, &port, &fd) != 4 || std::string(kind) != "tcp") {
            continue;
        }
        int type = 0, listening = 1;
        socklen_t size = sizeof(type);
        if(fd < 0 || getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM) continue;
        size = sizeof(listening);
        if(getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening) continue;
        if(bound_port(fd) != port || port == 0 || device == 0 || device > 65535) continue;
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        p.inherited.push_back({false, (uint16_t)device, (uint16_t)port, fd});
    }
}

// Just before a reset's exec: the held sockets cross it, and the new image
// learns where they are.
void hand_over() {
    KernHostHeapScope host_heap;
    Ports& p = ports();
    std::lock_guard<std::mutex> lock(p.mutex);
    std::string value;
    for(const Entry& e : p.held) {
        if(e.fd < 0) continue;
        fcntl(e.fd, F_SETFD, 0);
        if(!value.empty()) value += ",";
        value += "tcp:" + std::to_string(e.device_port) + ":" + std::to_string(e.port) + ":" + std::to_string(e.fd);
    }
    setenv(kHeldVariable, value.c_str(), 1);
}

void load(Ports& p) {
    if(p.loaded) return;
    p.loaded = true;
    load_inherited(p);
    load_file(p);
    chip_add_reexecute_hook(hand_over);
}

// Right after the chip's reset (constructor 200, which knows the state
// folder): the sockets handed over become close-on-exec again before the
// board starts any program (the co-processor simulator, 230).
__attribute__((constructor(201))) void take_over_held() {
    KernHostHeapScope host_heap;
    Ports& p = ports();
    std::lock_guard<std::mutex> lock(p.mutex);
    load(p);
}

}  // namespace

ForwardPort forward_port_take(bool udp, uint16_t device_port) {
    KernHostHeapScope host_heap;
    Ports& p = ports();
    std::lock_guard<std::mutex> lock(p.mutex);
    load(p);
    for(auto i = p.inherited.begin(); i != p.inherited.end(); ++i) {
        if(i->udp == udp && i->device_port == device_port) {
            const Entry e = *i;
            p.inherited.erase(i);
            p.held.push_back(e);
            store(p, e);
            return {e.port, true};
        }
    }
    Entry e;
    for(const Entry& s : p.stored) {
        if(s.udp == udp && s.device_port == device_port) e = hold(udp, device_port, s.port);
    }
    if(e.port == 0) e = hold(udp, device_port, 0);
    if(e.port == 0) return {};
    p.held.push_back(e);
    store(p, e);
    return {e.port, false};
}

uint16_t forward_port_replace(bool udp, uint16_t device_port, uint16_t taken) {
    KernHostHeapScope host_heap;
    Ports& p = ports();
    std::lock_guard<std::mutex> lock(p.mutex);
    load(p);
    for(auto i = p.held.begin(); i != p.held.end(); ++i) {
        if(i->udp == udp && i->device_port == device_port && i->port == taken) {
            if(i->fd >= 0) close(i->fd);
            p.held.erase(i);
            break;
        }
    }
    const Entry e = hold(udp, device_port, 0);
    if(e.port == 0) return 0;
    p.held.push_back(e);
    store(p, e);
    return e.port;
}

bool forward_ports_after_reset() {
    KernHostHeapScope host_heap;
    Ports& p = ports();
    std::lock_guard<std::mutex> lock(p.mutex);
    load(p);
    return p.after_reset;
}

}  // namespace usb_host
