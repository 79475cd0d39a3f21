// Misuse of the input service halts the device with a crash report naming
// what went wrong.
#include "crash_run.h"

#include <kernel/host.h>

#include <gtest/gtest.h>

#include <regex>

#ifndef CRASH_CASES_BINARY
#error "CRASH_CASES_BINARY must name the crash case runner"
#endif

namespace {

struct Case {
    // Given to the runner binary to pick the case, so it must match a CRASH_CASE name; it also
    // becomes the test's name suffix, which gtest limits to letters, digits and underscores.
    const char* name;
    const char* message;  // after "[CRASH][crasher] "
};

class InputMisuse : public ::testing::TestWithParam<Case> {};

TEST_P(InputMisuse, HaltsWithACrashReport) {
    crash_run::Outcome outcome = crash_run::run_case(CRASH_CASES_BINARY, GetParam().name);
    EXPECT_EQ(outcome.status, kKernCrashExitStatus) << outcome.output;
    // The message goes in unescaped, so regex metacharacters in it would act as such. The line
    // break required right after it rejects a longer message, and the group before "System halted"
    // lists \r and \n because a plain dot does not match them.
    const std::string report =
        std::string("\\[CRASH\\]\\[crasher\\] ") + GetParam().message + "\r\n(.|\r|\n)*System halted";
    EXPECT_TRUE(std::regex_search(outcome.output, std::regex(report))) << outcome.output;
}

INSTANTIATE_TEST_SUITE_P(Cases, InputMisuse,
                         ::testing::Values(Case{"key_name_beyond_max", "Invalid InputKey value"},
                                           Case{"type_name_beyond_max", "Invalid InputType value"},
                                           Case{"switch_pos_of_null", "zelk_check failed"},
                                           Case{"press_on_null", "zelk_check failed"},
                                           Case{"receive_without_context", "zelk_assert failed"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
