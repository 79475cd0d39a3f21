/*
 * Covers its parent with a frozen, blurred picture of the display and animates a pause mark on top
 * of it. Showing clears leftover animations, takes the snapshot, then starts the icon's blink, the
 * row's delayed slide and the mask. Hiding fades the overlay as a whole and sets the hidden flag
 * once the fade has ended. LVGL finds an animation by its pair of variable and callback, which is
 * how one set_opa serves both the fade and the blink.
 */
#include "pause_overlay.h"

#include <anim_image.h>
#include <image.h>
#include <label.h>
#include <snap_image.h>
#include <widget_class.h>

#include <zelk/core/check.h>

struct PauseOverlay {
    // Has to stay the first member: the pointer from widget_create_object is cast straight to this
    // struct.
    Widget base;
    SnapImage* snap;
    AnimImage* mask;
    Widget* layout;
    Image* pause_img;
    bool is_shown;  // as last asked: shown, or hidden or fading out
};

namespace {

const lv_obj_class_t pause_overlay_class =
    widget_module_class("widget-pause-overlay", sizeof(PauseOverlay), LV_PCT(100), LV_PCT(100));

constexpr Color kWhite = {255, 255, 255, 255};

PauseOverlay* checked(PauseOverlay* overlay) {
    zelk_check(overlay);
    return overlay;
}

void set_opa(void* var, int32_t value) {
    lv_obj_set_style_opa(static_cast<lv_obj_t*>(var), lv_opa_t(value), LV_PART_MAIN);
}
void set_y(void* var, int32_t value) { lv_obj_set_y(static_cast<lv_obj_t*>(var), value); }

void show_row(lv_anim_t* anim) { lv_obj_remove_flag(static_cast<lv_obj_t*>(anim->var), LV_OBJ_FLAG_HIDDEN); }

// Runs when the fade reaches its end; a fade deleted before that never gets here.
void hidden_at_end(lv_anim_t* anim) { lv_obj_add_flag(static_cast<lv_obj_t*>(anim->var), LV_OBJ_FLAG_HIDDEN); }

void stop_animations(PauseOverlay* overlay) {
    lv_anim_delete(&overlay->base.base, set_opa);
    lv_anim_delete(&image_get_base(overlay->pause_img)->base, set_opa);
    lv_anim_delete(&overlay->layout->base, set_y);
}

}  // namespace

