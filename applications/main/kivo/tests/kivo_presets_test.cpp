// The application's rules that need no thread: start arguments, the status
// lights and Matter switch by timer state, the bounds on cycle counts and
// progress before they reach a view, and the indicator's slot text.
#include "kivo_presets.h"
#include "widgets/timer_indicator_slot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace {

TEST(KivoArguments, RunModeAndPresetFromTheWordsAnywhereInTheArgument) {
    struct Case {
        const char* arg;
        KivoAppRunMode run_mode;
        KivoAppGlobalPresetId preset;
    };
    const Case cases[] = {
        {nullptr, KivoAppRunModeNormal, KivoAppGlobalPresetIdKivo},
        {"", KivoAppRunModeNormal, KivoAppGlobalPresetIdKivo},
        {"custom", KivoAppRunModeNormal, KivoAppGlobalPresetIdCustom},
        {"timer", KivoAppRunModeTimer, KivoAppGlobalPresetIdKivo},
        {"custom timer", KivoAppRunModeTimer, KivoAppGlobalPresetIdCustom},
        {"xtimerx,customer", KivoAppRunModeTimer, KivoAppGlobalPresetIdCustom},
        {"TIMER", KivoAppRunModeNormal, KivoAppGlobalPresetIdKivo},  // the words are matched as they stand
        {"time", KivoAppRunModeNormal, KivoAppGlobalPresetIdKivo},
    };
    for(const Case& c : cases) {
        KivoAppRunMode run_mode = KivoAppRunModeMax;
        KivoAppGlobalPresetId preset = KivoAppGlobalPresetIdMax;
        kivo_process_arguments(c.arg, &run_mode, &preset);
        EXPECT_EQ(run_mode, c.run_mode) << (c.arg ? c.arg : "(none)");
        EXPECT_EQ(preset, c.preset) << (c.arg ? c.arg : "(none)");
    }
}

TEST(KivoPresets, EachPresetUsesItsOwnProfilesAndPictures) {
    const KivoAppGlobalPreset& kivo = kivo_app_global_presets[KivoAppGlobalPresetIdKivo];
    const KivoAppGlobalPreset& custom = kivo_app_global_presets[KivoAppGlobalPresetIdCustom];
    EXPECT_EQ(kivo.timer_profile_id, KivoTimerProfileIdKivo);
    EXPECT_EQ(kivo.settings_profile_id, KivoSettingsProfileIdKivo);
    EXPECT_EQ(custom.timer_profile_id, KivoTimerProfileIdCustom);
    EXPECT_EQ(custom.settings_profile_id, KivoSettingsProfileIdCustom);
    EXPECT_STREQ(kivo.header_img_path, "/ext/apps_assets/kivo/images/header_kivo_41x16.bin");
    EXPECT_STREQ(custom.start_anim_path, "/ext/apps_assets/kivo/animations/start_logo_custom_41x16.anim");
    EXPECT_STRNE(kivo.start_anim_path, custom.start_anim_path);
}

// What the co-processor is sent for each kind of light: bytes 0 preset,
// 1..4 blue, green, red, alpha.
TEST(KivoStatusLights, WorkIsRedRestIsGreenAndOffIsThePresetOff) {
    struct Case {
        KivoStatusLightsType type;
        StatusLightsPreset preset;
        uint8_t blue, green, red;
    };
    for(const Case& c : {Case{KivoStatusLightsTypeOff, StatusLightsPresetOff, 0, 0, 0},
                         Case{KivoStatusLightsTypeWork, StatusLightsPresetStaticColor, 0, 0, 150},
                         Case{KivoStatusLightsTypeRest, StatusLightsPresetStaticColor, 5, 150, 10}}) {
        const KivoStatusLightsPreset& row = kivo_status_lights[c.type];
        const StatusLightsCommand command = status_lights_command_run_preset(row.preset, row.color);
        EXPECT_EQ(command[0], c.preset) << int(c.type);
        EXPECT_EQ(command[1], c.blue) << int(c.type);
        EXPECT_EQ(command[2], c.green) << int(c.type);
        EXPECT_EQ(command[3], c.red) << int(c.type);
        if(c.type != KivoStatusLightsTypeOff) {
            EXPECT_EQ(command[4], 255) << int(c.type);
        }
    }
}

