// A plain box for the settings views' layouts: not scrollable, no scrollbar, border or padding,
// clear background. Under the GUI lock.
#pragma once

#include <lvgl.h>

lv_obj_t* settings_plain_box(lv_obj_t* parent);
