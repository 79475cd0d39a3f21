// Misuse of the widget base, the scene manager and the animated images is a failed check.
#include <gtest/gtest.h>
#include <kernel/host.h>

#include <string>
#include <utility>

#include "crash_run.h"

namespace {

// Runs each misuse case in a child process and checks how it ended, since a halt would otherwise
// take the test program down too. The parameters are the CRASH_CASE names from crash_cases.cpp,
// handed to run_case() together with the path of the case binary. One suite expects the report of
// a failed check, the other an exact message for bad editor ranges. A case added to
// crash_cases.cpp is run here only once its name is listed in one of the two.
class GuiModulesMisuse : public ::testing::TestWithParam<const char*> {};

TEST_P(GuiModulesMisuse, HaltsWithAFailedCheck) {
    crash_run::Outcome o = crash_run::run_case(CRASH_CASES_BINARY, GetParam());
    EXPECT_EQ(o.status, kKernCrashExitStatus) << o.output;
    // The exit status alone is not enough: a halt with a message of its own, as in
    // VarItemRangeMisuse, ends with the same status.
    EXPECT_TRUE(crash_run::has_check_report(o.output, "crasher")) << o.output;
}

// The name generator uses the case name as the test name, so names must be unique and hold only
// letters, digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(
    Calls, GuiModulesMisuse,
    ::testing::Values("widget_alloc_without_parent", "widget_helper_on_null", "widget_input_on_null",
                      "widget_align_above_center", "widget_align_bitmask_above_center",
                      "widget_scrollbar_mode_above_auto", "widget_blend_mode_above_difference",
                      "scene_manager_without_table", "scene_manager_without_scenes", "scene_manager_null",
                      "scene_manager_next_unknown_scene", "scene_manager_search_unknown_scene",
                      "scene_manager_current_id_of_empty_stack", "scene_manager_data_of_scene_not_shown",
                      "anim_image_null", "anim_image_range_ending_before_it_begins", "anim_title_card_null",
                      "menu_item_without_label", "menu_item_without_icon", "menu_select_past_the_last_row",
                      "submenu_item_without_label", "var_item_without_label", "var_item_selector_without_table",
                      "var_item_selector_without_choices", "var_item_key_value_without_table", "var_item_list_null",
                      "var_item_value_of_null", "dialog_select_third_option", "dialog_text_null", "nav_bar_pop_empty",
                      "flex_box_flow_above_column", "flex_box_align_before_flow", "flex_box_spacing_before_flow",
                      "flex_box_align_above_center", "flex_layout_type_above_column"),
    [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

// Editor ranges that no step walks halt with their own message.
class VarItemRangeMisuse : public ::testing::TestWithParam<std::pair<const char*, const char*>> {};

TEST_P(VarItemRangeMisuse, HaltsWithTheRangeMessage) {
    crash_run::Outcome o = crash_run::run_case(CRASH_CASES_BINARY, GetParam().first);
    EXPECT_EQ(o.status, kKernCrashExitStatus) << o.output;
    // The tag before the message and the line break after it pin both ends, so a longer message
    // that merely contains this text does not match.
    EXPECT_NE(o.output.find(std::string("[CRASH][crasher] ") + GetParam().second + "\r\n"), std::string::npos)
        << o.output;
}

// Zero and negative steps are expected to report the same message as a step that leaves a
// remainder; only a reversed range, here 5 to 4, has its own.
INSTANTIATE_TEST_SUITE_P(
    Ranges, VarItemRangeMisuse,
    ::testing::Values(std::pair{"var_item_range_reversed", "Range error: min > max"},
                      std::pair{"var_item_range_not_whole_steps", "Step error: range must be evenly divisible"},
                      std::pair{"var_item_step_zero_over_a_range", "Step error: range must be evenly divisible"},
                      std::pair{"var_item_negative_step", "Step error: range must be evenly divisible"}),
    [](const auto& i) { return std::string(i.param.first); });

}  // namespace
