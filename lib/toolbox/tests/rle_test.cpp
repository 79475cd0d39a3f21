/*
 * Checks the run-length encoder against hand-written frames, and against a separate decoder on
 * random data. A frame is a row of items: a control byte below 0x80 repeats the block after it
 * that many times, and one with the high bit set is followed by that many literal blocks. Encoding
 * goes through one helper, which sizes the output and checks the reported length on refusal.
 */
#include <gtest/gtest.h>
#include <toolbox/rle.h>

#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes encode(const Bytes& src, size_t blk, bool* ok = nullptr, size_t room = 0) {
    // The default room exceeds the source for every size, even 2 > 0 for an empty one, because
    // rle_compress halts on a destination that is not larger.
    Bytes dest(room ? room : src.size() * 2 + 2);
    // A marker value: after a refusal the length must have been set to 0, not left alone.
    size_t len = 12345;
    bool result = rle_compress(src.data(), src.size(), dest.data(), dest.size(), blk, &len);
    if(ok) *ok = result;
    dest.resize(result ? len : 0);
    if(!result) {
        EXPECT_EQ(len, 0u);
    }
    return dest;
}

// The screen stream's decoder, as a viewer implements it from the format.
Bytes decode(const Bytes& frame, size_t blk) {
    Bytes out;
    size_t i = 0;
    while(i < frame.size()) {
        uint8_t c = frame[i++];
        if(c & 0x80) {
            size_t n = (c & 0x7F) * blk;
            out.insert(out.end(), frame.begin() + i, frame.begin() + i + n);
            i += n;
        } else {
            // The block is stored once, so the position moves past it after the loop and not
            // inside it.
            for(int k = 0; k < c; k++) out.insert(out.end(), frame.begin() + i, frame.begin() + i + blk);
            i += blk;
        }
    }
    return out;
}

Bytes repeat(uint8_t v, size_t n) { return Bytes(n, v); }

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for(const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(Rle, Frames) {
    struct Case {
        const char* what;
        Bytes src;
        size_t blk;
        Bytes frame;
    };
    // At the start of an item three equal blocks make a run. Once a literal has begun, four equal
    // blocks stay in it and five end it.
    const Case cases[] = {
        {"run then literals", cat({repeat(7, 9), {1, 2}}), 1, {9, 7, 0x82, 1, 2}},
        {"two equal stay literal", {5, 5}, 1, {0x82, 5, 5}},
        {"three equal make a run", {5, 5, 5}, 1, {3, 5}},
        {"literal ends before five equal", cat({{1, 2}, repeat(3, 5)}), 1, {0x82, 1, 2, 5, 3}},
        {"four equal inside a literal", cat({{1}, repeat(3, 4), {2}}), 1, {0x86, 1, 3, 3, 3, 3, 2}},
        {"pending equal blocks at the end", {1, 2, 2}, 1, {0x83, 1, 2, 2}},
        {"run capped at 127", repeat(4, 130), 1, {127, 4, 3, 4}},
        {"blocks of two bytes", {1, 2, 1, 2, 1, 2, 9, 9, 8}, 2, {3, 1, 2, 0x81, 9, 9}},  // 8: partial block
        {"nothing whole", {1, 2}, 3, {}},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(encode(c.src, c.blk), c.frame);
    }

    // A literal longer than 127 blocks is split.
    Bytes ramp(300);
    for(size_t i = 0; i < ramp.size(); i++) ramp[i] = static_cast<uint8_t>(i);
    Bytes frame = encode(ramp, 1);
    // 300 blocks split into 127 + 127 + 46, and each part has one control byte, which gives 303
    // bytes with controls at 0, 128 and 256.
    ASSERT_EQ(frame.size(), 303u);
    EXPECT_EQ(frame[0], 0xFF);
    EXPECT_EQ(frame[128], 0xFF);
    EXPECT_EQ(frame[256], 0x80 | 46);
}

TEST(Rle, RandomScreensDecodeToTheSource) {
    // The fixed seed repeats the same rounds on every run, so a failing round number can be
    // reproduced.
    std::mt19937 rng(7);
    for(int round = 0; round < 300; round++) {
        size_t blk = 1 + rng() % 4;
        size_t blocks = rng() % 400;
        Bytes src;
        // Few distinct blocks and long stretches, as screens have.
        while(src.size() < blocks * blk) {
            Bytes b(blk);
            for(auto& x : b) x = static_cast<uint8_t>(rng() % 3);
            // About a third of the blocks are stretched to as many as 200 copies, enough to pass
            // the cap of 127.
            size_t times = rng() % 3 == 0 ? 1 + rng() % 200 : 1;
            for(size_t k = 0; k < times; k++) src.insert(src.end(), b.begin(), b.end());
        }
        src.push_back(99);  // a partial block that is not encoded, unless blk is 1
        bool ok;
        Bytes frame = encode(src, blk, &ok);
        ASSERT_TRUE(ok);
        // Whole blocks: 7 bytes with a block of 3 give 7 / 3 * 3 = 6.
        Bytes whole(src.begin(), src.begin() + src.size() / blk * blk);
        ASSERT_EQ(decode(frame, blk), whole) << "round " << round;
    }
}

TEST(Rle, OutputThatDoesNotFitIsRefused) {
    // Six different bytes need one control byte and six literals, seven in all. Room for 7 is
    // refused, room for 8 is enough.
    Bytes src = {1, 2, 3, 4, 5, 6};
    bool ok;
    // Seven bytes of frame: an item may not reach dest_len.
    encode(src, 1, &ok, 7);
    EXPECT_FALSE(ok);
    EXPECT_EQ(encode(src, 1, &ok, 8).size(), 7u);
    EXPECT_TRUE(ok);
}

TEST(RleDeathTest, DestinationNotLargerThanSourceHalts) {
    Bytes src(8, 1), dest(8);
    size_t len;
    // The run would fit in two bytes, yet the check compares the sizes alone. The macro runs the
    // call in a child process, so the halt does not end the test program.
    EXPECT_DEATH(rle_compress(src.data(), src.size(), dest.data(), dest.size(), 1, &len), "");
}

}  // namespace
