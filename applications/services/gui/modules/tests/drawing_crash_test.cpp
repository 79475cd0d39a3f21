// Misuse of the drawing widgets is a failed check.
#include <gtest/gtest.h>
#include <kernel/host.h>

#include <string>

#include "crash_run.h"

namespace {

// Runs each case of drawing_crash_cases.cpp in a child process and expects it to end with the
// kernel's crash status and a failed check reported for "crasher". The parameter is both the
// CRASH_CASE name and the test name, so a new case has to be listed below to be run.
class DrawingWidgetsMisuse : public ::testing::TestWithParam<const char*> {};

TEST_P(DrawingWidgetsMisuse, HaltsWithAFailedCheck) {
    crash_run::Outcome o = crash_run::run_case(DRAWING_CRASH_CASES_BINARY, GetParam());
    EXPECT_EQ(o.status, kKernCrashExitStatus) << o.output;
    // Needed beside the status, which shows that the child halted but not that a failed check was
    // the reason.
    EXPECT_TRUE(crash_run::has_check_report(o.output, "crasher")) << o.output;
}

INSTANTIATE_TEST_SUITE_P(Calls, DrawingWidgetsMisuse,
                         ::testing::Values("label_null", "label_null_text", "label_align_above_right",
                                           "label_long_mode_above_clip", "label_font_size_above_large",
                                           "label_font_above_table", "label_scroll_rate_zero",
                                           "countdown_direction_above_since", "countdown_hours_above_when_non_zero",
                                           "canvas_width_zero", "canvas_height_zero", "canvas_rect_outside_drawing",
                                           "canvas_rect_after_drawing_ended", "canvas_end_without_begin",
                                           "qr_code_null_data", "snap_effect_above_dim", "snap_effect_on_grey_display"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

}  // namespace
