// The socket between a device process and this simulator: packets of
// 1 byte type, 2 bytes length (little-endian), then `length` bytes.
//   DATA (1): bytes on the serial wire, in order.
//   LINE (2): [line, level] for RESET, BOOT_SELECT, REQUEST and READY.
//   TAKEN (3): from the device side only, 8 bytes little-endian: how many
//     DATA bytes of this connection the device's receiver has taken so far.
//     Written to the socket is not received: a slow device process leaves
//     them waiting in the socket or in its port, where real bytes would
//     already be in its receiver.
//   TIMER (4): from the simulator, 8 bytes [id, ms], each 4 bytes
//     little-endian: the device side answers TIMER [id] (4 bytes) once `ms`
//     of the device's own time have passed since its receiver took every
//     DATA byte sent before the request. The device's time stands still
//     while the host holds a slow device process up, so a wait that the
//     simulator must outlast on the device (its reception restart after the
//     handshake) is timed on the device's clock. A device side that keeps
//     such timers says so with TIMER [0] right after the connection; with
//     any other the simulator counts its own time.
//   USART2 (5): bytes on the second serial line (the co-processor's ROM boot
//     loader), both ways: 4 bytes little-endian, the rate in bits a second
//     they were sent at, then the bytes. A receiver at another rate takes
//     them garbled (uart_line.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace coproc {

enum PacketType : uint8_t {
    PacketTypeData = 0x01,
    PacketTypeLine = 0x02,
    PacketTypeTaken = 0x03,
    PacketTypeTimer = 0x04,
    PacketTypeUsart2 = 0x05,
};

enum LinkLine : uint8_t {
    LinkLineReset = 0,
    LinkLineBootSelect = 1,
    LinkLineRequest = 2,
    LinkLineReady = 3,
};

constexpr size_t kPacketHeaderSize = 3;
constexpr size_t kTakenBodySize = 8;
constexpr size_t kPacketBodyMax = 4096;

struct Packet {
    uint8_t type = 0;
    std::vector<uint8_t> body;
};

// Appends one packet; bodies longer than kPacketBodyMax must be split by the
// caller (packet_append_data does that for DATA).
void packet_append(std::vector<uint8_t>& out, uint8_t type, std::span<const uint8_t> body);
void packet_append_data(std::vector<uint8_t>& out, std::span<const uint8_t> bytes);
void packet_append_line(std::vector<uint8_t>& out, uint8_t line, uint8_t level);
void packet_append_taken(std::vector<uint8_t>& out, uint64_t total);
// The count of a TAKEN body of kTakenBodySize bytes.
uint64_t packet_taken_total(std::span<const uint8_t> body);

// TIMER: the simulator's request, and the device side's answer (id 0: it
// keeps timers).
struct TimerRequest {
    uint32_t id = 0;
    uint32_t ms = 0;
};
constexpr uint32_t kTimerKeptId = 0;
void packet_append_timer_request(std::vector<uint8_t>& out, TimerRequest request);
void packet_append_timer_answer(std::vector<uint8_t>& out, uint32_t id);
// False for a body of the wrong size.
bool packet_timer_request(std::span<const uint8_t> body, TimerRequest* request);
bool packet_timer_answer(std::span<const uint8_t> body, uint32_t* id);

// USART2: bytes sent at `rate`, split into packets of at most kPacketBodyMax.
constexpr size_t kUsart2HeaderSize = 4;
void packet_append_usart2(std::vector<uint8_t>& out, uint32_t rate, std::span<const uint8_t> bytes);
// False for a body too short to hold the rate.
bool packet_usart2(std::span<const uint8_t> body, uint32_t* rate, std::span<const uint8_t>* bytes);

// Splits the incoming byte stream into packets. A length above the limit is
// counted as bad and its body skipped, so one bad header does not lose the
// packets after it.
class PacketReader {
public:
    void feed(std::span<const uint8_t> bytes);
    bool next(Packet& packet);
    uint64_t bad_packets() const { return bad_; }

private:
    std::vector<uint8_t> buffer_;
    size_t offset_ = 0;
    uint64_t bad_ = 0;
};

}  // namespace coproc
