// The computer on the USB port: a user-mode network (libslirp) or a TAP
// interface behind the simulated USB host.
#include "forward_ports.h"

#include <usb_host/computer.h>
#include <usb_host/usb_host.h>

#include <chip/usb_otg.h>
#include <kernel/host_process.h>

#include <sim_net/slirp_net.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace usb_host {

namespace {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// The slirp computer.

class SlirpComputer {
public:
    // Only prepares the forwards and the wake descriptor. The USB host and the thread wait for
    // start(), and the user-mode network waits for a lease.
    SlirpComputer(std::vector<Forward> forwards, std::vector<HostUdp> host_udp)
            : forwards_(forwards.begin(), forwards.end()),
              host_udp_(std::move(host_udp)),
              host_([this](const uint8_t* f, size_t n) { from_device(f, n); }) {
        // Non-blocking, so neither wake() nor the read in run() can hold up its thread.
        wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        std::random_device random;
        xid_ = random();
        // The forwards are announced once: an image that a reset started
        // keeps the ports the first one printed.
        const bool announce = !forward_ports_after_reset();
        for(Made& made : forwards_) {
            Forward& f = made.forward;
            // Host port 0 asks for a port to be picked. Only such a port may be exchanged later in
            // start_slirp() if it turns out to be taken.
            made.picked = f.host_port == 0;
            bool kept = !announce;
            if(made.picked) {
                const ForwardPort taken = forward_port_take(f.udp, f.device_port);
                f.host_port = taken.port;
                // For a picked port this overrides the general rule: one that was not kept from
                // before the reset is printed even in an image started by a reset, since nobody
                // has seen it yet.
                kept = taken.kept_from_reset;
            }
            if(kept) continue;
            fprintf(stderr, "usb-net: 127.0.0.1:%u (%s) forwards to the device's port %u\n", f.host_port,
                    f.udp ? "udp" : "tcp", f.device_port);
        }
        for(const HostUdp& h : host_udp_) {
            if(!announce) break;
            fprintf(stderr, "usb-net: the computer's udp port %u is 127.0.0.1:%u\n", h.computer_port, h.host_port);
        }
    }

    ~SlirpComputer() { stop(); }

    void start() {
        // Set before the thread exists, as run() leaves its loop as soon as it reads false.
        running_ = true;
        thread_ = std::thread([this] {
            kern_host_thread_name("sim-slirp");
            run();
        });
        host_.start();
    }

    void stop() {
        // The exchange lets one call through, so the destructor does nothing after an explicit
        // stop(), or when start() never ran.
        if(!running_.exchange(false)) return;
        // The order matters. The USB host stops first so that it delivers no more frames, then the
        // thread is woken and joined. Only after that can slirp_ and relays_, which the thread
        // uses without a lock, be torn down. wake_ is closed last because the network's notify
        // callback writes to it.
        host_.stop();
        wake();
        if(thread_.joinable()) thread_.join();
        slirp_.reset();
        for(const Relay& r : relays_) close(r.fd);
        relays_.clear();
        close(wake_);
    }

    std::vector<std::string> status() {
        // The lease and the forwards' final ports are written by the computer's thread under this
        // lock.
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> lines;
        lines.push_back("mode slirp");
        append_host_status(host_, &lines);
        if(leased_) {
            // The device is the DHCP server of this link, so its address is the lease's server and
            // the computer's is the leased one.
            lines.push_back("device " + to_string(lease_.server) + " " + to_string(device_mac_));
            lines.push_back("computer " + to_string(lease_.address) + " netmask " + to_string(lease_.netmask) +
                            " lease " + std::to_string(lease_.lease_seconds) + " s domain " +
                            (lease_.domain.empty() ? "-" : lease_.domain));
        } else {
            lines.push_back("computer waiting for an address");
        }
        for(const Made& made : forwards_) {
            const Forward& f = made.forward;
            lines.push_back(std::string("forward ") + (f.udp ? "udp" : "tcp") +
                            " 127.0.0.1:" + std::to_string(f.host_port) + " -> " + std::to_string(f.device_port) +
                            (made.failed ? " failed" : ""));
        }
        // The two datagram counters are totals over all relayed ports, so with several ports each
        // line shows the same numbers.
        for(const HostUdp& h : host_udp_) {
            lines.push_back("host udp " + std::to_string(h.computer_port) +
                            " -> 127.0.0.1:" + std::to_string(h.host_port) + " datagrams_out " +
                            std::to_string(relayed_out_) + " datagrams_in " + std::to_string(relayed_in_));
        }
        return lines;
    }

