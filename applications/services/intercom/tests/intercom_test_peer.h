// A co-processor stand-in for link tests: attached to the chip's USART1 and
// the request line PA0, it answers the byte handshake (or not, as the test
// says), collects the frames the device sends and sends frames of its own.
// Its check value is computed bit by bit, independently of the link's.
//
// It runs on a host thread of its own; every call is thread-safe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace intercom_test {

// How the peer answers one synchronisation attempt of the device.
enum class SyncAnswer {
    Full,        // echoes 0x55 and 0xAA, then switches to frames
    NoAnswer,    // stays silent
    LeaderOnly,  // echoes 0x55 but never 0xAA
    // Echoes both, then keeps the device's receive FIFO full (refilling it
    // the moment it has room) until the device receives by DMA again.
    FullThenChatter,
};

struct Frame {
    uint8_t channel_id;
    uint16_t data_size;
    std::vector<uint8_t> data;  // data_size bytes (all 1019 if data_size is larger)
    bool check_ok;
};

uint16_t check_bitwise(const uint8_t* data, size_t size);
// A full 1024-byte frame with the right check; `fill` for the unused bytes.
std::vector<uint8_t> make_frame(uint8_t channel, const std::vector<uint8_t>& payload, uint8_t fill = 0);

class Peer {
public:
    // Attempt n (from 0) of the device gets answer(n). A new attempt is one
    // whose first leader comes after 250 ms of silence in sync mode, on the
    // device's clock (when the device sent it, not when this peer's thread,
    // which a busy host may hold up, got to it).
    void attach(std::function<SyncAnswer(int attempt)> answer);

    // Waits until the peer has completed `count` handshakes in total.
    bool wait_synced(int count, int timeout_ms);
    int synced_count();
    int attempts();

    // Frames received from the device since the start (or since clear()).
    std::vector<Frame> frames();
    bool wait_frames(size_t count, int timeout_ms);
    void clear_frames();

    // Raw bytes to the device, in order, as fast as its receiver takes them.
    void send_raw(const std::vector<uint8_t>& bytes);
    void send(uint8_t channel, const std::vector<uint8_t>& payload, uint8_t fill = 0);
    void announce(uint8_t channel);
    // True once every byte given to send_raw has been taken by the device.
    bool wait_sent(int timeout_ms);

    // Pulls the request line low for 1 ms and goes back to answering the
    // handshake.
    void request_resync();
    // Pulls the request line once more while the device's next handshake
    // runs (after its first leader, before the echo) and answers the
    // handshake that this second request asks for too.
    void request_resync_during_next_attempt();

    // The peer's READY line: false holds the device's transmitter.
    void set_ready(bool ready);

private:
    void run();
    void on_byte(uint8_t byte, uint32_t sent_tick);
    void echo(uint8_t byte);
    void chatter();

    std::mutex m_;
    std::condition_variable cv_;
    struct Sent {
        uint8_t byte;
        uint32_t tick;  // the device's tick when it sent the byte
    };
    std::deque<Sent> from_device_;
    std::deque<uint8_t> to_device_;
    std::vector<Frame> frames_;
    std::vector<uint8_t> partial_;
    std::function<SyncAnswer(int)> answer_;
    bool sync_mode_ = true;
    bool pulse_armed_ = false;   // pulse at the next leader in sync mode
    bool pulse_now_ = false;     // pulse before the next bytes go out
    bool stay_in_sync_ = false;  // another handshake follows this one
    std::atomic<bool> chatter_{false};
    int attempt_ = -1;
    int synced_ = 0;
    uint32_t last_sync_byte_tick_ = 0;
    std::thread thread_;
};

}  // namespace intercom_test
