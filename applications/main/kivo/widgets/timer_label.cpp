/*
 * Builds a text block over a gradient and animates both through LVGL. Setting a time rewrites the
 * labels, picks font and colour by the time left and, in the last seconds, starts a colour
 * animation on the label struct itself; show and hide run two more, one on the gradient's x and
 * one on the text block's opacity. LVGL finds an animation by its variable and callback, so one of
 * the three can be stopped or restarted without touching the others. Nothing here counts down: the
 * caller sets every new time.
 */
#include "timer_label.h"

#include <zelk/core/check.h>

#include <lvgl.h>

struct TimerLabel {
    // Has to stay the first member: timer_label_alloc casts the created widget to a TimerLabel.
    Widget base;
    lv_obj_t* bg_gradient;
    // Parent of all three texts, so that one opacity fades them together.
    lv_obj_t* main_layout;
    lv_obj_t* top_layout;
    lv_obj_t* main_label;
    lv_obj_t* seconds_label;
    lv_obj_t* bottom_label;
    Color countdown_base_color;
    Color countdown_blink_color;
    // The state last asked for, not what is on the screen: it flips when a show or hide starts,
    // while the animation still runs.
    bool is_hidden;
    uint32_t shown_seconds;  // the last time set, UINT32_MAX before the first
    // The colour animation mixes from one colour to the other.
    Color color_from;
    Color color_to;
};

namespace {

const lv_obj_class_t timer_label_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = nullptr,
    .destructor_cb = nullptr,
    .event_cb = nullptr,
    .name = "widget-timer-label",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_PCT(100),
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(TimerLabel),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

constexpr Color kWhite = {255, 255, 255, 255};
constexpr uint32_t kFadeToBaseMs = 1000;
// In and out add up to 1000 ms, so with one call per second a blink is back at the base colour
// when the next one starts.
constexpr uint32_t kBlinkInMs = 333;
constexpr uint32_t kBlinkOutMs = 667;
constexpr uint32_t kShowSlideMs = 667;
constexpr uint32_t kShowFadeMs = 333;
// The text starts late but still ends first: 250 + 333 = 583 ms against 667 ms for the gradient's
// slide.
constexpr uint32_t kShowFadeDelayMs = 250;
constexpr uint32_t kHideMs = 333;

TimerLabel* checked(TimerLabel* label) {
    zelk_check(label);
    return label;
}

lv_color_t to_lv(Color c) { return lv_color_make(c.r, c.g, c.b); }

// Weighted mean of two channels for a value of 0 to 255; 0 gives exactly `from` and 255 exactly
// `to`. The 127 rounds to the nearest: from 0 to 10 at 100 is (1000 + 127) / 255 = 4, where plain
// division would give 3.
uint8_t mix_channel(uint8_t from, uint8_t to, int32_t value) {
    return uint8_t((from * (255 - value) + to * value + 127) / 255);
}

void set_text_color(TimerLabel* label, Color color) {
    const lv_color_t c = to_lv(color);
    lv_obj_set_style_text_color(label->main_label, c, LV_PART_MAIN);
    lv_obj_set_style_text_color(label->seconds_label, c, LV_PART_MAIN);
    lv_obj_set_style_text_color(label->bottom_label, c, LV_PART_MAIN);
}

void color_exec(void* var, int32_t value) {
    auto* label = static_cast<TimerLabel*>(var);
    const Color& a = label->color_from;
    const Color& b = label->color_to;
    set_text_color(
        label, Color{mix_channel(a.b, b.b, value), mix_channel(a.g, b.g, value), mix_channel(a.r, b.r, value), 255});
}

// A colour change from `from` to `to` in `ms`, coming back in `back_ms`
// when that is not 0.
void animate_color(TimerLabel* label, Color from, Color to, uint32_t ms, uint32_t back_ms) {
    // The old animation goes before the colours change: color_exec reads them from the label on
    // each step and would mix the new pair at the old position.
    lv_anim_delete(label, color_exec);
    label->color_from = from;
    label->color_to = to;
    lv_anim_t anim;
    lv_anim_init(&anim);
    lv_anim_set_var(&anim, label);
    lv_anim_set_exec_cb(&anim, color_exec);
    lv_anim_set_values(&anim, 0, 255);
    lv_anim_set_duration(&anim, ms);
    if(back_ms) lv_anim_set_reverse_duration(&anim, back_ms);
    // LVGL keeps its own copy of the descriptor, so the local one may go out of scope here.
    lv_anim_start(&anim);
}

void set_x(void* var, int32_t value) { lv_obj_set_x(static_cast<lv_obj_t*>(var), value); }
void set_opa(void* var, int32_t value) {
    lv_obj_set_style_opa(static_cast<lv_obj_t*>(var), lv_opa_t(value), LV_PART_MAIN);
}

// Replaces the animation of this property on this object, if one runs. The bezier holds the two
// control points as x1, y1, x2, y2 in 1/1024; nullptr keeps LVGL's linear path.
void animate(lv_obj_t* obj, lv_anim_exec_xcb_t exec, int32_t from, int32_t to, uint32_t ms, uint32_t delay_ms,
             const int16_t* bezier) {
    lv_anim_delete(obj, exec);
    lv_anim_t anim;
    lv_anim_init(&anim);
    lv_anim_set_var(&anim, obj);
    lv_anim_set_exec_cb(&anim, exec);
    lv_anim_set_values(&anim, from, to);
    lv_anim_set_duration(&anim, ms);
    lv_anim_set_delay(&anim, delay_ms);
    if(bezier) {
        lv_anim_set_path_cb(&anim, lv_anim_path_custom_bezier3);
        lv_anim_set_bezier3_param(&anim, bezier[0], bezier[1], bezier[2], bezier[3]);
    }
    lv_anim_start(&anim);
}

// The opacity as it is now, even halfway through a fade, so that a show which interrupts a hide
// goes on from there without a jump.
int32_t opa_of(const lv_obj_t* obj) { return lv_obj_get_style_prop(obj, LV_PART_MAIN, LV_STYLE_OPA).num; }

lv_obj_t* plain_object(lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_create(parent);
    lv_obj_remove_style_all(obj);
    lv_obj_set_size(obj, LV_SIZE_CONTENT, LV_SIZE_CONTENT);
    return obj;
}

lv_obj_t* white_label(lv_obj_t* parent, const char* text) {
    lv_obj_t* label = lv_label_create(parent);
    lv_label_set_text(label, text);
    lv_obj_set_style_text_color(label, lv_color_white(), LV_PART_MAIN);
    return label;
}

}  // namespace

