// Misuse of the power service halts the device with a crash report.
#include "crash_run.h"

#include <kernel/host.h>

#include <gtest/gtest.h>

#include <regex>

#ifndef CRASH_CASES_BINARY
#error "CRASH_CASES_BINARY must name the crash case runner"
#endif

namespace {

class PowerMisuse : public ::testing::TestWithParam<const char*> {};

TEST_P(PowerMisuse, HaltsWithACheckFailure) {
    // GetParam is the name of a CRASH_CASE in the case runner. The case runs in a child process,
    // so the halt ends that child and its exit status can be checked here.
    crash_run::Outcome outcome = crash_run::run_case(CRASH_CASES_BINARY, GetParam());
    EXPECT_EQ(outcome.status, kKernCrashExitStatus) << outcome.output;
    EXPECT_TRUE(crash_run::has_check_report(outcome.output, "crasher")) << outcome.output;
}

// A new case must be listed here to be run. The name also becomes the test's suffix.
INSTANTIATE_TEST_SUITE_P(Cases, PowerMisuse,
                         ::testing::Values("charge_current_above_1500", "info_into_null", "pd_info_into_null",
                                           "pubsub_of_null", "usb_pd_update_of_null"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