    // Runs on the caller's thread. It sends one echo request at a time and sleeps until
    // take_ping_reply(), on the computer's thread, reports the matching answer. The result is true
    // even when every reply was lost; false means only that there is no lease yet.
    bool ping(int count, int size, std::vector<std::string>* lines, std::string* error) {
        Ip4 from{}, to{};
        Mac to_mac{};
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if(!leased_) return *error = "the computer has no address yet", false;
            from = lease_.address;
            to = lease_.server;
            to_mac = device_mac_;
        }
        // The low byte changes with each call, so late replies to an earlier ping do not match:
        // the first call uses 0x4B00, the third 0x4B02. It repeats after 256 calls.
        const uint16_t id = (uint16_t)(0x4B00 | (ping_id_++ & 0xFF));
        double min = 1e9, max = 0, sum = 0;
        int received = 0;
        const Bytes payload(std::max(size, 8), 0x5A);
        for(int seq = 1; seq <= count; ++seq) {
            {
                // Set before the request leaves, or a quick reply would find the old sequence
                // number and be dropped as late.
                std::lock_guard<std::mutex> lock(mutex_);
                ping_waiting_ = {id, (uint16_t)seq};
                ping_answered_ = false;
            }
            const Bytes frame = icmp_echo_frame(enumerated_mac(), to_mac, from, to, id, (uint16_t)seq, payload);
            const auto begin = Clock::now();
            host_.send_frame(frame.data(), frame.size());
            std::unique_lock<std::mutex> lock(mutex_);
            // The condition is checked before sleeping, so a reply that came between the send and
            // this wait still counts. A lost one costs a full second, while an answered one leads
            // straight to the next request.
            const bool got = ping_cv_.wait_for(lock, std::chrono::seconds(1), [this] { return ping_answered_; });
            if(!got) {
                lines->push_back("seq=" + std::to_string(seq) + " lost");
                continue;
            }
            // ping_time_ was taken when the reply was recognised, so the time this thread needs to
            // wake up is not measured. The lock is still held here.
            const double ms = std::chrono::duration<double, std::milli>(ping_time_ - begin).count();
            min = std::min(min, ms);
            max = std::max(max, ms);
            sum += ms;
            ++received;
            char text[80];
            snprintf(text, sizeof(text), "reply from %s seq=%d time=%.3f ms", to_string(to).c_str(), seq, ms);
            lines->push_back(text);
        }
        char text[120];
        // Without a reply, min would still be its starting 1e9 and the average would divide by
        // zero.
        if(received) {
            snprintf(text, sizeof(text), "%d sent, %d received, rtt min/avg/max %.3f/%.3f/%.3f ms", count, received,
                     min, sum / received, max);
        } else {
            snprintf(text, sizeof(text), "%d sent, 0 received", count);
        }
        lines->push_back(text);
        return true;
    }

    // Static and public because TapComputer::status() prints the same lines for its own host.
    static void append_host_status(const UsbHost& host, std::vector<std::string>* lines) {
        const Enumeration e = host.enumeration();
        const HostStats s = host.stats();
        // The speed is left out while the enumeration has no address.
        lines->push_back(std::string("link ") + (host.link_up() ? "up" : "down") +
                         (e.address ? (e.high_speed ? " high-speed" : " full-speed") : ""));
        if(!host.error().empty()) lines->push_back("usb error " + host.error());
        lines->push_back("host_mac " + to_string(e.host_mac));
        lines->push_back("frames_out " + std::to_string(s.frames_out) + " frames_in " + std::to_string(s.frames_in) +
                         " bytes_out " + std::to_string(s.bytes_out) + " bytes_in " + std::to_string(s.bytes_in) +
                         " bad_blocks " + std::to_string(s.bad_ntbs) + " enumerations " +
                         std::to_string(s.enumerations));
        const ChipUsbStats u = chip_usb_stats();
        lines->push_back("usb setups " + std::to_string(u.setups) + " in_packets " + std::to_string(u.in_packets) +
                         " out_packets " + std::to_string(u.out_packets) + " naks " + std::to_string(u.naks) +
                         " bus_resets " + std::to_string(u.bus_resets));
    }

private:
    // Asked of the host at each use rather than kept, so that frames follow the latest
    // enumeration.
    Mac enumerated_mac() const { return host_.enumeration().host_mac; }
    Mac slirp_mac() const {
        return {0x52, 0x55, lease_.address[0], lease_.address[1], lease_.address[2], lease_.address[3]};
    }

