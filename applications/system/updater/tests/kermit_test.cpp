// The firmware's Kermit sender against the co-processor simulator's
// receiver, which checks every packet: files that need every kind of
// quoting arrive whole within the negotiated lengths, and a corrupted or
// refused answer fails the transfer instead of being taken.
#include "kermit.h"
#include "rom_loader_kermit.h"

#include "runtime_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

struct Link {
    std::vector<uint8_t> file;
    size_t read_at = 0;
    std::vector<uint8_t> wire;  // every byte the sender sent
    coproc::KermitReceiver receiver;
    std::vector<uint8_t> answers;
    explicit Link(coproc::KermitReceiver::Options options) : receiver(options) {}
};

int32_t read_file(void* context, uint8_t* buffer, size_t length) {
    Link* link = static_cast<Link*>(context);
    const size_t n = std::min(length, link->file.size() - link->read_at);
    if(n > 0) memcpy(buffer, link->file.data() + link->read_at, n);
    link->read_at += n;
    return int32_t(n);
}

int32_t send(void* context, const uint8_t* buffer, size_t length) {
    Link* link = static_cast<Link*>(context);
    link->wire.insert(link->wire.end(), buffer, buffer + length);
    link->receiver.feed(std::span<const uint8_t>(buffer, length), link->answers);
    return int32_t(length);
}

// Runs a whole transfer: the receiver's answers go back to the sender one
// at a time, as the serial port delivers them. True when the sender ended
// DONE.
bool transfer(Link& link, kermit_t** out = nullptr) {
    bool ok = false;
    kernel_test::run_in_task([&] {
        const kermit_io_t io = {read_file, send};
        kermit_t* k = kermit_alloc(&io, &link);
        ok = kermit_start(k, 2);
        while(ok && kermit_is_active(k) && !link.answers.empty()) {
            std::vector<uint8_t> answers;
            answers.swap(link.answers);
            ok = kermit_feed_serial_data(k, answers.data(), answers.size());
        }
        ok = ok && kermit_get_state(k) == KERMIT_FILE_TRANSFER_STATE_DONE;
        if(out)
            *out = k;
        else
            kermit_free(k);
    });
    return ok;
}

class Kermit : public ::testing::Test {
protected:
    static void SetUpTestSuite() { runtime_test::start(); }
};

TEST_F(Kermit, FilesArriveWholeWithinTheNegotiatedLengths) {
    std::vector<uint8_t> random_bytes(100000);
    std::mt19937 gen(7);
    for(auto& b : random_bytes) b = uint8_t(gen());
    std::vector<uint8_t> every_byte;
    for(int round = 0; round < 40; ++round) {
        for(int b = 0; b < 256; ++b) every_byte.push_back(uint8_t(b));
    }
    struct Case {
        const char* what;
        std::vector<uint8_t> file;
        uint32_t maxlx;
    } cases[] = {
        {"random bytes", random_bytes, 9024},
        // Zero padding quotes every byte: a packet of (MAXLX - 1) / 2 file
        // bytes is the longest that still fits.
        {"4512 zero bytes", std::vector<uint8_t>(4512, 0), 9024},
        {"every byte value", every_byte, 9024},
        {"zeros, a receiver with a short MAXLX", std::vector<uint8_t>(3000, 0), 1001},
        {"an empty file", {}, 9024},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Link link({94, c.maxlx, -1, -1});
        link.file = c.file;
        ASSERT_TRUE(transfer(link));
        EXPECT_TRUE(link.receiver.done());
        EXPECT_FALSE(link.receiver.failed()) << link.receiver.error();
        EXPECT_EQ(link.receiver.file(), c.file);
        EXPECT_EQ(link.receiver.file_name(), "FIRMWA.RPS");
        EXPECT_LE(link.receiver.longest_data_packet(), c.maxlx);
        EXPECT_TRUE(link.receiver.lengths_printable());
    }
}