TimerLabel* timer_label_alloc(Widget* parent) {
    auto* label = reinterpret_cast<TimerLabel*>(widget_create_object(&timer_label_class, parent));
    lv_obj_t* obj = &label->base.base;

    // Created before the text block, so LVGL draws it underneath.
    label->bg_gradient = plain_object(obj);
    lv_obj_set_size(label->bg_gradient, LV_PCT(100), LV_PCT(100));
    lv_obj_set_style_bg_opa(label->bg_gradient, LV_OPA_COVER, LV_PART_MAIN);
    lv_obj_set_style_bg_color(label->bg_gradient, lv_color_white(), LV_PART_MAIN);
    lv_obj_set_style_bg_grad_color(label->bg_gradient, lv_color_black(), LV_PART_MAIN);
    lv_obj_set_style_bg_grad_dir(label->bg_gradient, LV_GRAD_DIR_HOR, LV_PART_MAIN);
    // Stops run from 0 to 255, so the white at the left edge has turned black by 63 / 255, about a
    // quarter of the width. With the multiply blend, white leaves the pixels below as they are and
    // black blanks them out.
    lv_obj_set_style_bg_grad_stop(label->bg_gradient, 63, LV_PART_MAIN);
    lv_obj_set_style_blend_mode(label->bg_gradient, LV_BLEND_MODE_MULTIPLY, LV_PART_MAIN);
    lv_obj_add_flag(label->bg_gradient, LV_OBJ_FLAG_HIDDEN);

    label->main_layout = plain_object(obj);
    lv_obj_set_layout(label->main_layout, LV_LAYOUT_FLEX);
    lv_obj_set_flex_flow(label->main_layout, LV_FLEX_FLOW_COLUMN);
    lv_obj_set_style_pad_row(label->main_layout, 1, LV_PART_MAIN);
    lv_obj_align(label->main_layout, LV_ALIGN_LEFT_MID, 10, 0);

    label->top_layout = plain_object(label->main_layout);
    lv_obj_set_layout(label->top_layout, LV_LAYOUT_FLEX);
    lv_obj_set_flex_flow(label->top_layout, LV_FLEX_FLOW_ROW);
    lv_obj_set_style_pad_column(label->top_layout, 1, LV_PART_MAIN);

    label->main_label = white_label(label->top_layout, "00:00");
    lv_obj_set_style_text_font(label->main_label, &lv_font_ark_numerals_regular_10, LV_PART_MAIN);
    label->seconds_label = white_label(label->top_layout, "00");
    lv_obj_set_style_text_font(label->seconds_label, &lv_font_ark_numerals_small_10, LV_PART_MAIN);
    lv_obj_add_flag(label->seconds_label, LV_OBJ_FLAG_HIDDEN);
    label->bottom_label = white_label(label->main_layout, "LEFT");

    // Until a preset is set the countdown stays white, since its fades then mix white with white.
    label->countdown_base_color = kWhite;
    label->countdown_blink_color = kWhite;
    label->is_hidden = false;
    label->shown_seconds = UINT32_MAX;
    return label;
}

void timer_label_free(TimerLabel* label) {
    checked(label);
    // This animation holds the label's pointer, so it must end before the memory goes.
    lv_anim_delete(label, color_exec);
    widget_delete_object(&label->base.base);
}