    void wake() {
        uint64_t one = 1;
        // A write that fails because the counter is full loses nothing: the descriptor is readable
        // already, so the thread will wake.
        if(write(wake_, &one, sizeof(one)) < 0) {
        }
    }

    // Receive thread of the USB host: frames wait for the computer's thread.
    void from_device(const uint8_t* frame, size_t size) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Bounds the memory when the computer's thread falls behind. Further frames are
            // dropped, as on a congested link.
            if(inbox_.size() > 1024) return;
            inbox_.emplace_back(frame, frame + size);
        }
        wake();
    }

    void to_device(Bytes frame) {
        // The wire carries the computer's own address (the NCM host MAC),
        // not the user-mode network's.
        const Mac ours = slirp_mac(), wire = enumerated_mac();
        // Bytes 6 to 11 of an Ethernet frame are the source address, and 14 is the size of its
        // header.
        if(frame.size() >= 14 && std::equal(ours.begin(), ours.end(), frame.begin() + 6)) {
            std::copy(wire.begin(), wire.end(), frame.begin() + 6);
        }
        // ARP (type 0x0806) repeats the sender's address in its body, at 14 + 8 = 22. Left alone,
        // it would teach the device an address that the wire does not carry. 42 is the header plus
        // the 28-byte ARP message.
        if(frame.size() >= 42 && frame[12] == 0x08 && frame[13] == 0x06 &&
           std::equal(ours.begin(), ours.end(), frame.begin() + 22)) {
            std::copy(wire.begin(), wire.end(), frame.begin() + 22);
        }
        // No lock: the network produces frames from within calls made on the computer's thread,
        // and flush_to_device() runs there too.
        outbox_.push_back(std::move(frame));
    }

    // What the user-mode network sent during one pass of the computer's
    // loop goes to the USB host at once, and from there in as few transfer
    // blocks as it fits (a computer's driver gathers its stack's frames the
    // same way): the acknowledgements of a burst the device sent share
    // one block rather than costing the device a transfer each.
    void flush_to_device() {
        if(!outbox_.empty()) host_.send_frames(&outbox_);
    }

    void to_slirp(Bytes frame) {
        const Mac ours = slirp_mac(), wire = enumerated_mac();
        // The reverse of to_device(): a frame for the computer's wire address is readdressed to
        // the one libslirp answers to. Broadcast and other destinations stay as they are.
        if(std::equal(wire.begin(), wire.end(), frame.begin())) std::copy(ours.begin(), ours.end(), frame.begin());
        // The target hardware address of an ARP message lies at 14 + 18 = 32.
        if(frame.size() >= 42 && frame[12] == 0x08 && frame[13] == 0x06 &&
           std::equal(wire.begin(), wire.end(), frame.begin() + 32)) {
            std::copy(ours.begin(), ours.end(), frame.begin() + 32);
        }
        slirp_->input(frame.data(), frame.size());
    }

    // DHCP as a computer does it: DISCOVER, OFFER, REQUEST, ACK.
    void dhcp_step(const std::optional<Parsed>& frame) {
        // Called with no frame once per pass, which drives the retries, and once for each frame
        // that arrived before there was a lease.
        const Mac mac = enumerated_mac();
        if(frame && frame->ip_valid && frame->protocol == 17 && frame->dst_port == 68) {
            auto answer = dhcp_read_answer(frame->payload, xid_, mac);
            // The first offer wins, and later ones are ignored while it is pending. Setting
            // next_dhcp_ to now lets the REQUEST leave further down in this same call if the link
            // is up.
            if(answer && answer->first == kDhcpOffer && !offered_) {
                offered_ = true;
                offer_ = answer->second;
                next_dhcp_ = Clock::now();
            } else if(answer && answer->first == kDhcpAck && offered_) {
                // Other threads read the lease only after seeing leased_ under this lock, so the
                // three fields are set together. The source of the ACK becomes the address that
                // pings are sent to.
                std::lock_guard<std::mutex> lock(mutex_);
                lease_ = answer->second;
                device_mac_ = frame->src_mac;
                leased_ = true;
                return;
            }
        }
        if(!host_.link_up() || Clock::now() < next_dhcp_) return;
        const Ip4 any{0, 0, 0, 0}, all{255, 255, 255, 255};
        // offered_ is the whole state: without an offer the message is a DISCOVER, with one it is
        // a REQUEST naming the offered address and the server that made it.
        const Bytes message = offered_ ? dhcp_client_message(kDhcpRequest, xid_, mac, &offer_.address, &offer_.server)
                                       : dhcp_client_message(kDhcpDiscover, xid_, mac, nullptr, nullptr);
        const Bytes out = udp_frame(mac, kBroadcastMac, any, all, 68, 67, message);
        host_.send_frame(out.data(), out.size());
        next_dhcp_ = Clock::now() + std::chrono::seconds(1);
        // Requests go out a second apart. The fourth raises requests_ to 4 and drops the offer, so
        // the next message is a DISCOVER again unless a new offer comes first.
        if(offered_ && ++requests_ > 3) {
            offered_ = false;  // no answer to the request: start over
            requests_ = 0;
        }
    }

    void start_slirp() {
        sim_net::SlirpNetConfig cfg;
        uint32_t address, mask;
        memcpy(&address, lease_.address.data(), 4);
        memcpy(&mask, lease_.netmask.data(), 4);
        cfg.network.s_addr = address & mask;
        cfg.netmask.s_addr = mask;
        // The network's host is the computer itself, so every service address in this
        // configuration is the leased one.
        cfg.host.s_addr = address;
        cfg.dhcp_start.s_addr = address;
        cfg.nameserver.s_addr = address;
        cfg.restricted = true;  // nothing outside: the device reaches no host service
        cfg.mtu = 1500;
        cfg.log_prefix = "usb-net";
        // The first callback collects frames for the device in outbox_; the second makes poll()
        // return so that the loop looks at the network again.
        slirp_ = std::make_unique<sim_net::SlirpNet>(
            cfg, [this](const uint8_t* buf, size_t len) { to_device(Bytes(buf, buf + len)); }, [this] { wake(); });
        in_addr device{};
        memcpy(&device.s_addr, lease_.server.data(), 4);
        for(Made& made : forwards_) {
            // Ports are tried on a copy, without the lock, so that status() can read the forward
            // meanwhile. The port that came out is copied back under the lock. The lambda holds
            // the copy by reference and gets the port that was taken as its argument.
            Forward f = made.forward;
            const bool added = slirp_->add_forward(f, made.picked, device, [&f](uint16_t taken) {
                return forward_port_replace(f.udp, f.device_port, taken);
            });
            std::lock_guard<std::mutex> lock(mutex_);
            made.forward.host_port = f.host_port;
            // Not listed as a forward when it failed: a client would reach
            // whatever holds the port.
            made.failed = !added;
        }
        fprintf(stderr, "usb-net: the computer is %s, the device %s\n", to_string(lease_.address).c_str(),
                to_string(lease_.server).c_str());
    }

    // Echo replies are the computer's own (the user-mode network sends no
    // echo requests to the device): they end here, late ones too.
    // Fragments of ICMP messages end here too: the user-mode network would
    // reassemble replies it never asked for.
    bool take_ping_reply(const std::optional<Parsed>& p) {
        // False lets the frame go on to the relay and the user-mode network. Protocol 1 is ICMP.
        if(!p || !p->ip_valid || p->protocol != 1) return false;
        if(p->fragment) return true;
        // Type 0 is an echo reply. Other ICMP, such as the device's own echo requests, is left to
        // the user-mode network.
        if(p->icmp_type != 0) return false;
        std::lock_guard<std::mutex> lock(mutex_);
        // A reply to sequence 1 that arrives while 2 is awaited fails this test: it is swallowed
        // without waking ping().
        if(p->icmp_id == ping_waiting_.first && p->icmp_sequence == ping_waiting_.second) {
            ping_time_ = Clock::now();
            ping_answered_ = true;
            ping_cv_.notify_all();
        }
        return true;
    }

    // One host socket per device port that sent to a relayed computer port.
    struct Relay {
        // Owned by the entry: closed when the relay expires or in stop().
        int fd;
        uint16_t computer_port;
        // With computer_port and device this is the key of a relay, and the port to which answers
        // are sent.
        uint16_t device_port;
        Ip4 device;
        // Taken from the datagram that opened the relay, so answers need no ARP lookup.
        Mac device_mac;
        Clock::time_point last_used;
    };

    // UDP to one of the computer's relayed ports goes to the host through a
    // socket of its own per device port, so that answers find their way back.
    // The user-mode network, which is restricted, never sees it.
    bool relay_to_host(const std::optional<Parsed>& p) {
        // False hands the frame on to the user-mode network; true means it is used up, even when
        // it could not be delivered. Protocol 17 is UDP.
        if(!p || !p->ip_valid || p->fragment || p->protocol != 17) return false;
        Ip4 computer;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            computer = lease_.address;
        }
        // Only datagrams to the computer's own address are relayed, not broadcasts.
        if(p->dst != computer) return false;
        const auto mapping = std::find_if(host_udp_.begin(), host_udp_.end(),
                                          [&](const HostUdp& h) { return h.computer_port == p->dst_port; });
        if(mapping == host_udp_.end()) return false;
        auto relay = std::find_if(relays_.begin(), relays_.end(), [&](const Relay& r) {
            return r.computer_port == p->dst_port && r.device_port == p->src_port && r.device == p->src;
        });
        if(relay == relays_.end()) {
            // Non-blocking because relay_from_host() reads until nothing is left.
            const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if(fd < 0) return true;
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            to.sin_port = htons(mapping->host_port);
            // Connecting a UDP socket sends nothing. It fixes the destination for send(), lets in
            // only datagrams from that host port, and makes a refusal show up as an error on this
            // socket.
            if(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
                close(fd);
                return true;
            }
            relays_.push_back({fd, p->dst_port, p->src_port, p->src, p->src_mac, Clock::now()});
            // push_back may have moved the vector, so the iterator is taken afresh.
            relay = relays_.end() - 1;
        }
        relay->last_used = Clock::now();
        // A refused datagram (nothing listens there) is lost, as on a real
        // computer without the service.
        if(send(relay->fd, p->payload.data(), p->payload.size(), 0) >= 0) relayed_out_++;
        return true;
    }

    void relay_from_host(Relay& relay) {
        // 1500 bytes less 20 of IPv4 header and 8 of UDP header.
        uint8_t buffer[1472];  // what fits one frame of the link's MTU
        for(;;) {
            // MSG_TRUNC returns the datagram's real length even if it was cut to the buffer. One
            // of 2000 bytes thus shows as larger than 1472 and is dropped whole instead of being
            // passed on shortened.
            const ssize_t n = recv(relay.fd, buffer, sizeof(buffer), MSG_TRUNC);
            if(n < 0) return;  // drained, or the host port refused an earlier datagram
            if((size_t)n > sizeof(buffer)) continue;
            Ip4 computer;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                computer = lease_.address;
            }
            // The addresses and ports are those of the device's datagram turned round, so the
            // device sees the answer come from the port it wrote to.
            const Bytes frame = udp_frame(enumerated_mac(), relay.device_mac, computer, relay.device,
                                          relay.computer_port, relay.device_port, Bytes(buffer, buffer + n));
            host_.send_frame(frame.data(), frame.size());
            relayed_in_++;
            relay.last_used = Clock::now();
        }
    }

    // The computer's thread. A pass waits for sockets, serves the relays, then takes the queued
    // frames. Before the lease they feed only the DHCP client; afterwards each goes to the ping, a
    // relay or the user-mode network, and what that network produced is sent off at the end of the
    // pass.
    void run() {
        std::vector<pollfd> fds;
        while(running_) {
            // In milliseconds, and also the upper limit at the poll() below, so DHCP retries,
            // relay expiry and the running_ check go on even on a silent link.
            uint32_t timeout = 100;
            fds.clear();
            // Must stay first: fds[0] is tested after the poll. The network's sockets follow from
            // index 1.
            fds.push_back({wake_, POLLIN, 0});
            if(slirp_) slirp_->fill(fds, &timeout);
            // The relay sockets come after the user-mode network's, whose
            // indices must stay as it was given them.
            const size_t relays_at = fds.size();
            for(const Relay& r : relays_) fds.push_back({r.fd, POLLIN, 0});
            const int n = poll(fds.data(), fds.size(), (int)std::min<uint32_t>(timeout, 100));
            // Served before any relay is erased or added, while relays_[i] still matches
            // fds[relays_at + i]. After a failed poll() the revents are still the zeros they were
            // pushed with.
            for(size_t i = 0; i < relays_.size() && relays_at + i < fds.size(); ++i) {
                // POLLERR counts too: reading takes the pending error off the socket, which would
                // otherwise end every later poll() at once.
                if(fds[relays_at + i].revents & (POLLIN | POLLERR)) relay_from_host(relays_[i]);
            }
            // A device port unused for a minute is done with.
            for(auto r = relays_.begin(); r != relays_.end();) {
                // Traffic in either direction renews last_used.
                if(Clock::now() - r->last_used > std::chrono::seconds(60)) {
                    close(r->fd);
                    r = relays_.erase(r);
                } else {
                    ++r;
                }
            }
            if(fds[0].revents & POLLIN) {
                uint64_t count;
                // One read resets the counter however many wakes were added. It comes before the
                // inbox is emptied, so a frame queued after the swap raises a new wake and is not
                // left waiting.
                if(read(wake_, &count, sizeof(count)) < 0) {
                }
            }
            std::deque<Bytes> frames;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // The swap keeps the lock short, so the USB host's receive thread is not held up
                // while frames are handled.
                frames.swap(inbox_);
            }
            // No network means no lease yet. Frames other than DHCP answers are dropped here, and
            // the network built in this pass joins the poll in the next one.
            if(!slirp_) {
                dhcp_step(std::nullopt);
                for(const Bytes& f : frames) dhcp_step(parse_frame(f.data(), f.size()));
                if(leased_) start_slirp();
                continue;
            }
            for(Bytes& f : frames) {
                const std::optional<Parsed> parsed = parse_frame(f.data(), f.size());
                // The order gives echo replies and relayed datagrams no way into the user-mode
                // network.
                if(take_ping_reply(parsed) || relay_to_host(parsed)) continue;
                to_slirp(std::move(f));
            }
            // The callback in dispatch() looks up the indices that fill() gave out, so the same
            // vector goes back unchanged, and the relay entries at its end are not asked about.
            slirp_->dispatch(fds, n < 0);
            flush_to_device();
        }
    }

    // A forward as this computer made it.
    struct Made {
        Made(const Forward& f) : forward(f) {}
        Forward forward;
        bool picked = false;  // the host port was chosen here, not given
        bool failed = false;  // could not be forwarded
    };
    // Once the thread runs, the port and the failed flag change under mutex_, as status() reads
    // them from other threads.
    std::vector<Made> forwards_;
    std::vector<HostUdp> host_udp_;
    std::vector<Relay> relays_;  // computer thread
    // Atomic because the computer's thread adds to them without the lock while status() reads.
    std::atomic<uint64_t> relayed_out_{0}, relayed_in_{0};
    // Its callback uses mutex_ and inbox_, which are declared later and so destroyed earlier. The
    // destructor's stop() must therefore have stopped it before the members go.
    UsbHost host_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    int wake_ = -1;
    std::mutex mutex_;
    std::deque<Bytes> inbox_;
    std::vector<Bytes> outbox_;  // computer thread
    // Null until the lease is there, which is how run() tells its two phases apart. Used by the
    // computer's thread alone until that has been joined.
    std::unique_ptr<sim_net::SlirpNet> slirp_;
    // DHCP client state (computer thread).
    uint32_t xid_ = 0;
    bool offered_ = false;
    int requests_ = 0;
    DhcpLease offer_;
    // Starts at the clock's epoch, so the first DISCOVER goes out as soon as the link is up.
    Clock::time_point next_dhcp_{};
    // Lease (under mutex_).
    bool leased_ = false;
    DhcpLease lease_;
    Mac device_mac_{};
    // Ping (under mutex_).
    uint32_t ping_id_ = 0;
    std::pair<uint16_t, uint16_t> ping_waiting_{0, 0};
    bool ping_answered_ = false;
    Clock::time_point ping_time_{};
    std::condition_variable ping_cv_;
};

