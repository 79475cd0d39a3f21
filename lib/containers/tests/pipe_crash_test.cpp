// Crash reports of pipe misuse: each case runs in a child process that
// must halt with the crash status and a report naming the thread at fault.
#include "crash_run.h"

#include <kernel/host.h>

#include <gtest/gtest.h>

namespace {

struct CrashCase {
    const char* name;
    const char* thread;
};

class PipeCrash : public ::testing::TestWithParam<CrashCase> {};

TEST_P(PipeCrash, MisuseHaltsWithACrashReport) {
    const CrashCase& c = GetParam();
    const crash_run::Outcome outcome = crash_run::run_case(CRASH_CASES_BINARY, c.name);
    EXPECT_EQ(outcome.status, kKernCrashExitStatus) << outcome.output;
    EXPECT_TRUE(crash_run::has_check_report(outcome.output, c.thread)) << outcome.output;
}

INSTANTIATE_TEST_SUITE_P(Cases, PipeCrash,
                         ::testing::Values(CrashCase{"pipe_free_attached", "crasher"},
                                           CrashCase{"pipe_attach_twice", "crasher"},
                                           CrashCase{"pipe_attach_to_no_loop", "crasher"},
                                           CrashCase{"pipe_detach_detached", "crasher"},
                                           CrashCase{"pipe_callback_on_detached_side", "crasher"},
                                           CrashCase{"pipe_callback_event_with_in", "crasher"},
                                           CrashCase{"pipe_send_on_null_side", "crasher"}),
                         [](const ::testing::TestParamInfo<CrashCase>& info) { return std::string(info.param.name); });

}  // namespace
