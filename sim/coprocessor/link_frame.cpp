/*
 * Packs a channel id and payload into a fixed-size frame and judges received ones; both directions
 * run link_check over header plus used payload, leaving the padding uncovered.
 */
#include "link_frame.h"

#include <cstdlib>
#include <strings.h>

#include "link_check.h"

namespace coproc {

namespace {
// clang-format off
constexpr const char* kChannelNames[IntercomChannelIdMax] = {
    "Input", "Wifi", "WifiData", "StatusLights", "Cli", "Ble",
    "CryptoBackup", "TlsCrypto", "Matter", "Debug", "Meta",
};
// clang-format on
}  // namespace

const char* channel_name(uint8_t id) { return id < IntercomChannelIdMax ? kChannelNames[id] : "Unknown"; }

int channel_parse(const char* text) {
    for(int i = 0; i < IntercomChannelIdMax; i++) {
        if(strcasecmp(text, kChannelNames[i]) == 0) return i;
    }
    // strtol alone would skip spaces, accept a sign and read empty text as 0, a real channel.
    if(*text < '0' || *text > '9') return -1;
    char* end = nullptr;
    long value = strtol(text, &end, 10);
    if(*end != '\0' || value < 0 || value >= IntercomChannelIdMax) return -1;
    return (int)value;
}

Frame frame_build(uint8_t channel, std::span<const uint8_t> payload) {
    Frame frame{};
    // Longer payloads are cut silently; 3 + 1019 = 1022, so the copy ends right before the check
    // field.
    size_t size = payload.size() > kFrameDataMax ? kFrameDataMax : payload.size();
    frame[0] = channel;
    frame[1] = (uint8_t)(size & 0xFF);
    frame[2] = (uint8_t)(size >> 8);
    for(size_t i = 0; i < size; i++) frame[kFrameDataOffset + i] = payload[i];
    uint16_t check = link_check(frame.data(), size + kFrameDataOffset);
    frame[kFrameCheckOffset] = (uint8_t)(check & 0xFF);
    frame[kFrameCheckOffset + 1] = (uint8_t)(check >> 8);
    return frame;
}

FrameStatus frame_validate(const Frame& frame) {
    uint16_t size = frame_data_size(frame);
    // Must come before the check: a received size can reach 65535, and link_check would read past
    // the 1024-byte array.
    if(size > kFrameDataMax) return FrameStatusBadSize;
    if(link_check(frame.data(), size + kFrameDataOffset) != frame_check_field(frame)) {
        return FrameStatusBadCheck;
    }
    return FrameStatusValid;
}

}  // namespace coproc
