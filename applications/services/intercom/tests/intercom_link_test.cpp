// The link against a test peer on USART1. Each suite needs a device of its
// own (the link lives for the whole process), so CTest runs this binary once
// per suite with a filter.
#include "intercom_link_test_support.h"

#include "intercom_i.h"

#include <zelk/core/base.h>

#include "kernel_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace intercom_test;

std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for(size_t i = 0; i < size; ++i) bytes[i] = (uint8_t)(seed + i * 7);
    return bytes;
}

// Waits until `ticks` of the device's time have passed since `since`; the
// device's time falls behind the host's while the host holds it up.
void wait_device_ticks(uint32_t since, uint32_t ticks) {
    while(kern_tick_count() - since < ticks) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// ---------------------------------------------------------------------------
// A link in sync with a well-behaved peer; the tests run in order.

class Link : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The peer answers only once the test listens on the hub, so the
        // first SyncStateChanged is seen.
        intercom_ = start_link(peer_, [](int) { return answering_ ? SyncAnswer::Full : SyncAnswer::NoAnswer; });
        answering_ = true;
        ASSERT_TRUE(peer_.wait_synced(1, 3000));
        ASSERT_TRUE(wait_event([](auto& e) { return !e.empty(); }, 2000));
    }
    static void announce_and_wait(uint8_t channel) {
        size_t seen =
            count_log(std::string("OTHER side ready: ") + intercom_channel_id_name((IntercomChannelId)channel));
        peer_.announce(channel);
        ASSERT_GT(wait_log(std::string("OTHER side ready: ") + intercom_channel_id_name((IntercomChannelId)channel),
                           2000, seen + 1),
                  0);
    }
    // Never destroyed: its thread serves the device until the process ends.
    static inline Peer& peer_ = *new Peer;
    static inline Intercom* intercom_ = nullptr;
    static inline std::atomic<bool> answering_{false};
    static inline IntercomChannel* channels_[IntercomChannelIdMax] = {};
};

TEST_F(Link, SyncPublishesInSyncAndOpeningAnnouncesEachChannelOnMeta) {
    auto e = events();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].event.type, IntercomEventTypeSyncStateChanged);
    EXPECT_TRUE(e[0].event.is_in_sync);
    EXPECT_EQ(count_log("Initial sync failed"), 0u);

    peer_.clear_frames();
    // clang-format off
    const IntercomChannelId opened[] = {IntercomChannelIdWifiControl, IntercomChannelIdWifiData,
                                        IntercomChannelIdStatusLights, IntercomChannelIdCli,
                                        IntercomChannelIdBle,          IntercomChannelIdCryptoBackup};
    // clang-format on
    for(IntercomChannelId id : opened) {
        channels_[id] = open_channel(intercom_, id, id != IntercomChannelIdStatusLights);
        ASSERT_NE(channels_[id], nullptr);
    }
    ASSERT_TRUE(peer_.wait_frames(6, 2000));
    auto frames = peer_.frames();
    for(size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(frames[i].channel_id, IntercomChannelIdMeta);
        EXPECT_TRUE(frames[i].check_ok);
        EXPECT_EQ(frames[i].data, (std::vector<uint8_t>{IntercomMetaTypeChannelReady, (uint8_t)opened[i]}));
        const std::string needle = std::string("THIS side ready: ") + intercom_channel_id_name(opened[i]);
        size_t lines = 0;
        for(const auto& line : log_lines()) {
            lines += line.text.size() >= needle.size() &&
                     line.text.compare(line.text.size() - needle.size(), needle.size(), needle) == 0;
        }
        EXPECT_EQ(lines, 1u) << needle;
    }
}

TEST_F(Link, MessagesAreSplitIntoFramesOfAtMost1019Bytes) {
    announce_and_wait(IntercomChannelIdWifiControl);
    struct Row {
        size_t size;
        std::vector<uint16_t> frames;
    } rows[] = {{1, {1}}, {1019, {1019}}, {1020, {1019, 1}}, {2500, {1019, 1019, 462}}};
    for(const Row& row : rows) {
        peer_.clear_frames();
        std::vector<uint8_t> message = pattern(row.size, (uint8_t)row.size);
        EXPECT_EQ(tx(channels_[IntercomChannelIdWifiControl], message, ZelkWaitForever).sent, row.size);
        // A one-byte marker behind it: the frames before it are all that
        // the message became.
        EXPECT_EQ(tx(channels_[IntercomChannelIdWifiControl], {0x7E}, ZelkWaitForever).sent, 1u);
        ASSERT_TRUE(peer_.wait_frames(row.frames.size() + 1, 2000)) << row.size;
        auto frames = peer_.frames();
        ASSERT_EQ(frames.back().data, std::vector<uint8_t>{0x7E}) << row.size;
        frames.pop_back();
        ASSERT_EQ(frames.size(), row.frames.size()) << row.size;
        std::vector<uint8_t> joined;
        for(size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i].channel_id, IntercomChannelIdWifiControl);
            EXPECT_EQ(frames[i].data_size, row.frames[i]);
            EXPECT_TRUE(frames[i].check_ok);
            joined.insert(joined.end(), frames[i].data.begin(), frames[i].data.end());
        }
        EXPECT_EQ(joined, message) << row.size;
    }
}

