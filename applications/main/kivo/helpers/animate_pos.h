// A widget's vertical slide that overshoots and settles.
#pragma once

#include <lvgl.h>

#include <cstdint>

// Under the GUI lock. Moves `widget` from y `from` to `to` in `time_ms`,
// starting 10 ms from now, on a cubic Bezier path that overshoots the end and
// settles on it.
void animate_pos_y(lv_obj_t* widget, int32_t from, int32_t to, uint32_t time_ms);