Widget* timer_label_get_base(TimerLabel* label) { return &checked(label)->base; }

void timer_label_set_time(TimerLabel* label, uint32_t seconds) {
    checked(label);
    // The same time again above the countdown changes nothing on the screen
    // (the last seconds fade or blink on each call).
    if(seconds == label->shown_seconds && seconds > 4) return;
    label->shown_seconds = seconds;
    const unsigned long s = seconds;
    // 3599 gives "59:59" with the seconds label hidden; 3725 gives "1:02" with "05" beside it;
    // 36000 gives "10:00" in the condensed font.
    if(s < 3600) {
        lv_label_set_text_fmt(label->main_label, "%02lu:%02lu", s / 60, s % 60);
        lv_obj_set_style_text_font(label->main_label, &lv_font_ark_numerals_regular_10, LV_PART_MAIN);
        lv_obj_add_flag(label->seconds_label, LV_OBJ_FLAG_HIDDEN);
    } else {
        const unsigned long hours = s / 3600;
        lv_label_set_text_fmt(label->main_label, "%lu:%02lu", hours, (s / 60) % 60);
        lv_obj_set_style_text_font(label->main_label,
                                   hours < 10 ? &lv_font_ark_numerals_regular_10 : &lv_font_ark_numerals_condensed_10,
                                   LV_PART_MAIN);
        lv_label_set_text_fmt(label->seconds_label, "%02lu", s % 60);
        lv_obj_remove_flag(label->seconds_label, LV_OBJ_FLAG_HIDDEN);
    }

    // The fade takes the whole second, so the text has reached the base colour when the blinks
    // start from it at 3.
    if(seconds == 4) {
        animate_color(label, kWhite, label->countdown_base_color, kFadeToBaseMs, 0);
    } else if(seconds > 4) {
        // Needed when the time is raised during the countdown: a fade still running would paint
        // over the white on its next step.
        lv_anim_delete(label, color_exec);
        set_text_color(label, kWhite);
    } else {
        animate_color(label, label->countdown_base_color, label->countdown_blink_color, kBlinkInMs, kBlinkOutMs);
    }
}

// Only stores the colours. A running fade keeps its own pair, and the new ones are used from the
// next timer_label_set_time with 4 s or less.
void timer_label_set_preset(TimerLabel* label, const TimerLabelPreset* preset) {
    checked(label);
    zelk_check(preset);
    label->countdown_base_color = preset->countdown_colors.base;
    label->countdown_blink_color = preset->countdown_colors.blink;
}

// Independent of show and hide: those move the gradient even while this flag keeps it from being
// drawn, so it appears in the right place once enabled.
void timer_label_enable_background(TimerLabel* label, bool enable) {
    checked(label);
    if(enable) {
        lv_obj_remove_flag(label->bg_gradient, LV_OBJ_FLAG_HIDDEN);
    } else {
        lv_obj_add_flag(label->bg_gradient, LV_OBJ_FLAG_HIDDEN);
    }
}

void timer_label_show(TimerLabel* label, bool animate_it) {
    checked(label);
    if(!label->is_hidden) return;
    label->is_hidden = false;
    if(animate_it) {
        // Control points of about (0.1, 0.5) and (0.35, 1): a fast start that slows down towards
        // the end.
        static const int16_t kSlide[] = {102, 512, 358, 1024};
        animate(label->bg_gradient, set_x, lv_obj_get_x(label->bg_gradient), 0, kShowSlideMs, 0, kSlide);
        animate(label->main_layout, set_opa, opa_of(label->main_layout), LV_OPA_COVER, kShowFadeMs, kShowFadeDelayMs,
                nullptr);
    } else {
        // Both animations have to go first, or a hide still under way would move the gradient and
        // fade the text again.
        lv_anim_delete(label->bg_gradient, set_x);
        lv_anim_delete(label->main_layout, set_opa);
        lv_obj_set_x(label->bg_gradient, 0);
        set_opa(label->main_layout, LV_OPA_COVER);
    }
}

void timer_label_hide(TimerLabel* label, bool animate_it) {
    checked(label);
    if(label->is_hidden) return;
    // Set before the animation ends, so a show called meanwhile is not ignored and turns the
    // movement round.
    label->is_hidden = true;
    if(animate_it) {
        animate(label->bg_gradient, set_x, lv_obj_get_x(label->bg_gradient), TIMER_LABEL_WIDTH, kHideMs, 0, nullptr);
        animate(label->main_layout, set_opa, opa_of(label->main_layout), LV_OPA_TRANSP, kHideMs, 0, nullptr);
    } else {
        lv_anim_delete(label->bg_gradient, set_x);
        lv_anim_delete(label->main_layout, set_opa);
        lv_obj_set_x(label->bg_gradient, TIMER_LABEL_WIDTH);
        set_opa(label->main_layout, LV_OPA_TRANSP);
    }
}