// ---------------------------------------------------------------------------
// The TAP computer: the interface's frames are the computer's.

class TapComputer {
public:
    explicit TapComputer(std::string name)
            : name_(std::move(name)), host_([this](const uint8_t* f, size_t n) { from_device(f, n); }) {}
    ~TapComputer() { stop(); }

    bool start(std::string* error) {
        // Opened before the USB host starts, since from_device() writes to it from then on. On
        // failure running_ stays false, and stop() has nothing to undo.
        fd_ = sim_net::open_tap(name_, error);
        if(fd_ < 0) return false;
        // Never read: once stop() has written to it, each poll() returns at once until the loop
        // sees running_ false.
        stop_ = eventfd(0, EFD_CLOEXEC);
        running_ = true;
        host_.start();
        thread_ = std::thread([this] {
            kern_host_thread_name("sim-tap");
            run();
        });
        fprintf(stderr, "usb-net: the computer is TAP interface %s\n", name_.c_str());
        return true;
    }

    void stop() {
        if(!running_.exchange(false)) return;
        // The USB host stops and the thread is joined before fd_ is closed, as both use it.
        host_.stop();
        uint64_t one = 1;
        if(write(stop_, &one, sizeof(one)) < 0) {
        }
        if(thread_.joinable()) thread_.join();
        close(fd_);
        close(stop_);
    }

