// A scripted device for the simulator's tests: it drives a Coprocessor with
// packets and a clock of its own, and splits what comes back into LINE
// packets and the byte stream on the wire.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "coprocessor.h"
#include "link_check.h"
#include "link_frame.h"
#include "link_wire.h"

namespace coproc_test {

using namespace coproc;

struct LineChange {
    uint8_t line, level;
    bool operator==(const LineChange&) const = default;
};

class ScriptedDevice {
public:
    explicit ScriptedDevice(Config config = {}) : core(std::move(config)) {
        core.link_up(now);
        drain();
    }

    void drain() {
        reader.feed(core.link_out());
        core.link_out().clear();
        Packet packet;
        while(reader.next(packet)) {
            if(packet.type == PacketTypeData) wire.insert(wire.end(), packet.body.begin(), packet.body.end());
            if(packet.type == PacketTypeLine) lines.push_back({packet.body[0], packet.body[1]});
            if(TimerRequest request; packet.type == PacketTypeTimer && packet_timer_request(packet.body, &request)) {
                timers.push_back({request, wire.size()});
            }
        }
    }
    void send(std::span<const uint8_t> bytes) {
        std::vector<uint8_t> packet;
        packet_append_data(packet, bytes);
        core.on_link_bytes(packet, now);
        drain();
    }
    void send(std::initializer_list<uint8_t> bytes) { send(std::vector<uint8_t>(bytes)); }
    void send_frame(uint8_t channel, std::span<const uint8_t> payload) {
        Frame frame = frame_build(channel, payload);
        send(frame);
    }
    void send_frame(uint8_t channel, std::initializer_list<uint8_t> payload) {
        send_frame(channel, std::vector<uint8_t>(payload));
    }
    void line(uint8_t which, uint8_t level) {
        std::vector<uint8_t> packet;
        packet_append_line(packet, which, level);
        core.on_link_bytes(packet, now);
        drain();
    }
    // What the device's receiver has taken of the bytes on the wire.
    void taken(uint64_t total) {
        std::vector<uint8_t> packet;
        packet_append_taken(packet, total);
        core.on_link_bytes(packet, now);
        drain();
    }
    // A device side that keeps timers (says so, as the board's port does
    // at its connection), and its answer once a timer has run out.
    void keep_timers() { timer_answer(kTimerKeptId); }
    void timer_answer(uint32_t id) {
        std::vector<uint8_t> packet;
        packet_append_timer_answer(packet, id);
        core.on_link_bytes(packet, now);
        drain();
    }
    void advance_ms(uint64_t ms) {
        now += ms * 1000;
        core.pump(now);
        drain();
    }
    // Sleeps as the server does: until the simulator's next deadline, if it
    // has one; false when it has none.
    bool sleep_to_deadline() {
        std::optional<uint64_t> due = core.next_deadline();
        if(!due) return false;
        now = std::max(now, *due);
        core.pump(now);
        drain();
        return true;
    }
    Reply command(const std::string& text, ReplyDone done = nullptr) {
        Reply reply = core.command(text, now, std::move(done));
        drain();
        return reply;
    }
    std::vector<uint8_t> take_wire() {
        std::vector<uint8_t> out;
        out.swap(wire);
        return out;
    }
    // The handshake as the device runs it; leaves the quiet time behind so
    // that the simulator's announcements are on the wire.
    void sync() {
        send({0x55});
        ASSERT_EQ(take_wire(), std::vector<uint8_t>{0x55});
        send({0xAA});
        ASSERT_EQ(take_wire(), std::vector<uint8_t>{0xAA});
        advance_ms(200);
    }
    // Whole frames that came over the wire since the last take.
    std::vector<Frame> take_frames() {
        std::vector<uint8_t> bytes = take_wire();
        EXPECT_EQ(bytes.size() % kFrameSize, 0u) << "a partial frame on the wire";
        std::vector<Frame> frames(bytes.size() / kFrameSize);
        for(size_t i = 0; i < frames.size(); i++) memcpy(frames[i].data(), bytes.data() + i * kFrameSize, kFrameSize);
        return frames;
    }
    void announce(uint8_t channel) { send_frame(IntercomChannelIdMeta, {IntercomMetaTypeChannelReady, channel}); }

    uint64_t now = 1000000;
    Coprocessor core;
    PacketReader reader;
    std::vector<uint8_t> wire;
    std::vector<LineChange> lines;
    // Timer requests, each with the count of wire bytes that came before it.
    struct Timer {
        TimerRequest request;
        size_t after_wire_bytes;
    };
    std::vector<Timer> timers;
};

inline std::vector<uint8_t> payload_of(const Frame& frame) {
    return {frame.begin() + kFrameDataOffset, frame.begin() + kFrameDataOffset + frame_data_size(frame)};
}

inline bool has_line(const Reply& reply, const std::string& text) {
    for(const auto& l : reply.lines) {
        if(l == text) return true;
    }
    return false;
}

}  // namespace coproc_test
