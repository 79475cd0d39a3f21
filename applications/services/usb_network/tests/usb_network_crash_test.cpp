// Asking the pool about a NULL record or address halts with a check failure.
#include "crash_run.h"

#include <kernel/host.h>

#include <gtest/gtest.h>

namespace {

class UsbNetworkMisuse : public ::testing::TestWithParam<const char*> {};

TEST_P(UsbNetworkMisuse, HaltsWithACheckFailure) {
    crash_run::Outcome outcome = crash_run::run_case(CRASH_CASES_BINARY, GetParam());
    EXPECT_EQ(outcome.status, kKernCrashExitStatus) << outcome.output;
    EXPECT_TRUE(crash_run::has_check_report(outcome.output, "crasher")) << outcome.output;
}

INSTANTIATE_TEST_SUITE_P(Cases, UsbNetworkMisuse,
                         ::testing::Values("pool_check_of_null_record", "pool_check_of_null_address"));

}  // namespace
