// Check value, frame validity and the socket's packet splitting.
#include <gtest/gtest.h>

#include <cstring>

#include "link_check.h"
#include "link_frame.h"
#include "link_wire.h"

using namespace coproc;

namespace {
// The check is stored low byte first in the frame's last two bytes. The caller gives the covered
// length so that a case can pair a wrong data_size with the bytes that size would make the check
// cover: 3 header bytes plus data_size.
void refresh_check(Frame& f, size_t covered) {
    uint16_t c = link_check(f.data(), covered);
    f[1022] = (uint8_t)c;
    f[1023] = (uint8_t)(c >> 8);
}
}  // namespace

TEST(LinkCheck, MatchesTheKnownVectors) {
    const char* digits = "123456789";
    EXPECT_EQ(link_check((const uint8_t*)digits, strlen(digits)), 0xEF6F);
    // With a length of 0 there is nothing to read through the null pointer, and the result is
    // zero.
    EXPECT_EQ(link_check(nullptr, 0), 0x0000);
    // A single bit anywhere changes the value.
    const uint8_t one[] = {0x01};
    EXPECT_EQ(link_check(one, 1), 0x0007);
}

TEST(LinkFrame, MetaChannelReadyForInputIsTheDocumentedFrame) {
    const uint8_t meta[] = {IntercomMetaTypeChannelReady, IntercomChannelIdInput};
    Frame frame = frame_build(IntercomChannelIdMeta, meta);
    // Channel 10, then the size 2 as a little-endian 16-bit value, then the two payload bytes. The
    // check, 0x298E, sits at offset 1022 however short the payload is.
    const uint8_t head[] = {0x0A, 0x02, 0x00, 0x00, 0x00};
    EXPECT_EQ(memcmp(frame.data(), head, sizeof(head)), 0);
    EXPECT_EQ(frame[1022], 0x8E);
    EXPECT_EQ(frame[1023], 0x29);
    EXPECT_EQ(frame_validate(frame), FrameStatusValid);
}

TEST(LinkFrame, ValidityFollowsSizeAndCheckOnly) {
    std::vector<uint8_t> full(kFrameDataMax, 0x5A);
    struct Case {
        const char* name;
        void (*change)(Frame&);
        FrameStatus expected;
    };
    // clang-format off
    const Case cases[] = {
        {"as built", [](Frame&) {}, FrameStatusValid},
        {"unused bytes differ", [](Frame& f) { f[500] ^= 0xFF; f[1021] = 0x77; }, FrameStatusValid},
        {"payload byte flipped", [](Frame& f) { f[3] ^= 0x01; }, FrameStatusBadCheck},
        {"check flipped", [](Frame& f) { f[1023] ^= 0x80; }, FrameStatusBadCheck},
        {"channel changed", [](Frame& f) { f[0] = 3; }, FrameStatusBadCheck},
        // data_size 1020 with a check that would match those 1023 bytes.
        {"data_size 1020", [](Frame& f) { f[1] = 0xFC; f[2] = 0x03; refresh_check(f, 1023); }, FrameStatusBadSize},
        {"data_size 0xFFFF", [](Frame& f) { f[1] = 0xFF; f[2] = 0xFF; }, FrameStatusBadSize},
    };
    // clang-format on
    for(const Case& c : cases) {
        // Each case changes a fresh frame with 10 payload bytes, so the check covers bytes 0 to 12
        // and offsets 500 and 1021 are free to differ. A size over 1019 has to be told apart
        // before the check is considered, since 0xFFFF would reach far past the 1024 bytes.
        Frame frame = frame_build(IntercomChannelIdWifiData, std::span<const uint8_t>(full.data(), 10));
        c.change(frame);
        EXPECT_EQ(frame_validate(frame), c.expected) << c.name;
    }
    Frame largest = frame_build(IntercomChannelIdWifiData, full);
    EXPECT_EQ(frame_data_size(largest), 1019);
    EXPECT_EQ(frame_validate(largest), FrameStatusValid);
}

TEST(LinkFrame, ChannelNamesAndParsing) {
    EXPECT_STREQ(channel_name(IntercomChannelIdWifiControl), "Wifi");
    EXPECT_STREQ(channel_name(IntercomChannelIdMeta), "Meta");
    EXPECT_STREQ(channel_name(11), "Unknown");
    EXPECT_STREQ(channel_name(255), "Unknown");
    // Both a number and a name are taken, the name in lower case too. The whole text has to fit:
    // "4x" is not read as 4, and 11 is one past the last channel.
    EXPECT_EQ(channel_parse("4"), 4);
    EXPECT_EQ(channel_parse("cli"), 4);
    EXPECT_EQ(channel_parse("10"), 10);
    EXPECT_EQ(channel_parse("11"), -1);
    EXPECT_EQ(channel_parse("-1"), -1);
    EXPECT_EQ(channel_parse("4x"), -1);
}

TEST(PacketReader, SplitsPacketsAcrossReadsAndSkipsOversizedOnes) {
    std::vector<uint8_t> stream;
    packet_append_line(stream, LinkLineReady, 0);
    // A header claiming 5000 bytes: counted and skipped whole.
    stream.push_back(PacketTypeData);
    // The length is little-endian: 5000 is 0x1388, sent as 0x88 0x13. The body has to be skipped
    // by count, or its 0x55 filler would be taken for packet headers and the good packet after it
    // could be lost.
    stream.push_back(5000 & 0xFF);
    stream.push_back(5000 >> 8);
    stream.insert(stream.end(), 5000, 0x55);
    const uint8_t data[] = {1, 2, 3};
    packet_append(stream, PacketTypeData, data);

    PacketReader reader;
    std::vector<Packet> packets;
    for(uint8_t byte : stream) {  // one byte per read: the worst split
        reader.feed(std::span<const uint8_t>(&byte, 1));
        Packet p;
        while(reader.next(p)) packets.push_back(p);
    }
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].type, PacketTypeLine);
    EXPECT_EQ(packets[0].body, (std::vector<uint8_t>{LinkLineReady, 0}));
    EXPECT_EQ(packets[1].type, PacketTypeData);
    EXPECT_EQ(packets[1].body, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(reader.bad_packets(), 1u);
}

TEST(PacketWriter, SplitsLongDataIntoPacketsOfAtMost4096Bytes) {
    std::vector<uint8_t> bytes(9000, 0x11), stream;
    packet_append_data(stream, bytes);
    PacketReader reader;
    reader.feed(stream);
    Packet p;
    std::vector<size_t> sizes;
    while(reader.next(p)) sizes.push_back(p.body.size());
    // 9000 is 4096 + 4096 + 808: the last packet carries the remainder and is not padded.
    EXPECT_EQ(sizes, (std::vector<size_t>{4096, 4096, 808}));
}
