// The rule the flex containers share.
#pragma once

#include <lvgl.h>

namespace widget_flex {

// The gap along the flow: the row gap in a column, the column gap in a row.
inline void spacing_set(lv_obj_t* obj, int32_t spacing) {
    if(lv_obj_get_style_flex_flow(obj, LV_PART_MAIN) & LV_FLEX_COLUMN) {
        lv_obj_set_style_pad_row(obj, spacing, LV_PART_MAIN);
    } else {
        lv_obj_set_style_pad_column(obj, spacing, LV_PART_MAIN);
    }
}

}  // namespace widget_flex