// The lights and the Matter switch follow "work and not paused".
TEST(KivoStatusLights, LightsAndMatterSwitchByTimerStateAndPause) {
    struct Case {
        KivoTimerState state;
        bool paused;
        bool lights_change;
        KivoStatusLightsType lights;
        bool working;
    };
    const Case cases[] = {
        {KivoTimerStateWork, false, true, KivoStatusLightsTypeWork, true},
        {KivoTimerStateWork, true, true, KivoStatusLightsTypeOff, false},
        {KivoTimerStateRest, false, true, KivoStatusLightsTypeRest, false},
        {KivoTimerStateRest, true, true, KivoStatusLightsTypeOff, false},
        {KivoTimerStateIdle, false, false, KivoStatusLightsTypeMax, false},
        {KivoTimerStateIdle, true, true, KivoStatusLightsTypeOff, false},
    };
    for(const Case& c : cases) {
        KivoStatusLightsType lights = KivoStatusLightsTypeMax;
        EXPECT_EQ(kivo_status_lights_for_timer(c.state, c.paused, &lights), c.lights_change)
            << int(c.state) << " paused " << c.paused;
        EXPECT_EQ(lights, c.lights) << int(c.state) << " paused " << c.paused;
        EXPECT_EQ(kivo_matter_is_working(c.state, c.paused), c.working) << int(c.state) << " paused " << c.paused;
    }
}

TEST(KivoTransitions, MasksAddOrMultiplyAndNameTheirFile) {
    for(int type = 0; type < KivoTransitionTypeMax; ++type) {
        const TransitionOverlayPreset& preset = kivo_transitions[type];
        if(type == KivoTransitionTypeDefault) {
            EXPECT_EQ(preset.type, TransitionOverlayTypeColor);
            EXPECT_EQ(preset.mask.color.a, 255);
            continue;
        }
        // A mask with the Normal blend mode is a crash of the overlay.
        EXPECT_EQ(preset.type, TransitionOverlayTypeMask) << type;
        EXPECT_NE(preset.blend_mode, TransitionOverlayBlendModeNormal) << type;
        ASSERT_NE(preset.mask.file_path, nullptr) << type;
        EXPECT_EQ(std::string(preset.mask.file_path).rfind("/ext/apps_assets/kivo/animations/transition_", 0), 0u);
        EXPECT_GT(preset.timings.in_ms, 0u);
    }
}

// Cycle counts from the timer (a snapshot from outside, a settings file a
// user rewrote) are bounded before a view lays out 2 x count - 1 bars or
// divides its width by the count.
TEST(KivoCycles, ZeroOrOutOfRangeCountsReachNoViewAndIndicesStayInTheRun) {
    struct Case {
        uint32_t index, total;
        bool shown;
        uint32_t shown_index;
    };
    const Case cases[] = {
        {0, 0, false, 0},
        {0, KIVO_APP_CYCLES_MAX + 1, false, 0},
        {0, std::numeric_limits<uint32_t>::max(), false, 0},
        {0, 1, true, 0},
        {5, 1, true, 0},  // a single work interval has index 0 only
        {4, 3, true, 4},
        {9, 3, true, 4},
        {68, KIVO_APP_CYCLES_MAX, true, 68},
        {std::numeric_limits<uint32_t>::max(), KIVO_APP_CYCLES_MAX, true, 68},
    };
    for(const Case& c : cases) {
        KivoTimerCycles in{c.index, c.total};
        KivoTimerCycles out{1234, 1234};
        ASSERT_EQ(kivo_cycles_for_views(&in, &out), c.shown) << c.index << "/" << c.total;
        if(c.shown) {
            EXPECT_EQ(out.total_count, c.total);
            EXPECT_EQ(out.current_idx, c.shown_index) << c.index << "/" << c.total;
        }
    }
}

