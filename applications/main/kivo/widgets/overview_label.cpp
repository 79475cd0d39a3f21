/*
 * Shows the work and rest lengths side by side, each under its name, and lights them up one after
 * the other. Allocation builds two flex columns and paints them dim; setting the intervals
 * rewrites the times and starts an LVGL animation for each column. An animation carries only its
 * column object and finds the labels through the parent and the column's index there, so the child
 * order has to match the columns array.
 */
#include "overview_label.h"

#include <label.h>
#include <widget_class.h>

#include <zelk/core/check.h>

#include <iterator>

typedef enum : uint8_t {
    // The ids index the names, the accents and the columns, and equal the child positions.
    OverviewLabelColumnWork = 0,
    OverviewLabelColumnRest = 1,
    OverviewLabelColumnMax = 2,
} OverviewLabelColumnId;

typedef struct {
    Label* top_label;
    Label* bottom_label;
} OverviewLabelColumn;

struct OverviewLabel {
    // Has to stay first, since the LVGL parent object is cast back to OverviewLabel.
    Widget base;
    OverviewLabelColumn columns[OverviewLabelColumnMax];
};

namespace {

const lv_obj_class_t overview_label_class =
    widget_module_class("widget-overview-label", sizeof(OverviewLabel), LV_PCT(100), LV_PCT(100));

constexpr const char* kNames[OverviewLabelColumnMax] = {"WORK", "REST"};
constexpr uint32_t kAccents[OverviewLabelColumnMax] = {0xFF0000, 0x13F562};
constexpr uint32_t kDim = 0x3F444D;
constexpr uint32_t kWhite = 0xFFFFFF;

OverviewLabel* checked(OverviewLabel* label) {
    zelk_check(label);
    return label;
}

// `value` 255 gives `to`, 0 gives the dim grey.
Color mixed(uint32_t to, int32_t value) {
    const lv_color_t c = lv_color_mix(lv_color_hex(to), lv_color_hex(kDim), uint8_t(value));
    // Color is filled in the order blue, green, red, alpha.
    return Color{c.blue, c.green, c.red, 255};
}

// The pulse runs on the column's object, so that deleting the widget ends it.
void pulse_exec(void* var, int32_t value) {
    auto* column = static_cast<lv_obj_t*>(var);
    auto* label = reinterpret_cast<OverviewLabel*>(lv_obj_get_parent(column));
    const int32_t id = lv_obj_get_index(column);
    label_set_text_color(label->columns[id].top_label, mixed(kAccents[id], value));
    label_set_text_color(label->columns[id].bottom_label, mixed(kWhite, value));
}

void pulse(lv_obj_t* column, uint32_t delay_ms) {
    // May live on the stack, as lv_anim_start copies it.
    lv_anim_t anim;
    lv_anim_init(&anim);
    lv_anim_set_var(&anim, column);
    lv_anim_set_exec_cb(&anim, pulse_exec);
    lv_anim_set_values(&anim, 0, 255);
    lv_anim_set_duration(&anim, 250);
    lv_anim_set_delay(&anim, delay_ms);
    // One pulse is 250 ms up, 750 ms held and 250 ms back, 1250 ms in all.
    lv_anim_set_reverse_delay(&anim, 750);
    lv_anim_set_reverse_duration(&anim, 250);
    lv_anim_start(&anim);
}

void set_length(Label* label, uint32_t minutes) {
    if(minutes < 60) {
        // 45 gives "45m", 120 gives "2h" and 65 gives "1:05"; 0 gives "0m". The casts make the
        // arguments fit %lu whatever type uint32_t is.
        label_set_text_fmt(label, "%lum", (unsigned long)minutes);
    } else if(minutes % 60 == 0) {
        label_set_text_fmt(label, "%luh", (unsigned long)(minutes / 60));
    } else {
        label_set_text_fmt(label, "%lu:%02lu", (unsigned long)(minutes / 60), (unsigned long)(minutes % 60));
    }
}

}  // namespace

OverviewLabel* overview_label_alloc(Widget* parent) {
    auto* label = reinterpret_cast<OverviewLabel*>(widget_create_object(&overview_label_class, parent));
    lv_obj_t* row = &label->base.base;
    lv_obj_remove_flag(row, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_layout(row, LV_LAYOUT_FLEX);
    lv_obj_set_flex_flow(row, LV_FLEX_FLOW_ROW);
    lv_obj_set_flex_align(row, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
    for(size_t id = 0; id < std::size(label->columns); id++) {
        Widget* column = widget_alloc(&label->base);
        lv_obj_t* obj = &column->base;
        lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
        lv_obj_set_height(obj, LV_SIZE_CONTENT);
        // An equal grow factor splits the width evenly, however long either text is.
        lv_obj_set_flex_grow(obj, 1);
        lv_obj_set_layout(obj, LV_LAYOUT_FLEX);
        lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_COLUMN);
        lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
        lv_obj_set_style_pad_row(obj, 1, LV_PART_MAIN);
        lv_obj_set_style_translate_y(obj, 1, LV_PART_MAIN);

        OverviewLabelColumn& c = label->columns[id];
        c.top_label = label_alloc(column);
        label_set_text(c.top_label, kNames[id]);
        label_set_text_font_size(c.top_label, LabelFontSizeSmall);
        c.bottom_label = label_alloc(column);
        label_set_text_font_size(c.bottom_label, LabelFontSizeLarge);
        // Comes after both labels are stored, because it reads them back through the column's
        // index.
        pulse_exec(obj, 0);
    }
    return label;
}

// Deleting the root object takes the columns and labels with it, and any pulse still running on a
// column.
void overview_label_free(OverviewLabel* label) { widget_delete_object(&checked(label)->base.base); }

Widget* overview_label_get_base(OverviewLabel* label) { return &checked(label)->base; }

void overview_label_set_intervals(OverviewLabel* label, uint32_t work_mn, uint32_t rest_mn) {
    checked(label);
    set_length(label->columns[OverviewLabelColumnWork].bottom_label, work_mn);
    set_length(label->columns[OverviewLabelColumnRest].bottom_label, rest_mn);
    for(uint32_t id = 0; id < OverviewLabelColumnMax; id++) {
        lv_obj_t* column = lv_obj_get_child(&label->base.base, int32_t(id));
        // Dims the column at once, so that REST does not stay lit while its pulse waits.
        pulse_exec(column, 0);
        // WORK starts at 0 ms and REST at 1000 ms, just when WORK begins to fade back (250 + 750),
        // so the two cross-fade.
        pulse(column, 1000 * id);
    }
}
