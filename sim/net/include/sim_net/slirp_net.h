// Pieces of the simulated networks shared by the computer on the USB port
// and the network behind the co-processor's Wi-Fi: a user-mode network
// (libslirp) driven from the owner's poll loop, port forwards from
// 127.0.0.1 with their free-port picking, and TAP interfaces.
//
// Not thread-safe: one thread owns a SlirpNet and runs its poll loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <poll.h>

typedef struct Slirp Slirp;
struct SlirpCb;

namespace sim_net {

// A port of 127.0.0.1 forwarded to a port of the device.
struct Forward {
    bool udp = false;
    uint16_t host_port = 0;  // 0: pick a free one
    uint16_t device_port = 0;
};

// "[udp:|tcp:]HOST_PORT:DEVICE_PORT"; false when malformed.
bool parse_forward(const std::string& text, Forward* forward);
// A free TCP or UDP port of 127.0.0.1, 0 when none could be had.
uint16_t free_port(bool udp);

// A TAP interface NAME without packet information (root only): its file
// descriptor, or -1 with `error` set.
int open_tap(const std::string& name, std::string* error);
// Sets the interface's hardware address or MTU; false when it cannot (an
// interface moved into another namespace is no longer ours to set).
bool set_interface_mac(const std::string& name, const uint8_t mac[6]);
bool set_interface_mtu(const std::string& name, int mtu);

struct SlirpNetConfig {
    in_addr network{};  // the virtual network and its mask
    in_addr netmask{};
    in_addr host{};        // the user-mode network's own address
    in_addr dhcp_start{};  // the first address its DHCP server hands out
    in_addr nameserver{};
    bool dhcp = false;               // its DHCP server answers
    bool restricted = true;          // nothing outside is reached
    bool host_loopback = false;      // the host address reaches 127.0.0.1 (unrestricted only)
    int mtu = 1500;                  // if_mtu and if_mru
    std::string log_prefix = "net";  // of its messages on standard error
};

class SlirpNet {
public:
    // `output` gets every frame the network sends to the device; `notify`
    // is called (from any thread) when the poll loop should run again.
    SlirpNet(const SlirpNetConfig& config, std::function<void(const uint8_t*, size_t)> output,
             std::function<void()> notify);
    ~SlirpNet();
    SlirpNet(const SlirpNet&) = delete;
    SlirpNet& operator=(const SlirpNet&) = delete;

    // A frame from the device.
    void input(const uint8_t* frame, size_t size);
    // Appends the network's descriptors and lowers `timeout_ms` to its next
    // timer; then, after poll, dispatch takes the results.
    void fill(std::vector<pollfd>& fds, uint32_t* timeout_ms);
    void dispatch(const std::vector<pollfd>& fds, bool poll_failed);

    // Forwards 127.0.0.1:host_port to the device's address. A port that was
    // picked (`picked`) and has been taken since is picked again, and
    // `forward` shows the port used. A TCP forward's listening queue is
    // widened to the host's largest. False when it cannot be made. `repick`
    // chooses the replacement for a taken port (a free one when empty).
    bool add_forward(Forward& forward, bool picked, const in_addr& device,
                     const std::function<uint16_t(uint16_t taken)>& repick = {});

private:
    struct Timer;
    static const ::SlirpCb kCallbacks;

    SlirpNetConfig config_;
    std::function<void(const uint8_t*, size_t)> output_;
    std::function<void()> notify_;
    Slirp* slirp_ = nullptr;
    std::vector<std::unique_ptr<Timer>> timers_;
};

}  // namespace sim_net
