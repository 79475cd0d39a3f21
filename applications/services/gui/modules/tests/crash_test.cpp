// Misuse of the widget base, the scene manager and the animated images is a failed check.
#include <gtest/gtest.h>
#include <kernel/host.h>

#include <string>

#include "crash_run.h"

namespace {

class GuiModulesMisuse : public ::testing::TestWithParam<const char*> {};

TEST_P(GuiModulesMisuse, HaltsWithAFailedCheck) {
    crash_run::Outcome o = crash_run::run_case(CRASH_CASES_BINARY, GetParam());
    EXPECT_EQ(o.status, kKernCrashExitStatus) << o.output;
    EXPECT_TRUE(crash_run::has_check_report(o.output, "crasher")) << o.output;
}

INSTANTIATE_TEST_SUITE_P(
    Calls, GuiModulesMisuse,
    ::testing::Values("widget_alloc_without_parent", "widget_helper_on_null", "widget_input_on_null",
                      "widget_align_above_center", "widget_align_bitmask_above_center",
                      "widget_scrollbar_mode_above_auto", "widget_blend_mode_above_difference",
                      "scene_manager_without_table", "scene_manager_without_scenes", "scene_manager_null",
                      "scene_manager_next_unknown_scene", "scene_manager_search_unknown_scene",
                      "scene_manager_current_id_of_empty_stack", "scene_manager_data_of_scene_not_shown",
                      "anim_image_null", "anim_image_range_ending_before_it_begins", "anim_title_card_null"),
    [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

}  // namespace
