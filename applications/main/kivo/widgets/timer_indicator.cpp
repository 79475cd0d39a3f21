/*
 * Stacks up to three layers for a preset and can play a transition before they appear. Without a
 * transition the layers are built at once; with one, only the transition's animation is shown
 * while an LVGL animation moves the width, and its completion builds the layers. current_preset is
 * set while a preset's layers are shown and pending_preset while a transition runs, never both.
 * Progress only reaches the layers of a current preset, so a value given during a transition is
 * dropped and has to be given again afterwards.
 */
#include "timer_indicator.h"

#include <anim_image.h>
#include <image.h>
#include <widget_class.h>
#include <lottie_animation.h>

#include <zelk/core/check.h>

#include <cstring>

struct TimerIndicator {
    // Must stay the first member: alloc casts the created object straight to TimerIndicator.
    Widget base;
    AnimImage* bg_anim;
    LottieAnimation* progress_lottie;
    Image* fg_image;
    char slot_store[TIMER_INDICATOR_SLOT_TEXT_LENGTH + 1];  // the last slot override
    // Both presets are kept as pointers and read after timer_indicator_set_preset has returned, so
    // the caller's preset must live as long as it is in use.
    const TimerIndicatorPreset* current_preset;
    const TimerIndicatorPreset* pending_preset;  // applied when the transition ends
};

namespace {

const lv_obj_class_t timer_indicator_class =
    widget_module_class("widget-timer-indicator", sizeof(TimerIndicator), LV_SIZE_CONTENT, LV_SIZE_CONTENT);

TimerIndicator* checked(TimerIndicator* indicator) {
    zelk_check(indicator);
    return indicator;
}

void set_width(void* var, int32_t value) { lv_obj_set_width(&static_cast<TimerIndicator*>(var)->base.base, value); }

void remove_layers(TimerIndicator* indicator) {
    // Ends a running transition without its completed callback, so a preset still pending from it
    // is never applied over the new one.
    lv_anim_delete(indicator, set_width);
    if(indicator->bg_anim) anim_image_free(indicator->bg_anim);
    if(indicator->progress_lottie) lottie_animation_free(indicator->progress_lottie);
    if(indicator->fg_image) image_free(indicator->fg_image);
    indicator->bg_anim = nullptr;
    indicator->progress_lottie = nullptr;
    indicator->fg_image = nullptr;
    // Without this, a new animation given the same offset as the old one would be taken as up to
    // date and never get its override.
    indicator->slot_store[0] = '\0';  // a new animation has no override yet
    indicator->current_preset = nullptr;
    indicator->pending_preset = nullptr;
}

void apply_preset(TimerIndicator* indicator, const TimerIndicatorPreset* preset) {
    remove_layers(indicator);
    // The order of creation is the stacking order: background, then progress, then foreground on
    // top.
    if(preset->background_config.anim_path) {
        indicator->bg_anim = anim_image_alloc(&indicator->base);
        anim_image_set_source(indicator->bg_anim, preset->background_config.anim_path);
    }
    if(preset->progress_config.lottie_path) {
        indicator->progress_lottie = lottie_animation_alloc(&indicator->base);
        lottie_animation_set_source(indicator->progress_lottie, preset->progress_config.lottie_path);
    }
    if(preset->foreground_config.image_path) {
        indicator->fg_image = image_alloc(&indicator->base);
        image_set_source(indicator->fg_image, preset->foreground_config.image_path);
    }
    indicator->current_preset = preset;
}

void transition_completed(lv_anim_t* anim) {
    auto* indicator = static_cast<TimerIndicator*>(anim->var);
    // Taken before apply_preset, whose remove_layers clears pending_preset.
    const TimerIndicatorPreset* preset = indicator->pending_preset;
    if(preset == nullptr) return;
    apply_preset(indicator, preset);
    // The animation leaves a fixed width behind; this lets the indicator follow the size of its
    // layers again.
    lv_obj_set_width(&indicator->base.base, LV_SIZE_CONTENT);
}

}  // namespace

