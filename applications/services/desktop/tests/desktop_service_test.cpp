// The desktop over a real loader: which application each switch position
// starts, the debounce of switch bursts, the boot through "Power On", the
// restart of an application that ends, the "message" fallback with the
// loader's text, the start queue's limit, pinning, an application that
// cannot be stopped, and the switch callback that never waits.
#include "desktop_test_support.h"

namespace {

using desktop_test::about_to_exit_count;
using desktop_test::DesktopTest;
using desktop_test::g_hold_about_to_exit;
using desktop_test::g_hold_stopped;
using desktop_test::Start;
using desktop_test::start_count;
using desktop_test::starts;
using desktop_test::wait_until;

std::string text(const std::vector<Start>& list) {
    std::string out;
    for(const Start& s : list) out += s.name + "(" + s.args + ") ";
    return out;
}

size_t transitions(log_capture::LogCapture* log) { return log->count('D', "Desktop", "Switch interaction started"); }

TEST_F(DesktopTest, BootRunsPowerOnUntilThePositionIsKnownThenStartsItsApplication) {
    start_desktop(InputSwitchPositionMAX);
    Start first = wait_starts(1);
    EXPECT_EQ(first.name, "Power On");
    EXPECT_TRUE(log()->has('D', "Desktop", "Starting application 'power_on' with no args"));
    // An unknown position asks for nothing.
    EXPECT_FALSE(debug_logged_within("Starting application 'kivo' with no args", 300));
    EXPECT_EQ(start_count(), 1u);

    set_switch(InputSwitchPositionApps);
    EXPECT_EQ(wait_starts(2).name, "AppsMenu");
    // "Power On" is stopped without a transition (it gets no AboutToExit);
    // the one transition begins once it has ended.
    EXPECT_EQ(about_to_exit_count(), 0u);
    EXPECT_EQ(transitions(log()), 1u);
    EXPECT_EQ(start_count(), 2u) << text(starts());
}

TEST_F(DesktopTest, EachSwitchPositionStartsItsApplication) {
    start_desktop(InputSwitchPositionKivo);
    ASSERT_EQ(wait_starts(2).name, "Kivo");  // after "Power On"

    struct Case {
        uint8_t position;
        const char* name;
        const char* args;
        const char* log_line;
    };
    const Case cases[] = {
        {InputSwitchPositionStatus, "Kivo", "custom", "Starting application 'kivo' with args 'custom'"},
        {InputSwitchPositionOff, "Software Power Off", "-", "Starting application 'soft_off' with no args"},
        {InputSwitchPositionApps, "AppsMenu", "-", "Starting application 'apps_menu' with no args"},
        {InputSwitchPositionSettings, "Settings menu", "-", "Starting application 'settings_menu' with no args"},
        {InputSwitchPositionKivo, "Kivo", "-", "Starting application 'kivo' with no args"},
        // The position whose application already runs starts it again.
        {InputSwitchPositionKivo, "Kivo", "-", "Starting application 'kivo' with no args"},
    };
    size_t expected = start_count();
    for(const Case& c : cases) {
        const size_t logged = log()->count('D', "Desktop", c.log_line);
        const size_t signals = about_to_exit_count();
        set_switch(c.position);
        Start s = wait_starts(++expected);
        EXPECT_EQ(s.name, c.name) << int(c.position);
        EXPECT_EQ(s.args, c.args) << int(c.position);
        EXPECT_EQ(log()->count('D', "Desktop", c.log_line), logged + 1) << int(c.position);
        // The application that ran was told it is about to exit, once.
        EXPECT_EQ(about_to_exit_count(), signals + 1) << int(c.position);
    }
    EXPECT_EQ(start_count(), expected) << text(starts());
    EXPECT_FALSE(transition_shown());
}

TEST_F(DesktopTest, ABurstOfMovesMakesOneTransitionToTheLastPosition) {
    start_desktop(InputSwitchPositionKivo);
    ASSERT_EQ(wait_starts(2).name, "Kivo");
    const size_t before = transitions(log());

    // Back to back, well inside the 100 ms quiet time.
    set_switch(InputSwitchPositionStatus);
    set_switch(InputSwitchPositionOff);
    Start s = wait_starts(3);
    EXPECT_EQ(s.name, "Software Power Off");
    EXPECT_EQ(transitions(log()), before + 1);
    EXPECT_EQ(about_to_exit_count(), 1u);
    EXPECT_EQ(log()->count('D', "Desktop", "Switch position updated"), 3u);  // the boot's and the two moves
    EXPECT_FALSE(debug_logged_within("Starting application 'kivo' with args 'custom'", 300));
    EXPECT_EQ(start_count(), 3u) << text(starts());
}

TEST_F(DesktopTest, AnApplicationThatEndsIsStartedAgain) {
    start_desktop(InputSwitchPositionApps);
    ASSERT_EQ(wait_starts(2).name, "AppsMenu");
    const size_t before = transitions(log());
    end_running_app();
    EXPECT_EQ(wait_starts(3).name, "AppsMenu");
    EXPECT_EQ(transitions(log()), before + 1);
}

// A request that comes while the restart after an end waits out its delay
// starts at once, and the restart it overtook does not replace it later.
TEST_F(DesktopTest, ARequestDuringTheRestartDelayIsNotReplacedByTheRestart) {
    start_desktop(InputSwitchPositionApps);
    ASSERT_EQ(wait_starts(2).name, "AppsMenu");
    const size_t before = transitions(log());
    end_running_app();
    ASSERT_TRUE(wait_until([&] { return transitions(log()) > before; }));
    ASSERT_TRUE(desktop_replace_current_app(desktop(), "settings_menu", nullptr));
    EXPECT_EQ(wait_starts(3).name, "Settings menu");
    // Well past the restart's delay, nothing else has started.
    EXPECT_FALSE(wait_until([] { return start_count() > 3; }, 500)) << text(starts());
}

TEST_F(DesktopTest, AFailedStartShowsMessageWithTheLoadersText) {
    start_desktop(InputSwitchPositionKivo);
    ASSERT_EQ(wait_starts(2).name, "Kivo");
    ASSERT_TRUE(desktop_replace_current_app(desktop(), "no_such_app", nullptr));
    Start s = wait_starts(3);
    EXPECT_EQ(s.name, "Message");
    EXPECT_EQ(s.args, "Application \"no_such_app\" not found");
    EXPECT_TRUE(log()->has('D', "Desktop", "Error starting app: Application \"no_such_app\" not found"));
    EXPECT_FALSE(transition_shown());

    // A request with an argument reaches the application with it.
    ASSERT_TRUE(desktop_replace_current_app(desktop(), "Kivo", "custom"));
    s = wait_starts(4);
    EXPECT_EQ(s.name, "Kivo");
    EXPECT_EQ(s.args, "custom");
}

// While the desktop waits in a loader call with a request taken, three more
// fill its queue and a fourth is refused. Of the three the last wins; a
// failed start of the taken one still ends in "message", which is newer
// than all three.
TEST_F(DesktopTest, AFullStartQueueRefusesRequestsButNeverTheFailedStartsMessage) {
    struct Case {
        const char* taken;
        std::vector<std::string> then_started;  // name(args)
    };
    const Case cases[] = {
        {"apps_menu", {"AppsMenu(-)", "Software Power Off(ignored)"}},
        {"no_such_app", {"Message(Application \"no_such_app\" not found)"}},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.taken);
        start_desktop(InputSwitchPositionKivo);
        ASSERT_EQ(wait_starts(2).name, "Kivo");

        g_hold_stopped.arm();
        ASSERT_TRUE(desktop_replace_current_app(desktop(), c.taken, nullptr));
        // Kivo has ended; the desktop took the stop and waits in its next
        // loader call, which sits in the held loader's queue.
        ASSERT_TRUE(wait_until(
            [this] { return g_hold_stopped.holding.load() && zelk_message_queue_get_count(loader()->queue) == 1; }));
        EXPECT_TRUE(desktop_replace_current_app(desktop(), "settings_menu", nullptr));
        EXPECT_TRUE(desktop_replace_current_app(desktop(), "power_on", nullptr));
        EXPECT_TRUE(desktop_replace_current_app(desktop(), "soft_off", "ignored"));
        EXPECT_FALSE(desktop_replace_current_app(desktop(), "kivo", nullptr));
        g_hold_stopped.release();

        const size_t expected = 2 + c.then_started.size();
        wait_starts(expected);
        EXPECT_FALSE(wait_until([expected] { return start_count() > expected; }, 300)) << text(starts());
        std::vector<std::string> seen;
        for(size_t i = 2; i < start_count(); ++i) seen.push_back(starts()[i].name + "(" + starts()[i].args + ")");
        EXPECT_EQ(seen, c.then_started);
        EXPECT_FALSE(transition_shown());
        TearDown();
        SetUp();
    }
}

