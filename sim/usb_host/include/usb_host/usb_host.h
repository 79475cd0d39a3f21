// The simulated computer's USB host: it enumerates the device through the
// chip's USB controller model as a computer's host stack does (reading and
// checking every descriptor), selects the configuration, and moves Ethernet
// frames over the CDC-NCM data interface in NCM transfer blocks (NTB16).
//
// Threading: one host thread per device runs enumeration and, once the
// link is up, a receive thread reads transfer blocks and a notification
// thread reads the interrupt endpoint. send_frame may be called from any
// thread; frames arrive on the receive thread through the frame callback.
#pragma once

#include <sim_net/packets.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace usb_host {

// The frame helpers are shared with the other simulated networks.
using namespace sim_net;

// One standard or class request on endpoint 0.
struct Setup {
    uint8_t request_type;
    uint8_t request;
    uint16_t value;
    uint16_t index;
    uint16_t length;
};

// What enumeration found, descriptor by descriptor as the device sent it.
struct Enumeration {
    bool high_speed = false;
    uint8_t address = 0;
    std::map<std::string, Bytes> descriptors;  // "device", "configuration", "string 3", "bos", ...
    std::map<uint8_t, std::string> strings;    // index -> text (UTF-16 read back)
    Mac host_mac{};                            // from the Ethernet descriptor's MAC string
    uint16_t max_segment_size = 0;
    // NTB parameters (GET_NTB_PARAMETERS).
    uint32_t ntb_in_max = 0, ntb_out_max = 0;
    uint16_t out_divisor = 1, out_remainder = 0, out_alignment = 4, out_max_datagrams = 0;
    uint8_t bulk_in = 0, bulk_out = 0, notify_in = 0;
    uint16_t bulk_packet = 0;
};

struct HostStats {
    uint64_t frames_out = 0, frames_in = 0, ntbs_out = 0, ntbs_in = 0, bad_ntbs = 0, enumerations = 0;
    uint64_t bytes_out = 0, bytes_in = 0;
};

class UsbHost {
public:
    using FrameCallback = std::function<void(const uint8_t* frame, size_t size)>;

    explicit UsbHost(FrameCallback on_frame);
    ~UsbHost();
    UsbHost(const UsbHost&) = delete;
    UsbHost& operator=(const UsbHost&) = delete;

    // Starts the host thread: it waits for the device, enumerates it and
    // keeps the link up, enumerating again after every detach.
    void start();
    void stop();

    // Queues a frame for the device; false while the link is down.
    bool send_frame(const uint8_t* frame, size_t size);
    // Queues frames together, so that they may share a transfer block as a
    // computer's driver gathers what its stack sends at once; the frames
    // are moved out of `frames`. Returns how many were queued.
    size_t send_frames(std::vector<Bytes>* frames);

    // True once the data interface runs and the device reported "connected".
    bool link_up() const { return link_up_; }
    // Waits for the link; false at the deadline.
    bool wait_link_up(int timeout_ms);
    // The last enumeration's findings, and the first error it met ("" none).
    Enumeration enumeration() const;
    std::string error() const;
    HostStats stats() const;

    // One control transfer, for tests: the data stage's bytes in `data`.
    bool control(const Setup& setup, Bytes* data, std::string* error);

private:
    void run();
    bool enumerate(std::string* error);
    bool read_descriptor(uint8_t type, uint8_t index, uint16_t language, uint16_t length, Bytes* out,
                         std::string* error);
    void receive_loop();
    void notify_loop();
    void transmit_loop();
    void link_down();

    FrameCallback on_frame_;
    std::thread thread_, rx_thread_, notify_thread_, tx_thread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> link_up_{false};
    std::atomic<bool> data_running_{false};
    std::atomic<uint8_t> address_{0};  // the device's bus address now
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Enumeration enumeration_;
    std::string error_;
    HostStats stats_;
    std::deque<Bytes> tx_queue_;
    uint16_t tx_sequence_ = 0;
};

// NTB16 framing of the computer's side, apart from the device's own:
// `ntb16_build` packs datagrams as the device's parameters ask (NDP after
// the header, datagrams aligned); `ntb16_parse` checks a block from the
// device and gives its datagrams, or false with the reason.
Bytes ntb16_build(const std::vector<Bytes>& frames, uint16_t sequence, uint16_t alignment, uint16_t divisor,
                  uint16_t remainder);
bool ntb16_parse(const uint8_t* data, size_t size, std::vector<std::pair<size_t, size_t>>* datagrams, std::string* why);

}  // namespace usb_host