TimerIndicator* timer_indicator_alloc(Widget* parent) {
    auto* indicator = reinterpret_cast<TimerIndicator*>(widget_create_object(&timer_indicator_class, parent));
    indicator->bg_anim = nullptr;
    indicator->progress_lottie = nullptr;
    indicator->fg_image = nullptr;
    indicator->slot_store[0] = '\0';
    indicator->current_preset = nullptr;
    indicator->pending_preset = nullptr;
    return indicator;
}

void timer_indicator_free(TimerIndicator* indicator) {
    checked(indicator);
    // The layers are children of the indicator's object and are deleted with it, so only the width
    // animation is stopped here.
    lv_anim_delete(indicator, set_width);
    widget_delete_object(&indicator->base.base);
}

Widget* timer_indicator_get_base(TimerIndicator* indicator) { return &checked(indicator)->base; }

void timer_indicator_set_preset(TimerIndicator* indicator, const TimerIndicatorPreset* preset,
                                const TimerIndicatorTransition* transition) {
    checked(indicator);
    zelk_check(preset);
    if(transition == nullptr) {
        apply_preset(indicator, preset);
        lv_obj_set_width(&indicator->base.base, LV_SIZE_CONTENT);
        return;
    }
    // Checked before remove_layers, so the old layers are not taken down for a transition that
    // cannot play.
    zelk_check(transition->anim_path);
    remove_layers(indicator);
    indicator->bg_anim = anim_image_alloc(&indicator->base);
    anim_image_set_source(indicator->bg_anim, transition->anim_path);
    // Plays once. The preset is applied when the width animation ends, whatever the length of this
    // picture animation.
    anim_image_set_loop(indicator->bg_anim, false);
    indicator->pending_preset = preset;

    lv_anim_t anim;
    lv_anim_init(&anim);
    lv_anim_set_var(&anim, indicator);
    lv_anim_set_exec_cb(&anim, set_width);
    lv_anim_set_values(&anim, transition->start_width_px, transition->end_width_px);
    lv_anim_set_duration(&anim, transition->duration_ms);
    lv_anim_set_path_cb(&anim, lv_anim_path_custom_bezier3);
    // LVGL counts these in 1/1024, so the control points are about (0.3, 0) and (0.3, 1): the
    // width starts gently and settles gently.
    lv_anim_set_bezier3_param(&anim, 307, 0, 307, 1024);
    lv_anim_set_completed_cb(&anim, transition_completed);
    // LVGL copies the descriptor, so the local may go out of scope. The start width is applied at
    // once, before the first frame of the animation.
    lv_anim_start(&anim);
}

void timer_indicator_set_progress(TimerIndicator* indicator, float progress) {
    checked(indicator);
    const TimerIndicatorPreset* preset = indicator->current_preset;
    if(preset == nullptr || preset->progress_config.lottie_path == nullptr || indicator->progress_lottie == nullptr) {
        return;
    }
    const TimerIndicatorProgressConfig& config = preset->progress_config;
    char slot[sizeof indicator->slot_store];
    // The text has two decimals, so tiny changes vanish: with offsets 0 to 72, progress 0.5 and
    // 0.50001 both give 36.00 and the second call ends at the comparison below.
    timer_indicator_format_slot(slot, sizeof slot, config.direction, config.start_offset_px, config.end_offset_px,
                                progress);
    // The animation shows this offset already: an override would only
    // render the same picture again.
    if(strcmp(slot, indicator->slot_store) == 0) return;
    memcpy(indicator->slot_store, slot, sizeof slot);
    // The stored copy is passed, not the local text, which ends with this call.
    lottie_animation_override_slot(indicator->progress_lottie, indicator->slot_store);
}

void timer_indicator_enable_animations(TimerIndicator* indicator) { checked(indicator); }