TEST_F(DesktopTest, WhilePinnedTheSwitchIsIgnoredAndOnlyLaterMovesCount) {
    start_desktop(InputSwitchPositionKivo);
    ASSERT_EQ(wait_starts(2).name, "Kivo");
    desktop_pin_current_app(desktop(), true);
    set_switch(InputSwitchPositionApps);
    set_switch(InputSwitchPositionSettings);
    const size_t before = transitions(log());
    EXPECT_FALSE(wait_until([this, before] { return transitions(log()) > before || start_count() > 2; }, 300));

    desktop_pin_current_app(desktop(), false);
    set_switch(InputSwitchPositionStatus);
    Start s = wait_starts(3);
    EXPECT_EQ(s.name, "Kivo");
    EXPECT_EQ(s.args, "custom");
    EXPECT_EQ(start_count(), 3u) << text(starts());
}

TEST_F(DesktopTest, AnApplicationThatCannotBeStoppedKeepsRunningWithoutTheCover) {
    start_desktop(InputSwitchPositionKivo);
    ASSERT_EQ(wait_starts(2).name, "Kivo");
    ASSERT_TRUE(desktop_replace_current_app(desktop(), "stubborn", nullptr));
    ASSERT_EQ(wait_starts(3).name, "Stubborn");

    set_switch(InputSwitchPositionApps);
    ASSERT_TRUE(wait_until([this] { return log()->count('W', "Desktop", "no signal handler installed") >= 2; }));
    ASSERT_TRUE(wait_until([this] { return !transition_shown(); }));
    ZelkString* name = zelk_string_alloc();
    EXPECT_TRUE(loader_get_application_name(loader(), name));
    EXPECT_STREQ(zelk_string_get_cstr(name), "Stubborn");
    zelk_string_free(name);
    EXPECT_EQ(log()->count('W', "Desktop", "no signal handler installed"), 2u);

    // When it ends by itself the position's application follows.
    end_stubborn_app();
    EXPECT_EQ(wait_starts(4).name, "AppsMenu");
}