    std::vector<std::string> status() {
        std::vector<std::string> lines{"mode tap", "tap " + name_};
        SlirpComputer::append_host_status(host_, &lines);
        return lines;
    }

private:
    void from_device(const uint8_t* frame, size_t size) {
        // The TAP is opened without an extra packet header, so one write is exactly one Ethernet
        // frame. It goes straight from the USB host's thread with no queue between, and a failed
        // write loses just that frame.
        if(write(fd_, frame, size) < 0) {
        }
    }

    // The interface's hardware address is the one the device names for the
    // computer (its MAC string), set once the device has told it.
    void set_mac(const Mac& mac) {
        // Moved into another namespace already: the name is not ours to set.
        sim_net::set_interface_mac(name_, mac.data());
    }

    void run() {
        // Room for a full frame of 1500 + 14 bytes.
        uint8_t frame[2048];
        bool mac_set = false;
        while(running_) {
            // Done once: a later enumeration leaves the interface's address as it is.
            if(!mac_set && host_.link_up()) {
                set_mac(host_.enumeration().host_mac);
                mac_set = true;
            }
            pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
            // The descriptor is blocking, so it is read only when poll() reports a frame. The 100
            // ms limit is also how often the link is checked until the address is set.
            if(poll(fds, 2, 100) <= 0 || !(fds[0].revents & POLLIN)) continue;
            const ssize_t n = read(fd_, frame, sizeof(frame));
            if(n > 0) host_.send_frame(frame, (size_t)n);
        }
    }

