/*
 * Plays the far end of the serial link from a host thread. The USART callback queues the device's
 * bytes with their tick; run() drains that queue through on_byte(), which either answers the
 * handshake or gathers 1024-byte frames, and then offers queued replies to the chip's receiver.
 * Test calls that touch this shared state take the mutex m_, and the waiting ones sleep on one
 * condition variable. attach() comes first, since it installs the callbacks and starts the thread.
 */
#include "intercom_test_peer.h"

#include <chip/bus.h>
#include <chip/models.h>
#include <chip/regs.h>

#include <kernel/host.h>
#include <kernel/kernel.h>

#include <algorithm>
#include <chrono>

namespace intercom_test {

namespace {

constexpr size_t kFrame = 1024;
// What is left of a frame after the 3-byte head (channel, size low, size high) and the 2-byte
// check: 1024 - 3 - 2.
constexpr size_t kData = 1019;
constexpr uint32_t kUsart1 = 0;
constexpr uint32_t kPortA = 0;
constexpr uint32_t kRequestPin = 0;
constexpr uint32_t kAttemptGapTicks = 250;

}  // namespace

// Works from the most significant bit down with a start value of 0, folding in 0x0007 when a 1
// leaves the top. The single byte 0x01 enters as 0x0100, reaches 0x8000 after seven shifts and
// gives 0x0007 on the eighth.
uint16_t check_bitwise(const uint8_t* data, size_t size) {
    uint16_t crc = 0;
    for(size_t i = 0; i < size; ++i) {
        crc ^= (uint16_t)(data[i] << 8);
        for(int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) ? (uint16_t)((crc << 1) ^ 0x0007) : (uint16_t)(crc << 1);
    }
    return crc;
}

std::vector<uint8_t> make_frame(uint8_t channel, const std::vector<uint8_t>& payload, uint8_t fill) {
    std::vector<uint8_t> frame(kFrame, fill);
    frame[0] = channel;
    frame[1] = (uint8_t)(payload.size() & 0xFF);
    frame[2] = (uint8_t)(payload.size() >> 8);
    std::copy(payload.begin(), payload.end(), frame.begin() + 3);
    // The check covers the head and the payload but not the fill. For 300 payload bytes the size
    // is stored as 0x2C, 0x01 and 303 bytes are checked.
    uint16_t check = check_bitwise(frame.data(), std::min(payload.size(), kData) + 3);
    frame[1022] = (uint8_t)(check & 0xFF);
    frame[1023] = (uint8_t)(check >> 8);
    return frame;
}

void Peer::attach(std::function<SyncAnswer(int attempt)> answer) {
    answer_ = std::move(answer);
    // The board's pull-up on the open-drain request line.
    chip_gpio_drive(kPortA, kRequestPin, true);
    chip_usart_attach(kUsart1, {[this](uint8_t byte) {
                          KernHostHeapScope host_heap;
                          std::lock_guard<std::mutex> guard(m_);
                          from_device_.push_back({byte, (uint32_t)kern_tick_count()});
                          cv_.notify_all();
                      }});
    chip_usart_set_rx_space_callback(kUsart1, [this] { chatter(); });
    thread_ = std::thread([this] { run(); });
    // run() has no exit, so this Peer has to live until the process ends.
    thread_.detach();
}

void Peer::echo(uint8_t byte) { to_device_.push_back(byte); }

// Also from the chip's receiver when it has room again, under the chip lock.
void Peer::chatter() {
    if(!chatter_) return;
    if(chip_read32(CHIP_USART1_BASE + CHIP_USART_CR3) & CHIP_USART_CR3_DMAR) {
        chatter_ = false;
        return;
    }
    static const uint8_t filler[16] = {};
    chip_usart_receive(kUsart1, filler, sizeof filler);
}

// With the lock held.
void Peer::on_byte(uint8_t byte, uint32_t sent_tick) {
    if(sync_mode_) {
        // Unsigned subtraction keeps the gap right when the tick counter wraps. A leader at tick
        // 1250 after a sync byte at 1000 still belongs to the same attempt; one at 1251 starts the
        // next.
        if(byte == 0x55 && (attempt_ < 0 || sent_tick - last_sync_byte_tick_ > kAttemptGapTicks)) ++attempt_;
        last_sync_byte_tick_ = sent_tick;
        SyncAnswer answer = answer_ ? answer_(std::max(attempt_, 0)) : SyncAnswer::Full;
        if(byte == 0x55 && pulse_armed_) {
            pulse_armed_ = false;
            pulse_now_ = true;
            stay_in_sync_ = true;
        }
        if(byte == 0x55 && answer != SyncAnswer::NoAnswer) echo(0x55);
        if(byte == 0xAA && answer == SyncAnswer::FullThenChatter) {
            echo(0xAA);
            chatter_ = true;  // stays in sync mode for the device's next attempt
            ++synced_;
            cv_.notify_all();
        }
        if(byte == 0xAA && answer == SyncAnswer::Full) {
            echo(0xAA);
            // Normally false, which turns the next byte into the start of a frame. With a second
            // request pending it stays true, so that the following handshake is answered too.
            sync_mode_ = stay_in_sync_;
            stay_in_sync_ = false;
            partial_.clear();
            ++synced_;
            cv_.notify_all();
        }
        return;
    }
    partial_.push_back(byte);
    // Frames have no start marker, so alignment rests on counting from the handshake, where
    // partial_ is emptied.
    if(partial_.size() < kFrame) return;
    Frame f;
    f.channel_id = partial_[0];
    f.data_size = (uint16_t)(partial_[1] | (partial_[2] << 8));
    size_t n = std::min<size_t>(f.data_size, kData);
    f.data.assign(partial_.begin() + 3, partial_.begin() + 3 + (ptrdiff_t)n);
    uint16_t check = (uint16_t)(partial_[1022] | (partial_[1023] << 8));
    // A size above 1019 fails here whatever the check says; the clipped n keeps the reads inside
    // the 1022 bytes before the check.
    f.check_ok = f.data_size <= kData && check == check_bitwise(partial_.data(), n + 3);
    frames_.push_back(std::move(f));
    partial_.clear();
    cv_.notify_all();
}

void Peer::run() {
    std::vector<uint8_t> chunk;
    bool pulse = false;
    for(;;) {
        {
            std::unique_lock<std::mutex> lock(m_);
            cv_.wait_for(lock, std::chrono::microseconds(500),
                         [this] { return !from_device_.empty() || !to_device_.empty(); });
            while(!from_device_.empty()) {
                const Sent sent = from_device_.front();
                from_device_.pop_front();
                on_byte(sent.byte, sent.tick);
            }
            chunk.assign(to_device_.begin(), to_device_.begin() + (ptrdiff_t)std::min<size_t>(to_device_.size(), 4096));
            pulse = pulse_now_;
            pulse_now_ = false;
        }
        // Outside the lock: the chip's line watches run under the chip's own.
        // A separate edge: the request that started this handshake may still
        // hold the line low (the device answers within its pulse).
        if(pulse) {
            // Waits for the line to be high, for up to 1000 polls of 100 us, because pulling a
            // line that is already low makes no edge.
            for(int i = 0; i < 1000 && !chip_gpio_level(kPortA, kRequestPin); ++i) {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            chip_gpio_drive(kPortA, kRequestPin, false);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            chip_gpio_drive(kPortA, kRequestPin, true);
        }
        if(!chunk.empty()) {
            size_t taken = chip_usart_receive(kUsart1, chunk.data(), chunk.size());
            std::lock_guard<std::mutex> guard(m_);
            // Only the accepted bytes go; the rest is offered again next round. Callers may have
            // appended meanwhile, but at the back, so the front still matches the chunk.
            to_device_.erase(to_device_.begin(), to_device_.begin() + (ptrdiff_t)taken);
            if(to_device_.empty()) cv_.notify_all();
        }
        chatter();
    }
}

bool Peer::wait_synced(int count, int timeout_ms) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return synced_ >= count; });
}

