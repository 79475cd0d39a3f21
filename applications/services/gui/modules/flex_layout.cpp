/*
 * Builds a flex container whose direct children are stretched across its flow as they are created.
 * The constructor turns on the flex layout and registers the creation callback; allocation then
 * sets the flow, which the callback reads for each new child. The flow is therefore settled before
 * the caller can add children, and the spacing, which also depends on it, can be set at any time.
 */
#include "flex_layout.h"

#include <zelk/core/check.h>

#include "flex_i.h"
#include "list_rows_i.h"

struct FlexLayout {
    Widget widget;
};

namespace {

// A child created in the layout spans it across the flow.
void child_created_event(lv_event_t* e) {
    lv_obj_t* layout = lv_event_get_current_target_obj(e);
    lv_obj_t* child = static_cast<lv_obj_t*>(lv_event_get_param(e));
    if(!child || lv_obj_get_parent(child) != layout) return;
    // Only the size across the flow is set: in a column a new child becomes 100 % wide and keeps
    // its height. This happens once, at creation, so a size set on the child later replaces it.
    switch(lv_obj_get_style_flex_flow(layout, LV_PART_MAIN)) {
    case LV_FLEX_FLOW_COLUMN: lv_obj_set_width(child, LV_PCT(100)); break;
    case LV_FLEX_FLOW_ROW: lv_obj_set_height(child, LV_PCT(100)); break;
    default: break;
    }
}

void flex_layout_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    lv_obj_set_layout(obj, LV_LAYOUT_FLEX);
    lv_obj_add_event_cb(obj, child_created_event, LV_EVENT_CHILD_CREATED, nullptr);
}

constexpr lv_obj_class_t flex_layout_class = widget_rows::class_record(
    &widget_lvgl_class, "widget-flex-layout", sizeof(FlexLayout), LV_PCT(100), LV_PCT(100), flex_layout_constructor);

}  // namespace

FlexLayout* flex_layout_alloc(Widget* parent, FlexLayoutType type) {
    zelk_check(type < FlexLayoutTypeMax);
    FlexLayout* layout = reinterpret_cast<FlexLayout*>(widget_create_object(&flex_layout_class, parent));
    lv_obj_set_flex_flow(&layout->widget.base, type == FlexLayoutTypeColumn ? LV_FLEX_FLOW_COLUMN : LV_FLEX_FLOW_ROW);
    return layout;
}

void flex_layout_free(FlexLayout* layout) {
    zelk_check(layout);
    widget_delete_object(&layout->widget.base);
}

Widget* flex_layout_get_base(FlexLayout* layout) {
    zelk_check(layout);
    return &layout->widget;
}

void flex_layout_set_spacing(FlexLayout* layout, int32_t spacing) {
    zelk_check(layout);
    widget_flex::spacing_set(&layout->widget.base, spacing);
}

void flex_layout_set_child_widget_grow(FlexLayout* layout, Widget* child, uint8_t grow) {
    zelk_check(layout);
    zelk_check(child);
    if(lv_obj_get_parent(&child->base) != &layout->widget.base) return;
    // With 40 pixels free, children with grow 1 and 3 get 10 and 30; 0 stops the child from
    // growing.
    lv_obj_set_flex_grow(&child->base, grow);
}