TEST_F(Link, SendingWaitsForThePeersAnnouncementWithinTheTimeout) {
    IntercomChannel* data = channels_[IntercomChannelIdWifiData];
    TxResult at_once = tx(data, pattern(10, 1), 0);
    EXPECT_EQ(at_once.sent, 0u);
    EXPECT_LT(at_once.ms, 50);
    TxResult finite = tx(data, pattern(10, 1), 200);
    EXPECT_EQ(finite.sent, 0u);
    EXPECT_GE(finite.ms, 200);
    EXPECT_LT(finite.ms, 300);

    peer_.clear_frames();
    announce_and_wait(IntercomChannelIdWifiData);
    EXPECT_EQ(tx(data, pattern(10, 1), 1000).sent, 10u);
    ASSERT_TRUE(peer_.wait_frames(1, 2000));
    EXPECT_EQ(peer_.frames()[0].channel_id, IntercomChannelIdWifiData);
    EXPECT_EQ(peer_.frames()[0].data, pattern(10, 1));
}

TEST_F(Link, EachReceivedFrameReachesItsChannelByItselfUnusedBytesIgnored) {
    clear_deliveries();
    peer_.send(IntercomChannelIdWifiControl, {1, 2, 3, 4, 5}, 0xA5);
    peer_.send(IntercomChannelIdWifiControl, pattern(1019, 9));
    peer_.send(IntercomChannelIdCli, {7});
    ASSERT_TRUE(wait_deliveries(3, 2000));
    auto got = deliveries();
    EXPECT_EQ(got[0].channel, IntercomChannelIdWifiControl);
    EXPECT_EQ(got[0].data, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(got[1].data, pattern(1019, 9));
    EXPECT_EQ(got[2].channel, IntercomChannelIdCli);
    EXPECT_EQ(got[2].data, (std::vector<uint8_t>{7}));
}

TEST_F(Link, FramesThatBreakTheProtocolAreNeverDispatched) {
    clear_deliveries();
    // Each passes the check; none may reach a callback or mark a channel ready.
    // clang-format off
    const std::vector<std::vector<uint8_t>> frames = {
        make_frame(11, {1, 2, 3, 4}),
        make_frame(255, {1}),
        make_frame(IntercomChannelIdStatusLights, {1, 2}),  // opened without callback
        make_frame(IntercomChannelIdDebug, {1}),            // never opened
        make_frame(IntercomChannelIdMeta, {0, IntercomChannelIdCryptoBackup, 0}),  // Meta of 3 bytes
        make_frame(IntercomChannelIdMeta, {0}),
        make_frame(IntercomChannelIdMeta, {IntercomMetaTypeMax, IntercomChannelIdCryptoBackup}),
        make_frame(IntercomChannelIdMeta, {7, IntercomChannelIdCryptoBackup}),
        make_frame(IntercomChannelIdMeta, {IntercomMetaTypeChannelReady, IntercomChannelIdMeta}),
        make_frame(IntercomChannelIdMeta, {IntercomMetaTypeChannelReady, 11}),
        make_frame(IntercomChannelIdMeta, {IntercomMetaTypeChannelReady, 255}),
    };
    // clang-format on
    for(const auto& f : frames) peer_.send_raw(f);
    peer_.send(IntercomChannelIdWifiControl, {0x42});  // the link carries on
    // Frames are dispatched in order: one of the bad ones would come first.
    ASSERT_TRUE(wait_deliveries(1, 2000));
    auto got = deliveries();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].channel, IntercomChannelIdWifiControl);
    EXPECT_EQ(got[0].data, (std::vector<uint8_t>{0x42}));
    EXPECT_EQ(tx(channels_[IntercomChannelIdCryptoBackup], {1}, 0).sent, 0u);
    EXPECT_EQ(count_events(IntercomEventTypeError), 0u);
}