// The counter between intervals never shows "0 done": the counter widget
// halts on it.
TEST(KivoCycles, ProgressCounterCountsDoneIntervalsAndRefusesNothingDone) {
    struct Case {
        KivoTimerState coming;
        uint32_t index, total;
        bool shown;
        uint32_t done, of;
    };
    // clang-format off
    const Case cases[] = {
        {KivoTimerStateRest, 1, 3, true, 1, 3},  // the first work interval is done
        {KivoTimerStateWork, 2, 3, true, 1, 2},  // the first rest is done
        {KivoTimerStateRest, 3, 3, true, 2, 3},
        {KivoTimerStateWork, 4, 3, true, 2, 2},
        {KivoTimerStateIdle, 4, 3, true, 2, 3},
        {KivoTimerStateWork, 0, 3, false, 0, 0},  // nothing done yet
        {KivoTimerStateRest, 1, 0, false, 0, 0},
        {KivoTimerStateRest, 1, 99, false, 0, 0},
        {KivoTimerStateWork, 2, 1, false, 0, 0},  // one cycle has no rest to count
    };
    // clang-format on
    for(const Case& c : cases) {
        KivoTimerCycles cycles{c.index, c.total};
        uint32_t done = 0, of = 0;
        ASSERT_EQ(kivo_progress_counter_values(c.coming, &cycles, &done, &of), c.shown)
            << int(c.coming) << " " << c.index << "/" << c.total;
        if(c.shown) {
            EXPECT_EQ(done, c.done) << int(c.coming) << " " << c.index << "/" << c.total;
            EXPECT_EQ(of, c.of) << int(c.coming) << " " << c.index << "/" << c.total;
        }
    }
}

TEST(KivoProgress, IntervalProgressIsZeroForAnEmptyIntervalAndExactAtItsEnds) {
    struct Case {
        uint32_t elapsed, remain;
        float progress;
    };
    for(const Case& c : {Case{0, 0, 0.0f}, Case{0, 300, 0.0f}, Case{150, 150, 0.5f}, Case{300, 0, 1.0f},
                         Case{0xFFFFFFFFu, 0xFFFFFFFFu, 0.5f}}) {
        const KivoTimerTime time{c.elapsed, c.remain};
        const float progress = kivo_interval_progress(&time);
        EXPECT_FALSE(std::isnan(progress));
        EXPECT_FLOAT_EQ(progress, c.progress) << c.elapsed << "+" << c.remain;
    }
}

std::string slot(TimerIndicatorProgressDirection direction, uint8_t start, uint8_t end, float progress) {
    char text[TIMER_INDICATOR_SLOT_TEXT_LENGTH + 1];
    memset(text, 'x', sizeof(text));
    timer_indicator_format_slot(text, sizeof(text), direction, start, end, progress);
    return text;
}

TEST(TimerIndicatorSlot, OffsetTextForEachDirectionWithinItsLength) {
    EXPECT_EQ(slot(TimerIndicatorProgressDirectionHorizontal, 0, 38, 0.5f),
              "{ \"hor_offset\": {  \"p\": {   \"k\": [     19.00,     0.00   ]}}}");
    EXPECT_EQ(slot(TimerIndicatorProgressDirectionVertical, 0, 22, 1.0f),
              "{ \"ver_offset\": {  \"p\": {   \"k\": [     0.00,     22.00   ]}}}");
    // The widest offsets still fit.
    EXPECT_LE(slot(TimerIndicatorProgressDirectionHorizontal, 255, 255, 1.0f).size(),
              size_t(TIMER_INDICATOR_SLOT_TEXT_LENGTH));
    // An offset range that runs backwards moves backwards.
    EXPECT_EQ(slot(TimerIndicatorProgressDirectionHorizontal, 30, 10, 0.25f),
              "{ \"hor_offset\": {  \"p\": {   \"k\": [     25.00,     0.00   ]}}}");
}

// A progress of an interval of zero length (0 / 0) or any other value out
// of 0..1 must neither print "nan" nor move the slot beyond its range.
TEST(TimerIndicatorSlot, NanAndOutOfRangeProgressStayWithinTheOffsets) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float progress;
        const char* offset;
    };
    for(const Case& c : {Case{nan, "5.00"}, Case{-nan, "5.00"}, Case{-0.5f, "5.00"}, Case{-inf, "5.00"},
                         Case{1.5f, "43.00"}, Case{inf, "43.00"}}) {
        const std::string text = slot(TimerIndicatorProgressDirectionHorizontal, 5, 43, c.progress);
        EXPECT_EQ(text.find("nan"), std::string::npos) << text;
        EXPECT_EQ(text.find("inf"), std::string::npos) << text;
        EXPECT_NE(text.find(std::string("[     ") + c.offset + ","), std::string::npos) << text;
    }
    EXPECT_EQ(timer_indicator_clamp_progress(0.25f), 0.25f);
}

}  // namespace
