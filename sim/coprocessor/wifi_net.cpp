// The network behind the co-processor's Wi-Fi (see wifi_net.h).
#include "wifi_net.h"

#include <sim_net/packets.h>

#include "sim_log.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <csignal>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace coproc {

namespace {

using sim_net::Ip4;

// status() prints these addresses as fixed text, so a change here has to be made there as well.
constexpr Ip4 kNetwork = {10, 0, 5, 0};
constexpr Ip4 kNetmask = {255, 255, 255, 0};
constexpr Ip4 kHost = {10, 0, 5, 2};
constexpr Ip4 kNameServer = {10, 0, 5, 3};
constexpr Ip4 kDevice = {10, 0, 5, 15};
// The peer host of the network, the ".50" that test programs send to.
constexpr Ip4 kPeer = {10, 0, 5, 50};
constexpr sim_net::Mac kPeerMac = {0x52, 0x55, 0x0a, 0x00, 0x05, 0x32};
constexpr uint16_t kDhcpServerPort = 67;
constexpr uint16_t kDnsPort = 53;
// Frames for the device that may wait for the link; more are lost, as on
// a radio that cannot keep up.
constexpr size_t kOutboxMax = 512;

// Ip4 holds the bytes in written order, which is the network byte order in_addr wants, so a plain
// copy is enough.
in_addr to_in_addr(const Ip4& ip) {
    in_addr a{};
    memcpy(&a.s_addr, ip.data(), 4);
    return a;
}

bool contains(const std::vector<uint16_t>& ports, uint16_t port) {
    return std::find(ports.begin(), ports.end(), port) != ports.end();
}

// High byte first, as DNS messages need it.
void put16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back((uint8_t)(v >> 8));
    b.push_back((uint8_t)v);
}

// The whole text must be a number from 1 to 65535: "80x", "0" and the empty text fail. `*port` is
// written on success alone, so callers can use 0 for "not given".
bool parse_port(const std::string& text, uint16_t* port) {
    char* end = nullptr;
    const long value = strtol(text.c_str(), &end, 10);
    if(text.empty() || *end != '\0' || value < 1 || value > 65535) return false;
    *port = (uint16_t)value;
    return true;
}

// Replaces the 16-bit word at `at` and mends the checksum at `sum` the
// one's-complement way (RFC 1624); a UDP checksum of 0 means none and stays.
void replace_word(std::vector<uint8_t>& f, size_t at, uint16_t value, size_t sum, bool udp) {
    const uint16_t old = (uint16_t)((f[at] << 8) | f[at + 1]);
    f[at] = (uint8_t)(value >> 8);
    f[at + 1] = (uint8_t)value;
    uint16_t check = (uint16_t)((f[sum] << 8) | f[sum + 1]);
    if(udp && check == 0) return;
    // Adds the complement of the old checksum, the complement of the old word and the new word.
    // Port 80 (0x0050) changed to 8080 (0x1F90) under checksum 0x1234: 0xEDCB + 0xFFAF + 0x1F90 =
    // 0x20D0A, folded 0x0D0C, complement 0xF2F3.
    uint32_t folded = (uint16_t)~check + (uint32_t)(uint16_t)~old + value;
    folded = (folded & 0xFFFF) + (folded >> 16);
    // The first fold can carry again: 0x1FFFF becomes 0x10000, which needs this second one to
    // become 1.
    folded = (folded & 0xFFFF) + (folded >> 16);
    check = (uint16_t)~folded;
    // A computed 0 is sent as 0xFFFF, its equal in one's complement, because 0 would tell the
    // receiver that there is no checksum.
    if(udp && check == 0) check = 0xFFFF;
    f[sum] = (uint8_t)(check >> 8);
    f[sum + 1] = (uint8_t)check;
}

// The question's name as dotted text and the offset after the question, or
// nothing when the message is not a plain query.
bool read_question(const std::vector<uint8_t>& m, std::string* name, size_t* end, uint16_t* type) {
    // Wants the full 12-byte header, the response bit clear and exactly one question.
    if(m.size() < 12 || (m[2] & 0x80) != 0 || ((m[4] << 8) | m[5]) != 1) return false;
    size_t at = 12;
    name->clear();
    // A name is a row of length-prefixed labels ended by a zero length. The bytes 01 61 02 62 63
    // 00 from offset 12 read as "a.bc" and leave `at` at 18; with type and class the question ends
    // at 22.
    for(;;) {
        if(at >= m.size()) return false;
        const uint8_t length = m[at++];
        if(length == 0) break;
        if(length > 63 || at + length > m.size()) return false;  // no compression in a question
        if(!name->empty()) *name += '.';
        // Lower case here and in wifi_net_option makes the comparison of names ignore case, as DNS
        // requires.
        for(size_t i = 0; i < length; i++) *name += (char)tolower(m[at + i]);
        at += length;
        if(name->size() > 253) return false;
    }
    if(at + 4 > m.size()) return false;
    *type = (uint16_t)((m[at] << 8) | m[at + 1]);
    *end = at + 4;
    return true;
}

}  // namespace

