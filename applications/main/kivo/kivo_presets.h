// The focus-timer application's tables and the rules its scenes share:
// start arguments, presets, status lights and the Matter switch by timer
// state, transitions, and the bounds that keep cycle counts and progress
// values sane before they reach a view. Pure: no thread, no records.
#pragma once

#include "kivo_settings.h"
#include "widgets/timer_indicator_preset.h"
#include "widgets/timer_label_preset.h"
#include "widgets/transition_overlay_preset.h"

#include <kivo_timer.h>
#include <status_lights_command.h>

#include <cstdint>

typedef enum : uint8_t {
    KivoAppRunModeNormal = 0,  // started from the mode switch
    KivoAppRunModeTimer = 1,   // started with "timer" to show a running timer
    KivoAppRunModeMax = 2,
} KivoAppRunMode;

typedef enum : uint8_t {
    KivoAppGlobalPresetIdKivo = 0,
    KivoAppGlobalPresetIdCustom = 1,
    KivoAppGlobalPresetIdMax = 2,
} KivoAppGlobalPresetId;

typedef enum : uint8_t {
    KivoStatusLightsTypeOff = 0,
    KivoStatusLightsTypeWork = 1,
    KivoStatusLightsTypeRest = 2,
    KivoStatusLightsTypeMax = 3,
} KivoStatusLightsType;

typedef enum : uint8_t {
    KivoTransitionTypeDefault = 0,
    KivoTransitionTypeAutomatic = 1,
    KivoTransitionTypeSkip = 2,
    KivoTransitionTypeSelect = 3,
    KivoTransitionTypeWork = 4,
    KivoTransitionTypeRest = 5,
    KivoTransitionTypeWorkDone = 6,
    KivoTransitionTypeRestDone = 7,
    KivoTransitionTypeEnding = 8,
    KivoTransitionTypeMax = 9,
} KivoTransitionType;

typedef struct {
    const char* header_img_path;
    const char* start_anim_path;
    KivoTimerProfileId timer_profile_id;
    KivoSettingsProfileId settings_profile_id;
} KivoAppGlobalPreset;

typedef struct {
    StatusLightsPreset preset;
    Color color;
} KivoStatusLightsPreset;

typedef enum : uint8_t {
    KivoTimerIndicatorTypeWork = 0,
    KivoTimerIndicatorTypeRest = 1,
    KivoTimerIndicatorTypeWorkBig = 2,  // Infinite mode
    KivoTimerIndicatorTypeRestBig = 3,
    KivoTimerIndicatorTypeMax = 4,
} KivoTimerIndicatorType;

typedef enum : uint8_t {
    KivoTimerIndicatorTransitionTypeInfToSimple = 0,
    KivoTimerIndicatorTransitionTypeMax = 1,
} KivoTimerIndicatorTransitionType;

typedef enum : uint8_t {
    KivoTimerLabelTypeWork = 0,
    KivoTimerLabelTypeRest = 1,
    KivoTimerLabelTypeMax = 2,
} KivoTimerLabelType;

extern const TimerIndicatorPreset kivo_timer_indicator_presets[KivoTimerIndicatorTypeMax];
extern const TimerIndicatorTransition kivo_timer_indicator_transitions[KivoTimerIndicatorTransitionTypeMax];
extern const TimerLabelPreset kivo_timer_label_presets[KivoTimerLabelTypeMax];

extern const KivoAppGlobalPreset kivo_app_global_presets[KivoAppGlobalPresetIdMax];
extern const KivoStatusLightsPreset kivo_status_lights[KivoStatusLightsTypeMax];
extern const TransitionOverlayPreset kivo_transitions[KivoTransitionTypeMax];

// No argument (NULL or empty): Normal and Kivo. "timer" anywhere in it gives
// run mode Timer, "custom" anywhere the Custom preset; both may be given.
void kivo_process_arguments(const char* arg, KivoAppRunMode* run_mode, KivoAppGlobalPresetId* preset_id);

// The status lights for the timer's state: Off while paused, Work or Rest by
// the interval; false (leave them as they are) for Idle.
bool kivo_status_lights_for_timer(KivoTimerState state, bool is_paused, KivoStatusLightsType* type);
// The Matter switch reports "working": a work interval that is not paused.
bool kivo_matter_is_working(KivoTimerState state, bool is_paused);

// The most cycles the timer runs; the progress and summary views are laid
// out for 1 to this many.
#define KIVO_APP_CYCLES_MAX 35u

// Cycles as the progress views may take them: false for a total of 0 or
// above KIVO_APP_CYCLES_MAX (no view is built); otherwise the total as it is
// and the index within the run's 2 x total - 1 intervals.
bool kivo_cycles_for_views(const KivoTimerCycles* cycles, KivoTimerCycles* out);
// The interval counter between two intervals of a run: for a coming Rest (or
// Idle) (index + 1) / 2 of the total, for a coming Work index / 2 of total - 1.
// False when the count would be 0 or the total 0 (there is nothing done to
// count: the counter is not shown), or the cycles are out of range.
bool kivo_progress_counter_values(KivoTimerState coming, const KivoTimerCycles* cycles, uint32_t* done,
                                  uint32_t* total);
// elapsed / (elapsed + remaining), 0 when both are 0.
float kivo_interval_progress(const KivoTimerTime* time);
