// The service as the device starts it, behind the real link with a test
// co-processor on USART1: it announces the Input channel, and the peer's
// 4-byte reports become timed key events. Reports that name no real key, or
// are not 4 bytes long, are logged and dropped, and the device goes on.
// The link lives for the whole process, so the tests share one device and
// run in order.
#include "intercom_link_test_support.h"
#include "kernel_test_support.h"

#include "input.h"

#include <zelk/core/kernel.h>
#include <zelk/core/log.h>
#include <zelk/core/record.h>
#include <zelk/core/thread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using namespace intercom_test;

struct Seen {
    InputEvent event;
    uint32_t tick;
};

// Written on "InputSrv" only, read below the published count.
constexpr size_t kMaxSeen = 512;
Seen s_seen[kMaxSeen];
std::atomic<size_t> s_count{0};

void record_event(const void* message, void*) {
    size_t n = s_count.load();
    if(n >= kMaxSeen) return;
    memcpy(&s_seen[n].event, message, sizeof(InputEvent));
    s_seen[n].tick = zelk_get_tick();
    s_count.store(n + 1);
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool wait_count(size_t count, int timeout_ms) {
    for(int waited = 0; s_count.load() < count; waited += 5) {
        if(waited >= timeout_ms) return false;
        sleep_ms(5);
    }
    return true;
}

std::vector<Seen> seen_from(size_t first) {
    size_t n = s_count.load();
    return std::vector<Seen>(s_seen + first, s_seen + n);
}

std::string describe(const InputEvent& e) {
    return std::string(input_get_type_name(e.type)) + " " + input_get_key_name(e.key);
}

class InputOverLink : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        intercom_ = start_link(peer_, [](int) { return SyncAnswer::Full; });
        // The link's channel lines are Debug lines.
        zelk_log_set_level(ZelkLogLevelDebug);
        ASSERT_TRUE(peer_.wait_synced(1, 3000));
        kernel_test::run_in_task([] {
            ZelkThread* thread = zelk_thread_alloc_service("InputSrv", 1024, input_srv, nullptr);
            zelk_thread_start(thread);
            input_ = static_cast<Input*>(zelk_record_open(RECORD_INPUT));
            auto* hub = static_cast<ZelkPubSub*>(zelk_record_open(RECORD_INPUT_EVENTS));
            zelk_pubsub_subscribe(hub, record_event, nullptr);
        });
        // The device side's channel is open; the peer announces its own.
        peer_.announce(IntercomChannelIdInput);
        ASSERT_GT(wait_log("OTHER side ready: Input", 2000), 0);
    }

    static void report(const std::vector<uint8_t>& payload) { peer_.send(IntercomChannelIdInput, payload); }

    // Never destroyed: its thread serves the device until the process ends.
    static inline Peer& peer_ = *new Peer;
    static inline Intercom* intercom_ = nullptr;
    static inline Input* input_ = nullptr;
};

TEST_F(InputOverLink, TheServiceAnnouncesTheInputChannelOnceTheLinkIsUp) {
    // The announcement may still be on its way to the peer.
    bool announced = false;
    for(size_t frame = 0; !announced && peer_.wait_frames(frame + 1, 2000); ++frame) {
        const Frame f = peer_.frames()[frame];
        announced = f.channel_id == IntercomChannelIdMeta &&
                    f.data == std::vector<uint8_t>{IntercomMetaTypeChannelReady, IntercomChannelIdInput};
    }
    EXPECT_TRUE(announced);
    ASSERT_GT(wait_log("THIS side ready: Input", 2000), 0);
    EXPECT_EQ(count_log("THIS side ready: Input"), 1u);
}

