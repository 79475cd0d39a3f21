// The input service on its own thread, fed as the link's receive thread
// feeds it (4-byte messages) and through the injection calls: the exact
// events on its hub with their timing, the switch-position state, and what
// it does with messages that do not describe a real key.
#include "input_test_support.h"
#include "kernel_test_support.h"

#include <zelk/core/kernel.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using input_test::Rig;
using input_test::Seen;

class InputService : public ::testing::Test {
protected:
    static void SetUpTestSuite() { input_test::start_runtime(); }
};

// ---------------------------------------------------------------------------
// Timed sequences

// One action at `at_ms` after the scenario's start.
struct Step {
    uint32_t at_ms;
    std::function<void(Rig&)> act;
};

// A delivery expected within [from_ms, to_ms] of the scenario's start.
struct Expected {
    std::string what;
    uint32_t from_ms;
    uint32_t to_ms;
};

struct Scenario {
    const char* name;
    std::vector<Step> steps;
    std::vector<Expected> expected;
    uint32_t quiet_ms;  // kernel time after the last step in which nothing more may come
};

// Late by up to this much on a loaded host; never early. A Long or Repeat
// one press-timer step (150 ms) late still falls outside.
constexpr uint32_t kLate = 100;

Expected at(const std::string& what, uint32_t ms) { return {what, ms, ms + kLate}; }

const std::vector<Scenario>& scenarios() {
    // clang-format off
    static const std::vector<Scenario> table = {
        {"press and release 100 ms apart",
         {{0, [](Rig& r) { r.button(InputButtonOk, InputActionPress); }},
          {100, [](Rig& r) { r.button(InputButtonOk, InputActionRelease); }}},
         {at("Press Ok", 0), at("Short Ok", 100), at("Release Ok", 100)},
         400},
        // Any non-zero action byte is a release.
        {"held 700 ms",
         {{0, [](Rig& r) { r.button(InputButtonBack, InputActionPress); }},
          {700, [](Rig& r) { r.button(InputButtonBack, 0x7F); }}},
         {at("Press Back", 0), at("Long Back", 300), at("Repeat Back", 450), at("Repeat Back", 600),
          at("Release Back", 700)},
         400},
        {"held 700 ms through the injection calls",
         {{0, [](Rig& r) { input_key_press(r.input(), InputKeyStart); }},
          {700, [](Rig& r) { input_key_release(r.input(), InputKeyStart); }}},
         {at("Press Start", 0), at("Long Start", 300), at("Repeat Start", 450), at("Repeat Start", 600),
          at("Release Start", 700)},
         400},
        // A key released between its Long and its first Repeat still has no Short.
        {"released just after its Long",
         {{0, [](Rig& r) { r.button(InputButtonOk, InputActionPress); }},
          {380, [](Rig& r) { r.button(InputButtonOk, InputActionRelease); }}},
         {at("Press Ok", 0), at("Long Ok", 300), at("Release Ok", 380)},
         400},
        // The state's subscribers hear the new position before the Press.
        {"switch to position 3",
         {{0, [](Rig& r) { r.switch_to(3); }}},
         {at("State 3", 0), at("Press Apps", 0), at("Short Apps", 0), at("Release Apps", 0)},
         400},
        {"switch positions 0 and 4",
         {{0, [](Rig& r) { r.switch_to(0); }}, {50, [](Rig& r) { r.switch_to(4); }}},
         {at("State 0", 0), at("Press Kivo", 0), at("Short Kivo", 0), at("Release Kivo", 0), at("State 4", 50),
          at("Press Settings", 50), at("Short Settings", 50), at("Release Settings", 50)},
         400},
        // One key event per message, whatever the size of the step; 0 counts as down.
        {"encoder steps",
         {{0, [](Rig& r) { r.encoder(-2); }},
          {50, [](Rig& r) { r.encoder(0); }},
          {100, [](Rig& r) { r.encoder(300); }},
          {150, [](Rig& r) { r.encoder(-32768); }}},
         {at("Press Down", 0), at("Short Down", 0), at("Release Down", 0), at("Press Down", 50),
          at("Short Down", 50), at("Release Down", 50), at("Press Up", 100), at("Short Up", 100),
          at("Release Up", 100), at("Press Down", 150), at("Short Down", 150), at("Release Down", 150)},
         400},
        // Two held keys run their own timers; events interleave by time. Each
        // release lies half a timer step from the timer events around it, so
        // a late wake-up on a busy host cannot swap their order.
        {"two keys held together",
         {{0, [](Rig& r) { r.button(InputButtonOk, InputActionPress); }},
          {150, [](Rig& r) { r.button(InputButtonStart, InputActionPress); }},
          {375, [](Rig& r) { r.button(InputButtonOk, InputActionRelease); }},
          {525, [](Rig& r) { r.button(InputButtonStart, InputActionRelease); }}},
         {at("Press Ok", 0), at("Press Start", 150), at("Long Ok", 300), at("Release Ok", 375),
          at("Long Start", 450), at("Release Start", 525)},
         400},
    };
    // clang-format on
    return table;
}

