// Crash reports of settings misuse: each case runs in a child process that
// must halt with the crash status and a check report from its task.
#include "crash_run.h"

#include <kernel/host.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// The parameter is the name of a CRASH_CASE, handed unchanged to the crash binary to choose what
// the child runs.
class SettingsMisuse : public ::testing::TestWithParam<const char*> {};

TEST_P(SettingsMisuse, HaltsWithACheckReport) {
    const crash_run::Outcome outcome = crash_run::run_case(CRASH_CASES_BINARY, GetParam());
    // Both checks are EXPECT, so a wrong exit status still lets the report be checked. The child's
    // output is attached to either failure, since nothing else shows what happened in that
    // process.
    EXPECT_EQ(outcome.status, kKernCrashExitStatus) << outcome.output;
    EXPECT_TRUE(crash_run::has_check_report(outcome.output, "crasher")) << outcome.output;
}

// The names must match the CRASH_CASE definitions letter for letter, and a case missing from this
// list is not run. The lambda reuses each one as the test name suffix, so entries must be unique
// and hold only letters, digits and underscores, as GoogleTest demands.
INSTANTIATE_TEST_SUITE_P(Cases, SettingsMisuse,
                         ::testing::Values("provider_alloc_without_path", "provider_alloc_version_0",
                                           "provider_alloc_count_without_table", "provider_load_before_open",
                                           "provider_save_before_open", "provider_reset_before_open",
                                           "provider_load_without_value", "provider_setting_without_interface",
                                           "provider_setting_type_out_of_range", "provider_unnamed_int",
                                           "provider_string_default_too_long", "json_config_read_without_document",
                                           "json_config_write_without_key", "json_config_read_without_output",
                                           "json_config_second_open"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
