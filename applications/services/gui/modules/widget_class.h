// Class records of the widget modules, made alike: a module's own class derives from "widget",
// and the small classes of a widget's parts derive from a library class with no code of their
// own, so that the themes can style those parts by name.
#pragma once

#include "widget.h"

struct WidgetClassCallbacks {
    void (*constructor_cb)(const lv_obj_class_t* class_p, lv_obj_t* obj) = nullptr;
    void (*destructor_cb)(const lv_obj_class_t* class_p, lv_obj_t* obj) = nullptr;
    void (*event_cb)(const lv_obj_class_t* class_p, lv_event_t* e) = nullptr;
};

// A module's class: derived from "widget", not editable, no default group.
constexpr lv_obj_class_t widget_module_class(const char* name, uint32_t instance_size, int32_t width_def,
                                             int32_t height_def, WidgetClassCallbacks callbacks = {},
                                             bool theme_inheritable = false) {
    return lv_obj_class_t{
        .base_class = &widget_lvgl_class,
        .constructor_cb = callbacks.constructor_cb,
        .destructor_cb = callbacks.destructor_cb,
        .event_cb = callbacks.event_cb,
        .name = name,
        .width_def = width_def,
        .height_def = height_def,
        .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
        .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
        .instance_size = instance_size,
        .theme_inheritable =
            theme_inheritable ? LV_OBJ_CLASS_THEME_INHERITABLE_TRUE : LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
    };
}

// A part's class: the library class `base_class` under another name (sizes 0: the base's own).
constexpr lv_obj_class_t widget_part_class(const lv_obj_class_t* base_class, const char* name, int32_t width_def = 0,
                                           int32_t height_def = 0) {
    return lv_obj_class_t{
        .base_class = base_class,
        .constructor_cb = nullptr,
        .destructor_cb = nullptr,
        .event_cb = nullptr,
        .name = name,
        .width_def = width_def,
        .height_def = height_def,
        .editable = LV_OBJ_CLASS_EDITABLE_INHERIT,
        .group_def = LV_OBJ_CLASS_GROUP_DEF_INHERIT,
        .instance_size = 0,
        .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
    };
}
