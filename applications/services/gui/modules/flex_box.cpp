/*
 * Wraps a library object that becomes a flex container only once its flow is set. Alignment and
 * spacing pass through one check that crashes on a box without the flex layout, so the flow call
 * comes first. Freeing the box deletes the library object behind it.
 */
#include "flex_box.h"

#include <zelk/core/check.h>

#include "flex_i.h"
#include "list_rows_i.h"

struct FlexBox {
    Widget widget;
};

namespace {

constexpr lv_obj_class_t flex_box_class =
    widget_rows::class_record(&widget_lvgl_class, "widget-flex-box", sizeof(FlexBox), LV_SIZE_CONTENT, LV_SIZE_CONTENT);

lv_obj_t* flex_obj(FlexBox* box) {
    zelk_check(box);
    zelk_check(lv_obj_get_style_layout(&box->widget.base, LV_PART_MAIN) == LV_LAYOUT_FLEX);
    return &box->widget.base;
}

}  // namespace

FlexBox* flex_box_alloc(Widget* parent) {
    return reinterpret_cast<FlexBox*>(widget_create_object(&flex_box_class, parent));
}

void flex_box_free(FlexBox* box) {
    zelk_check(box);
    widget_delete_object(&box->widget.base);
}

Widget* flex_box_get_base(FlexBox* box) {
    zelk_check(box);
    return &box->widget;
}

void flex_box_set_flow(FlexBox* box, FlexBoxFlow flow) {
    zelk_check(box);
    zelk_check(flow < FlexBoxFlowMax);
    lv_obj_set_layout(&box->widget.base, LV_LAYOUT_FLEX);
    lv_obj_set_flex_flow(&box->widget.base, flow == FlexBoxFlowColumn ? LV_FLEX_FLOW_COLUMN : LV_FLEX_FLOW_ROW);
}

void flex_box_set_align(FlexBox* box, FlexBoxAlign main, FlexBoxAlign cross) {
    zelk_check(main < FlexBoxAlignMax);
    zelk_check(cross < FlexBoxAlignMax);
    lv_obj_t* obj = flex_obj(box);
    // The track placement is read back and handed in again, because the library call sets all
    // three placements at once.
    lv_obj_set_flex_align(obj, lv_flex_align_t(main), lv_flex_align_t(cross),
                          lv_obj_get_style_flex_track_place(obj, LV_PART_MAIN));
}

// The gap goes to the flow in force at the call: after a change from row to column, set it again,
// as the old value stays on the column gap.
void flex_box_set_spacing(FlexBox* box, int32_t spacing) { widget_flex::spacing_set(flex_obj(box), spacing); }