// Takes one option at a time. Repeating --wifi-net replaces the mode, while the other options add
// to their lists. On false, `*error` holds the text for the user.
bool wifi_net_option(const std::string& option, const std::string& value, WifiNetConfig* config, std::string* error) {
    if(option == "--wifi-net") {
        if(value == "slirp") {
            config->mode = WifiNetConfig::Mode::Slirp;
        } else if(value == "none") {
            config->mode = WifiNetConfig::Mode::None;
        } else if(value.rfind("tap:", 0) == 0 && value.size() > 4 && value.size() - 4 < 16) {
            // The name has 1 to 15 characters, since Linux keeps interface names in 16 bytes with
            // the terminating zero.
            config->mode = WifiNetConfig::Mode::Tap;
            config->tap_name = value.substr(4);
        } else {
            return *error = "--wifi-net: want slirp, tap:NAME or none, not " + value, false;
        }
        return true;
    }
    if(option == "--wifi-forward") {
        sim_net::Forward f;
        if(!sim_net::parse_forward(value, &f)) {
            return *error = "--wifi-forward: want [udp:]HOST_PORT:DEVICE_PORT, not " + value, false;
        }
        config->forwards.push_back(f);
        return true;
    }
    if(option == "--wifi-outbound") {
        const bool udp = value.rfind("udp:", 0) == 0;
        // Drops the protocol prefix; without one the port is TCP. "udp:5000=6000" leaves
        // "5000=6000", giving port 5000 and host port 6000. With no '=' the position is npos, and
        // substr then takes the whole text.
        const std::string ports = value.substr(udp ? 4 : (value.rfind("tcp:", 0) == 0 ? 4 : 0));
        const size_t equals = ports.find('=');
        uint16_t port = 0, host_port = 0;
        if(!parse_port(ports.substr(0, equals), &port) ||
           (equals != std::string::npos && !parse_port(ports.substr(equals + 1), &host_port))) {
            return *error = "--wifi-outbound: want [udp:]PORT[=HOST_PORT], not " + value, false;
        }
        (udp ? config->outbound_udp : config->outbound_tcp).push_back(port);
        // parse_port never yields 0, so 0 here means that no host port was given and the port
        // needs no mapping.
        if(host_port) config->outbound_map.push_back({udp, port, host_port});
        return true;
    }
    if(option == "--wifi-peer-udp") {
        const size_t colon = value.find(':');
        WifiNetConfig::Peer peer{};
        if(!parse_port(value.substr(0, colon), &peer.port) ||
           (colon != std::string::npos && !parse_port(value.substr(colon + 1), &peer.host_port))) {
            return *error = "--wifi-peer-udp: want PORT[:HOST_PORT], not " + value, false;
        }
        if(!peer.host_port) peer.host_port = peer.port;
        config->peer_udp.push_back(peer);
        return true;
    }
    if(option == "--wifi-name") {
        WifiNetConfig::Name name;
        const size_t equals = value.find('=');
        name.name = value.substr(0, equals);
        // A name without an address stands for the gateway, through which the device reaches the
        // host's loopback.
        memcpy(name.address, kHost.data(), 4);
        if(equals != std::string::npos) {
            const auto ip = sim_net::parse_ip4(value.substr(equals + 1));
            if(!ip) return *error = "--wifi-name: want NAME[=A.B.C.D], not " + value, false;
            memcpy(name.address, ip->data(), 4);
        }
        // 253 is also the longest name read_question accepts, so a longer entry could never match.
        if(name.name.empty() || name.name.size() > 253) return *error = "--wifi-name: want NAME[=A.B.C.D]", false;
        std::transform(name.name.begin(), name.name.end(), name.name.begin(), ::tolower);
        config->names.push_back(name);
        return true;
    }
    return *error = "unknown option " + option, false;
}

