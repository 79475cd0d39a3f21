// Crash reports of engine misuse: each case runs in a child process that
// must halt with the crash status and a report naming the thread at fault.
#include "crash_run.h"

#include <kernel/host.h>

#include <gtest/gtest.h>

namespace {

struct CrashCase {
    const char* name;
    const char* thread;
};

class CliCrash : public ::testing::TestWithParam<CrashCase> {};

TEST_P(CliCrash, MisuseHaltsWithACrashReport) {
    const CrashCase& c = GetParam();
    const crash_run::Outcome outcome = crash_run::run_case(CRASH_CASES_BINARY, c.name);
    EXPECT_EQ(outcome.status, kKernCrashExitStatus) << outcome.output;
    EXPECT_TRUE(crash_run::has_check_report(outcome.output, c.thread)) << outcome.output;
}

INSTANTIATE_TEST_SUITE_P(Cases, CliCrash,
                         ::testing::Values(CrashCase{"cli_command_misuse_in_its_thread", "crashy"},
                                           CrashCase{"cli_registry_name_with_space", "crasher"},
                                           CrashCase{"cli_registry_without_callback", "crasher"},
                                           CrashCase{"cli_registry_shell_thread_without_stdio", "crasher"},
                                           CrashCase{"cli_shell_without_motd", "crasher"},
                                           CrashCase{"cli_shell_prompt_set_while_running", "crasher"}),
                         [](const ::testing::TestParamInfo<CrashCase>& info) { return std::string(info.param.name); });

}  // namespace