TEST_F(Kermit, ControlBytesDeleteAndTheQuoteAreQuoted) {
    struct Case {
        uint8_t byte;
        std::vector<uint8_t> sent;
    } cases[] = {
        {0x0D, {'#', 'M'}}, {0x7F, {'#', '?'}}, {0x23, {'#', '#'}}, {0x9F, {'#', 0xDF}},
        {0x00, {'#', '@'}}, {0x41, {0x41}},     {0xA0, {0xA0}},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(int(c.byte));
        Link link({94, 9024, -1, -1});
        link.file = {c.byte};
        ASSERT_TRUE(transfer(link));
        // The DATA packet: mark, blank LEN, SEQ, 'D', LENX1, LENX2, HCHECK, data.
        const std::vector<uint8_t>& w = link.wire;
        size_t at = 0;
        for(size_t i = 0; i + 3 < w.size(); ++i) {
            if(w[i] == 0x01 && w[i + 1] == ' ' && w[i + 3] == 'D') at = i;
        }
        ASSERT_NE(at, 0u);
        EXPECT_EQ(w[at + 5] - 32, int(c.sent.size() + 1));
        EXPECT_EQ(std::vector<uint8_t>(w.begin() + at + 7, w.begin() + at + 7 + c.sent.size()), c.sent);
        EXPECT_EQ(link.receiver.file(), std::vector<uint8_t>{c.byte});
    }
}

TEST_F(Kermit, ACorruptedOrRefusedAnswerFailsTheTransfer) {
    std::vector<uint8_t> file(20000, 0x55);
    struct Case {
        const char* what;
        int corrupt_ack;
        int nak;
    } cases[] = {
        {"the Send-Init's ACK with a wrong check", 0, -1},
        {"a DATA packet's ACK with a wrong check", 3, -1},
        {"a NAK for a DATA packet", -1, 2},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Link link({94, 9024, c.corrupt_ack, c.nak});
        link.file = file;
        kermit_t* k = nullptr;
        EXPECT_FALSE(transfer(link, &k));
        kernel_test::run_in_task([&] {
            // A corrupted Send-Init answer leaves the lengths as they were.
            if(c.corrupt_ack == 0) {
                EXPECT_EQ(kermit_get_max_ext_packet_length(k), kKermitMaxExtPacketLength);
            }
            // Once failed, it stays failed.
            const uint8_t byte = 0x01;
            EXPECT_FALSE(kermit_feed_serial_data(k, &byte, 1));
            kermit_free(k);
        });
        EXPECT_FALSE(link.receiver.done());
    }
}

TEST_F(Kermit, ASendInitAnswerOfTheWrongSizeOrLengthsFails) {
    // Answers made by hand: ACK seq 0 with `data`.
    auto ack = [](const std::vector<uint8_t>& data) {
        std::vector<uint8_t> p;
        p.reserve(data.size() + 6);
        p.push_back(0x01);
        p.push_back(uint8_t(data.size() + 3 + 32));
        p.push_back(' ');
        p.push_back('Y');
        for(uint8_t b : data) p.push_back(b);
        p.push_back(coproc::kermit_block_check(std::span<const uint8_t>(p).subspan(1)));
        p.push_back(0x0D);
        return p;
    };
    const std::vector<uint8_t> good = {'~', '%', ' ', '@', '-', '#', 'N', '1', ' ', '"', ' ', '~', '~'};
    std::vector<uint8_t> twelve(good.begin(), good.end() - 1);
    std::vector<uint8_t> tiny_maxlx = good;
    tiny_maxlx[11] = ' ';
    tiny_maxlx[12] = '"';  // MAXLX 2: no file byte would fit a packet
    struct Case {
        const char* what;
        std::vector<uint8_t> answer;
        bool ok;
    } cases[] = {
        {"13 bytes", ack(good), true},
        {"12 bytes", ack(twelve), false},
        {"MAXLX 2", ack(tiny_maxlx), false},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Link link({94, 9024, -1, -1});
        kernel_test::run_in_task([&] {
            const kermit_io_t io = {read_file, [](void*, const uint8_t*, size_t n) { return int32_t(n); }};
            kermit_t* k = kermit_alloc(&io, &link);
            ASSERT_TRUE(kermit_start(k, 2));
            EXPECT_EQ(kermit_feed_serial_data(k, c.answer.data(), c.answer.size()), c.ok);
            EXPECT_EQ(kermit_get_state(k) == KERMIT_FILE_TRANSFER_STATE_SEND_FILE_DATA, c.ok);
            kermit_free(k);
        });
    }
}

}  // namespace