WifiNet::WifiNet(WifiNetConfig config) : config_(std::move(config)) {
    // With no forwards asked for, the device's TCP ports 80 and 23 are forwarded; host port 0 has
    // start() pick a free one.
    if(config_.forwards.empty()) config_.forwards = {{false, 0, 80}, {false, 0, 23}};
    for(const sim_net::Forward& f : config_.forwards) {
        // `picked_`, `failed_` and `forwards` share their index. Whether the port was left open
        // must be noted now, because start() overwrites the 0 with a real number.
        picked_.push_back(f.host_port == 0);
        failed_.push_back(false);
    }
    peer_datagrams_.resize(config_.peer_udp.size());
    // Two signals: `wake_` rouses the network thread for queued frames or a ping, `ready_` tells
    // the device's side that frames or a ping result are waiting. Being non-blocking, neither can
    // stall its reader when nothing is pending.
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ready_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

WifiNet::~WifiNet() {
    // The thread must have ended before the descriptors are closed, since it polls and writes them
    // until its loop sees `running_` false. The exchange skips this when no thread was started.
    if(running_.exchange(false)) {
        wake();
        if(thread_.joinable()) thread_.join();
    }
    if(tap_fd_ >= 0) close(tap_fd_);
    if(peer_socket_ >= 0) close(peer_socket_);
    close(wake_);
    close(ready_);
}

// When the mode is none or the TAP interface cannot be opened, this returns with `running_` unset,
// and from_device() then drops and counts what the device sends.
void WifiNet::start() {
    if(config_.mode == WifiNetConfig::Mode::None) return;
    if(config_.mode == WifiNetConfig::Mode::Tap) {
        tap_fd_ = sim_net::open_tap(config_.tap_name, &error_);
        if(tap_fd_ < 0) {
            sim_log("wifi-net: %s; frames are dropped", error_.c_str());
            return;
        }
        // An MTU leaves out the 14 bytes of Ethernet header, so they come off the largest frame
        // the link carries.
        if(!sim_net::set_interface_mtu(config_.tap_name, (int)(kWifiFrameMax - 14))) {
            sim_log("wifi-net: cannot set the MTU of %s", config_.tap_name.c_str());
        }
        sim_log("wifi-net: the access point's network is TAP interface %s", config_.tap_name.c_str());
    } else {
        for(sim_net::Forward& f : config_.forwards) {
            if(f.host_port == 0) f.host_port = sim_net::free_port(f.udp);
            sim_log("wifi-net: 127.0.0.1:%u (%s) forwards to the device's port %u", f.host_port, f.udp ? "udp" : "tcp",
                    f.device_port);
        }
    }
    // Set before the thread exists, as its loop ends as soon as it reads false.
    running_ = true;
    // Signals are the simulator's loop's to take (it stops on SIGTERM).
    sigset_t all, old;
    sigfillset(&all);
    // A new thread inherits the signal mask of its creator. Blocking before the creation and
    // restoring afterwards leaves no moment in which the network thread could take a signal.
    pthread_sigmask(SIG_BLOCK, &all, &old);
    thread_ = std::thread([this] { run(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void WifiNet::wake() {
    uint64_t one = 1;
    // The write can fail when the event counter is full, and then the thread is already due to
    // wake, so the result needs no handling.
    if(write(wake_, &one, sizeof(one)) < 0) {
    }
}

// The device's addresses, for the echo requests sent to it.
// The hardware address comes with any frame; the address is the lease's
// (10.0.5.15) until the device has sent from another one (a static one).
void WifiNet::learn_device(std::span<const uint8_t> frame) {
    const auto p = sim_net::parse_frame(frame.data(), frame.size());
    if(!p) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // The lease's address is assumed once, at the first frame; later frames without a usable
    // address keep the one learned.
    if(!device_known_) device_ip_ = kDevice;
    device_mac_ = p->src_mac;
    device_known_ = true;
    // An ARP message ends at 14 + 28 = 42 bytes and has the sender's address at 28. A first byte
    // of 0 marks a probe by a device that has no address yet.
    if(p->ether_type == sim_net::kEtherTypeArp && frame.size() >= 42 && frame[28] != 0) {
        memcpy(device_ip_.data(), frame.data() + 28, 4);  // the sender's address of an ARP message
    } else if(p->ether_type == sim_net::kEtherTypeIp4 && p->ip_valid && p->src != Ip4{0, 0, 0, 0}) {
        device_ip_ = p->src;
    }
}

// Only sets up the run and wakes the network thread; ping_step() sends the requests,
// take_ping_reply() measures, and take_ping_result() hands over the outcome. One ping runs at a
// time.
bool WifiNet::start_ping(int count, int size, std::string* error) {
    if(config_.mode != WifiNetConfig::Mode::Slirp || !running_) {
        return *error = "ping needs the slirp network (in a namespace, ping from there)", false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if(!associated_ || !device_known_) return *error = "the device has no address on the network yet", false;
    if(ping_.active) return *error = "a ping is running", false;
    ping_ = Ping{};
    ping_.active = true;
    ping_.count = count;
    ping_.size = size;
    // A high byte of 0x57 and a counter below it, so neighbouring runs differ and a late reply to
    // the last ping is not taken for one to this.
    ping_.id = (uint16_t)(0x5700 | (ping_ids_++ & 0xFF));
    ping_done_ = false;
    wake();
    return true;
}

bool WifiNet::take_ping_result(PingResult* result) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Gives each result once: the flag is cleared and the lines are moved out.
    if(!ping_done_) return false;
    ping_done_ = false;
    *result = std::move(ping_.result);
    return true;
}

// Network thread: sends the next request, or counts a loss, or ends.
void WifiNet::ping_step() {
    std::lock_guard<std::mutex> lock(mutex_);
    if(!ping_.active) return;
    const auto now = std::chrono::steady_clock::now();
    // One request is out at a time. The next goes after its reply or after a second without one,
    // checked after each poll of the network loop.
    if(ping_.waiting && now - ping_.sent < std::chrono::seconds(1)) return;
    if(ping_.waiting) {
        ping_.result.lines.push_back("seq=" + std::to_string(ping_.seq) + " lost");
        ping_.waiting = false;
    }
    // Reached when the last request has been answered or given up. With a count of 3, sequence
    // numbers 1 to 3 go out and the following step writes the summary.
    if(ping_.seq == ping_.count) {
        char text[120];
        if(ping_.received) {
            snprintf(text, sizeof(text), "%d sent, %d received, rtt min/avg/max %.3f/%.3f/%.3f ms", ping_.count,
                     ping_.received, ping_.min, ping_.sum / ping_.received, ping_.max);
        } else {
            snprintf(text, sizeof(text), "%d sent, 0 received", ping_.count);
        }
        ping_.result.lines.push_back(text);
        ping_.active = false;
        ping_done_ = true;
        uint64_t one = 1;
        if(write(ready_, &one, sizeof(one)) < 0) {
        }
        return;
    }
    ping_.seq++;
    // The gateway's hardware address is 52:55 followed by its IPv4 address, here
    // 52:55:0a:00:05:02, the form libslirp gives its own host.
    const sim_net::Mac gateway_mac = {0x52, 0x55, kHost[0], kHost[1], kHost[2], kHost[3]};
    const std::vector<uint8_t> frame =
        sim_net::icmp_echo_frame(gateway_mac, device_mac_, kHost, device_ip_, ping_.id, (uint16_t)ping_.seq,
                                 std::vector<uint8_t>((size_t)ping_.size, 0x5A));
    // Set even if the frame then finds no room in the queue; such a request is reported lost after
    // a second like any other.
    ping_.waiting = true;
    ping_.sent = now;
    if(frame.size() <= kWifiFrameMax && outbox_.size() < kOutboxMax) {
        // Queued by hand because to_device() locks `mutex_`, which this method already holds.
        outbox_.push_back(frame);
        frames_out_++;
        uint64_t one = 1;
        if(write(ready_, &one, sizeof(one)) < 0) {
        }
    }
}

// Network thread: an echo reply to our request ends here.
bool WifiNet::take_ping_reply(std::span<const uint8_t> frame) {
    const auto p = sim_net::parse_frame(frame.data(), frame.size());
    // Protocol 1 with type 0 is an ICMP echo reply. One with another destination is left for the
    // outbound rules.
    if(!p || !p->ip_valid || p->protocol != 1 || p->icmp_type != 0 || p->dst != kHost) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    // A different id belongs to an echo this class did not send, so the frame goes on its normal
    // way.
    if(!ping_.active || p->icmp_id != ping_.id) return false;
    // A reply that comes after its request was reported lost no longer matches and leaves the
    // figures alone.
    if(ping_.waiting && p->icmp_sequence == ping_.seq) {
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - ping_.sent).count();
        // The first reply sets the minimum outright, since there is no earlier time to compare it
        // with.
        ping_.min = ping_.received ? std::min(ping_.min, ms) : ms;
        ping_.max = std::max(ping_.max, ms);
        ping_.sum += ms;
        ping_.received++;
        ping_.waiting = false;
        char text[80];
        snprintf(text, sizeof(text), "reply from %u.%u.%u.%u seq=%d time=%.3f ms", device_ip_[0], device_ip_[1],
                 device_ip_[2], device_ip_[3], ping_.seq, ms);
        ping_.result.lines.push_back(text);
    }
    return true;  // late replies end here too
}

// Only queues the frame and wakes the network thread, so the caller does not wait for the network.
// Filtering happens later, in run_slirp().
void WifiNet::from_device(std::span<const uint8_t> frame) {
    if(!running_ || !associated_) {
        std::lock_guard<std::mutex> lock(mutex_);
        dropped_unassociated_++;
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        frames_in_++;
        // The same limit as for the outbox bounds memory when the device sends faster than the
        // thread reads.
        if(inbox_.size() >= kOutboxMax) return;
        inbox_.emplace_back(frame.begin(), frame.end());
    }
    wake();
}

// Every refusal has its own counter, and the checks run in a fixed order, so a frame that is both
// oversize and sent before association counts as unassociated. `ready_` is signalled only for a
// frame that was queued.
void WifiNet::to_device(const uint8_t* frame, size_t size) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if(!associated_) {
            dropped_unassociated_++;
            return;
        }
        if(size > kWifiFrameMax) {
            dropped_oversize_++;
            return;
        }
        if(outbox_.size() >= kOutboxMax) {
            dropped_out_++;
            return;
        }
        outbox_.emplace_back(frame, frame + size);
        frames_out_++;
    }
    uint64_t one = 1;
    if(write(ready_, &one, sizeof(one)) < 0) {
    }
}

std::vector<std::vector<uint8_t>> WifiNet::take_for_device() {
    uint64_t count;
    // Clears the signal before the queue is emptied. A frame added in between signals again, at
    // worst for nothing; the other order could erase the signal of a frame still waiting.
    if(read(ready_, &count, sizeof(count)) < 0) {
    }
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::vector<uint8_t>> frames(std::make_move_iterator(outbox_.begin()),
                                             std::make_move_iterator(outbox_.end()));
    outbox_.clear();
    return frames;
}

// The first rule that matches decides, and what matches none is dropped. DHCP, DNS, forwarded
// answers and the peer come before the test for the gateway's address, because their frames may be
// meant for other addresses.
WifiNet::Verdict WifiNet::check_outbound(std::span<const uint8_t> frame) const {
    const auto p = sim_net::parse_frame(frame.data(), frame.size());
    if(!p) return Verdict::Drop;
    // Without ARP the device could not find the gateway's hardware address and would send no IP
    // traffic to it.
    if(p->ether_type == sim_net::kEtherTypeArp) return Verdict::Pass;
    if(p->ether_type != sim_net::kEtherTypeIp4 || !p->ip_valid) return Verdict::Drop;
    // 6 is TCP and 17 UDP. Later fragments carry no port numbers, so the port rules must not be
    // applied to them.
    const bool ports = (p->protocol == 6 || p->protocol == 17) && !(p->fragment && p->src_port == 0);
    // Dropping these requests is how a silent DHCP server is played: the device asks and gets no
    // lease.
    if(p->protocol == 17 && p->dst_port == kDhcpServerPort) return dhcp_silent_ ? Verdict::Drop : Verdict::Pass;
    // Names are answered here from the run's table, whichever server the
    // device asks (a client with a built-in public resolver too); no query
    // leaves the network.
    if(p->protocol == 17 && p->dst_port == kDnsPort) return Verdict::Name;
    // Answers on connections the forwards brought in.
    if(ports) {
        for(const sim_net::Forward& f : config_.forwards) {
            // Matches the device's own port, whatever the destination, since an answer leaves from
            // the port the forward leads to.
            if(f.udp == (p->protocol == 17) && f.device_port == p->src_port) return Verdict::Pass;
        }
    }
    // Fragments are left out because hand_to_peer() passes one frame's payload on as a whole
    // datagram.
    if(p->protocol == 17 && p->dst == kPeer && !p->fragment &&
       std::any_of(config_.peer_udp.begin(), config_.peer_udp.end(),
                   [&](const WifiNetConfig::Peer& peer) { return peer.port == p->dst_port; })) {
        return Verdict::Peer;
    }
    if(p->dst != kHost) return Verdict::Drop;
    if(p->protocol == 1) return Verdict::Pass;  // the gateway answers echo itself
    if(ports && p->protocol == 6 && contains(config_.outbound_tcp, p->dst_port)) return Verdict::Pass;
    if(ports && p->protocol == 17 && contains(config_.outbound_udp, p->dst_port)) return Verdict::Pass;
    return Verdict::Drop;
}

std::vector<uint8_t> WifiNet::peer_arp_answer(std::span<const uint8_t> frame) const {
    // Ethernet, then ARP for IPv4 over Ethernet: op at 20, sender at 22/28,
    // target address at 38.
    if(config_.peer_udp.empty() || frame.size() < 42 || frame[12] != 0x08 || frame[13] != 0x06) return {};
    // Operation 1 is a request. Anything but a question for the peer's address is left to the
    // network.
    if(frame[20] != 0 || frame[21] != 1 || memcmp(frame.data() + 38, kPeer.data(), 4) != 0) return {};
    std::vector<uint8_t> answer(42, 0);
    memcpy(answer.data(), frame.data() + 6, 6);  // to the asker
    memcpy(answer.data() + 6, kPeerMac.data(), 6);
    memcpy(answer.data() + 12, frame.data() + 12, 8);  // type, hardware and protocol
    answer[21] = 2;                                    // reply
    memcpy(answer.data() + 22, kPeerMac.data(), 6);
    memcpy(answer.data() + 28, kPeer.data(), 4);
    memcpy(answer.data() + 32, frame.data() + 22, 10);  // the asker's addresses
    return answer;
}

// Lets the device use one port of the gateway while the host's service listens on another. With
// 1883=11883, a segment to port 1883 goes on to 11883, and answers from 11883 return as if from
// 1883, which the device's connection expects.
void WifiNet::map_ports(std::vector<uint8_t>& frame, bool from_device) const {
    if(config_.outbound_map.empty()) return;
    const auto p = sim_net::parse_frame(frame.data(), frame.size());
    if(!p || !p->ip_valid || p->fragment || (p->protocol != 6 && p->protocol != 17)) return;
    if((from_device ? p->dst : p->src) != kHost) return;
    const bool udp = p->protocol == 17;
    // The low half of byte 14 is the IP header length in 32-bit words: 0x45 gives 5 * 4 = 20, so
    // the ports start at 34. The checksum is then at 40 for UDP and at 50 for TCP.
    const size_t l4 = 14 + (size_t)(frame[14] & 0x0F) * 4;
    const size_t sum = l4 + (udp ? 6 : 16);
    // replace_word() does not check its offsets, so the frame must reach past the checksum here.
    if(frame.size() < sum + 2) return;
    for(const WifiNetConfig::PortMap& m : config_.outbound_map) {
        if(m.udp != udp) continue;
        // The destination port lies two bytes into the TCP or UDP header, the source port at its
        // start. Addresses stay as they are, so the IP header's own checksum remains valid.
        if(from_device && p->dst_port == m.port) return replace_word(frame, l4 + 2, m.host_port, sum, udp);
        if(!from_device && p->src_port == m.host_port) return replace_word(frame, l4, m.port, sum, udp);
    }
}

// Network thread: a datagram for the peer goes on to its port of 127.0.0.1.
void WifiNet::hand_to_peer(std::span<const uint8_t> frame) {
    const auto p = sim_net::parse_frame(frame.data(), frame.size());
    if(!p) return;
    for(size_t i = 0; i < config_.peer_udp.size(); i++) {
        if(config_.peer_udp[i].port != p->dst_port) continue;
        // Opened at the first datagram and kept for the later ones; the destructor closes it.
        if(peer_socket_ < 0) peer_socket_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(config_.peer_udp[i].host_port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Counted under the lock before the receiver can see the datagram,
        // so whoever has received it reads a count that includes it.
        std::lock_guard<std::mutex> lock(mutex_);
        const bool sent = peer_socket_ >= 0 && sendto(peer_socket_, p->payload.data(), p->payload.size(), 0,
                                                      reinterpret_cast<const sockaddr*>(&to), sizeof(to)) >= 0;
        if(sent)
            peer_datagrams_[i]++;
        else
            filtered_++;
        return;
    }
}

void WifiNet::answer_name_query(std::span<const uint8_t> frame) {
    const auto p = sim_net::parse_frame(frame.data(), frame.size());
    std::string name;
    size_t end = 0;
    uint16_t type = 0;
    // A message that is not a plain query gets no answer at all.
    if(!p || !read_question(p->payload, &name, &end, &type)) return;
    const auto found = std::find_if(config_.names.begin(), config_.names.end(),
                                    [&](const WifiNetConfig::Name& n) { return n.name == name; });
    // Type 1 asks for an IPv4 address. A known name asked for another type, such as IPv6, gets a
    // success without records, so the client can still ask for type 1; an unknown name gets
    // NXDOMAIN.
    const bool answer = found != config_.names.end() && type == 1;
    // Copies the header, with the query's id, and the question, and leaves off whatever followed.
    // The counts of the other sections are therefore cleared below.
    std::vector<uint8_t> reply(p->payload.begin(), p->payload.begin() + (long)end);
    reply[2] = (uint8_t)(0x84 | (p->payload[2] & 0x01));                  // response, authoritative, RD copied
    reply[3] = (uint8_t)(0x80 | (found == config_.names.end() ? 3 : 0));  // RA; NXDOMAIN for unknown names
    reply[6] = 0;
    reply[7] = answer ? 1 : 0;
    for(int i = 8; i < 12; i++) reply[(size_t)i] = 0;
    if(answer) {
        // A compression pointer: the two top bits mark it, and the rest is offset 12, where the
        // question's name starts.
        put16(reply, 0xC00C);  // the question's name
        put16(reply, 1);       // A
        put16(reply, 1);       // IN
        // The lifetime is a 32-bit field written in two halves, 0 and then 60, which makes 60
        // seconds.
        put16(reply, 0);
        put16(reply, 60);  // TTL
        put16(reply, 4);
        reply.insert(reply.end(), found->address, found->address + 4);
    }
    // Sender and receiver are swapped, so the reply seems to come from whichever server the device
    // asked; a client would ignore one from elsewhere.
    const std::vector<uint8_t> out =
        sim_net::udp_frame(p->dst_mac, p->src_mac, p->dst, p->src, kDnsPort, p->src_port, reply);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        names_answered_++;
    }
    // Called after the lock is released, since to_device() takes the same mutex.
    to_device(out.data(), out.size());
}

void WifiNet::run() {
    if(config_.mode == WifiNetConfig::Mode::Tap) {
        run_tap();
    } else {
        run_slirp();
    }
}

// Owns the user-mode network for the life of the thread. Each turn polls, handles the device's
// frames, lets the network work on its sockets and then moves a running ping on.
void WifiNet::run_slirp() {
    sim_net::SlirpNetConfig cfg;
    cfg.network = to_in_addr(kNetwork);
    cfg.netmask = to_in_addr(kNetmask);
    cfg.host = to_in_addr(kHost);
    cfg.dhcp_start = to_in_addr(kDevice);
    cfg.nameserver = to_in_addr(kNameServer);
    cfg.dhcp = true;
    // The outbound rule above decides what leaves; what passes it reaches
    // the host's loopback only.
    cfg.restricted = false;
    cfg.host_loopback = true;
    cfg.mtu = (int)(kWifiFrameMax - 14);
    cfg.log_prefix = "wifi-net";
    sim_net::SlirpNet net(
        cfg,
        [this](const uint8_t* f, size_t n) {
            // Frames from the network are read-only here, so they are copied when ports have to be
            // mapped back and passed on directly otherwise.
            if(config_.outbound_map.empty()) return to_device(f, n);
            std::vector<uint8_t> frame(f, f + n);
            map_ports(frame, false);
            to_device(frame.data(), frame.size());
        },
        [this] { wake(); });
    for(size_t i = 0; i < config_.forwards.size(); i++) {
        // Works on a copy, because adding the forward may settle on another host port. The outcome
        // is written back under the lock, where status() reads it.
        sim_net::Forward f = config_.forwards[i];
        const bool added = net.add_forward(f, picked_[i], to_in_addr(kDevice));
        std::lock_guard<std::mutex> lock(mutex_);
        config_.forwards[i].host_port = f.host_port;
        failed_[i] = !added;
    }
    std::vector<pollfd> fds;
    while(running_) {
        uint32_t timeout = 100;
        fds.clear();
        // Must stay the first entry, as the inbox is told from fds[0] whether the wake-up fired.
        fds.push_back({wake_, POLLIN, 0});
        net.fill(fds, &timeout);
        // At most 100 ms pass before the loop turns again, so a stop or a lost ping is noticed
        // without any traffic.
        const int n = poll(fds.data(), fds.size(), (int)std::min<uint32_t>(timeout, 100));
        for(auto& f : take_inbox(fds[0].revents & POLLIN)) {
            // Done before any filtering, so that even a frame dropped below teaches the device's
            // addresses.
            learn_device(f);
            // Replies to our own ping are taken out here, as the network behind did not send the
            // requests and has no use for them.
            if(take_ping_reply(f)) continue;
            if(const std::vector<uint8_t> arp = peer_arp_answer(f); !arp.empty()) {
                to_device(arp.data(), arp.size());
                continue;
            }
            switch(check_outbound(f)) {
            case Verdict::Pass:
                // Mapped after the check, because the rules name the port the device uses, not the
                // host's.
                map_ports(f, true);
                net.input(f.data(), f.size());
                break;
            case Verdict::Name: answer_name_query(f); break;
            case Verdict::Peer: hand_to_peer(f); break;
            case Verdict::Drop: {
                std::lock_guard<std::mutex> lock(mutex_);
                filtered_++;
                break;
            }
            }
        }
        // Told of a failed poll, so that it does not rely on the returned events.
        net.dispatch(fds, n < 0);
        ping_step();
    }
}

std::deque<std::vector<uint8_t>> WifiNet::take_inbox(bool woken) {
    // The event counter is read only after poll has reported it, but the queue is taken on every
    // turn.
    if(woken) {
        uint64_t count;
        if(read(wake_, &count, sizeof(count)) < 0) {
        }
    }
    std::deque<std::vector<uint8_t>> frames;
    std::lock_guard<std::mutex> lock(mutex_);
    // Swapping keeps the lock short: the frames are then handled without it, and from_device() can
    // queue more meanwhile.
    frames.swap(inbox_);
    return frames;
}

// Copies frames both ways between the device and the TAP interface. The outbound rules, the name
// table, the peer and pings have no part here; the interface's own network answers the device.
void WifiNet::run_tap() {
    uint8_t frame[4096];
    while(running_) {
        pollfd fds[2] = {{tap_fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
        poll(fds, 2, 100);
        for(const auto& f : take_inbox(fds[1].revents & POLLIN)) {
            if(write(tap_fd_, f.data(), f.size()) < 0) {
            }
        }
        if(fds[0].revents & POLLIN) {
            const ssize_t n = read(tap_fd_, frame, sizeof(frame));
            // A TAP interface delivers one frame per read. One too large for the link is refused
            // and counted by to_device().
            if(n > 0) to_device(frame, (size_t)n);
        }
    }
}

std::vector<std::string> WifiNet::status() {
    // Held to the end, so the lines show one moment and the network thread cannot change ports or
    // counters in between.
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> lines;
    switch(config_.mode) {
    case WifiNetConfig::Mode::None: lines.push_back("mode none"); break;
    case WifiNetConfig::Mode::Tap:
        lines.push_back("mode tap");
        lines.push_back("tap " + config_.tap_name + (tap_fd_ < 0 ? " failed: " + error_ : ""));
        break;
    case WifiNetConfig::Mode::Slirp:
        lines.push_back("mode slirp");
        lines.push_back("network 10.0.5.0/24 gateway 10.0.5.2 dns 10.0.5.3 device 10.0.5.15 mtu 1005");
        for(size_t i = 0; i < config_.forwards.size(); i++) {
            const sim_net::Forward& f = config_.forwards[i];
            lines.push_back(std::string("forward ") + (f.udp ? "udp" : "tcp") +
                            " 127.0.0.1:" + std::to_string(f.host_port) + " -> " + std::to_string(f.device_port) +
                            (failed_[i] ? " failed" : ""));
        }
        for(const bool udp : {false, true}) {
            for(uint16_t port : udp ? config_.outbound_udp : config_.outbound_tcp) {
                std::string line =
                    std::string("outbound ") + (udp ? "udp" : "tcp") + " 127.0.0.1:" + std::to_string(port);
                for(const WifiNetConfig::PortMap& m : config_.outbound_map) {
                    if(m.udp == udp && m.port == port) {
                        // A mapped port replaces the plain line, since the device's port at the
                        // gateway and the port on the host then differ.
                        line = std::string("outbound ") + (udp ? "udp" : "tcp") + " 10.0.5.2:" + std::to_string(port) +
                               " -> 127.0.0.1:" + std::to_string(m.host_port);
                    }
                }
                lines.push_back(line);
            }
        }
        for(size_t i = 0; i < config_.peer_udp.size(); i++) {
            lines.push_back("peer udp 10.0.5.50:" + std::to_string(config_.peer_udp[i].port) +
                            " -> 127.0.0.1:" + std::to_string(config_.peer_udp[i].host_port) + " datagrams " +
                            std::to_string(peer_datagrams_[i]));
        }
        for(const auto& n : config_.names) {
            // Room for the longest entry: 5 characters of "name ", 253 of name, a space, 15 of
            // address and the final zero make 275.
            char text[300];
            snprintf(text, sizeof(text), "name %s %u.%u.%u.%u", n.name.c_str(), n.address[0], n.address[1],
                     n.address[2], n.address[3]);
            lines.push_back(text);
        }
        break;
    }
    lines.push_back(std::string("associated ") + (associated_ ? "yes" : "no") + (dhcp_silent_ ? " dhcp silent" : ""));
    lines.push_back("frames_in " + std::to_string(frames_in_) + " frames_out " + std::to_string(frames_out_) +
                    " refused " + std::to_string(filtered_) + " dropped " + std::to_string(dropped_out_) +
                    " oversize " + std::to_string(dropped_oversize_) + " unassociated " +
                    std::to_string(dropped_unassociated_) + " names " + std::to_string(names_answered_));
    return lines;
}

}  // namespace coproc
