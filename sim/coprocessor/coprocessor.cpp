/*
 * Plays the co-processor's end of the device link: packets from the device side become line
 * changes, handshake bytes or fixed-size frames, and the answers are queued. Receiving follows
 * rx_mode_ and sending follows tx_phase_, which passes through Sync, AwaitAa, Quiet and Frames in
 * a handshake; queued frames leave only in Frames. pump moves due items from the queues into out_.
 * Time comes in from the caller, so each entry point sets now_ before other work, and
 * next_deadline tells when pump has something to do again.
 */
#include "coprocessor.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "link_check.h"
#include "sim_log.h"

namespace coproc {

namespace {

// The device leads with 0x55, which is answered in kind, and then 0xAA, whose answer ends the
// handshake.
constexpr uint8_t kLeaderStep0 = 0x55;
constexpr uint8_t kLeaderStep1 = 0xAA;
// The device restarts its reception about 100 ms after the handshake; stay
// quiet twice that unless its first frame shows it is listening earlier.
// The time counts from when the device's receiver took our 0xAA: a slow
// device process may hold it in its port for long, and what we sent before
// it flushes its receiver would be lost.
constexpr uint32_t kQuietAfterSyncMs = 200;
constexpr uint64_t kQuietAfterSyncUs = kQuietAfterSyncMs * 1000u;
// How long pump holds our request line low before it lets it go again.
constexpr uint64_t kRequestPulseUs = 1000;
// The least time between our last frame and the pull of the request line, see request_resync.
constexpr uint64_t kSettleBeforePullUs = 5000;
// Frames arrive in one piece from the device's DMA; a partial one older than
// this, while a handshake is due, is given up.
constexpr uint64_t kStalePartialUs = 3000;
// Output kept ready for the socket; beyond it pump waits for the socket.
constexpr size_t kOutHighWater = 64 * 1024;
// Input held while the stop-reading fault is on; the device may send only
// what was in flight when it saw our READY 0, so this is generous.
constexpr size_t kHeldMax = 1024 * 1024;
// Counted per channel; at the limit channel_send drops the oldest message to make room.
constexpr size_t kWaitingMax = 256;
constexpr size_t kTraceHexBytes = 16;

// size is the payload length and not the frame length, so a frame that carries 10 bytes adds 10.
// The first time is written once, while it is still negative.
void count_frame(ChannelStats& s, Direction dir, uint16_t size, uint64_t now) {
    s.frames[dir]++;
    s.bytes[dir] += size;
    if(s.first_us[dir] < 0) s.first_us[dir] = (int64_t)now;
    s.last_us[dir] = (int64_t)now;
}

}  // namespace

// The last line is either "ok" or starts with "error: ", so a reader can tell where the reply
// ends. Lines collected before a failure are still printed.
std::string Reply::render() const {
    std::string out;
    for(const auto& l : lines) out += l + "\n";
    out += ok ? "ok\n" : "error: " + error + "\n";
    return out;
}

// The parameter has been moved from after the first initialiser, so the others must read config_
// and not config. Members are initialised in the order the class declares them, which has to put
// config_ ahead of those that read it.
Coprocessor::Coprocessor(Config config)
        : config_(std::move(config)),
          channels_(*this, config_.channels),
          rom_(RomLoader::Options{config_.channels.state_folder, config_.rom_install_ms}),
          switch_position_(config_.initial_switch) {
    reset_link_state();
    start_firmware_image();
}

// Runs at construction and at each start into firmware, so a version the loader reports anew is
// taken over at the next start. An empty version leaves the channels' own one in place.
void Coprocessor::start_firmware_image() {
    const std::string version = rom_.firmware_version();
    if(!version.empty()) channels_.set_nwp_version(version);
}

Coprocessor::~Coprocessor() = default;

// Puts the link back to a fresh connection, with the lines at their idle level 1. Faults,
// counters, statistics and the trace are kept, so a fault set at start-up still holds when the
// device connects. bulk_ and out_ are not touched either; link_down deals with those.
void Coprocessor::reset_link_state() {
    dev_reset_ = dev_boot_select_ = dev_request_ = dev_ready_ = 1;
    own_request_ = 1;
    own_ready_ = faults_.stop_reading ? 0 : 1;
    request_release_us_.reset();
    pull_at_us_.reset();
    resync_at_boundary_ = false;
    last_frame_tx_us_ = 0;
    data_out_ = 0;
    taken_.reset();
    device_timers_ = false;
    quiet_timer_ = 0;
    last_rx_us_ = 0;
    rom_boot_ = false;
    rx_mode_ = RxMode::Sync;
    tx_phase_ = TxPhase::Sync;
    seen_leader_ = false;
    in_sync_ = false;
    // Cleared here and not when the device resets the co-processor, which is how on_line tells a
    // restart under a running link from a first start.
    ever_synced_ = false;
    rx_frame_.clear();
    held_.clear();
    sync_queue_.clear();
    frame_queue_.clear();
    for(auto& w : waiting_) w.clear();
    timed_.clear();
    device_channels_ = 0;
    channels_.reset();
    reader_ = PacketReader();
}

void Coprocessor::link_up(uint64_t now_us) {
    now_ = now_us;
    reset_link_state();
    connected_ = true;
    // A new device side has seen no LINE packet from us yet, so both levels are stated even though
    // they are usually idle.
    send_line(LinkLineRequest, own_request_);
    send_line(LinkLineReady, own_ready_);
    sim_log("device connected");
}

void Coprocessor::link_down(uint64_t now_us) {
    now_ = now_us;
    // Comes first so that the waiting caller gets its error, with the count sent so far, before
    // the link state is cleared.
    bulk_finish(false, "the device went away");
    reset_link_state();
    connected_ = false;
    // Output left over was meant for this connection; the next device would read it as the start
    // of its own stream.
    out_.clear();
    sim_log("device disconnected");
}

void Coprocessor::send_line(uint8_t line, uint8_t level) { packet_append_line(out_, line, level); }

void Coprocessor::on_link_bytes(std::span<const uint8_t> bytes, uint64_t now_us) {
    now_ = now_us;
    // One call may complete several packets, so next is asked until it has no more, and pump then
    // sends all the answers together.
    reader_.feed(bytes);
    Packet packet;
    while(reader_.next(packet)) on_packet(packet);
    pump(now_us);
}

void Coprocessor::on_packet(const Packet& packet) {
    std::span<const uint8_t> usart2;
    if(packet.type == PacketTypeData) {
        on_data(packet.body);
    } else if(packet.type == PacketTypeLine && packet.body.size() == 2) {
        // Any non-zero level becomes 1, because on_line compares levels with 0 and 1.
        on_line(packet.body[0], packet.body[1] ? 1 : 0);
    } else if(packet.type == PacketTypeTaken && packet.body.size() == kTakenBodySize) {
        // This is a running total in the same count as data_out_, not an increment. It may be the
        // report that the quiet time is waiting for.
        taken_ = packet_taken_total(packet.body);
        start_quiet_time();
    } else if(uint32_t rate = 0; packet.type == PacketTypeUsart2 && packet_usart2(packet.body, &rate, &usart2)) {
        rom_.on_bytes(usart2, rate, now_);
    } else if(uint32_t id = 0; packet.type == PacketTypeTimer && packet_timer_answer(packet.body, &id)) {
        // An answer with the kept id says that the device side can run timers, and later
        // handshakes use one. Any other id counts only if it is the timer of the present quiet
        // time.
        if(id == kTimerKeptId) {
            device_timers_ = true;
        } else if(tx_phase_ == TxPhase::Quiet && id == quiet_timer_) {
            tx_phase_ = TxPhase::Frames;
        }
    } else {
        // A bad packet is counted and skipped, and the link stays up.
        bad_packets_++;
        sim_log("link: bad packet (type %u, %zu bytes) ignored", packet.type, packet.body.size());
    }
}

void Coprocessor::on_line(uint8_t line, uint8_t level) {
    switch(line) {
    case LinkLineReset: {
        // Only a change counts. A repeated 1 would otherwise start the firmware a second time and
        // force another handshake.
        if(level == dev_reset_) return;
        dev_reset_ = level;
        if(level == 0) {
            sim_log("held in reset");
            rom_.stop();
            // Off makes on_data drop whatever arrives until the next start picks a mode.
            rx_mode_ = RxMode::Off;
            tx_phase_ = TxPhase::Sync;
            in_sync_ = false;
            rx_frame_.clear();
            sync_queue_.clear();
            frame_queue_.clear();
            for(auto& w : waiting_) w.clear();
            timed_.clear();
            channels_.coprocessor_reset();
            channels_.reset();
            bulk_finish(false, "the co-processor was reset");
            resync_at_boundary_ = false;
            pull_at_us_.reset();
            // A pulse of ours may be cut short by the reset. Its release time is dropped, so the
            // line is let go here; otherwise it would stay low.
            if(own_request_ == 0) {
                own_request_ = 1;
                request_release_us_.reset();
                send_line(LinkLineRequest, 1);
            }
            return;
        }
        // The boot-select level matters only at this moment, when reset is released; a later
        // change affects the next start.
        rom_boot_ = dev_boot_select_ == 0;
        if(rom_boot_) {
            sim_log("started into the ROM boot loader: silent on the link");
            rx_mode_ = RxMode::Off;
            rom_.start(now_);
            return;
        }
        sim_log("started");
        start_firmware_image();
        if(ever_synced_) {
            // The device does not pulse the request line for a co-processor
            // that restarts under a running link, so ask it for a handshake.
            rx_mode_ = RxMode::Frames;
            rx_frame_.clear();
            request_resync(now_);
        } else {
            // First start on this connection: wait in sync mode for the device to begin, without
            // pulling the request line.
            enter_sync("start");
        }
        return;
    }
    case LinkLineBootSelect: dev_boot_select_ = level; return;
    case LinkLineRequest: {
        uint8_t before = dev_request_;
        dev_request_ = level;
        // Only the falling edge asks for a handshake; the release back to 1 is just recorded, and
        // so is an edge while no firmware runs.
        if(before == 1 && level == 0 && dev_reset_ == 1 && !rom_boot_) enter_sync("device request");
        return;
    }
    case LinkLineReady: dev_ready_ = level; return;
    default:
        bad_packets_++;
        sim_log("link: LINE packet for unknown line %u ignored", line);
        return;
    }
}

// Starts to listen for a handshake from its first byte and stops our frames. Data frames in
// frame_queue_ are kept and go out after the handshake; the announcements among them are dropped,
// as they will be made again.
void Coprocessor::enter_sync(const char* why) {
    if(!rx_frame_.empty()) sim_log("dropped a partial frame of %zu bytes", rx_frame_.size());
    sim_log("sync mode (%s)", why);
    rx_frame_.clear();
    rx_mode_ = RxMode::Sync;
    resync_at_boundary_ = false;
    tx_phase_ = TxPhase::Sync;
    seen_leader_ = false;
    in_sync_ = false;
    drop_handshake_items();
}

// Announcements are made again after the next handshake; an 0xAA answer of
// an earlier one must not end it.
void Coprocessor::drop_handshake_items() {
    std::erase_if(frame_queue_, [](const TxItem& item) { return item.announce; });
    std::erase_if(sync_queue_, [](const TxItem& item) { return item.sync_aa; });
}

void Coprocessor::on_data(std::span<const uint8_t> bytes) {
    // Held as raw bytes, before any look at the receive mode, so they are interpreted by the state
    // at the time they are released.
    if(faults_.stop_reading) {
        // The inner min keeps the subtraction from wrapping. With 1048000 bytes held and 1000
        // arriving, room is 576, so 424 are dropped.
        size_t room = kHeldMax - std::min(kHeldMax, held_.size());
        size_t take = std::min(room, bytes.size());
        held_.insert(held_.end(), bytes.begin(), bytes.begin() + (long)take);
        if(take < bytes.size()) {
            // Logged at the first loss only; later ones just add to the count.
            if(held_dropped_ == 0) sim_log("stop-reading: input buffer full, dropping bytes");
            held_dropped_ += bytes.size() - take;
        }
        return;
    }
    if(dev_reset_ == 0 || rom_boot_) return;
    // Waiting for the device's handshake, a frame that stopped growing is
    // not coming on: the device has begun its handshake instead.
    if(resync_at_boundary_ && !rx_frame_.empty() && now_ - last_rx_us_ > kStalePartialUs) {
        sim_log("dropped a partial frame of %zu bytes before the handshake", rx_frame_.size());
        rx_frame_.clear();
    }
    last_rx_us_ = now_;
    size_t i = 0;
    while(i < bytes.size()) {
        // No frame starts with 0x55 (channel ids end at 10), so a 0x55 at a
        // frame boundary is the device's first leader.
        if(rx_mode_ == RxMode::Frames && resync_at_boundary_ && rx_frame_.empty() && bytes[i] == kLeaderStep0) {
            // The 0x55 is not consumed here. The mode is now Sync, so the next test hands the same
            // byte to on_sync_byte, which answers it.
            enter_sync("the device's handshake began");
        }
        if(rx_mode_ == RxMode::Sync) {
            // The mode is looked at again for each byte: the 0xAA may come in the middle of a
            // packet, and what follows it is already frame data.
            on_sync_byte(bytes[i++]);
            continue;
        }
        if(rx_mode_ != RxMode::Frames) return;
        // Takes only what the present frame lacks. With 1000 of 1024 bytes collected and 100
        // arriving, 24 complete the frame and the other 76 begin the next one.
        size_t n = std::min(kFrameSize - rx_frame_.size(), bytes.size() - i);
        rx_frame_.insert(rx_frame_.end(), bytes.begin() + (long)i, bytes.begin() + (long)(i + n));
        i += n;
        if(rx_frame_.size() == kFrameSize) {
            on_frame();
            rx_frame_.clear();
        }
    }
}

void Coprocessor::on_sync_byte(uint8_t byte) {
    // The bytes vanish without an answer, and the mode stays Sync, so the handshake can go on once
    // the fault is off.
    if(faults_.no_answer) return;
    // The late fault delays the answer and not the reception: late 250 gives a release 250000 us
    // from now.
    uint64_t release = now_ + (uint64_t)faults_.late_ms * 1000;
    if(byte == kLeaderStep0) {
        seen_leader_ = true;
        sync_queue_.push_back(TxItem{{kLeaderStep0}, release, false, false, false, false});
        return;
    }
    // An 0xAA counts only after a 0x55. From here on the device may send frames, so reception
    // switches at once, while our side waits in AwaitAa until pump has sent the answer.
    if(byte == kLeaderStep1 && seen_leader_) {
        sync_queue_.push_back(TxItem{{kLeaderStep1}, release, false, false, false, true});
        rx_mode_ = RxMode::Frames;
        tx_phase_ = TxPhase::AwaitAa;
        rx_frame_.clear();
        // Our announcements go before anything else that waits.
        std::vector<TxItem> announcements;
        for(uint8_t ch = 0; ch < IntercomChannelIdMeta; ch++) {
            // Bit n of open_channels allows channel n to be announced; the other channels stay
            // silent.
            if(!(config_.open_channels & (1u << ch))) continue;
            const uint8_t meta[2] = {IntercomMetaTypeChannelReady, ch};
            Frame frame = frame_build(IntercomChannelIdMeta, meta);
            announcements.push_back(TxItem{{frame.begin(), frame.end()}, release, true, true, false, false});
        }
        frame_queue_.insert(frame_queue_.begin(), announcements.begin(), announcements.end());
        return;
    }
    stray_bytes_++;
}

void Coprocessor::on_frame() {
    Frame frame;
    std::copy(rx_frame_.begin(), rx_frame_.end(), frame.begin());
    // Counts whole frames received, including those that the checks below refuse.
    frames_rx_++;
    // A frame from the device shows that its reception runs again.
    if(tx_phase_ == TxPhase::Quiet) tx_phase_ = TxPhase::Frames;
    FrameStatus status = frame_validate(frame);
    // Read before the frame is known to be good, and until then used only for the log text.
    uint8_t channel = frame[0];
    uint16_t size = frame_data_size(frame);
    if(status != FrameStatusValid) {
        framing_errors_++;
        const char* why = status == FrameStatusBadSize ? "data_size above 1019" : "wrong check value";
        sim_log("framing error: %s (channel %u, data_size %u)", why, channel, size);
        // Bad frames are traced with the reason but left out of the channel statistics, because
        // their channel and size cannot be relied on.
        trace_frame(DirectionRx, frame.data(), kFrameSize, why);
        return;
    }
    if(channel >= IntercomChannelIdMax) {
        framing_errors_++;
        sim_log("framing error: channel id %u", channel);
        trace_frame(DirectionRx, frame.data(), kFrameSize, "no such channel");
        return;
    }
    count_frame(stats_[channel], DirectionRx, size, now_);
    trace_frame(DirectionRx, frame.data(), kFrameSize, nullptr);
    std::span<const uint8_t> payload(frame.data() + kFrameDataOffset, size);
    // An empty frame passes the format checks and is counted, but carries no message, so the
    // channel's handler does not have to expect an empty payload.
    if(size == 0) {
        channel_protocol_error(channel, "empty frame");
        return;
    }
    if(channel == IntercomChannelIdMeta) {
        on_meta(payload);
    } else {
        channels_.on_frame(channel, payload);
    }
}

void Coprocessor::on_meta(std::span<const uint8_t> payload) {
    if(payload.size() != 2) {
        channel_protocol_error(IntercomChannelIdMeta, "message of " + std::to_string(payload.size()) + " bytes");
        return;
    }
    if(payload[0] != IntercomMetaTypeChannelReady) {
        sim_log("Meta: message type %u ignored", payload[0]);
        return;
    }
    uint8_t channel = payload[1];
    if(channel >= IntercomChannelIdMeta) {
        channel_protocol_error(IntercomChannelIdMeta, "ChannelReady for channel " + std::to_string(channel));
        return;
    }
    // Taken before the bit is set, so that a repeated announcement does not send the switch
    // position again.
    bool first = !(device_channels_ & (1u << channel));
    device_channels_ |= (uint16_t)(1u << channel);
    sim_log("device ready: %s", channel_name(channel));
    // The device learns the switch position only from us; it comes before
    // any input that waited for the channel.
    if(channel == IntercomChannelIdInput && first && switch_position_ >= 0) {
        InputMessage message = input_switch_message((uint8_t)switch_position_);
        queue_frame(IntercomChannelIdInput, message, false, false);
    }
    // Messages kept by channel_send leave in the order they came. The bit is already set, so later
    // ones go straight to the frame queue behind them.
    auto& waiting = waiting_[channel];
    while(!waiting.empty()) {
        queue_frame(channel, waiting.front(), false, false);
        waiting.pop_front();
    }
}

// The usual way to send a message: it is queued at once if the device has announced the channel
// and otherwise waits for on_meta. The caller gets no error when an old message is dropped.
void Coprocessor::channel_send(uint8_t channel, std::vector<uint8_t> payload) {
    if(device_channels_ & (1u << channel)) {
        queue_frame(channel, payload, false, false);
        return;
    }
    auto& waiting = waiting_[channel];
    if(waiting.size() >= kWaitingMax) {
        sim_log("%s: the device has not announced the channel; oldest waiting message dropped", channel_name(channel));
        waiting.pop_front();
    }
    waiting.push_back(std::move(payload));
}

void Coprocessor::channel_send_later(uint8_t channel, std::vector<uint8_t> payload, uint64_t delay_us) {
    Timed timed{now_ + delay_us, channel, std::move(payload)};
    // Keeps timed_ sorted by due time, so pump and next_deadline need only its front. upper_bound
    // places a message behind others with the same time, which keeps their order.
    auto at = std::upper_bound(timed_.begin(), timed_.end(), timed.due_us,
                               [](uint64_t due, const Timed& t) { return due < t.due_us; });
    timed_.insert(at, std::move(timed));
}

void Coprocessor::channel_protocol_error(uint8_t channel, const std::string& why) {
    protocol_errors_++;
    sim_log("%s: %s, dropped", channel_name(channel), why.c_str());
}

// Puts the frame at the end of the queue without asking whether the channel was announced; callers
// that care go through channel_send. The late fault is applied here, so the release time is fixed
// when the frame is queued.
void Coprocessor::queue_frame(uint8_t channel, std::span<const uint8_t> payload, bool announce, bool bulk) {
    Frame frame = frame_build(channel, payload);
    frame_queue_.push_back(
        TxItem{{frame.begin(), frame.end()}, now_ + (uint64_t)faults_.late_ms * 1000, true, announce, bulk, false});
}

void Coprocessor::pump(uint64_t now_us) {
    now_ = now_us;
    // Before the pull, everything we sent is in the device's receiver.
    const bool delivered = !taken_ || *taken_ >= data_out_;
    if(pull_at_us_ && now_ >= *pull_at_us_ && dev_ready_ && delivered) {
        pull_at_us_.reset();
        // If the line is already low no second packet is sent, but the pulse is measured again
        // from now.
        if(own_request_ == 1) send_line(LinkLineRequest, 0);
        own_request_ = 0;
        request_release_us_ = now_ + kRequestPulseUs;
    }
    if(request_release_us_ && now_ >= *request_release_us_) {
        request_release_us_.reset();
        own_request_ = 1;
        send_line(LinkLineRequest, 1);
    }
    if(tx_phase_ == TxPhase::Quiet && quiet_until_us_ && now_ >= *quiet_until_us_) tx_phase_ = TxPhase::Frames;
    channels_.on_time(now_);
    rom_.on_time(now_);
    for(RomLoader::Burst& burst : rom_.take_output()) packet_append_usart2(out_, burst.rate, burst.bytes);
    // Sent through channel_send, so a message that falls due before its channel is announced still
    // waits. This comes before the loop below so that it can leave in the same pass.
    while(!timed_.empty() && timed_.front().due_us <= now_) {
        Timed timed = std::move(timed_.front());
        timed_.pop_front();
        channel_send(timed.channel, std::move(timed.payload));
    }
    // Stops when the output buffer is full or the device has READY at 0; the queues keep their
    // contents and a later pump goes on.
    while(out_.size() < kOutHighWater && dev_ready_ && dev_reset_ && !rom_boot_) {
        if(!sync_queue_.empty()) {
            // Only the front is tested. An item that is not due holds back those behind it, which
            // keeps the order.
            if(sync_queue_.front().release_us > now_) break;
            send_item(sync_queue_.front());
            sync_queue_.pop_front();
            continue;
        }
        // Handshake answers have passed by now; frames wait until the quiet time is over.
        if(tx_phase_ != TxPhase::Frames) break;
        if(faults_.no_answer) {
            // With this fault on, frames are lost and not saved up, so turning it off does not
            // release a flood of old messages.
            dropped_frames_ += frame_queue_.size();
            frame_queue_.clear();
            bulk_finish(false, "the no-answer fault is on");
            break;
        }
        // A bulk frame is made only when nothing else waits, so ordinary messages go between bulk
        // frames and at most one of these is queued at a time.
        if(frame_queue_.empty() && bulk_ && bulk_->queued < bulk_->total) {
            std::vector<uint8_t> payload(kFrameDataMax);
            uint64_t seq = bulk_->queued;
            for(size_t i = 0; i < payload.size(); i++) payload[i] = (uint8_t)(i + seq);
            // The first four bytes are overwritten with the frame number, lowest byte first, so a
            // receiver can spot a gap. Frame 258 starts with 02 01 00 00, and the pattern goes on
            // with (uint8_t)(4 + 258) = 6.
            for(size_t i = 0; i < 4; i++) payload[i] = (uint8_t)(seq >> (8 * i));
            queue_frame(bulk_->channel, payload, false, true);
            bulk_->queued++;
        }
        if(frame_queue_.empty() || frame_queue_.front().release_us > now_) break;
        // Taken out of the queue first, because sending the last bulk frame calls the caller's
        // done, which must not find a half-handled item there.
        TxItem item = std::move(frame_queue_.front());
        frame_queue_.pop_front();
        send_item(item);
    }
}

void Coprocessor::send_item(TxItem& item) {
    if(!item.frame) {
        packet_append_data(out_, item.bytes);
        data_out_ += item.bytes.size();
        if(item.sync_aa) {
            tx_phase_ = TxPhase::Quiet;
            quiet_until_us_.reset();
            // The total up to and including this 0xAA. If it is 5000 and the device has reported
            // 4096, the quiet time has not begun.
            quiet_after_taken_ = data_out_;
            quiet_timer_ = 0;
            if(device_timers_) {
                // Ids of this connection never repeat, so the answer of an
                // earlier handshake's timer cannot end this quiet time.
                if(++last_timer_ == kTimerKeptId) ++last_timer_;
                quiet_timer_ = last_timer_;
                packet_append_timer_request(out_, TimerRequest{quiet_timer_, kQuietAfterSyncMs});
            }
            // Does nothing if a device timer was asked for above, since quiet_timer_ is then set
            // and its answer ends the quiet time.
            start_quiet_time();
            in_sync_ = true;
            ever_synced_ = true;
            syncs_++;
            sim_log("in sync (#%" PRIu64 ")", syncs_);
        }
        return;
    }
    std::string note;
    size_t size = kFrameSize;
    if(faults_.corrupt_check > 0) {
        faults_.corrupt_check--;
        // Flipping all bits makes sure that the check differs. The item itself is changed, so the
        // trace shows the frame as bad too.
        item.bytes[kFrameCheckOffset] ^= 0xFF;
        item.bytes[kFrameCheckOffset + 1] ^= 0xFF;
        note = "fault: wrong check";
    }
    if(faults_.lose_bytes > 0) {
        // Bytes are cut from the end of this one frame: a count of 24 sends 1000 of 1024 bytes.
        // The fault then clears itself.
        size_t lost = std::min<size_t>(faults_.lose_bytes, kFrameSize);
        faults_.lose_bytes = 0;
        size -= lost;
        if(!note.empty()) note += ", ";
        note += "fault: last " + std::to_string(lost) + " bytes lost";
    }
    packet_append_data(out_, std::span<const uint8_t>(item.bytes.data(), size));
    // Adds what really went out, without the lost bytes, so that it can be compared with the total
    // the device reports as taken.
    data_out_ += size;
    frames_tx_++;
    last_frame_tx_us_ = now_;
    uint8_t channel = item.bytes[0];
    if(channel < IntercomChannelIdMax) {
        // The size is stored low byte first: 2c 01 is 0x2c + 0x01 * 256 = 300.
        count_frame(stats_[channel], DirectionTx, (uint16_t)(item.bytes[1] | (item.bytes[2] << 8)), now_);
    }
    trace_frame(DirectionTx, item.bytes.data(), size, note.empty() ? nullptr : note.c_str());
    if(item.bulk && bulk_) {
        // sent counts frames handed to the link and queued those built; the transfer is done when
        // sent reaches the total.
        bulk_->sent++;
        if(bulk_->sent == bulk_->total) bulk_finish(true, "");
    }
}

// Once the device has taken our 0xAA (at once for a device side that does
// not report what it took).
void Coprocessor::start_quiet_time() {
    // Safe to call repeatedly: a quiet time already running is not extended by further reports.
    if(tx_phase_ != TxPhase::Quiet || quiet_until_us_ || quiet_timer_ != 0) return;
    if(taken_ && *taken_ < quiet_after_taken_) return;
    quiet_until_us_ = now_ + kQuietAfterSyncUs;
}

void Coprocessor::trace_frame(Direction dir, const uint8_t* bytes, size_t sent, const char* note) {
    if(!trace_on_) return;
    Frame frame;
    // Copies a whole frame, so bytes must point to kFrameSize bytes even when fewer were sent;
    // sent only serves the note at the end of the line.
    memcpy(frame.data(), bytes, kFrameSize);
    uint16_t size = frame_data_size(frame);
    bool ok = frame_validate(frame) == FrameStatusValid;
    char head[128];
    snprintf(head, sizeof(head), "%" PRIu64 " us %s %s size %u check %s", now_, dir == DirectionRx ? "rx" : "tx",
             channel_name(frame[0]), size, ok ? "ok" : "bad");
    std::string line = head;
    // A frame with 40 data bytes shows 16, and a size field beyond the data area is cut as well,
    // so the loop below stays inside the frame.
    size_t shown = std::min<size_t>(std::min<size_t>(size, kFrameDataMax), kTraceHexBytes);
    if(ok && frame[0] < IntercomChannelIdMax) {
        // A channel may show fewer bytes than that. It is asked only for a valid frame, because it
        // gets the payload by its size field.
        shown = std::min(shown, channels_.trace_hex_limit(frame[0], {frame.data() + kFrameDataOffset, size}));
    }
    if(shown > 0) line += ":";
    for(size_t i = 0; i < shown; i++) {
        char hex[4];
        snprintf(hex, sizeof(hex), " %02x", frame[kFrameDataOffset + i]);
        line += hex;
    }
    if(ok && frame[0] < IntercomChannelIdMax && size > 0) {
        std::span<const uint8_t> payload(frame.data() + kFrameDataOffset, size);
        std::string what = channels_.describe(frame[0], payload);
        if(!what.empty()) line += " | " + what;
    }
    if(sent != kFrameSize) line += " | sent " + std::to_string(sent) + " of 1024 bytes";
    if(note) line += std::string(" | ") + note;
    trace_ring_.push_back(line);
    if(trace_ring_.size() > kTraceRingMax) trace_ring_.pop_front();
    if(config_.trace_file) {
        fputs(line.c_str(), config_.trace_file);
        fputc('\n', config_.trace_file);
        // Flushed after each line, so the file is up to date even if the process ends abruptly.
        fflush(config_.trace_file);
    }
}

void Coprocessor::bulk_finish(bool ok, const std::string& why) {
    if(!bulk_) return;
    Reply reply;
    if(ok) {
        reply.line("sent: " + std::to_string(bulk_->sent) + " frames in " + std::to_string(now_ - bulk_->start_us) +
                   " us");
    } else {
        reply.fail("bulk stopped after " + std::to_string(bulk_->sent) + " of " + std::to_string(bulk_->total) +
                   " frames: " + why);
        // Frames already queued would otherwise still go out after the caller was told that the
        // transfer had stopped.
        std::erase_if(frame_queue_, [](const TxItem& item) { return item.bulk; });
    }
    // done is moved out and bulk_ cleared before the call, so that the callback finds no transfer
    // running and may start a new one.
    ReplyDone done = std::move(bulk_->done);
    bulk_.reset();
    if(done) done(reply);
}

// Stops our frames at once but delays the pull of the request line, which pump carries out. With
// the last frame sent at 10000 us and now at 12000, the pull is due at 15000; with no recent frame
// it is due now.
void Coprocessor::request_resync(uint64_t now) {
    sim_log("asking the device for a handshake");
    in_sync_ = false;
    tx_phase_ = TxPhase::Sync;
    // Frames the device is still sending are taken whole; the handshake
    // begins with the first 0x55 at a frame boundary.
    if(rx_mode_ == RxMode::Frames) {
        drop_handshake_items();
        resync_at_boundary_ = true;
    } else {
        enter_sync("resync requested by us");
    }
    // Our last frames must be in the device's receiver before it stops
    // reception for the handshake, or their bytes meet its leader polling:
    // the pull waits until the device side reports them all taken, and then
    // until they have settled.
    pull_at_us_ = std::max(now, last_frame_tx_us_ + kSettleBeforePullUs);
}

std::optional<uint64_t> Coprocessor::next_deadline() const {
    std::optional<uint64_t> next;
    auto consider = [&](uint64_t t) {
        // Times already reached are left out. Pump has had its chance at those, and what still
        // waits needs another event, such as READY or a report of bytes taken; returning them
        // would make the caller spin.
        if(t > now_ && (!next || t < *next)) next = t;
    };
    if(request_release_us_) consider(*request_release_us_);
    if(!timed_.empty()) consider(timed_.front().due_us);
    if(auto due = channels_.next_deadline()) consider(*due);
    if(auto due = rom_.next_deadline()) consider(*due);
    if(pull_at_us_ && dev_ready_) consider(*pull_at_us_);
    if(tx_phase_ == TxPhase::Quiet && quiet_until_us_) consider(*quiet_until_us_);
    // While READY is 0 nothing in these queues can leave, so their times are no reason to wake up;
    // the LINE packet that raises READY runs pump itself. The fronts are enough, since the queues
    // are served in order.
    if(dev_ready_) {
        if(!sync_queue_.empty()) consider(sync_queue_.front().release_us);
        if(!frame_queue_.empty()) consider(frame_queue_.front().release_us);
    }
    return next;
}

}  // namespace coproc
