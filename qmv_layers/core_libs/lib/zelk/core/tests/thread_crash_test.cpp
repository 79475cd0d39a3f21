// Misuse of threads, records, hubs and states halts the device: every case
// of thread_crash_cases.cpp runs in a child process of the crash case
// runner, which must end with the crash status and the named message.
#include <kernel/host.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <string>

#include <sys/wait.h>

#ifndef CRASH_CASES_BINARY
#error "CRASH_CASES_BINARY must name the crash case runner"
#endif

namespace {

// What one child process left behind. The status is -1 when there is no normal exit status to
// report.
struct Outcome {
    std::string output;
    int status;
    double seconds;
};

Outcome run_case(const std::string& name) {
    const auto begin = std::chrono::steady_clock::now();
    // The name goes to the shell unquoted, which works because the case names are plain
    // identifiers. Standard error is dropped, so the report must arrive on standard output.
    std::string command = std::string(CRASH_CASES_BINARY) + " " + name + " 2>/dev/null";
    // If the pipe cannot be opened, the -1 stays and fails the status check, since exit statuses
    // lie between 0 and 255.
    Outcome outcome{{}, -1, 0};
    FILE* pipe = popen(command.c_str(), "r");
    if(!pipe) return outcome;
    std::array<char, 4096> buffer;
    size_t n;
    while((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) outcome.output.append(buffer.data(), n);
    // Called only after the output was read to its end: a child that still had output to write
    // could otherwise block on a full pipe or lose it.
    int status = pclose(pipe);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Includes the time to start the shell and the runner, so the figure only serves as a lower
    // bound on how long the case ran.
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    return outcome;
}

// One row for each crash case. The name must match a CRASH_CASE in the runner and also becomes the
// test's name, so it must be unique and made of letters, digits and underscores.
struct Case {
    const char* name;
    const char* origin;  // the thread named in the report
    const char* message;
    double min_seconds;  // how long the device must have run before it halted
};

constexpr const char* kCheck = "zelk_check failed";

class ThreadCrash : public ::testing::TestWithParam<Case> {};

// Checks the exit status, the report and the run time separately, so a failure shows which of them
// was off.
TEST_P(ThreadCrash, HaltsWithTheMessage) {
    const Case& c = GetParam();
    Outcome outcome = run_case(c.name);
    EXPECT_EQ(outcome.status, kKernCrashExitStatus) << outcome.output;
    // For thread_service_returns this gives "[CRASH][svc] Service threads MUST NOT return" and a
    // line end. The line end is part of the search, so a report with more text after the message
    // does not match.
    const std::string line = std::string("[CRASH][") + c.origin + "] " + c.message + "\r\n";
    // Searches instead of comparing, because the child may print other lines around the report.
    EXPECT_NE(outcome.output.find(line), std::string::npos) << "want " << line << "\n" << outcome.output;
    EXPECT_GE(outcome.seconds, c.min_seconds);
}

// The origin is "crasher" except where the misuse happens elsewhere: "svc" and "selfjoin" fail on
// their own threads, and the interrupt cases report "ISR TestIrq". Only the state lock case has a
// minimum time, 5.0 seconds, which shows that the lock was waited for and not refused at once.
INSTANTIATE_TEST_SUITE_P(
    Misuse, ThreadCrash,
    ::testing::Values(
        Case{"thread_service_returns", "svc", "Service threads MUST NOT return", 0},
        Case{"thread_stack_size_zero", "crasher", kCheck, 0},
        Case{"thread_stack_size_not_multiple_of_4", "crasher", kCheck, 0},
        Case{"thread_stack_size_above_max", "crasher", kCheck, 0},
        Case{"thread_stack_size_of_service", "crasher", kCheck, 0},
        Case{"thread_priority_above_31", "crasher", kCheck, 0},
        Case{"thread_start_without_callback", "crasher", kCheck, 0},
        Case{"thread_start_without_stack", "crasher", kCheck, 0},
        Case{"thread_setter_while_running", "crasher", kCheck, 0},
        Case{"thread_start_while_running", "crasher", kCheck, 0},
        Case{"thread_signal_callback_from_other_thread_while_running", "crasher", kCheck, 0},
        Case{"thread_free_running", "crasher", kCheck, 0}, Case{"thread_free_service", "crasher", kCheck, 0},
        Case{"thread_return_code_while_running", "crasher", kCheck, 0},
        Case{"thread_join_itself", "selfjoin", kCheck, 0}, Case{"thread_join_service", "crasher", kCheck, 0},
        Case{"thread_local_storage_slot_1", "crasher", kCheck, 0},
        Case{"thread_stdout_outside_a_thread", "crasher", kCheck, 0},
        Case{"thread_stdin_outside_a_thread", "crasher", kCheck, 0},
        Case{"thread_enumerate_in_interrupt", "ISR TestIrq", kCheck, 0},
        Case{"thread_yield_in_interrupt", "ISR TestIrq", kCheck, 0},
        Case{"record_without_registry", "crasher", kCheck, 0}, Case{"record_create_twice", "crasher", kCheck, 0},
        Case{"record_null_name", "crasher", kCheck, 0}, Case{"record_close_unknown", "crasher", kCheck, 0},
        Case{"record_close_more_often_than_opened", "crasher", kCheck, 0},
        Case{"record_destroy_unknown", "crasher", kCheck, 0}, Case{"pubsub_unsubscribe_unknown", "crasher", kCheck, 0},
        Case{"pubsub_subscribe_without_callback", "crasher", kCheck, 0},
        Case{"state_of_zero_bytes", "crasher", kCheck, 0}, Case{"state_release_without_acquire", "crasher", kCheck, 0},
        Case{"state_set_without_value", "crasher", kCheck, 0},
        Case{"state_lock_not_had_in_5000_ms", "crasher", kCheck, 5.0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
