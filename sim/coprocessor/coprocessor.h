// The co-processor's side of the link, without sockets: it takes the packets
// that arrive from the device and the time, and produces the packets to send
// back. The event loop (server.h) feeds it; tests drive it directly.
//
// Link behaviour:
//   - Synchronisation: after a reset, a request pulse of the device on
//     REQUEST or our own `resync` (which pulls REQUEST low once our last
//     frame had time to arrive, and keeps taking the device's frames until
//     a 0x55 comes at a frame boundary), every 0x55 is answered with 0x55 and,
//     once a 0x55 was seen, a 0xAA with 0xAA; then both sides exchange
//     1024-byte frames. After the 0xAA this side stays quiet until the
//     device's first frame arrives or 200 ms have passed since the device's
//     receiver took the 0xAA, since the device flushes its FIFOs and
//     restarts reception only then: 200 ms of the device's own time where
//     its side keeps timers (TIMER, link_wire.h), else of ours.
//   - After each successful synchronisation the open channels are announced
//     on Meta; the device's announcements are recorded, and messages of our
//     own channel handlers leave only once the device has announced the
//     channel (`send` and `bulk` are raw and skip that wait).
//   - READY: nothing is sent while the device's last READY is 0; this side
//     shows READY 0 only while the stop-reading fault holds its input.
//
// Not thread-safe: one thread (the event loop) owns the object.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "channels.h"
#include "link_frame.h"
#include "link_wire.h"
#include "rom_loader.h"

namespace coproc {

// Frame lines kept for `trace show`.
constexpr size_t kTraceRingMax = 1000;

struct Reply {
    std::vector<std::string> lines;
    bool ok = true;
    std::string error;
    bool deferred = false;  // the final line comes later through the done callback
    void line(std::string text) { lines.push_back(std::move(text)); }
    void fail(std::string why) {
        ok = false;
        error = std::move(why);
    }
    std::string render() const;
};

using ReplyDone = std::function<void(const Reply&)>;

struct Config {
    ChannelConfig channels;
    // Switch position reported once the device has announced Input, so that
    // the device learns where the switch stands; -1 sends none.
    int initial_switch = 0;
    uint16_t open_channels = 0x3FF;  // bit per channel 0..9 announced after sync
    FILE* trace_file = nullptr;      // every frame line as it passes (not owned)
    uint32_t rom_install_ms = 1000;  // the ROM boot loader's install time
};

struct Faults {
    uint32_t corrupt_check = 0;  // frames still to send with a wrong check
    uint32_t lose_bytes = 0;     // bytes to drop from the next frame
    bool no_answer = false;
    uint32_t late_ms = 0;
    bool stop_reading = false;
};

enum Direction { DirectionRx = 0, DirectionTx = 1 };

struct ChannelStats {
    uint64_t frames[2] = {0, 0};
    uint64_t bytes[2] = {0, 0};  // payload bytes
    int64_t first_us[2] = {-1, -1};
    int64_t last_us[2] = {-1, -1};
};

class Coprocessor : private ChannelPort {
public:
    explicit Coprocessor(Config config);
    ~Coprocessor() override;

    // A device connected: link state starts afresh, our lines go out.
    void link_up(uint64_t now_us);
    // The device went away: pending work is dropped, a running bulk fails.
    void link_down(uint64_t now_us);
    void on_link_bytes(std::span<const uint8_t> bytes, uint64_t now_us);
    // Moves what may leave now into the output; call after every input, on
    // timers and when the socket drained.
    void pump(uint64_t now_us);
    // The next time pump has something to do, if any.
    std::optional<uint64_t> next_deadline() const;

    // Serialised packets for the link socket; the caller erases what it wrote.
    std::vector<uint8_t>& link_out() { return out_; }

    // One control line. `done` gets the final reply of a deferred command.
    Reply command(const std::string& line, uint64_t now_us, ReplyDone done = nullptr);
    // Applies a start-up fault given as "name [arg]" (as the command takes).
    bool apply_fault(const std::string& words, std::string& error);

    // Frames of the network behind Wi-Fi wait while this is readable.
    int wifi_ready_fd() const { return channels_.wifi_ready_fd(); }
    void on_wifi_ready(uint64_t now_us);

    // State for tests and the status command.
    bool in_sync() const { return in_sync_; }
    uint16_t device_channels() const { return device_channels_; }
    uint64_t framing_errors() const { return framing_errors_; }
    uint64_t protocol_errors() const { return protocol_errors_; }
    const ChannelStats& stats(uint8_t channel) const { return stats_[channel]; }
    const Faults& faults() const { return faults_; }

private:
    enum class RxMode { Off, Sync, Frames };
    enum class TxPhase { Sync, AwaitAa, Quiet, Frames };

    struct TxItem {
        std::vector<uint8_t> bytes;
        uint64_t release_us = 0;
        bool frame = false;
        bool announce = false;  // a Meta announcement of this sync
        bool bulk = false;
        bool sync_aa = false;  // the 0xAA answer that ends a handshake
    };

    // ChannelPort
    void channel_send(uint8_t channel, std::vector<uint8_t> payload) override;
    void channel_send_later(uint8_t channel, std::vector<uint8_t> payload, uint64_t delay_us) override;
    void channel_protocol_error(uint8_t channel, const std::string& why) override;
    uint64_t channel_now_us() const override { return now_; }