TEST_F(Link, WithErrorHandlingDisabledCorruptedFramesAreLoggedAndSkipped) {
    kernel_test::run_in_task([] { intercom_error_handling_disable(intercom_); });
    clear_deliveries();
    size_t before = count_log("Intercom error in disabled state: 1");
    std::vector<uint8_t> bad_check = make_frame(IntercomChannelIdWifiControl, {1, 2, 3});
    bad_check[1022] ^= 0xFF;
    // data_size 1020 with a check over 1023 bytes that matches.
    std::vector<uint8_t> too_big = make_frame(IntercomChannelIdWifiControl, pattern(1019, 3));
    too_big[1] = 0xFC;
    too_big[2] = 0x03;
    uint16_t check = check_bitwise(too_big.data(), 1022);
    too_big[1022] = (uint8_t)check;
    too_big[1023] = (uint8_t)(check >> 8);
    peer_.send_raw(bad_check);
    peer_.send_raw(too_big);
    peer_.send(IntercomChannelIdWifiControl, {9, 9});
    ASSERT_TRUE(wait_deliveries(1, 2000));
    EXPECT_GT(wait_log("Intercom error in disabled state: 1", 1000, before + 2), 0);
    auto got = deliveries();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, (std::vector<uint8_t>{9, 9}));
    EXPECT_EQ(log_text().find("chan : "), std::string::npos);
    EXPECT_EQ(count_events(IntercomEventTypeError), 0u);
    kernel_test::run_in_task([] { intercom_error_handling_enable(intercom_); });
}

TEST_F(Link, PeerResyncKeepsAnnouncedChannelsReadyAndTheLinkWorking) {
    announce_and_wait(IntercomChannelIdCli);
    peer_.request_resync();
    ASSERT_TRUE(peer_.wait_synced(2, 3000));
    ASSERT_TRUE(wait_event([](auto& e) { return count_in(e, IntercomEventTypeSyncStateChanged, true) >= 2; }, 2000));
    // The slot returns after the settle time (100 ms) that follows the event.
    wait_device_ticks(events().back().tick, 110);
    peer_.clear_frames();
    clear_deliveries();
    // No wait for readiness: the announcement from before the resync holds.
    EXPECT_EQ(tx(channels_[IntercomChannelIdCli], {1, 2, 3}, 0).sent, 3u);
    ASSERT_TRUE(peer_.wait_frames(1, 2000));
    EXPECT_EQ(peer_.frames()[0].data, (std::vector<uint8_t>{1, 2, 3}));
    peer_.send(IntercomChannelIdCli, {4});
    ASSERT_TRUE(wait_deliveries(1, 2000));
    EXPECT_EQ(count_events(IntercomEventTypeError), 0u);
    EXPECT_EQ(count_log("Externally requested sync failed"), 0u);
}

// The request line is armed again only when a resync succeeds; a request
// the peer makes while that resync runs must start another one, not be lost.
TEST_F(Link, ARequestDuringAResyncStartsAnotherOne) {
    announce_and_wait(IntercomChannelIdCli);
    const int synced = peer_.synced_count();
    peer_.request_resync_during_next_attempt();
    peer_.request_resync();
    ASSERT_TRUE(peer_.wait_synced(synced + 2, 3000)) << peer_.synced_count() - synced << " handshakes";
    // The link carries frames again once the second resync has settled.
    peer_.clear_frames();
    EXPECT_EQ(tx(channels_[IntercomChannelIdCli], {5, 6}, ZelkWaitForever).sent, 2u);
    ASSERT_TRUE(peer_.wait_frames(1, 2000));
    EXPECT_EQ(peer_.frames()[0].data, (std::vector<uint8_t>{5, 6}));
    EXPECT_EQ(count_events(IntercomEventTypeError), 0u);
}

