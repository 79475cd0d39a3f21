// Crash reports of engine misuse: each case runs in a child process that
// must halt with the crash status and a report naming the thread at fault.
#include "crash_run.h"

#include <kernel/host.h>

#include <gtest/gtest.h>

#include <regex>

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
    const std::string report = std::string("\x1b\\[0;31m\\[CRASH\\]\\[") + c.thread +
                               "\\] zelk_check failed\r\n\tr0 : [0-9a-f]+(.|\r|\n)*System halted";
    EXPECT_TRUE(std::regex_search(outcome.output, std::regex(report))) << outcome.output;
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
