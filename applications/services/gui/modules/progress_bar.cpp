#include "progress_bar.h"

#include <zelk/core/check.h>

#include "widget_class.h"

struct ProgressBar {
    Widget base;
    lv_obj_t* bar;
};

namespace {

// The themes style the fill by this class.
const lv_obj_class_t progress_bar_fill_class =
    widget_part_class(&lv_obj_class, "widget-progress-bar-fill", LV_PCT(0), LV_PCT(100));

void progress_bar_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    widget_lvgl_constructor(&widget_lvgl_class, obj);
    auto* p = reinterpret_cast<ProgressBar*>(obj);
    p->bar = lv_obj_class_create_obj(&progress_bar_fill_class, obj);
    lv_obj_class_init_obj(p->bar);
}

const lv_obj_class_t progress_bar_class = widget_module_class("widget-progress-bar", sizeof(ProgressBar), LV_PCT(100),
                                                              LV_PCT(100), {progress_bar_constructor});

ProgressBar* checked(ProgressBar* progress_bar) {
    zelk_check(progress_bar);
    return progress_bar;
}

}  // namespace

ProgressBar* progress_bar_alloc(Widget* parent) {
    return reinterpret_cast<ProgressBar*>(widget_create_object(&progress_bar_class, parent));
}

void progress_bar_free(ProgressBar* progress_bar) { widget_delete_object(&checked(progress_bar)->base.base); }

Widget* progress_bar_get_base(ProgressBar* progress_bar) { return &checked(progress_bar)->base; }

void progress_bar_set_value(ProgressBar* progress_bar, int32_t value) {
    ProgressBar* p = checked(progress_bar);
    // A fill wider than the bar would be cut square at the bar's rounded end, and a negative
    // width means nothing: the share stays within the bar.
    if(value < 0) value = 0;
    if(value > 100) value = 100;
    lv_obj_set_size(p->bar, LV_PCT(value), LV_PCT(100));
}
