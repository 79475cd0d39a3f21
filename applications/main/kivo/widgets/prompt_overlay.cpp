/*
 * Repeats a three-second cycle that plays a wave, nudges a target widget in step with the wave's
 * frames and calls back to the owner. One endless LVGL animation serves as the clock: its value
 * counts the seconds, and a change of value triggers the wave or the callback. Frame callbacks
 * from the wave walk through the bounce table. Pressing Start deletes the clock and holds the
 * wave; releasing it starts a new cycle from the beginning.
 */
#include "prompt_overlay.h"

#include <anim_image.h>
#include <widget_class.h>

#include <zelk/core/check.h>

#include <iterator>

struct PromptOverlay {
    Widget base;
    AnimImage* wave;
    Widget* target;
    uint32_t frame_idx;  // the next row of the bounce table
    PromptOverlayCallback callback;
    void* callback_context;
    bool is_pressed;
    int32_t time;  // second of the 3 s cycle last acted on
};

namespace {

const lv_obj_class_t prompt_overlay_class =
    widget_module_class("widget-prompt-overlay", sizeof(PromptOverlay), LV_PCT(100), LV_PCT(100));

// How the wave bounces the target down: from the frame a row is applied at, its
// offset holds until the frame the row names.
struct BounceRow {
    uint32_t next_frame_idx;
    int32_t offset_px;
};
// Starting at frame 2, the target is 1 px down until frame 6, 2 px until 8, 1 px until 12, level
// until 24, 1 px until 30, then level again.
constexpr BounceRow kBounce[] = {{6, 1}, {8, 2}, {12, 1}, {24, 0}, {30, 1}, {2, 0}};
constexpr uint32_t kFirstBounceFrame = 2;
constexpr int32_t kPressedOffsetPx = 2;

constexpr int32_t kCycleRestartWave = 1;
constexpr int32_t kCycleCallback = 2;

PromptOverlay* checked(PromptOverlay* overlay) {
    zelk_check(overlay);
    return overlay;
}

void move_target(PromptOverlay* o, int32_t offset) {
    if(o->target) lv_obj_set_style_translate_y(&o->target->base, offset, LV_PART_MAIN);
}

uint32_t bounce(AnimImage*, void* context) {
    auto* o = static_cast<PromptOverlay*>(context);
    if(o->frame_idx >= std::size(kBounce)) o->frame_idx = 0;
    const BounceRow& row = kBounce[o->frame_idx++];
    // While the key is down the table still advances, but the pressed offset stays.
    if(!o->is_pressed) move_target(o, row.offset_px);
    // The return value tells the wave at which frame to call again.
    return row.next_frame_idx;
}

void restart_wave(PromptOverlay* o) {
    o->frame_idx = 0;
    anim_image_set_frame_callback(o->wave, kFirstBounceFrame, bounce, o);
    anim_image_rewind(o->wave);
    anim_image_start(o->wave);
}

void cycle_exec(void* var, int32_t value) {
    auto* o = static_cast<PromptOverlay*>(var);
    // The value is a whole second and can come in repeatedly; acting on changes gives one wave and
    // one callback per cycle.
    if(value == o->time) return;
    o->time = value;
    if(value == kCycleRestartWave) {
        restart_wave(o);
    } else if(value == kCycleCallback && o->callback) {
        o->callback(o->callback_context);
    }
}

void start_cycle(PromptOverlay* o) {
    // Matches no value of the animation, so the first one counts as a change.
    o->time = -1;
    lv_anim_t anim;
    lv_anim_init(&anim);
    lv_anim_set_var(&anim, o);
    lv_anim_set_exec_cb(&anim, cycle_exec);
    lv_anim_set_values(&anim, 0, 3);
    lv_anim_set_duration(&anim, 3000);
    // The delay and the first second of the cycle put the first wave at about 2 s and the first
    // callback at about 3 s, after a release as well.
    lv_anim_set_delay(&anim, 1000);
    lv_anim_set_early_apply(&anim, false);
    lv_anim_set_repeat_count(&anim, LV_ANIM_REPEAT_INFINITE);
    lv_anim_start(&anim);
}

// The wave shows its first frame and stands still.
void hold_wave(PromptOverlay* o) {
    const uint32_t frames = anim_image_get_frame_count(o->wave);
    // Without frames, frames - 1 would wrap round.
    if(frames == 0) return;
    anim_image_set_frame_callback(o->wave, 0, nullptr, nullptr);
    anim_image_set_range(o->wave, 0, frames - 1, false, false);
    anim_image_stop(o->wave);
}

bool input_callback(Widget* widget, const InputEvent* event) {
    auto* o = reinterpret_cast<PromptOverlay*>(widget);
    if(event->key != InputKeyStart) return false;
    if(event->type == InputTypePress) {
        o->is_pressed = true;
        hold_wave(o);
        lv_anim_delete(o, cycle_exec);
        move_target(o, kPressedOffsetPx);
        return true;
    }
    if(event->type == InputTypeRelease) {
        o->is_pressed = false;
        move_target(o, 0);
        start_cycle(o);
        return true;
    }
    return false;
}

}  // namespace

PromptOverlay* prompt_overlay_alloc(Widget* parent) {
    auto* o = reinterpret_cast<PromptOverlay*>(widget_create_object(&prompt_overlay_class, parent));
    lv_obj_remove_flag(&o->base.base, LV_OBJ_FLAG_SCROLLABLE);
    o->wave = anim_image_alloc(&o->base);
    widget_set_blend_mode(anim_image_get_base(o->wave), WidgetBlendModeAdditive);
    // A wave that fails to load does not stop the overlay: the cycle still starts and calls back.
    if(anim_image_set_source(o->wave, PROMPT_OVERLAY_WAVE_PATH)) {
        anim_image_set_loop(o->wave, false);
        anim_image_stop(o->wave);
    }
    widget_set_input_feed_callback(&o->base, input_callback);
    start_cycle(o);
    return o;
}

// The cycle animation has this object's own address as its variable, so LVGL removes it with the
// object.
void prompt_overlay_free(PromptOverlay* overlay) { widget_delete_object(&checked(overlay)->base.base); }

// The pointer is kept for later frames and key events, so the target must outlive its use here or
// be replaced by NULL first.
void prompt_overlay_set_animation_target(PromptOverlay* overlay, Widget* target) { checked(overlay)->target = target; }

void prompt_overlay_set_callback(PromptOverlay* overlay, PromptOverlayCallback callback, void* context) {
    PromptOverlay* o = checked(overlay);
    o->callback = callback;
    o->callback_context = context;
}
