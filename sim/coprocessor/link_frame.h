// Link frames as the co-processor sees them: always 1024 bytes, channel id
// at 0, data_size at 1 (little-endian), payload at 3, check value at 1022.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace coproc {

constexpr size_t kFrameSize = 1024;
constexpr size_t kFrameDataOffset = 3;
constexpr size_t kFrameDataMax = 1019;
constexpr size_t kFrameCheckOffset = 1022;

// Channel ids on the wire (one byte).
enum IntercomChannelId : uint8_t {
    IntercomChannelIdInput = 0,
    IntercomChannelIdWifiControl = 1,
    IntercomChannelIdWifiData = 2,
    IntercomChannelIdStatusLights = 3,
    IntercomChannelIdCli = 4,
    IntercomChannelIdBle = 5,
    IntercomChannelIdCryptoBackup = 6,
    IntercomChannelIdTlsCrypto = 7,
    IntercomChannelIdMatter = 8,
    IntercomChannelIdDebug = 9,
    IntercomChannelIdMeta = 10,
    IntercomChannelIdMax = 11,
};

// Meta payload: {type, channel id}; ChannelReady is the only message.
enum IntercomMetaType : uint8_t {
    IntercomMetaTypeChannelReady = 0,
    IntercomMetaTypeMax = 1,
};

// The channel's log name; "Unknown" for ids of 11 and above (they come from
// the wire, so they must not crash the simulator).
const char* channel_name(uint8_t id);

// Parses a channel name (as channel_name gives it, case-insensitive) or a
// number 0..10; returns -1 when it is neither.
int channel_parse(const char* text);

using Frame = std::array<uint8_t, kFrameSize>;

// Builds a frame; the payload must be 1..1019 bytes (the caller checks).
// The unused rest of the data field is zero.
Frame frame_build(uint8_t channel, std::span<const uint8_t> payload);

inline uint16_t frame_data_size(const Frame& frame) { return (uint16_t)(frame[1] | (frame[2] << 8)); }
inline uint16_t frame_check_field(const Frame& frame) {
    return (uint16_t)(frame[kFrameCheckOffset] | (frame[kFrameCheckOffset + 1] << 8));
}

enum FrameStatus {
    FrameStatusValid,
    FrameStatusBadSize,  // data_size above 1019
    FrameStatusBadCheck,
};

// The link's validity rule: data_size at most 1019 and the check over the
// first data_size + 3 bytes equal to the check field. Channel ids are not
// judged here (see the dispatcher).
FrameStatus frame_validate(const Frame& frame);

}  // namespace coproc