    std::string name_;
    UsbHost host_;
    int fd_ = -1, stop_ = -1;
    std::atomic<bool> running_{false};
    std::thread thread_;
};

// The computer of this process. Built on first use: the device's start-up
// reaches it from a constructor that runs before ordinary statics are made.
struct Instance {
    std::mutex mutex;
    std::unique_ptr<SlirpComputer> slirp;
    std::unique_ptr<TapComputer> tap;
};
Instance& instance() {
    // Never deleted, so it outlives the static destructors that run at exit. computer_stop() is
    // what ends the computers.
    static Instance* i = new Instance();
    return *i;
}

// "53" maps the port to itself, "53:5353" maps the computer's port 53 to the host's 5353. Zero and
// values above 65535 are refused.
bool parse_host_udp(const std::string& text, HostUdp* h) {
    unsigned computer = 0, host = 0;
    char tail;
    // The tail catches text after a complete pair: "53:5353x" yields 3 and is refused.
    const int n = sscanf(text.c_str(), "%u:%u%c", &computer, &host, &tail);
    if(n == 1) host = computer;
    if((n != 1 && n != 2) || computer == 0 || computer > 65535 || host == 0 || host > 65535) return false;
    // With a single number sscanf stops quietly at what follows, so "53x" and "53:" also yield 1
    // and are caught here.
    if(n == 1 && text.find_first_not_of("0123456789") != std::string::npos) return false;
    h->computer_port = (uint16_t)computer;
    h->host_port = (uint16_t)host;
    return true;
}