PauseOverlay* pause_overlay_alloc(Widget* parent) {
    auto* overlay = reinterpret_cast<PauseOverlay*>(widget_create_object(&pause_overlay_class, parent));
    overlay->snap = snap_image_alloc(&overlay->base);
    snap_image_set_effect(overlay->snap, SnapImageEffectBlur, 255);
    snap_image_set_effect(overlay->snap, SnapImageEffectDim, 160);

    overlay->layout = widget_alloc(&overlay->base);
    lv_obj_t* row = &overlay->layout->base;
    lv_obj_set_size(row, LV_SIZE_CONTENT, LV_SIZE_CONTENT);
    lv_obj_set_layout(row, LV_LAYOUT_FLEX);
    lv_obj_set_flex_flow(row, LV_FLEX_FLOW_ROW);
    lv_obj_set_flex_align(row, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
    lv_obj_set_style_pad_column(row, 4, LV_PART_MAIN);
    lv_obj_align(row, LV_ALIGN_CENTER, 0, -1);
    overlay->pause_img = image_alloc(overlay->layout);
    image_set_source(overlay->pause_img, PAUSE_OVERLAY_ICON_PATH);
    Label* text = label_alloc(overlay->layout);
    label_set_text(text, "PAUSED");
    label_set_text_color(text, kWhite);

    // Created last, so it is drawn over both the snapshot and the row.
    overlay->mask = anim_image_alloc(&overlay->base);
    Widget* mask = anim_image_get_base(overlay->mask);
    widget_set_ignore_layout(mask, true);
    widget_set_blend_mode(mask, WidgetBlendModeAdditive);
    anim_image_set_source(overlay->mask, PAUSE_OVERLAY_MASK_PATH);
    anim_image_set_loop(overlay->mask, false);
    anim_image_stop(overlay->mask);

    widget_set_visible(&overlay->base, false);
    overlay->is_shown = false;
    return overlay;
}

void pause_overlay_free(PauseOverlay* overlay) {
    // Comes before the deletion because it still reads the image and layout pointers.
    stop_animations(checked(overlay));
    widget_delete_object(&overlay->base.base);
}

void pause_overlay_show(PauseOverlay* overlay, bool show) {
    checked(overlay);
    // Asked again for what it shows already: a shown overlay would capture
    // itself, dimming and blurring the picture once more.
    if(show == overlay->is_shown) return;
    // Changed when the fade starts, not when it ends, so a show during those 200 ms gets past the
    // check above.
    overlay->is_shown = show;
    lv_obj_t* icon = &image_get_base(overlay->pause_img)->base;
    if(!show) {
        // Leaves the mark at the opacity it has reached, so it fades with the overlay instead of
        // blinking on.
        lv_anim_delete(icon, set_opa);
        lv_anim_t fade;
        lv_anim_init(&fade);
        lv_anim_set_var(&fade, &overlay->base.base);
        lv_anim_set_exec_cb(&fade, set_opa);
        lv_anim_set_values(&fade, LV_OPA_COVER, LV_OPA_TRANSP);
        lv_anim_set_duration(&fade, 200);
        lv_anim_set_path_cb(&fade, lv_anim_path_ease_in_out);
        lv_anim_set_completed_cb(&fade, hidden_at_end);
        lv_anim_start(&fade);
        return;
    }

    // Also removes a fade still running from a recent hide, whose completed callback would
    // otherwise hide the overlay just shown.
    stop_animations(overlay);
    snap_image_capture_display(overlay->snap);

    set_opa(icon, LV_OPA_COVER);
    lv_anim_t blink;
    lv_anim_init(&blink);
    lv_anim_set_var(&blink, icon);
    lv_anim_set_exec_cb(&blink, set_opa);
    lv_anim_set_values(&blink, LV_OPA_COVER, LV_OPA_TRANSP);
    lv_anim_set_duration(&blink, 666);
    lv_anim_set_delay(&blink, 416);
    // One blink is 666 ms down and 666 ms back, 1332 ms in all, after an initial rest of 416 ms.
    lv_anim_set_reverse_duration(&blink, 666);
    lv_anim_set_repeat_count(&blink, LV_ANIM_REPEAT_INFINITE);
    lv_anim_set_path_cb(&blink, lv_anim_path_ease_in_out);
    lv_anim_start(&blink);

    lv_obj_t* row = &overlay->layout->base;
    // Out of sight during the 83 ms delay; show_row brings the row back when the slide really
    // starts.
    lv_obj_add_flag(row, LV_OBJ_FLAG_HIDDEN);
    lv_anim_t slide;
    lv_anim_init(&slide);
    lv_anim_set_var(&slide, row);
    lv_anim_set_exec_cb(&slide, set_y);
    lv_anim_set_values(&slide, -4, -1);
    lv_anim_set_duration(&slide, 333);
    lv_anim_set_delay(&slide, 83);
    lv_anim_set_path_cb(&slide, lv_anim_path_custom_bezier3);
    // Full scale is 1024, so the last control value of 3072 makes the row overshoot: the curve
    // peaks near 1.69, which takes y from -4 to about 1 before it settles at -1, the offset set in
    // alloc.
    lv_anim_set_bezier3_param(&slide, 614, 0, 307, 3072);
    lv_anim_set_start_cb(&slide, show_row);
    lv_anim_start(&slide);

    // An earlier fade has left the overlay transparent, or partly so if it was cut short.
    set_opa(&overlay->base.base, LV_OPA_COVER);
    anim_image_rewind(overlay->mask);
    anim_image_start(overlay->mask);
    widget_set_visible(&overlay->base, true);
}
