// Misuse of the loader halts the device with a crash report naming what
// went wrong and on which thread.
#include "crash_run.h"

#include <kernel/host.h>

#include <gtest/gtest.h>

#include <regex>

#ifndef CRASH_CASES_BINARY
#error "CRASH_CASES_BINARY must name the crash case runner"
#endif

namespace {

struct Case {
    const char* name;
    const char* thread;
    const char* message;
};

class LoaderMisuse : public ::testing::TestWithParam<Case> {};

TEST_P(LoaderMisuse, HaltsWithACrashReport) {
    crash_run::Outcome outcome = crash_run::run_case(CRASH_CASES_BINARY, GetParam().name);
    EXPECT_EQ(outcome.status, kKernCrashExitStatus) << outcome.output;
    const std::string report =
        std::string("\\[CRASH\\]\\[") + GetParam().thread + "\\] " + GetParam().message + "\r\n(.|\r|\n)*System halted";
    EXPECT_TRUE(std::regex_search(outcome.output, std::regex(report))) << outcome.output;
}

// A synchronous call from the loader's own thread would wait for itself for
// ever; it halts with a text that says so instead.
INSTANTIATE_TEST_SUITE_P(Cases, LoaderMisuse,
                         ::testing::Values(Case{"call_from_an_application_signal_callback", "LoaderSrv",
                                                "Loader API called from the loader thread"},
                                           Case{"call_from_a_hub_callback", "LoaderSrv",
                                                "Loader API called from the loader thread"},
                                           Case{"message_type_out_of_range", "LoaderSrv", "zelk_check failed"},
                                           Case{"reserved_message_type", "LoaderSrv", "zelk_check failed"},
                                           Case{"start_on_null", "crasher", "zelk_check failed"},
                                           Case{"start_without_name", "crasher", "zelk_check failed"},
                                           Case{"pubsub_of_null", "crasher", "zelk_check failed"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