bool parse_mode(const std::string& text, ComputerConfig* config) {
    if(text == "slirp") {
        config->mode = ComputerConfig::Mode::Slirp;
    } else if(text == "none") {
        config->mode = ComputerConfig::Mode::None;
    } else if(text.rfind("tap:", 0) == 0 && text.size() > 4 && text.size() - 4 < IFNAMSIZ) {
        // The name has 1 to 15 characters: IFNAMSIZ is 16 and counts the terminating zero.
        config->mode = ComputerConfig::Mode::Tap;
        config->tap_name = text.substr(4);
    } else {
        return false;
    }
    return true;
}

}  // namespace

// Starts from the defaults, then applies the environment, then the arguments, so --usb-net wins
// over the variable. On false the error is set and config may be partly filled.
bool computer_config_from_arguments(const std::vector<std::string>& arguments, const char* environment,
                                    ComputerConfig* config, std::string* error) {
    *config = ComputerConfig{};
    if(environment && *environment && !parse_mode(environment, config)) {
        return *error = std::string("KIVO_USB_NET: want slirp, tap:NAME or none, not ") + environment, false;
    }
    // An option needs a value after it, so one that stands last is ignored, as are arguments not
    // known here.
    for(size_t i = 0; i + 1 < arguments.size(); ++i) {
        if(arguments[i] == "--usb-net" && !parse_mode(arguments[i + 1], config)) {
            return *error = "--usb-net: want slirp, tap:NAME or none, not " + arguments[i + 1], false;
        }
        if(arguments[i] == "--usb-host-udp") {
            HostUdp h;
            if(!parse_host_udp(arguments[i + 1], &h)) {
                return *error = "--usb-host-udp: want COMPUTER_PORT[:HOST_PORT], not " + arguments[i + 1], false;
            }
            config->host_udp.push_back(h);
        }
        if(arguments[i] == "--usb-forward") {
            Forward f;
            if(!sim_net::parse_forward(arguments[i + 1], &f)) {
                return *error = "--usb-forward: want [udp:]HOST_PORT:DEVICE_PORT, not " + arguments[i + 1], false;
            }
            config->forwards.push_back(f);
        }
    }
    // Used only when no forward was given: a single --usb-forward replaces all three. Their host
    // port 0 means that one is picked.
    if(config->forwards.empty()) config->forwards = {{false, 0, 80}, {false, 0, 23}, {false, 0, 5001}};
    return true;
}

