// Misuse of the command engine and the GATT mirror halts the device with a
// crash report naming what went wrong.
#include "crash_run.h"

#include <kernel/host.h>

#include <gtest/gtest.h>

#include <regex>

namespace {

// Checks the crash cases from outside: each parameter pairs the name of a case with the message
// expected in its report. The test runs that case through crash_run, then looks at the exit status
// and the captured output. Names have to match those given to CRASH_CASE.
struct Case {
    const char* name;
    const char* message;  // after "[CRASH][crasher] "
};

class BleMisuse : public ::testing::TestWithParam<Case> {};

TEST_P(BleMisuse, HaltsWithACrashReport) {
    const crash_run::Outcome outcome = crash_run::run_case(CRASH_CASES_BINARY, GetParam().name);
    EXPECT_EQ(outcome.status, kKernCrashExitStatus) << outcome.output;
    // The message goes into the pattern unescaped, so a character special to regular expressions
    // would not stand for itself. The group (.|\r|\n) is needed because a plain dot does not match
    // line ends.
    const std::string report =
        std::string("\\[CRASH\\]\\[crasher\\] ") + GetParam().message + "\r\n(.|\r|\n)*System halted";
    // A search, not a full match, so output ahead of the report is allowed.
    EXPECT_TRUE(std::regex_search(outcome.output, std::regex(report))) << outcome.output;
}

// The case name also becomes the test name, so it has to be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, BleMisuse,
                         ::testing::Values(Case{"ble_engine_command_zero", "zelk_check failed"},
                                           Case{"ble_engine_command_beyond_its_table", "zelk_check failed"},
                                           Case{"ble_engine_command_without_its_handler", "Unknown frame"},
                                           Case{"ble_engine_frame_of_unknown_type", "Unknown frame"},
                                           Case{"ble_characteristic_value_above_its_capacity", "zelk_check failed"},
                                           Case{"ble_service_write_beyond_its_characteristics", "zelk_check failed"},
                                           Case{"ble_service_empty_write", "zelk_check failed"},
                                           Case{"ble_service_message_of_500_bytes", "zelk_check failed"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
