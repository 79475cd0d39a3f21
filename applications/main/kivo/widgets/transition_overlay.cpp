/*
 * Covers a change of screen with three stacked layers: a captured picture, a plain colour and a
 * mask animation. The calls go in the order set_preset, show, start: show captures the display and
 * makes the overlay visible, start plays the stored preset. Each animation runs up and back; at
 * the top the captured picture is hidden, so the way back uncovers what lies beneath, and at the
 * end the overlay hides itself. With 200 ms in and 300 ms out, the picture goes at 200 ms and the
 * overlay at 500 ms.
 */
#include "transition_overlay.h"

#include <anim_image.h>
#include <snap_image.h>
#include <widget_class.h>

#include <zelk/core/check.h>

struct TransitionOverlay {
    // Has to stay first, as transition_overlay_alloc casts the created widget to this struct.
    Widget base;
    SnapImage* snap;
    AnimImage* mask;
    lv_obj_t* color;
    // Not owned: it must outlive the press animation, which writes to it on each step.
    Widget* press_widget;
    TransitionOverlayPreset preset;
};

namespace {

const lv_obj_class_t transition_overlay_class =
    widget_module_class("widget-transition-overlay", sizeof(TransitionOverlay), LV_PCT(100), LV_PCT(100));

TransitionOverlay* checked(TransitionOverlay* overlay) {
    zelk_check(overlay);
    return overlay;
}

lv_obj_t* snap_obj(TransitionOverlay* overlay) { return &snap_image_get_base(overlay->snap)->base; }

void set_hidden(lv_obj_t* obj, bool hidden) {
    if(hidden) {
        lv_obj_add_flag(obj, LV_OBJ_FLAG_HIDDEN);
    } else {
        lv_obj_remove_flag(obj, LV_OBJ_FLAG_HIDDEN);
    }
}

// The colour's opacity, and the mask's 0..1 value: at the top the frozen
// picture goes, so that the way back reveals the new screen.
void color_exec(void* var, int32_t value) {
    auto* overlay = static_cast<TransitionOverlay*>(var);
    lv_obj_set_style_bg_opa(overlay->color, lv_opa_t(value), LV_PART_MAIN);
    // LVGL ends the way up exactly on the top value, so this test is met however coarse the steps
    // are.
    if(value == LV_OPA_COVER) set_hidden(snap_obj(overlay), true);
}
void mask_exec(void* var, int32_t value) {
    auto* overlay = static_cast<TransitionOverlay*>(var);
    // The value is a whole number, so on the linear path it stays 0 until in_ms is over and then
    // becomes 1: the animation serves as a timer for hiding the picture.
    if(value == 1) set_hidden(snap_obj(overlay), true);
}
void press_exec(void* var, int32_t value) {
    auto* overlay = static_cast<TransitionOverlay*>(var);
    lv_obj_set_style_translate_y(snap_obj(overlay), value, LV_PART_MAIN);
    // The picture and the widget move by the same offset, so nothing jumps when the picture is
    // hidden at the top of the press.
    if(overlay->press_widget) lv_obj_set_style_translate_y(&overlay->press_widget->base, value, LV_PART_MAIN);
}

// Runs after the way back. Deleting an animation does not call it, so an interrupted transition
// leaves the overlay visible.
void finished(lv_anim_t* anim) {
    auto* overlay = static_cast<TransitionOverlay*>(anim->var);
    // Ready for the next time.
    set_hidden(snap_obj(overlay), false);
    widget_set_visible(&overlay->base, false);
}

void stop_animations(TransitionOverlay* overlay) {
    lv_anim_delete(overlay, color_exec);
    lv_anim_delete(overlay, mask_exec);
    lv_anim_delete(overlay, press_exec);
}

void animate(TransitionOverlay* overlay, lv_anim_exec_xcb_t exec, int32_t top, uint32_t in_ms, uint32_t out_ms,
             lv_anim_path_cb_t path, lv_anim_completed_cb_t completed) {
    lv_anim_t anim;
    lv_anim_init(&anim);
    lv_anim_set_var(&anim, overlay);
    lv_anim_set_exec_cb(&anim, exec);
    lv_anim_set_values(&anim, 0, top);
    lv_anim_set_duration(&anim, in_ms);
    lv_anim_set_reverse_duration(&anim, out_ms);
    lv_anim_set_path_cb(&anim, path);
    if(completed) lv_anim_set_completed_cb(&anim, completed);
    lv_anim_start(&anim);
}

// There is no default case: a value outside the enum falls through to the crash.
lv_blend_mode_t blend_of(TransitionOverlayBlendMode mode) {
    switch(mode) {
    case TransitionOverlayBlendModeNormal: return LV_BLEND_MODE_NORMAL;
    case TransitionOverlayBlendModeMultiply: return LV_BLEND_MODE_MULTIPLY;
    case TransitionOverlayBlendModeAdd: return LV_BLEND_MODE_ADDITIVE;
    }
    zelk_crash("Invalid TransitionOverlayBlendMode value");
}

}  // namespace