TEST_F(Link, ResyncRequestedWhileAFrameIsInFlightWaitsForItInsteadOfDeadlocking) {
    announce_and_wait(IntercomChannelIdBle);
    // The stalled frame reaches a peer that is back in handshake mode: none
    // of its bytes may look like the second leader. A full frame of zeros
    // first clears what earlier frames left in the unused bytes.
    peer_.clear_frames();
    EXPECT_EQ(tx(channels_[IntercomChannelIdBle], std::vector<uint8_t>(1019, 0), ZelkWaitForever).sent, 1019u);
    ASSERT_TRUE(peer_.wait_frames(1, 2000));
    std::vector<uint8_t> stalled(100, 0);
    while(true) {
        auto f = make_frame(IntercomChannelIdBle, stalled);
        if(f[1022] != 0xAA && f[1023] != 0xAA) break;
        stalled[0]++;
    }
    int synced = peer_.synced_count();
    peer_.set_ready(false);
    EXPECT_EQ(tx(channels_[IntercomChannelIdBle], stalled, ZelkWaitForever).sent, stalled.size());
    std::atomic<size_t> second{0};
    KernTaskHandle sender = kernel_test::spawn(
        [&] { second = intercom_tx(channels_[IntercomChannelIdBle], "second", 6, ZelkWaitForever); }, 16, "sender");
    bool waiting = false;
    kernel_test::run_in_task([&] { waiting = kernel_test::wait_until_blocked(sender); });
    ASSERT_TRUE(waiting);
    const uint32_t requested = kern_tick_count();
    peer_.request_resync();
    wait_device_ticks(requested, 300);  // well inside the transmit watchdog (1 s)
    peer_.clear_frames();
    peer_.set_ready(true);
    ASSERT_TRUE(peer_.wait_synced(synced + 1, 3000));
    ASSERT_TRUE(peer_.wait_frames(1, 3000));
    EXPECT_EQ(second.load(), 6u);
    auto frames = peer_.frames();
    EXPECT_EQ(frames.back().channel_id, IntercomChannelIdBle);
    EXPECT_EQ(frames.back().data, (std::vector<uint8_t>{'s', 'e', 'c', 'o', 'n', 'd'}));
    EXPECT_EQ(count_events(IntercomEventTypeError), 0u);
}

// ---------------------------------------------------------------------------
// Initial synchronisation against peers that answer late or never.

// Waits until `done` (which waits up to the host time it is given) holds, for
// up to `device_ms` of the device's time, which a loaded host runs slower
// than its own (and for 100 s of host time at most).
template <typename Done>
bool within_device_time(uint32_t device_ms, Done done) {
    const KernTick start = kern_tick_count();
    const int64_t give_up = now_ms() + 100000;
    do {
        if(done(50)) return true;
    } while(kern_tick_count() - start < device_ms && now_ms() < give_up);
    return done(0);
}

class LinkStart : public ::testing::Test {
protected:
    // Never destroyed: its thread serves the device until the process ends.
    static inline Peer& peer_ = *new Peer;
};

TEST_F(LinkStart, EachAttemptLastsAsLongAsItsStepsThenTheLinkRetries) {
    // Attempts 1 and 2 meet silence (step 0 times out after 1 s), attempt 3
    // an echo of 0x55 only (step 0 passes at once, step 1 times out after
    // 1 s); each failure waits 500 ms; attempt 4 succeeds.
    start_link(peer_, [](int attempt) {
        return attempt < 2 ? SyncAnswer::NoAnswer : attempt == 2 ? SyncAnswer::LeaderOnly : SyncAnswer::Full;
    });
    ASSERT_TRUE(within_device_time(12000, [](int ms) { return peer_.wait_synced(1, ms); }));
    // On the device's clock, from the ticks its log lines carry.
    int64_t first = wait_log_tick("Initial sync failed, retrying (#9) in 500 ms", 100);
    int64_t second = wait_log_tick("Initial sync failed, retrying (#8) in 500 ms", 100);
    int64_t third = wait_log_tick("Initial sync failed, retrying (#7) in 500 ms", 100);
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    ASSERT_GT(third, 0);
    EXPECT_NEAR((double)(second - first), 1500.0, 100.0);
    EXPECT_NEAR((double)(third - second), 1500.0, 100.0);
    EXPECT_EQ(count_log("(#6)"), 0u);
    EXPECT_EQ(peer_.attempts(), 4);
    ASSERT_TRUE(wait_event([](auto& e) { return count_in(e, IntercomEventTypeSyncStateChanged, true) == 1; }, 2000));
}

// The receiver cannot be cleared while the peer goes on sending: the attempt
// fails instead of waiting for ever, and the next one succeeds.
TEST_F(LinkStart, APeerThatKeepsSendingAfterTheHandshakeFailsTheAttempt) {
    start_link(peer_, [](int attempt) { return attempt == 0 ? SyncAnswer::FullThenChatter : SyncAnswer::Full; });
    ASSERT_TRUE(within_device_time(8000, [](int ms) { return peer_.wait_synced(2, ms); }));
    EXPECT_GT(wait_log("Peer kept sending after the handshake", 1000), 0);
    EXPECT_GT(wait_log("Initial sync failed, retrying (#9) in 500 ms", 1000), 0);
    ASSERT_TRUE(wait_event([](auto& e) { return count_in(e, IntercomEventTypeSyncStateChanged, true) == 1; }, 2000));
    EXPECT_EQ(peer_.attempts(), 2);
}