TEST_F(InputService, TimedEventSequences) {
    for(const Scenario& scenario : scenarios()) {
        static std::vector<Seen> seen;
        static uint32_t start_tick;
        static const Scenario* current;
        current = &scenario;
        kernel_test::run_in_task([] {
            Rig rig;
            rig.start();
            rig.wait_for(1);  // the state subscription's first call
            rig.take();
            start_tick = zelk_get_tick();
            for(const Step& step : current->steps) {
                // Absolute times, so that one late wake-up does not shift the rest.
                int32_t wait = int32_t(start_tick + step.at_ms - zelk_get_tick());
                if(wait > 0) zelk_delay_ms(wait);
                step.act(rig);
            }
            rig.settle(current->quiet_ms);
            seen = rig.take();
            rig.stop();
        });

        std::vector<std::string> got;
        for(const Seen& s : seen) got.push_back(input_test::describe(s));
        std::vector<std::string> want;
        for(const Expected& e : scenario.expected) want.push_back(e.what);
        ASSERT_EQ(got, want) << scenario.name;
        for(size_t i = 0; i < seen.size(); ++i) {
            uint32_t offset = seen[i].tick - start_tick;
            EXPECT_GE(offset, scenario.expected[i].from_ms) << scenario.name << ": " << got[i];
            EXPECT_LE(offset, scenario.expected[i].to_ms) << scenario.name << ": " << got[i];
        }
    }
}

// Every event of one press carries that press's number; the next press of
// any key gets the next number. A press and a release merged into one pass
// of the loop still come out as Press, Short, Release.
TEST_F(InputService, PressesAreNumberedAndAMergedPressAndReleaseKeepsItsOrder) {
    static std::vector<Seen> seen;
    kernel_test::run_in_task(
        [] {
            Rig rig;
            rig.start();
            rig.wait_for(1);
            rig.take();
            // This task outranks "InputSrv", so both messages are in before
            // its loop wakes.
            rig.button(InputButtonOk, InputActionPress);
            rig.button(InputButtonOk, InputActionRelease);
            rig.wait_for(1 + 3);
            rig.button(InputButtonBack, InputActionPress);
            rig.settle(320);
            rig.button(InputButtonBack, InputActionRelease);
            rig.switch_to(2);
            rig.settle(100);
            seen = rig.take();
            rig.stop();
        },
        20);
    std::vector<std::string> got;
    std::vector<uint32_t> numbers;
    for(const Seen& s : seen) {
        got.push_back(input_test::describe(s));
        numbers.push_back(s.sequence);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"Press Ok", "Short Ok", "Release Ok", "Press Back", "Long Back",
                                             "Release Back", "State 2", "Press Off", "Short Off", "Release Off"}));
    EXPECT_EQ(numbers, (std::vector<uint32_t>{1, 1, 1, 2, 2, 2, 0, 3, 3, 3}));
}

