// The library's assertions: the log line with LVGL's expression and message, then the crash
// "LVGL Assert" (each case runs in a child process, see assert_cases.cpp).
#include <gtest/gtest.h>
#include <kernel/host.h>

#include <string>

#include "crash_run.h"

namespace {

// Runs misuse cases by name in a child process and judges them from outside, by exit status and
// captured output. Each table row names a case and the text it should log. The test body passes
// the name to the runner, then looks for the log line and, after it, the crash line.
struct AssertCase {
    const char* name;
    const char* logged;
};

class Asserts : public ::testing::TestWithParam<AssertCase> {};

// Failures stream the child's whole output, since nothing else of the child is visible here.
TEST_P(Asserts, LogLVGLsTextAndHalt) {
    crash_run::Outcome o = crash_run::run_case(ASSERT_CASES_BINARY, GetParam().name);
    EXPECT_EQ(o.status, kKernCrashExitStatus) << o.output;
    std::string line = std::string("[Error] ") + GetParam().logged + "\n";
    size_t at = o.output.find(line);
    EXPECT_NE(at, std::string::npos) << o.output;
    // The search starts at the log line, so the order counts: log first, crash second. If the log
    // line was missing, `at` is npos and this check fails as well.
    EXPECT_NE(o.output.find("[CRASH][crasher] LVGL Assert\r\n", at), std::string::npos) << o.output;
}

INSTANTIATE_TEST_SUITE_P(
    Library, Asserts,
    ::testing::Values(AssertCase{"canvas_set_px_on_null", "Asserted at expression: obj != NULL (The object is NULL)"},
                      AssertCase{"canvas_fill_bg_on_null", "Asserted at expression: obj != NULL (The object is NULL)"},
                      AssertCase{"canvas_init_layer_on_null", "Asserted at expression: obj != NULL (The object is NULL)"},
                      AssertCase{"canvas_get_draw_buf_on_null", "Asserted at expression: obj != NULL (The object is NULL)"},
                      AssertCase{"canvas_set_px_on_a_label",
                                 "Asserted at expression: lv_obj_has_class(obj, &lv_canvas_class) == true (Incompatible object type.)"},
                      AssertCase{"obj_add_flag_on_null", "Asserted at expression: obj != NULL (The object is NULL)"},
                      AssertCase{"style_init_on_null", "Asserted at expression: style != NULL (NULL pointer)"}),
    [](const ::testing::TestParamInfo<AssertCase>& i) { return std::string(i.param.name); });

}  // namespace
