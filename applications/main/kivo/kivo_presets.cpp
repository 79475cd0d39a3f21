/*
 * Answers the scenes' lookups from constant tables and turns start arguments, timer states and
 * cycle counts into values they can use directly. The tables are indexed by the enums of the
 * header, so a row's position is its key: rows and enumerators must change together. The functions
 * keep no state and write their answers through pointers; where one returns a bool to report
 * whether there is an answer, the caller must test it before using the outputs. Cycle counts pass
 * through one shared range check before any counter is derived from them.
 */
#include "kivo_presets.h"

#include <zelk/core/check.h>

#include <cstring>

// clang-format off
const KivoAppGlobalPreset kivo_app_global_presets[KivoAppGlobalPresetIdMax] = {
    {"/ext/apps_assets/kivo/images/header_kivo_41x16.bin", "/ext/apps_assets/kivo/animations/start_logo_kivo_41x16.anim",
     KivoTimerProfileIdKivo, KivoSettingsProfileIdKivo},
    {"/ext/apps_assets/kivo/images/header_custom_41x16.bin",
     "/ext/apps_assets/kivo/animations/start_logo_custom_41x16.anim", KivoTimerProfileIdCustom,
     KivoSettingsProfileIdCustom},
};
// clang-format on

const KivoStatusLightsPreset kivo_status_lights[KivoStatusLightsTypeMax] = {
    {StatusLightsPresetOff, Color{0, 0, 0, 0}},
    {StatusLightsPresetStaticColor, Color{.b = 0, .g = 0, .r = 150, .a = 255}},
    {StatusLightsPresetStaticColor, Color{.b = 5, .g = 150, .r = 10, .a = 255}},
};

namespace {

// Keeps the path pointer without copying the text, so the string must live as long as the table;
// literals do. The type tells which part of the preset's mask is filled: here the file path, in
// black_fade the colour.
constexpr TransitionOverlayPreset mask(TransitionOverlayBlendMode blend, uint32_t in_ms, uint32_t out_ms,
                                       TransitionOverlayEffect effect, const char* path) {
    TransitionOverlayPreset preset{};
    preset.type = TransitionOverlayTypeMask;
    preset.blend_mode = blend;
    preset.timings = {in_ms, out_ms};
    preset.effect = effect;
    preset.mask.file_path = path;
    return preset;
}

constexpr TransitionOverlayPreset black_fade() {
    TransitionOverlayPreset preset{};
    preset.type = TransitionOverlayTypeColor;
    preset.blend_mode = TransitionOverlayBlendModeNormal;
    preset.timings = {200, 200};
    preset.effect = TransitionOverlayEffectNone;
    preset.mask.color = Color{0, 0, 0, 255};
    return preset;
}

#define KIVO_ANIMATIONS "/ext/apps_assets/kivo/animations/"

}  // namespace

// Rows follow KivoTransitionType, from Default (the fade) to Ending (the flash). The compiler
// accepts too few rows and zero-fills the rest, so a forgotten row gives no error. The two numbers
// are the in and out times in milliseconds: 100, 1000 comes in fast and leaves slowly.
const TransitionOverlayPreset kivo_transitions[KivoTransitionTypeMax] = {
    black_fade(),
    mask(TransitionOverlayBlendModeMultiply, 340, 340, TransitionOverlayEffectNone,
         KIVO_ANIMATIONS "transition_oval_72x16.anim"),
    mask(TransitionOverlayBlendModeAdd, 250, 250, TransitionOverlayEffectNone,
         KIVO_ANIMATIONS "transition_skip_72x16.anim"),
    mask(TransitionOverlayBlendModeAdd, 100, 1000, TransitionOverlayEffectPress,
         KIVO_ANIMATIONS "transition_select_72x16.anim"),
    mask(TransitionOverlayBlendModeAdd, 100, 1000, TransitionOverlayEffectPress,
         KIVO_ANIMATIONS "transition_select_red_72x16.anim"),
    mask(TransitionOverlayBlendModeAdd, 100, 1000, TransitionOverlayEffectPress,
         KIVO_ANIMATIONS "transition_select_green_72x16.anim"),
    mask(TransitionOverlayBlendModeAdd, 134, 500, TransitionOverlayEffectNone,
         KIVO_ANIMATIONS "transition_done_kivo_72x16.anim"),
    mask(TransitionOverlayBlendModeAdd, 134, 500, TransitionOverlayEffectNone,
         KIVO_ANIMATIONS "transition_done_rest_72x16.anim"),
    mask(TransitionOverlayBlendModeAdd, 125, 125, TransitionOverlayEffectNone,
         KIVO_ANIMATIONS "transition_flash_72x16.anim"),
};

#define KIVO_ASSETS "/ext/apps_assets/kivo/"