TransitionOverlay* transition_overlay_alloc(Widget* parent) {
    auto* overlay = reinterpret_cast<TransitionOverlay*>(widget_create_object(&transition_overlay_class, parent));
    // Creation order is drawing order: the picture at the bottom, the colour over it, the mask on
    // top.
    overlay->snap = snap_image_alloc(&overlay->base);
    overlay->color = lv_obj_create(&overlay->base.base);
    lv_obj_remove_style_all(overlay->color);
    lv_obj_set_size(overlay->color, LV_PCT(100), LV_PCT(100));
    lv_obj_set_style_bg_color(overlay->color, lv_color_black(), LV_PART_MAIN);
    overlay->mask = anim_image_alloc(&overlay->base);
    widget_set_ignore_layout(anim_image_get_base(overlay->mask), true);
    overlay->press_widget = nullptr;
    // A zeroed preset is a Color transition with Normal blend, zero timings and no effect; the
    // opaque black below matches the colour object's background.
    overlay->preset = TransitionOverlayPreset{};
    overlay->preset.mask.color = Color{0, 0, 0, 255};
    widget_set_visible(&overlay->base, false);
    return overlay;
}

void transition_overlay_free(TransitionOverlay* overlay) {
    stop_animations(checked(overlay));
    widget_delete_object(&overlay->base.base);
}

void transition_overlay_set_preset(TransitionOverlay* overlay, const TransitionOverlayPreset* preset) {
    checked(overlay);
    zelk_check(preset);
    overlay->preset = *preset;
    // The type tells which member of the union is valid, so the colour is read only here and the
    // path only in the other branch. The path is copied as a pointer, not as text.
    if(preset->type == TransitionOverlayTypeColor) {
        const Color c = preset->mask.color;
        lv_obj_set_style_bg_color(overlay->color, lv_color_make(c.r, c.g, c.b), LV_PART_MAIN);
    } else {
        zelk_check(preset->mask.file_path);
        anim_image_set_source(overlay->mask, preset->mask.file_path);
        anim_image_set_loop(overlay->mask, false);
        anim_image_stop(overlay->mask);
    }
}

void transition_overlay_set_pressed_widget(TransitionOverlay* overlay, Widget* widget) {
    checked(overlay)->press_widget = widget;
}

void transition_overlay_show(TransitionOverlay* overlay) {
    checked(overlay);
    // First of all, since a transition still playing could hide the new picture or the whole
    // overlay.
    stop_animations(overlay);
    anim_image_rewind(overlay->mask);
    anim_image_stop(overlay->mask);
    // Takes back a press that was cut short before the capture, or the picture would be frozen up
    // to 3 px too low.
    press_exec(overlay, 0);
    lv_obj_set_pos(snap_obj(overlay), 0, 0);
    if(overlay->press_widget) lv_obj_set_pos(&overlay->press_widget->base, 0, 0);
    snap_image_capture_display(overlay->snap);
    set_hidden(snap_obj(overlay), false);
    set_hidden(overlay->color, true);
    widget_set_visible(anim_image_get_base(overlay->mask), false);
    widget_set_visible(&overlay->base, true);
}

void transition_overlay_start(TransitionOverlay* overlay) {
    checked(overlay);
    if(!widget_is_visible(&overlay->base)) return;
    const TransitionOverlayPreset& preset = overlay->preset;
    if(preset.type == TransitionOverlayTypeColor) {
        lv_obj_set_style_blend_mode(overlay->color, blend_of(preset.blend_mode), LV_PART_MAIN);
        // A fade that was interrupted leaves its opacity behind; without this reset the colour
        // would flash when it is unhidden.
        lv_obj_set_style_bg_opa(overlay->color, LV_OPA_TRANSP, LV_PART_MAIN);
        set_hidden(overlay->color, false);
        animate(overlay, color_exec, LV_OPA_COVER, preset.timings.in_ms, preset.timings.out_ms,
                lv_anim_path_ease_in_out, finished);
    } else {
        // The mask can only multiply or add, so Normal has no counterpart here.
        zelk_check(preset.blend_mode != TransitionOverlayBlendModeNormal);
        Widget* mask = anim_image_get_base(overlay->mask);
        widget_set_blend_mode(mask, preset.blend_mode == TransitionOverlayBlendModeMultiply ? WidgetBlendModeMultiply
                                                                                            : WidgetBlendModeAdditive);
        // The picture disappears in one step at in_ms, so the mask should cover the screen by
        // then. The overlay hides after in_ms + out_ms, whatever the length of the mask's file.
        animate(overlay, mask_exec, 1, preset.timings.in_ms, preset.timings.out_ms, lv_anim_path_linear, finished);
        anim_image_start(overlay->mask);
        widget_set_visible(mask, true);
    }
    if(preset.effect == TransitionOverlayEffectPress) {
        // Down 3 px and back, each in in_ms, so out_ms plays no part. The picture is gone after
        // the way down; the way back is seen on the pressed widget alone.
        animate(overlay, press_exec, 3, preset.timings.in_ms, preset.timings.in_ms, lv_anim_path_ease_in, nullptr);
    }
}
