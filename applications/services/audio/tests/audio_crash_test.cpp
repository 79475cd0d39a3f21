// Misuse of the audio service halts the device with a crash report.
#include "crash_run.h"

#include <kernel/host.h>

#include <gtest/gtest.h>

#ifndef CRASH_CASES_BINARY
#error "CRASH_CASES_BINARY must name the crash case runner"
#endif

namespace {

// The parameter names a case in the separate runner program, so the halt ends that process and not
// this one.
class AudioMisuse : public ::testing::TestWithParam<const char*> {};

TEST_P(AudioMisuse, HaltsWithACheckFailure) {
    crash_run::Outcome outcome = crash_run::run_case(CRASH_CASES_BINARY, GetParam());
    // The exit status and the check report are both required.
    EXPECT_EQ(outcome.status, kKernCrashExitStatus) << outcome.output;
    EXPECT_TRUE(crash_run::has_check_report(outcome.output, "crasher")) << outcome.output;
}

// A new crash case runs only once its name is listed here.
INSTANTIATE_TEST_SUITE_P(Cases, AudioMisuse,
                         ::testing::Values("volume_above_one", "volume_below_zero", "play_without_path",
                                           "play_without_service"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
