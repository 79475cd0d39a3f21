// The OS port's misuse: a NULL record is a failed assertion, deleting a thread a crash of its own.
#include <gtest/gtest.h>
#include <kernel/host.h>

#include <string>

#include "crash_run.h"

namespace {

// The name does two jobs: it picks the case that the child process runs, and it becomes the suffix
// of the test's own name, so it has to be unique and hold only letters, digits and underscores.
struct CrashCase {
    const char* name;
    const char* message;
};

class OsalCrash : public ::testing::TestWithParam<CrashCase> {};

TEST_P(OsalCrash, HaltsWithItsMessage) {
    // The case halts in a child process, so the test itself lives on to read its exit status and
    // output.
    crash_run::Outcome o = crash_run::run_case(OSAL_CRASH_CASES_BINARY, GetParam().name);
    EXPECT_EQ(o.status, kKernCrashExitStatus) << o.output;
    // The tag before and the line end after pin the whole message: a longer text that merely
    // starts the same fails.
    EXPECT_NE(o.output.find(std::string("[CRASH][crasher] ") + GetParam().message + "\r\n"), std::string::npos)
        << o.output;
}

constexpr const char* kAssert = "zelk_assert failed";

INSTANTIATE_TEST_SUITE_P(
    Port, OsalCrash,
    ::testing::Values(CrashCase{"osal_thread_delete", "ZelkOsal: Cannot delete threads"},
                      CrashCase{"osal_thread_init_null", kAssert}, CrashCase{"osal_thread_delete_null", kAssert},
                      CrashCase{"osal_mutex_init_null", kAssert}, CrashCase{"osal_mutex_lock_null", kAssert},
                      CrashCase{"osal_mutex_unlock_null", kAssert}, CrashCase{"osal_sync_init_null", kAssert},
                      CrashCase{"osal_sync_wait_null", kAssert}, CrashCase{"osal_sync_signal_null", kAssert},
                      CrashCase{"osal_sync_delete_null", kAssert}),
    [](const ::testing::TestParamInfo<CrashCase>& i) { return std::string(i.param.name); });

}  // namespace
