// The computer's NTB16 framing: blocks it builds read back, and blocks from
// a device that break the format are refused with a reason, never read
// past their end.
#include <usb_host/usb_host.h>

#include <gtest/gtest.h>

namespace {

using usb_host::Bytes;

Bytes frame(size_t size, uint8_t fill) { return Bytes(size, fill); }

// With three frames the pointer table takes 8 + 4 * 4 = 24 bytes, so the first datagram starts at
// 12 + 24 = 36. The second runs from 96 to 1610, which is not a multiple of 4, so two padding
// bytes put the third at 1612.
TEST(Ntb16, BuiltBlocksReadBack) {
    const std::vector<Bytes> frames = {frame(60, 1), frame(1514, 2), frame(61, 3)};
    const Bytes block = usb_host::ntb16_build(frames, 7, 4, 1, 0);
    std::vector<std::pair<size_t, size_t>> datagrams;
    std::string why;
    ASSERT_TRUE(usb_host::ntb16_parse(block.data(), block.size(), &datagrams, &why)) << why;
    ASSERT_EQ(datagrams.size(), frames.size());
    for(size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(datagrams[i].first % 4, 0u);
        EXPECT_EQ(Bytes(block.begin() + (long)datagrams[i].first,
                        block.begin() + (long)(datagrams[i].first + datagrams[i].second)),
                  frames[i]);
    }
    // Header: signature, length 12, sequence, block length.
    EXPECT_EQ(Bytes(block.begin(), block.begin() + 8), (Bytes{'N', 'C', 'M', 'H', 12, 0, 7, 0}));
    EXPECT_EQ(block[8] | block[9] << 8, (int)block.size());
}

TEST(Ntb16, BrokenBlocksAreRefused) {
    // One 100-byte frame gives a 128-byte block: header at 0, table at 12, table length at 16,
    // next-table offset at 18, first entry's offset at 20 and length at 22, data from 28. The
    // positions patched below rest on this layout.
    const Bytes good = usb_host::ntb16_build({frame(100, 9)}, 1, 4, 1, 0);
    // Patches a copy, so a case breaks one field while the rest stays as built.
    auto with = [&](size_t at, std::initializer_list<uint8_t> bytes) {
        Bytes b = good;
        for(uint8_t v : bytes) b[at++] = v;
        return b;
    };
    struct Case {
        const char* what;
        Bytes block;
    };
    const Case cases[] = {
        {"too short", Bytes(good.begin(), good.begin() + 8)},
        {"no signature", with(0, {'X'})},
        {"header length", with(4, {16})},
        {"block longer than the transfer", with(8, {0xFF, 0x7F})},
        {"table outside", with(10, {0xF0, 0x7F})},
        {"table unaligned", with(10, {13})},
        {"table signature", with(12, {'Y'})},
        {"table too short", with(16, {8, 0})},
        {"datagram past the end", with(22, {0xF0, 0x0F})},
        {"datagram before the header ends", with(20, {4, 0})},
        {"tables loop", with(18, {12, 0})},
        {"truncated in the datagram", Bytes(good.begin(), good.end() - 10)},
    };
    for(const Case& c : cases) {
        std::vector<std::pair<size_t, size_t>> datagrams;
        std::string why;
        EXPECT_FALSE(usb_host::ntb16_parse(c.block.data(), c.block.size(), &datagrams, &why)) << c.what;
        // The reason matters as much as the refusal, because receive_loop prints it when it drops
        // a block.
        EXPECT_FALSE(why.empty()) << c.what;
    }
}

TEST(Ntb16, EveryTruncationIsRefusedOrReadsWithinIt) {
    const Bytes good = usb_host::ntb16_build({frame(64, 1), frame(64, 2)}, 1, 4, 1, 0);
    // The header declares the full 160 bytes, so a shorter size fails the block length check, and
    // below 12 bytes there is no whole header to read.
    for(size_t n = 0; n < good.size(); ++n) {
        std::vector<std::pair<size_t, size_t>> datagrams;
        std::string why;
        if(usb_host::ntb16_parse(good.data(), n, &datagrams, &why)) {
            for(const auto& [at, len] : datagrams) EXPECT_LE(at + len, n);
        }
    }
}

}  // namespace