// Long 300 ms after the press, then a Repeat every 150 ms; no Short after a
// Long. The windows allow for a loaded host, never for an early event.
TEST_F(InputOverLink, AButtonHeldForASecondGivesLongAndRepeatsUntilItsRelease) {
    size_t first = s_count.load();
    report({0, 0, 0, 0});
    ASSERT_TRUE(wait_count(first + 1, 1000));
    // Held for a second of the device's time, which falls behind the host's
    // while the host holds the device up.
    const uint32_t pressed_at = s_seen[first].tick;
    while(zelk_get_tick() - pressed_at < 1000) sleep_ms(5);
    report({0, 0, 0, 1});
    std::vector<Seen> seen;
    for(int waited = 0; waited < 2000; waited += 5) {
        seen = seen_from(first);
        if(seen.back().event.type == InputTypeRelease) break;
        sleep_ms(5);
    }

    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(describe(seen.front().event), "InputTypePress InputKeyOk");
    EXPECT_EQ(describe(seen.back().event), "InputTypeRelease InputKeyOk");
    const uint32_t press = seen.front().tick;
    const uint32_t held = seen.back().tick - press;
    EXPECT_GE(held, 1000u);
    EXPECT_LE(held, 1400u);
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(describe(seen[1].event), "InputTypeLong InputKeyOk");
    EXPECT_GE(seen[1].tick - press, 300u);
    EXPECT_LE(seen[1].tick - press, 360u);
    // Repeats at 450, 600, 750, 900 ... while held (one either way when the
    // release falls on a repeat's tick).
    const int repeats = int(seen.size()) - 3;
    EXPECT_NEAR(repeats, int(held - 300) / 150, 1) << "held " << held << " ms";
    EXPECT_GE(repeats, 4);
    for(size_t i = 2; i + 1 < seen.size(); ++i) {
        EXPECT_EQ(describe(seen[i].event), "InputTypeRepeat InputKeyOk");
        EXPECT_GE(seen[i].tick - seen[i - 1].tick, 140u);
        EXPECT_LE(seen[i].tick - seen[i - 1].tick, 200u);
    }
    for(const Seen& s : seen) EXPECT_EQ(s.event.sequence_number, seen.front().event.sequence_number);
}

TEST_F(InputOverLink, SwitchReportMovesTheStateBeforeItsKeyEvents) {
    size_t first = s_count.load();
    report({1, 0, 3, 0});
    ASSERT_TRUE(wait_count(first + 3, 1000));
    uint8_t position = 0;
    kernel_test::run_in_task([&] { zelk_state_get(input_get_switch_pos(input_), &position); });
    EXPECT_EQ(position, InputSwitchPositionApps);
    std::vector<Seen> seen = seen_from(first);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(describe(seen[0].event), "InputTypePress InputKeyApps");
    EXPECT_EQ(describe(seen[1].event), "InputTypeShort InputKeyApps");
    EXPECT_EQ(describe(seen[2].event), "InputTypeRelease InputKeyApps");
}

// Outside bytes never halt the device nor reach another key.
TEST_F(InputOverLink, ReportsThatNameNoRealKeyAreLoggedAndDropped) {
    size_t first = s_count.load();
    report({0, 0, 3, 0});
    report({1, 0, 5, 0});
    report({1, 0, 4, 0, 0});
    report({1, 0, 4});
    ASSERT_GT(wait_log("Rejected button 3", 2000), 0);
    ASSERT_GT(wait_log("Rejected switch position 5", 2000), 0);
    ASSERT_GT(wait_log("Rejected message of 5 bytes", 2000), 0);
    ASSERT_GT(wait_log("Rejected message of 3 bytes", 2000), 0);
    EXPECT_EQ(s_count.load(), first);

    // The reports are handled in order: the first events after the rejected
    // ones are those of the next good report.
    report({1, 0, 4, 0});
    ASSERT_TRUE(wait_count(first + 3, 1000));
    std::vector<Seen> seen = seen_from(first);
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(describe(seen[0].event), "InputTypePress InputKeySettings");
    EXPECT_EQ(describe(seen[1].event), "InputTypeShort InputKeySettings");
    EXPECT_EQ(describe(seen[2].event), "InputTypeRelease InputKeySettings");
    uint8_t position = 0;
    kernel_test::run_in_task([&] { zelk_state_get(input_get_switch_pos(input_), &position); });
    EXPECT_EQ(position, InputSwitchPositionSettings);
}

}  // namespace
