// The network behind the co-processor's Wi-Fi: where the device's Ethernet
// frames on WifiData go while it is associated with an access point.
//
// Modes:
//   slirp (default): a user-mode network (libslirp) 10.0.5.0/24 with MTU and
//     MRU 1005: its DHCP server leases 10.0.5.15 to the device, 10.0.5.2 is
//     the gateway and stands for the host, 10.0.5.3 is the name server it
//     hands out; every name query (to whichever server) is answered from
//     the run's name table and goes no further. Ports of 127.0.0.1 forward to the device (80 and 23
//     unless the run names others). The device reaches only the host ports
//     the run names as outbound (10.0.5.2:PORT is 127.0.0.1:PORT, or another
//     port of 127.0.0.1 the run maps it to), and its answers on forwarded
//     connections. A peer host at 10.0.5.50 takes UDP on the ports the run
//     names and hands each datagram's payload to a port of 127.0.0.1.
//     Everything else is dropped.
//   tap:NAME (root): a TAP interface NAME (MTU 1005) whose frames are the
//     access point's network; tests move it into a network namespace they
//     create and serve DHCP and the rest there.
//   none: frames are dropped.
//
// The network runs on its own thread; the simulator's loop hands it the
// device's frames and takes the frames for the device when the ready
// descriptor becomes readable.
#pragma once

#include <sim_net/slirp_net.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace coproc {

struct WifiNetConfig {
    // The simulator's command line makes slirp its default; built without
    // one (tests of the channels), there is no network.
    enum class Mode { Slirp, Tap, None } mode = Mode::None;
    std::string tap_name;
    std::vector<sim_net::Forward> forwards;  // none given: 0:80 and 0:23
    // Host ports the device may reach on 127.0.0.1 (through 10.0.5.2).
    std::vector<uint16_t> outbound_tcp, outbound_udp;
    // Ports of 10.0.5.2 that lead to another port of 127.0.0.1, so that a
    // peer the firmware knows by a fixed port (443) can run unprivileged.
    struct PortMap {
        bool udp;
        uint16_t port;       // as the device sees it
        uint16_t host_port;  // on 127.0.0.1
    };
    std::vector<PortMap> outbound_map;
    // UDP ports of the peer 10.0.5.50, each handed on to 127.0.0.1:host_port.
    struct Peer {
        uint16_t port;
        uint16_t host_port;
    };
    std::vector<Peer> peer_udp;
    // Names the network's name server answers (A records).
    struct Name {
        std::string name;
        uint8_t address[4];
    };
    std::vector<Name> names;
};

// One word of the simulator's command line: "--wifi-net", "--wifi-forward",
// "--wifi-outbound" ([udp:]PORT[=HOST_PORT]), "--wifi-name" (NAME[=A.B.C.D]),
// "--wifi-peer-udp" (PORT[:HOST_PORT]). False with `error` set when the
// value is malformed.
bool wifi_net_option(const std::string& option, const std::string& value, WifiNetConfig* config, std::string* error);

// The largest frame the device's interface takes: MTU 1005 and the header.
constexpr size_t kWifiFrameMax = 1019;

class WifiNet {
public:
    explicit WifiNet(WifiNetConfig config);
    ~WifiNet();

    // Starts the network's thread.
    void start();
    // The simulator's loop: a frame the device sent.
    void from_device(std::span<const uint8_t> frame);
    // Readable when frames for the device wait; take them all.
    int ready_fd() const { return ready_; }
    std::vector<std::vector<uint8_t>> take_for_device();
    // Frames pass only while the device is associated.
    void set_associated(bool associated) { associated_ = associated; }
    // The DHCP server stays silent (the device's DHCP times out).
    void set_dhcp_silent(bool silent) { dhcp_silent_ = silent; }
    bool dhcp_silent() const { return dhcp_silent_; }
    // Lines for "wifi net".
    std::vector<std::string> status();

    // ICMP echo from the gateway (10.0.5.2) to the device, one request at a
    // time, each waited for up to a second (slirp mode). The result comes
    // through take_ping_result once ready_fd has become readable.
    struct PingResult {
        std::vector<std::string> lines;  // one per reply or loss, then the round-trip summary
    };
    bool start_ping(int count, int size, std::string* error);
    bool take_ping_result(PingResult* result);

    // The outbound rule of the slirp network: whether a frame of the device
    // may go on. Exposed for tests.
    enum class Verdict { Pass, Drop, Name, Peer };
    Verdict check_outbound(std::span<const uint8_t> frame) const;
    // The peer's answer to an ARP request for its address; empty otherwise.
    std::vector<uint8_t> peer_arp_answer(std::span<const uint8_t> frame) const;
    // Moves a mapped port: the device's frames to 10.0.5.2 get the host
    // port, the host's answers the port the device knows (checksums kept).
    void map_ports(std::vector<uint8_t>& frame, bool from_device) const;

private:
    void run();
    void run_slirp();
    void run_tap();
    // The frames the device has sent since the last call (`woken`: the wake-up
    // descriptor is readable and is emptied first).
    std::deque<std::vector<uint8_t>> take_inbox(bool woken);
    void wake();
    void to_device(const uint8_t* frame, size_t size);
    void answer_name_query(std::span<const uint8_t> frame);
    void hand_to_peer(std::span<const uint8_t> frame);
    void learn_device(std::span<const uint8_t> frame);
    void ping_step();
    bool take_ping_reply(std::span<const uint8_t> frame);

    WifiNetConfig config_;
    std::vector<bool> picked_;
    std::vector<bool> failed_;
    std::atomic<bool> running_{false};
    std::atomic<bool> associated_{false};
    std::atomic<bool> dhcp_silent_{false};
    std::thread thread_;
    int wake_ = -1;   // to the network's thread
    int ready_ = -1;  // to the simulator's loop
    int tap_fd_ = -1;
    std::string error_;

    std::mutex mutex_;
    std::deque<std::vector<uint8_t>> inbox_;   // from the device
    std::deque<std::vector<uint8_t>> outbox_;  // to the device
    uint64_t frames_in_ = 0, frames_out_ = 0, dropped_out_ = 0, dropped_oversize_ = 0, dropped_unassociated_ = 0;
    uint64_t names_answered_ = 0;
    uint64_t filtered_ = 0;                 // device frames the outbound rule refused
    int peer_socket_ = -1;                  // the peer's datagrams leave for 127.0.0.1 here
    std::vector<uint64_t> peer_datagrams_;  // per peer port

    // The device as its frames show it (under mutex_).
    std::array<uint8_t, 6> device_mac_{};
    std::array<uint8_t, 4> device_ip_{};
    bool device_known_ = false;

    // The echo in progress (requested under mutex_, run on the network's thread).
    struct Ping {
        bool active = false;
        int count = 0, size = 0, seq = 0, received = 0;
        uint16_t id = 0;
        bool waiting = false;
        std::chrono::steady_clock::time_point sent{};
        double min = 0, max = 0, sum = 0;
        PingResult result;
    };
    Ping ping_;
    bool ping_done_ = false;
    uint16_t ping_ids_ = 0;
};

}  // namespace coproc
