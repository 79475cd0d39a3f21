// Crash reports: every case runs in a child process; the report must have the
// exact layout, and the process must end with the crash status.
#include "crash_run.h"

#include <kernel/host.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include <sys/wait.h>

#ifndef CRASH_CASES_BINARY
#error "CRASH_CASES_BINARY must name the crash case runner"
#endif

namespace {

using crash_run::Outcome;

// Each case gets its own process, so the crash that ends it cannot take the test runner down.
Outcome run_case(const std::string& name) { return crash_run::run_case(CRASH_CASES_BINARY, name); }

// The report from its first line to the halt line, with the figures that
// vary left open.
std::string report_pattern(const std::string& origin, const std::string& message, bool with_stack) {
    // The escape sequence that opens the report colours it red; the one at the end resets it.
    // `origin` and `message` are inserted as regular expressions, so brackets in them must arrive
    // escaped.
    std::string p = "\r\n\x1b\\[0;31m\\[CRASH\\]" + origin + message;
    // Expects r0 to r11 in order, with the values left open.
    for(int i = 0; i < 12; ++i) p += "\r\n\tr" + std::to_string(i) + " : [0-9a-f]+";
    p += "\r\n\tlr : [0-9a-f]+";
    // The lines are matched back to back, so a report that has this line when it should not, or
    // lacks it when it should not, fails.
    if(with_stack) p += "\r\n\tstack watermark: [0-9]+";
    // The heap total is a fixed figure here, so a change of heap size must be carried over to this
    // pattern.
    p += "\r\n\t     heap total: 2275392";
    p += "\r\n\t      heap free: [0-9]+";
    p += "\r\n\t heap watermark: [0-9]+";
    p += "\r\n\nNo additional crash handler defined.\r\n";
    // The closing `$` lets nothing follow the report, while the search leaves its start open, so
    // earlier log output is accepted.
    p += "\r\nSystem halted. Connect debugger for more info\r\n\x1b\\[0m\r\n$";
    return p;
}

struct LayoutCase {
    const char* name;
    const char* origin;   // regex
    const char* message;  // regex
    // False for a crash in an interrupt handler, whose report carries no stack line.
    bool with_stack;
};

class CrashLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(CrashLayout, ReportHasTheFixedFormAndTheProcessHalts) {
    const LayoutCase& c = GetParam();
    Outcome outcome = run_case(c.name);
    // The status is checked apart from the text: a complete report followed by a normal exit still
    // fails.
    EXPECT_EQ(outcome.status, kKernCrashExitStatus) << outcome.output;
    EXPECT_TRUE(std::regex_search(outcome.output, std::regex(report_pattern(c.origin, c.message, c.with_stack))))
        << outcome.output;
}

// Covers the three places a body can run and the different ways to halt. The check inside a log
// handler fails while the log mutex is held, yet must give the same full report. Test names come
// from the case names, which the CRASH_CASE macro already forces to be valid identifiers.
INSTANTIATE_TEST_SUITE_P(
    Origins, CrashLayout,
    ::testing::Values(LayoutCase{"check_in_task", "\\[crasher\\] ", "zelk_check failed", true},
                      LayoutCase{"assert_in_task", "\\[crasher\\] ", "zelk_assert failed", true},
                      LayoutCase{"default_message", "\\[crasher\\] ", "Fatal Error", true},
                      LayoutCase{"text_message", "\\[crasher\\] ", "You are doing it wrong", true},
                      LayoutCase{"check_in_interrupt", "\\[ISR TestIrq\\] ", "zelk_check failed", false},
                      LayoutCase{"check_before_scheduler", "\\[main\\] ", "zelk_check failed", true},
                      LayoutCase{"library_assert", "\\[crasher\\] ", "one == 2", true},
                      LayoutCase{"abort_call", "\\[crasher\\] ", "AbortHandler", true},
                      LayoutCase{"check_inside_log_handler", "\\[crasher\\] ", "zelk_check failed", true}),
    [](const auto& info) { return std::string(info.param.name); });

// `message` is compared as plain text, unlike in LayoutCase, so "malloc(0)" needs no escaping.
struct MessageCase {
    const char* name;
    const char* message;
};

class CrashMessage : public ::testing::TestWithParam<MessageCase> {};

// Misuse cases of the runtime modules: the named message, then the halt.
TEST_P(CrashMessage, HaltsWithTheMessage) {
    const MessageCase& c = GetParam();
    Outcome outcome = run_case(c.name);
    EXPECT_EQ(outcome.status, kKernCrashExitStatus) << outcome.output;
    EXPECT_NE(outcome.output.find(std::string("[CRASH]")), std::string::npos) << outcome.output;
    // The "] " before and the line break after pin the message down as a whole: longer text after
    // "out of memory" on that line would not match.
    EXPECT_NE(outcome.output.find(std::string("] ") + c.message + "\r\n"), std::string::npos) << outcome.output;
}

// The out_of_memory case asks for 3 * 1024 * 1024 = 3145728 bytes, more than the heap total of
// 2275392 that the layout tests expect, so it fails however little is in use.
INSTANTIATE_TEST_SUITE_P(
    Runtime, CrashMessage,
    ::testing::Values(MessageCase{"malloc_zero", "malloc(0)"}, MessageCase{"out_of_memory", "out of memory"},
                      MessageCase{"malloc_in_interrupt", "memmgt in ISR"},
                      MessageCase{"strdup_null", "zelk_check failed"}, MessageCase{"strndup_null", "zelk_check failed"},
                      MessageCase{"event_flag_above_24_bits", "zelk_check failed"},
                      MessageCase{"queue_of_zero_messages", "zelk_check failed"},
                      MessageCase{"null_queue", "zelk_check failed"}, MessageCase{"unknown_mutex_type", "Fatal Error"},
                      MessageCase{"semaphore_initial_above_max", "zelk_check failed"},
                      MessageCase{"delay_in_interrupt", "zelk_check failed"},
                      MessageCase{"log_level_above_trace", "zelk_check failed"}),
    [](const auto& info) { return std::string(info.param.name); });

#if __has_include("event_loop_crash_cases.h")
#include "event_loop_crash_cases.h"

// Turns the expectations from the optional header into MessageCase values, so that they run
// through the same test body under the EventLoop prefix.
std::vector<MessageCase> event_loop_cases() {
    std::vector<MessageCase> cases;
    for(const auto& e : crash_cases::kEventLoopCrashExpectations) cases.push_back({e.name, e.message});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(EventLoop, CrashMessage, ::testing::ValuesIn(event_loop_cases()),
                         [](const auto& info) { return std::string(info.param.name); });
#endif

// The control for the tests above: a body that simply returns must end with status 0, which shows
// that the harness itself does not cause the crash status.
TEST(CrashHarness, ACaseThatDoesNotCrashIsReportedAsSuch) {
    Outcome outcome = run_case("no_crash_control");
    EXPECT_EQ(outcome.status, 0);
    EXPECT_NE(outcome.output.find("NO CRASH"), std::string::npos);
}

}  // namespace