int Peer::synced_count() {
    std::lock_guard<std::mutex> guard(m_);
    return synced_;
}

int Peer::attempts() {
    std::lock_guard<std::mutex> guard(m_);
    return attempt_ + 1;
}

std::vector<Frame> Peer::frames() {
    std::lock_guard<std::mutex> guard(m_);
    return frames_;
}

bool Peer::wait_frames(size_t count, int timeout_ms) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return frames_.size() >= count; });
}

// A frame still being gathered stays in partial_ and is listed once complete.
void Peer::clear_frames() {
    std::lock_guard<std::mutex> guard(m_);
    frames_.clear();
}

void Peer::send_raw(const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> guard(m_);
    to_device_.insert(to_device_.end(), bytes.begin(), bytes.end());
    cv_.notify_all();
}

void Peer::send(uint8_t channel, const std::vector<uint8_t>& payload, uint8_t fill) {
    send_raw(make_frame(channel, payload, fill));
}

void Peer::announce(uint8_t channel) { send(10, {0, channel}); }

bool Peer::wait_sent(int timeout_ms) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return to_device_.empty(); });
}

void Peer::request_resync() {
    {
        // Sync mode is entered before the pulse; otherwise the device's first leader could be
        // counted into a frame.
        std::lock_guard<std::mutex> guard(m_);
        sync_mode_ = true;
        partial_.clear();
    }
    chip_gpio_drive(kPortA, kRequestPin, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    chip_gpio_drive(kPortA, kRequestPin, true);
}

void Peer::request_resync_during_next_attempt() {
    std::lock_guard<std::mutex> guard(m_);
    pulse_armed_ = true;
}

void Peer::set_ready(bool ready) { chip_usart_set_peer_ready(kUsart1, ready); }

}  // namespace intercom_test
