// Misuse of the GUI service's calls is a failed check; a callback registered twice on one layer
// halts with its own message.
#include <gtest/gtest.h>
#include <kernel/host.h>

#include <regex>
#include <string>

#include "crash_run.h"

namespace {

// The parameter names a CRASH_CASE of gui_crash_cases.cpp and is passed as a plain string, so the
// compiler does not notice when a case is renamed on one side only.
class GuiMisuse : public ::testing::TestWithParam<const char*> {};

TEST_P(GuiMisuse, HaltsWithAFailedCheck) {
    crash_run::Outcome o = crash_run::run_case(CRASH_CASES_BINARY, GetParam());
    EXPECT_EQ(o.status, kKernCrashExitStatus) << o.output;
    // The status alone cannot tell a failed check from a halt with its own message, since the
    // double registration below exits with the same one.
    EXPECT_TRUE(crash_run::has_check_report(o.output, "crasher")) << o.output;
}

// The case name doubles as the test's name suffix, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Calls, GuiMisuse,
                         ::testing::Values("gui_lock_null", "gui_get_layer_null", "gui_get_layer_above_bottom",
                                           "gui_root_of_null_layer", "gui_root_of_display_above_back",
                                           "gui_frame_buffer_of_display_above_back", "gui_add_null_callback",
                                           "gui_remove_null_callback", "gui_font_above_the_table"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

TEST(GuiMisuse, ACallbackRegisteredTwiceOnOneLayerHaltsWithItsMessage) {
    crash_run::Outcome o = crash_run::run_case(CRASH_CASES_BINARY, "gui_callback_registered_twice");
    EXPECT_EQ(o.status, kKernCrashExitStatus) << o.output;
    // The line end is part of the pattern, so extra text after the message fails the test.
    EXPECT_TRUE(
        std::regex_search(o.output, std::regex("\\[CRASH\\]\\[crasher\\] Gui: Callback already registered\r\n")))
        << o.output;
}

}  // namespace
