/*
 * Shows a picture through a library image that the constructor creates inside the widget, so
 * deleting the widget deletes both.
 */
#include "image.h"

#include <zelk/core/check.h>

#include "load_error_image.h"
#include "widget_class.h"

struct Image {
    // Stays first, because the library's object pointer is cast to Image.
    Widget base;
    lv_obj_t* image;
};

namespace {

void image_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    widget_lvgl_constructor(&widget_lvgl_class, obj);
    reinterpret_cast<Image*>(obj)->image = lv_image_create(obj);
}

const lv_obj_class_t image_class =
    widget_module_class("widget-image", sizeof(Image), LV_SIZE_CONTENT, LV_SIZE_CONTENT, {image_constructor});

Image* checked(Image* image) {
    zelk_check(image);
    return image;
}

}  // namespace

Image* image_alloc(Widget* parent) { return reinterpret_cast<Image*>(widget_create_object(&image_class, parent)); }

void image_free(Image* image) { widget_delete_object(&checked(image)->base.base); }

Widget* image_get_base(Image* image) { return &checked(image)->base; }

bool image_set_source(Image* image, const char* file_path) {
    Image* i = checked(image);
    zelk_check(file_path);
    // Clearing first makes the test below reliable: a load that fails then leaves no source, where
    // otherwise the former picture could remain and count as success.
    lv_image_set_src(i->image, nullptr);
    lv_image_set_src(i->image, file_path);
    if(lv_image_get_src(i->image)) return true;
    lv_image_set_src(i->image, widget_load_error_image());
    return false;
}