    void reset_link_state();
    void on_packet(const Packet& packet);
    void on_line(uint8_t line, uint8_t level);
    void on_data(std::span<const uint8_t> bytes);
    void on_sync_byte(uint8_t byte);
    void on_frame();
    void on_meta(std::span<const uint8_t> payload);
    void enter_sync(const char* why);
    void drop_handshake_items();
    void send_line(uint8_t line, uint8_t level);
    void queue_frame(uint8_t channel, std::span<const uint8_t> payload, bool announce, bool bulk);
    void send_item(TxItem& item);
    void trace_frame(Direction dir, const uint8_t* frame, size_t sent, const char* note);
    void bulk_finish(bool ok, const std::string& why);
    void request_resync(uint64_t now);
    void start_quiet_time();

    // Control commands (control.cpp).
    void cmd_status(Reply& reply) const;
    void cmd_key(const std::vector<std::string>& words, Reply& reply);
    void cmd_switch(const std::vector<std::string>& words, Reply& reply);
    void cmd_encoder(const std::vector<std::string>& words, Reply& reply);
    void cmd_send(const std::vector<std::string>& words, Reply& reply);
    void cmd_bulk(const std::vector<std::string>& words, Reply& reply, ReplyDone done);
    void cmd_fault(const std::vector<std::string>& words, Reply& reply);
    void cmd_trace(const std::vector<std::string>& words, Reply& reply);
    void cmd_stats(const std::vector<std::string>& words, Reply& reply);
    void cmd_channel(const std::vector<std::string>& words, Reply& reply);
    void cmd_ble(const std::vector<std::string>& words, Reply& reply, ReplyDone done);
    void cmd_wifi(const std::vector<std::string>& words, Reply& reply, ReplyDone done);
    void cmd_rom(const std::vector<std::string>& words, Reply& reply);  // rom_loader_control.cpp
    // The firmware starts: device_info shows the version of the image it runs.
    void start_firmware_image();
    void send_input(const InputMessage& message, Reply& reply);
    bool fault_words(const std::vector<std::string>& words, std::string& error);

    Config config_;
    Channels channels_;
    uint64_t now_ = 0;
    bool connected_ = false;
    uint64_t bad_packets_ = 0;
    Faults faults_;
    std::vector<uint8_t> out_;
    PacketReader reader_;

    // Lines as the device drives them, and our own drives.
    uint8_t dev_reset_ = 1, dev_boot_select_ = 1, dev_request_ = 1, dev_ready_ = 1;
    uint8_t own_request_ = 1, own_ready_ = 1;
    std::optional<uint64_t> request_release_us_;
    std::optional<uint64_t> pull_at_us_;  // a resync pull waiting for the wire to settle
    bool resync_at_boundary_ = false;     // in frames, a 0x55 at a boundary starts the handshake
    uint64_t last_frame_tx_us_ = 0;
    // DATA bytes written to the device this connection, and what its
    // receiver reported taken (none from a device side that does not tell).
    uint64_t data_out_ = 0;
    std::optional<uint64_t> taken_;
    uint64_t last_rx_us_ = 0;

    bool rom_boot_ = false;  // started into the boot loader: silent on the link
    RomLoader rom_;
    RxMode rx_mode_ = RxMode::Sync;
    TxPhase tx_phase_ = TxPhase::Sync;
    bool seen_leader_ = false;
    bool in_sync_ = false;
    bool ever_synced_ = false;
    // The quiet time after our 0xAA: it starts once the device has taken
    // quiet_after_taken_ bytes.
    std::optional<uint64_t> quiet_until_us_;
    uint64_t quiet_after_taken_ = 0;
    // Where the device side keeps timers, the quiet time is the device's:
    // it ends with the answer to our timer `quiet_timer_` (0: none asked).
    bool device_timers_ = false;
    uint32_t quiet_timer_ = 0;
    uint32_t last_timer_ = 0;
    std::vector<uint8_t> rx_frame_;
    std::vector<uint8_t> held_;  // input held by the stop-reading fault
    uint64_t held_dropped_ = 0;

    std::deque<TxItem> sync_queue_;
    std::deque<TxItem> frame_queue_;
    // Messages of our channel handlers waiting for the device's announcement.
    std::array<std::deque<std::vector<uint8_t>>, IntercomChannelIdMeta> waiting_;
    // Messages of our channel handlers waiting for their time, by due time.
    struct Timed {
        uint64_t due_us;
        uint8_t channel;
        std::vector<uint8_t> payload;
    };
    std::deque<Timed> timed_;
    uint16_t device_channels_ = 0;
    int switch_position_ = 0;

    uint64_t syncs_ = 0;
    uint64_t frames_rx_ = 0, frames_tx_ = 0;
    uint64_t framing_errors_ = 0, protocol_errors_ = 0, stray_bytes_ = 0, dropped_frames_ = 0;
    std::array<ChannelStats, IntercomChannelIdMax> stats_{};

    bool trace_on_ = true;
    std::deque<std::string> trace_ring_;

    struct Bulk {
        uint8_t channel = 0;
        uint64_t total = 0, queued = 0, sent = 0;
        uint64_t start_us = 0;
        ReplyDone done;
    };
    std::optional<Bulk> bulk_;
};

}  // namespace coproc
