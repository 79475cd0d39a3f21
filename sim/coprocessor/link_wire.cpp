/*
 * Writes and reads the packets of the device link. The append functions add whole packets to the
 * end of a buffer the caller owns, with packet_append laying down the header for all of them. On
 * the way in, PacketReader gathers socket bytes until a packet is complete, and the body parsers
 * decode what next() handed out.
 */
#include "link_wire.h"

#include <algorithm>

namespace coproc {

void packet_append(std::vector<uint8_t>& out, uint8_t type, std::span<const uint8_t> body) {
    out.push_back(type);
    out.push_back((uint8_t)(body.size() & 0xFF));
    out.push_back((uint8_t)(body.size() >> 8));
    out.insert(out.end(), body.begin(), body.end());
}

void packet_append_data(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
    // Empty input writes no packet; 5000 bytes become two, with bodies of 4096 and 904.
    while(!bytes.empty()) {
        size_t n = bytes.size() > kPacketBodyMax ? kPacketBodyMax : bytes.size();
        packet_append(out, PacketTypeData, bytes.first(n));
        bytes = bytes.subspan(n);
    }
}

void packet_append_line(std::vector<uint8_t>& out, uint8_t line, uint8_t level) {
    const uint8_t body[2] = {line, level};
    packet_append(out, PacketTypeLine, body);
}

void packet_append_taken(std::vector<uint8_t>& out, uint64_t total) {
    uint8_t body[kTakenBodySize];
    // Lowest byte first: a total of 0x0102 gives 02 01 and six zeros.
    for(size_t i = 0; i < kTakenBodySize; i++) body[i] = (uint8_t)(total >> (8 * i));
    packet_append(out, PacketTypeTaken, body);
}

uint64_t packet_taken_total(std::span<const uint8_t> body) {
    uint64_t total = 0;
    for(size_t i = 0; i < kTakenBodySize && i < body.size(); i++) total |= (uint64_t)body[i] << (8 * i);
    return total;
}

namespace {

void put_u32(uint8_t* at, uint32_t value) {
    for(size_t i = 0; i < 4; i++) at[i] = (uint8_t)(value >> (8 * i));
}

uint32_t get_u32(const uint8_t* at) {
    uint32_t value = 0;
    for(size_t i = 0; i < 4; i++) value |= (uint32_t)at[i] << (8 * i);
    return value;
}

}  // namespace

void packet_append_usart2(std::vector<uint8_t>& out, uint32_t rate, std::span<const uint8_t> bytes) {
    // Runs once even for no bytes, so an empty call still sends a packet carrying just the rate.
    // Each piece repeats the rate and holds at most 4092 bytes, which together with the rate fill
    // kPacketBodyMax.
    do {
        const size_t n = std::min(bytes.size(), kPacketBodyMax - kUsart2HeaderSize);
        std::vector<uint8_t> body(kUsart2HeaderSize + n);
        put_u32(body.data(), rate);
        std::copy(bytes.begin(), bytes.begin() + (long)n, body.begin() + kUsart2HeaderSize);
        packet_append(out, PacketTypeUsart2, body);
        bytes = bytes.subspan(n);
    } while(!bytes.empty());
}

bool packet_usart2(std::span<const uint8_t> body, uint32_t* rate, std::span<const uint8_t>* bytes) {
    // A body of exactly four bytes passes with empty `bytes`. The span points into `body`, so it
    // must not outlive it.
    if(body.size() < kUsart2HeaderSize) return false;
    *rate = get_u32(body.data());
    *bytes = body.subspan(kUsart2HeaderSize);
    return true;
}

void packet_append_timer_request(std::vector<uint8_t>& out, TimerRequest request) {
    uint8_t body[8];
    put_u32(body, request.id);
    put_u32(body + 4, request.ms);
    packet_append(out, PacketTypeTimer, body);
}

void packet_append_timer_answer(std::vector<uint8_t>& out, uint32_t id) {
    uint8_t body[4];
    put_u32(body, id);
    packet_append(out, PacketTypeTimer, body);
}

bool packet_timer_request(std::span<const uint8_t> body, TimerRequest* request) {
    // Requests and answers share the TIMER type; the body size tells them apart.
    if(body.size() != 8) return false;
    request->id = get_u32(body.data());
    request->ms = get_u32(body.data() + 4);
    return true;
}

bool packet_timer_answer(std::span<const uint8_t> body, uint32_t* id) {
    if(body.size() != 4) return false;
    *id = get_u32(body.data());
    return true;
}

void PacketReader::feed(std::span<const uint8_t> bytes) {
    // Consumed bytes are dropped here, not in next(): for free when nothing is left over,
    // otherwise once more than 64 KiB has piled up, so small packets do not shift the buffer each
    // time.
    if(offset_ > 0 && offset_ == buffer_.size()) {
        buffer_.clear();
        offset_ = 0;
    } else if(offset_ > 65536) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + (long)offset_);
        offset_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

bool PacketReader::next(Packet& packet) {
    for(;;) {
        size_t available = buffer_.size() - offset_;
        if(available < kPacketHeaderSize) return false;
        const uint8_t* p = buffer_.data() + offset_;
        size_t length = (size_t)(p[1] | (p[2] << 8));
        // Nothing is consumed until the whole body is there, so the caller can try again after the
        // next feed().
        if(available < kPacketHeaderSize + length) return false;
        offset_ += kPacketHeaderSize + length;
        // offset_ already stands past the body, so the loop goes on with the next header. A length
        // of 5000 skips 5003 bytes.
        if(length > kPacketBodyMax) {
            bad_++;
            continue;
        }
        packet.type = p[0];
        packet.body.assign(p + kPacketHeaderSize, p + kPacketHeaderSize + length);
        return true;
    }
}

}  // namespace coproc