// The switch-state callback runs on the input thread under the state's
// lock: with the desktop held and its queue of 8 full, moves still return
// at once and the newest position wins.
TEST_F(DesktopTest, SwitchMovesNeverWaitForTheDesktopAndTheLatestWins) {
    start_desktop(InputSwitchPositionKivo);
    ASSERT_EQ(wait_starts(2).name, "Kivo");
    const size_t before = transitions(log());
    g_hold_about_to_exit.arm();
    set_switch(InputSwitchPositionStatus);
    ASSERT_TRUE(wait_until([] { return g_hold_about_to_exit.holding.load(); }));

    const uint8_t moves[] = {2, 3, 4, 3, 2, 1, 0, 1, 2, 3, 4, 0, 2, 3};
    const uint32_t begin = zelk_get_tick();
    for(uint8_t position : moves) set_switch(position);
    EXPECT_LT(zelk_get_tick() - begin, 1000u) << "a move waited for the desktop";
    g_hold_about_to_exit.release();

    Start s = wait_starts(3);
    EXPECT_EQ(s.name, "AppsMenu");
    EXPECT_EQ(transitions(log()), before + 1) << "one transition for the whole burst";
    EXPECT_EQ(about_to_exit_count(), 1u);
    EXPECT_FALSE(wait_until([] { return start_count() > 3; }, 300)) << text(starts());
}

}  // namespace
