// Misuse of the link halts the device with a check failure report.
#include "crash_run.h"

#include <kernel/host.h>

#include <gtest/gtest.h>

#ifndef CRASH_CASES_BINARY
#error "CRASH_CASES_BINARY must name the crash case runner"
#endif

namespace {

// Runs each misuse case by name through the crash case runner and expects both the kernel's crash
// exit status and a check failure report naming "crasher", so that an ordinary failing exit does
// not pass.
class IntercomMisuse : public ::testing::TestWithParam<const char*> {};

TEST_P(IntercomMisuse, HaltsWithACheckFailure) {
    crash_run::Outcome outcome = crash_run::run_case(CRASH_CASES_BINARY, GetParam());
    EXPECT_EQ(outcome.status, kKernCrashExitStatus) << outcome.output;
    EXPECT_TRUE(crash_run::has_check_report(outcome.output, "crasher")) << outcome.output;
}

// Names must match the CRASH_CASE entries; a case added there runs only once listed here.
INSTANTIATE_TEST_SUITE_P(Cases, IntercomMisuse,
                         ::testing::Values("tx_null_channel", "tx_null_data", "tx_nothing", "open_null_link",
                                           "open_meta", "open_beyond_meta", "open_context_without_callback",
                                           "pubsub_of_null_link", "error_handling_of_null_link", "name_beyond_meta"));

}  // namespace