TEST_F(LinkStart, AfterTenFailedAttemptsTheErrorRepeatsEveryFiveSeconds) {
    start_link(peer_, [](int) { return SyncAnswer::NoAnswer; });
    int64_t last_retry = -1;
    ASSERT_TRUE(within_device_time(20000, [&](int ms) {
        return (last_retry = wait_log_tick("Initial sync failed, retrying (#0) in 500 ms", ms)) > 0;
    }));
    ASSERT_TRUE(within_device_time(8000, [](int ms) { return wait_event([](auto& e) { return e.size() >= 2; }, ms); }));
    auto e = events();
    for(size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(e[i].event.type, IntercomEventTypeError);
        EXPECT_STREQ(e[i].event.message, "Externally requested sync failed");
    }
    // Periods of the device's own clock.
    EXPECT_NEAR((double)(e[0].tick - last_retry), 500.0, 50.0);
    EXPECT_NEAR((double)(e[1].tick - e[0].tick), 5000.0, 300.0);
    // Each event goes with its log line at Error.
    EXPECT_GT(wait_log("[IntercomSrv] \x1b[0mExternally requested sync failed", 1000, 2), 0);
    EXPECT_EQ(peer_.attempts(), 10);
}

// ---------------------------------------------------------------------------
// Fatal errors with handling on: the thread that met the error stays in the
// error loop; the other one keeps working.

class LinkFatal : public ::testing::Test {
protected:
    // Never destroyed: its thread serves the device until the process ends.
    static inline Peer& peer_ = *new Peer;
};

TEST_F(LinkFatal, StalledTransmitAndCorruptedFrameEachEndInTheirErrorLoop) {
    Intercom* intercom = start_link(peer_, [](int) { return SyncAnswer::Full; });
    ASSERT_TRUE(peer_.wait_synced(1, 3000));
    IntercomChannel* channel = open_channel(intercom, IntercomChannelIdWifiControl);
    peer_.announce(IntercomChannelIdWifiControl);
    ASSERT_GT(wait_log("OTHER side ready: Wifi", 2000), 0);

    // The peer holds its READY low: the watchdog reports after 1 s.
    peer_.set_ready(false);
    int64_t sent_at = now_ms();
    uint64_t held_up = kern_tick_held_up_ms();
    EXPECT_EQ(tx(channel, {1, 2, 3}, ZelkWaitForever).sent, 3u);
    ASSERT_TRUE(wait_event([](auto& e) { return count_in(e, IntercomEventTypeError) >= 1; }, 3000));
    // The link lost, then the error (the first handshake's in-sync event
    // may have come before the test subscribed: the peer answers at once).
    auto e = events();
    auto lost = std::find_if(e.begin(), e.end(), [](const TimedEvent& t) {
        return t.event.type == IntercomEventTypeSyncStateChanged && !t.event.is_in_sync;
    });
    ASSERT_NE(lost, e.end());
    ASSERT_NE(lost + 1, e.end());
    const TimedEvent& error = *(lost + 1);
    EXPECT_EQ(error.event.type, IntercomEventTypeError);
    EXPECT_STREQ(error.event.message, "Other side has died");
    // Host time that the host held the device up is not device time.
    held_up = kern_tick_held_up_ms() - held_up;
    EXPECT_GE(error.ms - sent_at, 700);
    EXPECT_LE(error.ms - sent_at, 1300 + (int64_t)held_up);

    // Reception still runs; a corrupted frame is dumped and stops it.
    clear_deliveries();
    std::vector<uint8_t> bad = make_frame(IntercomChannelIdWifiControl, {0xDE, 0xAD});
    bad[1022] ^= 0x01;
    peer_.send_raw(bad);
    ASSERT_GT(wait_log("Corrupted frame received", 2000), 0);
    char dump_end[32];
    snprintf(dump_end, sizeof(dump_end), "\r\ncheck: 0x%04X", (unsigned)(bad[1022] | (bad[1023] << 8)));
    std::string text = log_text();
    EXPECT_NE(text.find("chan : 1\r\nsize : 2\r\ndata : \r\nDE AD 00 "), std::string::npos);
    EXPECT_NE(text.find(dump_end), std::string::npos);
    peer_.send(IntercomChannelIdWifiControl, {1});
    wait_device_ticks(kern_tick_count(), 200);
    EXPECT_TRUE(deliveries().empty());
    EXPECT_EQ(count_events(IntercomEventTypeSyncStateChanged, false), 1u);  // published once only
    bool corrupted_event = false;
    for(const auto& ev : events()) {
        if(ev.event.type == IntercomEventTypeError && std::string(ev.event.message) == "Corrupted frame received") {
            corrupted_event = true;
        }
    }
    EXPECT_TRUE(corrupted_event);
}

}  // namespace
