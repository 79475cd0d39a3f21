// Fuzzes what comes from outside: the link socket's byte stream (packets,
// handshake bytes, frames for every channel) and control lines.
#include <cstddef>
#include <cstdint>
#include <string>

#include "coprocessor.h"
#include "link_frame.h"
#include "link_wire.h"
#include "sim_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace coproc;
    sim_log_set_quiet(true);
    Coprocessor core(Config{});
    uint64_t now = 0;
    core.link_up(now);
    // A handshake first, so that frames reach the channel handlers.
    std::vector<uint8_t> start;
    const uint8_t leaders[] = {0x55, 0xAA};
    packet_append_data(start, std::span<const uint8_t>(leaders, 1));
    packet_append_data(start, std::span<const uint8_t>(leaders + 1, 1));
    core.on_link_bytes(start, now);
    // Chunks: a selector byte, a 16-bit length (little-endian; cut at the
    // end of the input), then the chunk, so that messages of any exact size
    // can follow one another.
    size_t i = 0;
    while(i + 3 <= size) {
        uint8_t selector = data[i];
        size_t length = std::min<size_t>(data[i + 1] | data[i + 2] << 8, size - i - 3);
        std::span<const uint8_t> chunk(data + i + 3, length);
        i += 3 + length;
        now += (selector >> 3) * 1000;
        switch(selector & 7) {
        case 0: core.on_link_bytes(chunk, now); break;
        case 1: {
            std::vector<uint8_t> packet;
            packet_append_data(packet, chunk);
            core.on_link_bytes(packet, now);
            break;
        }
        case 2:
            if(!chunk.empty()) {
                Frame frame = frame_build(chunk[0] % IntercomChannelIdMax, chunk.subspan(1));
                std::vector<uint8_t> packet;
                packet_append_data(packet, frame);
                core.on_link_bytes(packet, now);
            }
            break;
        case 3: core.command(std::string(chunk.begin(), chunk.end()), now); break;
        default: core.pump(now); break;
        }
        core.link_out().clear();
    }
    return 0;
}
