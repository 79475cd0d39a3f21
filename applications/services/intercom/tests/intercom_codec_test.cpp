// Frame check values, validity and the dump of a corrupted frame.
#include "intercom.h"
#include "intercom_i.h"
#include "intercom_test_peer.h"

#include <zelk/core/log.h>

#include "runtime_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>

namespace {

// Checks the link's check value, validity rule, channel names and corrupted-frame dump against
// expectations built separately from them. Frames come from the test peer's encoder, whose 1024
// raw bytes are copied over an IntercomFrame. The dump tests go through dump_of, which runs the
// dump in a kernel task and collects the log output in s_log. The log handler stays registered
// between tests, so s_log is emptied before every dump, and s_log_mutex guards each access to it.
IntercomFrame frame_of(uint8_t channel, const std::vector<uint8_t>& payload) {
    IntercomFrame frame;
    std::vector<uint8_t> raw = intercom_test::make_frame(channel, payload);
    memcpy(&frame, raw.data(), sizeof(frame));
    return frame;
}

TEST(IntercomCheck, MatchesTheKnownValuesAndAnIndependentBitwiseForm) {
    const char* text = "123456789";
    EXPECT_EQ(intercom_check_calc(reinterpret_cast<const uint8_t*>(text), 9), 0xEF6F);
    EXPECT_EQ(intercom_check_calc(nullptr, 0), 0);
    // 1022 bytes is the longest span a valid frame's check covers: 3 header bytes plus 1019 of
    // payload.
    std::vector<uint8_t> bytes(1022);
    for(size_t i = 0; i < bytes.size(); ++i) bytes[i] = (uint8_t)(i * 37 + 11);
    EXPECT_EQ(intercom_check_calc(bytes.data(), bytes.size()),
              intercom_test::check_bitwise(bytes.data(), bytes.size()));
}

TEST(IntercomCheck, MetaAnnouncementOfChannelZeroCarries298E) {
    IntercomFrame frame{};
    frame.channel_id = IntercomChannelIdMeta;
    frame.data_size = 2;
    frame.data[0] = IntercomMetaTypeChannelReady;
    frame.data[1] = IntercomChannelIdInput;
    frame.check = intercom_frame_check(&frame);
    const auto* raw = reinterpret_cast<const uint8_t*>(&frame);
    EXPECT_EQ(std::vector<uint8_t>(raw, raw + 5), (std::vector<uint8_t>{0x0A, 0x02, 0x00, 0x00, 0x00}));
    // The check sits at offset 3 + 1019 = 1022, low byte first, so 0x298E is sent as 8E 29.
    EXPECT_EQ(raw[1022], 0x8E);
    EXPECT_EQ(raw[1023], 0x29);
}

TEST(IntercomFrameValidity, SizeLimitAndCheckDecideUnusedBytesDoNot) {
    IntercomFrame frame = frame_of(1, {1, 2, 3});
    EXPECT_TRUE(intercom_frame_is_valid(&frame));
    // Unused payload bytes are not covered.
    frame.data[3] = 0xFF;
    // With data_size 3 the check covers 6 bytes: data[3] is the first byte outside it, data[1018]
    // the last, and data[2] below is the last one inside.
    frame.data[1018] = 0x42;
    EXPECT_TRUE(intercom_frame_is_valid(&frame));
    frame.data[2] ^= 1;
    EXPECT_FALSE(intercom_frame_is_valid(&frame));

    IntercomFrame full = frame_of(2, std::vector<uint8_t>(1019, 0x5A));
    EXPECT_TRUE(intercom_frame_is_valid(&full));
    // data_size 1020 and above is invalid even with a matching check value.
    for(uint16_t size : {1020, 1021, 0xFFFF}) {
        IntercomFrame big = full;
        big.data_size = size;
        const auto* raw = reinterpret_cast<const uint8_t*>(&big);
        // The cap stops at the check field: size 1020 would give 1023 bytes and take in the check
        // itself, and 0xFFFF would read far past the frame.
        big.check = intercom_test::check_bitwise(raw, std::min<size_t>(size + 3u, 1022));
        EXPECT_FALSE(intercom_frame_is_valid(&big)) << size;
    }
}

TEST(IntercomChannelNames, EveryChannelHasItsLogName) {
    const char* expected[] = {"Input",        "Wifi",      "WifiData", "StatusLights", "Cli", "Ble",
                              "CryptoBackup", "TlsCrypto", "Matter",   "Debug",        "Meta"};
    // The table is indexed by id, so a new channel needs its name here in enum order, or the loop
    // reads past the end.
    for(uint32_t id = 0; id < IntercomChannelIdMax; ++id) {
        EXPECT_STREQ(intercom_channel_id_name((IntercomChannelId)id), expected[id]);
    }
}

std::mutex s_log_mutex;
std::string s_log;
void capture(const uint8_t* data, size_t size, void*) {
    std::lock_guard<std::mutex> guard(s_log_mutex);
    s_log.append(reinterpret_cast<const char*>(data), size);
}

std::string dump_of(const IntercomFrame& frame) {
    runtime_test::start();
    // A function-local static registers the handler on the first call only; a second registration
    // could capture the text twice.
    static bool added = [] {
        bool ok = false;
        kernel_test::run_in_task([&] { ok = zelk_log_add_handler({capture, nullptr}); });
        return ok;
    }();
    EXPECT_TRUE(added);
    {
        // This lock must end before the dump runs, because capture takes the same mutex.
        std::lock_guard<std::mutex> guard(s_log_mutex);
        s_log.clear();
    }
    kernel_test::run_in_task([&] { intercom_frame_dump(&frame); });
    std::lock_guard<std::mutex> guard(s_log_mutex);
    return s_log;
}

TEST(IntercomFrameDump, ListsHeaderEveryDataByteAndTheCheck) {
    IntercomFrame frame = frame_of(0, {0xDE, 0xAD, 0xBE, 0xEF});
    frame.check = 0x1234;  // as received: wrong
    std::string expected = "chan : 0\r\nsize : 4\r\ndata : \r\n";
    for(size_t i = 0; i < 1019; ++i) {
        // All 1019 bytes are listed although data_size is 4, 32 to a row: 31 full rows, then 27
        // bytes.
        if(i > 0 && i % 32 == 0) expected += "\r\n";
        char byte[4];
        snprintf(byte, sizeof(byte), "%02X ", frame.data[i]);
        expected += byte;
    }
    expected += "\r\ncheck: 0x1234";
    EXPECT_EQ(dump_of(frame), expected);
}

TEST(IntercomFrameDump, KeepsSecretChannelsPayloadOutOfTheLog) {
    for(uint8_t channel : {IntercomChannelIdCryptoBackup, IntercomChannelIdTlsCrypto}) {
        IntercomFrame frame = frame_of(channel, {0xC0, 0xFF, 0xEE, 0x77});
        frame.check ^= 1;
        std::string text = dump_of(frame);
        EXPECT_EQ(text.find("C0 FF EE 77"), std::string::npos) << text;
        // rfind from position 0 matches only at the start, so this is a prefix test: the header is
        // still logged for these channels.
        EXPECT_EQ(text.rfind("chan : " + std::to_string(channel) + "\r\nsize : 4\r\ndata : \r\n", 0), 0u) << text;
        char check[32];
        snprintf(check, sizeof(check), "\r\ncheck: 0x%04X", frame.check);
        EXPECT_NE(text.find(check), std::string::npos) << text;
    }
}

}  // namespace
