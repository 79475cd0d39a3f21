#include "image.h"

#include <zelk/core/check.h>

#include "load_error_image.h"

struct Image {
    Widget base;
    lv_obj_t* image;
};

namespace {

void image_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    widget_lvgl_constructor(&widget_lvgl_class, obj);
    reinterpret_cast<Image*>(obj)->image = lv_image_create(obj);
}

const lv_obj_class_t image_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = image_constructor,
    .destructor_cb = nullptr,
    .event_cb = nullptr,
    .name = "widget-image",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_SIZE_CONTENT,
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(Image),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

Image* checked(Image* image) {
    zelk_check(image);
    return image;
}

}  // namespace

Image* image_alloc(Widget* parent) {
    return reinterpret_cast<Image*>(widget_create_object(&image_class, parent));
}

void image_free(Image* image) {
    widget_delete_object(&checked(image)->base.base);
}

Widget* image_get_base(Image* image) {
    return &checked(image)->base;
}

bool image_set_source(Image* image, const char* file_path) {
    Image* i = checked(image);
    zelk_check(file_path);
    lv_image_set_src(i->image, nullptr);
    lv_image_set_src(i->image, file_path);
    if(lv_image_get_src(i->image)) return true;
    lv_image_set_src(i->image, widget_load_error_image());
    return false;
}