// clang-format off
const TimerIndicatorPreset kivo_timer_indicator_presets[KivoTimerIndicatorTypeMax] = {
    {{KIVO_ASSETS "animations/particles_kivo_41x16.anim"},
     {KIVO_ASSETS "lottie/progress_kivo_41x16.json", TimerIndicatorProgressDirectionHorizontal, 0, 38},
     {KIVO_ASSETS "images/indicator_kivo_41x16.bin"}},
    {{KIVO_ASSETS "animations/particles_rest_41x16.anim"},
     {KIVO_ASSETS "lottie/progress_rest_41x16.json", TimerIndicatorProgressDirectionVertical, 0, 22},
     {KIVO_ASSETS "images/indicator_rest_41x16.bin"}},
    {{KIVO_ASSETS "animations/indicator_kivo_72x16.anim"}, {nullptr, TimerIndicatorProgressDirectionHorizontal, 0, 0},
     {nullptr}},
    {{nullptr}, {nullptr, TimerIndicatorProgressDirectionHorizontal, 0, 0}, {nullptr}},
};
// clang-format on

const TimerIndicatorTransition kivo_timer_indicator_transitions[KivoTimerIndicatorTransitionTypeMax] = {
    {KIVO_ASSETS "animations/indicator_kivo_transition_72x16.anim", 666, 70, 39},
};

// Colour fields are named in the order b, g, r, a because C++ wants designated initializers in
// declaration order.
const TimerLabelPreset kivo_timer_label_presets[KivoTimerLabelTypeMax] = {
    {{Color{.b = 119, .g = 96, .r = 255, .a = 255}, Color{.b = 57, .g = 41, .r = 139, .a = 255}}},
    {{Color{.b = 135, .g = 194, .r = 62, .a = 255}, Color{.b = 68, .g = 99, .r = 29, .a = 255}}},
};

void kivo_process_arguments(const char* arg, KivoAppRunMode* run_mode, KivoAppGlobalPresetId* preset_id) {
    zelk_check(run_mode);
    zelk_check(preset_id);
    *run_mode = KivoAppRunModeNormal;
    *preset_id = KivoAppGlobalPresetIdKivo;
    // Both outputs already hold their defaults here, and strstr must not be given a null pointer.
    if(arg == nullptr) return;
    // Two independent tests, not a choice: "timer custom" sets both outputs, in either word order.
    // The match is case-sensitive and also finds the word inside a longer one.
    if(strstr(arg, "timer")) *run_mode = KivoAppRunModeTimer;
    if(strstr(arg, "custom")) *preset_id = KivoAppGlobalPresetIdCustom;
}

bool kivo_status_lights_for_timer(KivoTimerState state, bool is_paused, KivoStatusLightsType* type) {
    zelk_check(type);
    // Pause is tested before the state, so a paused Idle also gives Off and true.
    if(is_paused) {
        *type = KivoStatusLightsTypeOff;
        return true;
    }
    switch(state) {
    case KivoTimerStateWork: *type = KivoStatusLightsTypeWork; return true;
    case KivoTimerStateRest: *type = KivoStatusLightsTypeRest; return true;
    // *type stays unwritten here; kivo_apply_timer_status passes an uninitialized variable and
    // relies on the false to skip it.
    default: return false;
    }
}

// Unlike the lights, this has an answer for Idle too: false, so the switch goes off when a run
// ends.
bool kivo_matter_is_working(KivoTimerState state, bool is_paused) { return state == KivoTimerStateWork && !is_paused; }

bool kivo_cycles_for_views(const KivoTimerCycles* cycles, KivoTimerCycles* out) {
    zelk_check(cycles);
    zelk_check(out);
    // Must come before the subtraction below: a total of 0 would give a huge unsigned last index.
    // On false, out is left untouched.
    if(cycles->total_count == 0 || cycles->total_count > KIVO_APP_CYCLES_MAX) return false;
    // Intervals count from 0: a total of 4 has 7 intervals and a last index of 6, so an index of 9
    // becomes 6.
    const uint32_t last_idx = 2 * cycles->total_count - 2;
    out->total_count = cycles->total_count;
    out->current_idx = cycles->current_idx > last_idx ? last_idx : cycles->current_idx;
    return true;
}

// With a total of 4, index 3 and a coming Rest give 2 of 4; index 4 and a coming Work give 2 of 3.
// Index 0 gives a count of 0 either way, hence false.
bool kivo_progress_counter_values(KivoTimerState coming, const KivoTimerCycles* cycles, uint32_t* done,
                                  uint32_t* total) {
    zelk_check(done);
    zelk_check(total);
    KivoTimerCycles sane;
    if(!kivo_cycles_for_views(cycles, &sane)) return false;
    if(coming == KivoTimerStateWork) {
        *done = sane.current_idx / 2;
        *total = sane.total_count - 1;
    } else {
        *done = (sane.current_idx + 1) / 2;
        *total = sane.total_count;
    }
    // The outputs have been written even when this is false, but not when the range check above
    // failed.
    return *done > 0 && *total > 0;
}

float kivo_interval_progress(const KivoTimerTime* time) {
    zelk_check(time);
    // The cast comes before the addition, so the sum is taken in 64 bits and cannot wrap at 32.
    const uint64_t length = (uint64_t)time->elapsed_s + time->remain_s;
    if(length == 0) return 0.0f;
    // 300 s elapsed with 1200 s remaining gives 300 / 1500 = 0.2.
    return (float)((double)time->elapsed_s / (double)length);
}
