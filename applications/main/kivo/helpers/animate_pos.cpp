/*
 * Describes the slide in a local LVGL animation and starts it; LVGL then calls set_y with each
 * in-between value.
 */
#include "animate_pos.h"

#include <zelk/core/check.h>

namespace {

void set_y(void* object, int32_t value) { lv_obj_set_y(static_cast<lv_obj_t*>(object), value); }

}  // namespace

void animate_pos_y(lv_obj_t* widget, int32_t from, int32_t to, uint32_t time_ms) {
    zelk_check(widget);
    lv_anim_t anim;
    lv_anim_init(&anim);
    lv_anim_set_var(&anim, widget);
    lv_anim_set_exec_cb(&anim, set_y);
    lv_anim_set_values(&anim, from, to);
    lv_anim_set_duration(&anim, time_ms);
    lv_anim_set_delay(&anim, 10);
    lv_anim_set_path_cb(&anim, lv_anim_path_custom_bezier3);
    // In LVGL's scale 1024 is 1.0, so the second control point's 2560 is 2.5, which carries the
    // path past its end.
    lv_anim_set_bezier3_param(&anim, 512, 0, 512, 2560);
    lv_anim_start(&anim);
}