TEST_F(InputService, SwitchPositionIsUnknownUntilTheFirstSwitchReport) {
    static uint8_t before, after_other_keys, after_switch;
    static std::vector<Seen> seen;
    kernel_test::run_in_task([] {
        Rig rig;
        rig.start();
        rig.wait_for(1);
        zelk_state_get(input_get_switch_pos(rig.input()), &before);
        rig.button(InputButtonOk, InputActionPress);
        rig.button(InputButtonOk, InputActionRelease);
        rig.encoder(1);
        rig.wait_for(1 + 6);
        zelk_state_get(input_get_switch_pos(rig.input()), &after_other_keys);
        rig.switch_to(1);
        rig.wait_for(1 + 6 + 4);
        zelk_state_get(input_get_switch_pos(rig.input()), &after_switch);
        seen = rig.take();
        rig.stop();
    });
    EXPECT_EQ(before, InputSwitchPositionMAX);
    EXPECT_EQ(after_other_keys, InputSwitchPositionMAX);
    EXPECT_EQ(after_switch, InputSwitchPositionStatus);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(input_test::describe(seen.front()), "State 5");  // the subscription's first call
}

// ---------------------------------------------------------------------------
// Outside input that names no real key

struct Rejected {
    const char* name;
    std::function<void(Rig&)> act;
    const char* log;  // expected in the log
};

TEST_F(InputService, MessagesThatNameNoRealKeyAreRejectedWithALogLine) {
    // clang-format off
    static const std::vector<Rejected> cases = {
        {"button 3", [](Rig& r) { r.button(3, InputActionPress); }, "Rejected button 3"},
        {"button 255 release", [](Rig& r) { r.button(255, InputActionRelease); }, "Rejected button 255"},
        {"switch position 5", [](Rig& r) { r.switch_to(5); }, "Rejected switch position 5"},
        {"switch position 200", [](Rig& r) { r.switch_to(200); }, "Rejected switch position 200"},
        {"3 bytes", [](Rig& r) { r.message({0, 0, 0}); }, "Rejected message of 3 bytes"},
        {"5 bytes", [](Rig& r) { r.message({1, 0, 3, 0, 0}); }, "Rejected message of 5 bytes"},
        {"empty", [](Rig& r) { r.message({}); }, "Rejected message of 0 bytes"},
        {"unknown device", [](Rig& r) { r.message({3, 0, 0, 0}); }, "Ignored device 3"},
        {"injected key 12", [](Rig& r) { input_key_press(r.input(), InputKey(12)); }, "Ignored key 12"},
        {"injected key 31", [](Rig& r) { input_key_toggle(r.input(), InputKey(31)); }, "Ignored key 31"},
        {"injected key 200", [](Rig& r) { input_key_release(r.input(), InputKey(200)); }, "Ignored key 200"},
    };
    // clang-format on
    for(const Rejected& c : cases) {
        static const Rejected* current;
        static std::vector<Seen> seen;
        static std::string log;
        static uint8_t position;
        current = &c;
        kernel_test::run_in_task([] {
            Rig rig;
            rig.start();
            rig.wait_for(1);
            rig.take();
            input_test::LogCapture capture;
            capture.start();
            current->act(rig);
            rig.settle(400);  // past a Long, had anything been pressed
            log = capture.stop();
            zelk_state_get(input_get_switch_pos(rig.input()), &position);
            seen = rig.take();
            rig.stop();
        });
        EXPECT_TRUE(seen.empty()) << c.name << ": " << input_test::describe(seen.front());
        EXPECT_NE(log.find(c.log), std::string::npos) << c.name << "; log: " << log;
        EXPECT_EQ(position, InputSwitchPositionMAX) << c.name;
    }
}

// The service goes on after rejected messages: a valid report that follows
// has its normal effect.
TEST_F(InputService, AValidReportAfterRejectedOnesStillWorks) {
    static std::vector<std::string> got;
    static uint8_t position;
    kernel_test::run_in_task([] {
        Rig rig;
        rig.start();
        rig.wait_for(1);
        rig.take();
        rig.button(3, InputActionPress);
        rig.switch_to(5);
        rig.message({1, 0, 4, 0, 0, 0});
        rig.switch_to(4);
        rig.wait_for(1 + 4);
        rig.settle(50);
        for(const Seen& s : rig.take()) got.push_back(input_test::describe(s));
        zelk_state_get(input_get_switch_pos(rig.input()), &position);
        rig.stop();
    });
    EXPECT_EQ(got, (std::vector<std::string>{"State 4", "Press Settings", "Short Settings", "Release Settings"}));
    EXPECT_EQ(position, InputSwitchPositionSettings);
}

}  // namespace
