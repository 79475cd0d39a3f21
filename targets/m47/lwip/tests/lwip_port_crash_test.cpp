// Misuse of the stack's operating-system layer halts the device: each case
// of lwip_port_crash_cases.cpp ends with the crash status and its message.
#include "crash_run.h"

#include <kernel/host.h>

#include <gtest/gtest.h>

#ifndef CRASH_CASES_BINARY
#error "CRASH_CASES_BINARY must name the crash case runner"
#endif

namespace {

// Runs each misuse by name in a child process and compares how it ended with a table row. The name
// must match a CRASH_CASE, since it is what run_case hands to the runner; it also becomes the
// test's name. A case passes only if the exit status and the report line both fit.
struct Case {
    const char* name;
    const char* origin;  // the thread named in the report
    const char* message;
};

class LwipPortMisuse : public ::testing::TestWithParam<Case> {};

TEST_P(LwipPortMisuse, HaltsWithTheMessage) {
    const Case& c = GetParam();
    crash_run::Outcome outcome = crash_run::run_case(CRASH_CASES_BINARY, c.name);
    EXPECT_EQ(outcome.status, kKernCrashExitStatus) << outcome.output;
    // For the first row this gives "[CRASH][crasher] Function called without core lock\r\n".
    const std::string line = std::string("[CRASH][") + c.origin + "] " + c.message + "\r\n";
    // Searched for rather than compared, so other output of the child does not matter.
    EXPECT_NE(outcome.output.find(line), std::string::npos) << "want " << line << "\n" << outcome.output;
}

// The same text for every failed zelk_check, so these rows do not tell which check stopped the
// case.
constexpr const char* kCheck = "zelk_check failed";

INSTANTIATE_TEST_SUITE_P(
    Cases, LwipPortMisuse,
    ::testing::Values(Case{"core_call_without_lock", "crasher", "Function called without core lock"},
                      Case{"core_call_from_interrupt", "ISR TestIrq", "Function called from an ISR"},
                      Case{"core_call_with_interrupts_masked", "crasher", "Function called from an ISR"},
                      Case{"socket_wait_without_thread_init", "crasher", kCheck},
                      Case{"protect_from_interrupt", "ISR TestIrq", kCheck}, Case{"second_sys_init", "crasher", kCheck},
                      Case{"semaphore_count_above_one", "crasher", kCheck},
                      Case{"wait_on_freed_semaphore", "crasher", kCheck}, Case{"mailbox_of_no_size", "crasher", kCheck},
                      Case{"post_to_null_mailbox", "crasher", kCheck}, Case{"mutex_made_twice", "crasher", kCheck},
                      Case{"thread_without_function", "crasher", kCheck},
                      Case{"free_of_missing_thread_semaphore", "crasher", kCheck}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