void computer_start(const ComputerConfig& config) {
    Instance& in = instance();
    std::lock_guard<std::mutex> lock(in.mutex);
    switch(config.mode) {
    case ComputerConfig::Mode::Slirp:
        in.slirp = std::make_unique<SlirpComputer>(config.forwards, config.host_udp);
        in.slirp->start();
        break;
    case ComputerConfig::Mode::Tap: {
        in.tap = std::make_unique<TapComputer>(config.tap_name);
        std::string error;
        if(!in.tap->start(&error)) {
            fprintf(stderr, "usb-net: %s; the USB port stays unplugged\n", error.c_str());
            // Removed again, so computer_status() reports "mode none" rather than a TAP that does
            // not exist.
            in.tap.reset();
            chip_usb_set_cable(false);
        }
        break;
    }
    case ComputerConfig::Mode::None: chip_usb_set_cable(false); break;
    }
}

void computer_stop() {
    Instance& in = instance();
    std::lock_guard<std::mutex> lock(in.mutex);
    // Destroying a computer stops it and joins its thread while the lock is held. That cannot
    // deadlock on this mutex, as the thread's code does not take it.
    in.slirp.reset();
    in.tap.reset();
}

std::vector<std::string> computer_status() {
    Instance& in = instance();
    std::lock_guard<std::mutex> lock(in.mutex);
    std::vector<std::string> lines;
    if(in.slirp) lines = in.slirp->status();
    if(in.tap) lines = in.tap->status();
    // Neither computer exists: mode none, a TAP that failed to open, or no start yet.
    if(lines.empty()) lines.push_back("mode none");
    lines.push_back(std::string("cable ") + (chip_usb_device_attached() ? "attached" : "detached"));
    return lines;
}

bool computer_ping(int count, int size, std::vector<std::string>* lines, std::string* error) {
    SlirpComputer* slirp = nullptr;
    {
        Instance& in = instance();
        std::lock_guard<std::mutex> lock(in.mutex);
        // Only the lookup is locked. A ping can take a second per lost reply, and
        // computer_status() would otherwise wait that long.
        slirp = in.slirp.get();
    }
    if(!slirp) return *error = "ping needs the slirp computer", false;
    return slirp->ping(count, size, lines, error);
}

void computer_set_cable(bool plugged) { chip_usb_set_cable(plugged); }

}  // namespace usb_host
