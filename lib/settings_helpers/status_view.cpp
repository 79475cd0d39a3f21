/*
 * Builds one widget from an icon box and two labels, and switches the box between a still image
 * and an animation. The constructor creates every child once while status_view_alloc makes the
 * object, with the animation hidden, so the child pointers are set before another call uses them.
 * The setters then change only contents and visibility. Deleting the base object ends the view,
 * children included.
 */
#include "status_view.h"

#include <anim_image.h>
#include <widget_class.h>

#include <zelk/core/check.h>

#include <cstring>

// The object is cast between lv_obj_t, Widget and StatusView, so `base` must stay the first
// member.
struct StatusView {
    Widget base;
    lv_obj_t* icon_static;
    AnimImage* icon_animated;
    Widget* icon_cont;
    lv_obj_t* header;
    lv_obj_t* additional_text;
};

namespace {

// The themes place the parts by these classes.
const lv_obj_class_t icon_cont_class =
    widget_module_class("status-view-icon", sizeof(Widget), LV_SIZE_CONTENT, LV_SIZE_CONTENT);
const lv_obj_class_t header_class = widget_part_class(&lv_label_class, "status-view-header");
const lv_obj_class_t additional_text_class = widget_part_class(&lv_label_class, "status-view-additional-text");

// Create and init are LVGL's two steps for an object of a given class. The empty text replaces the
// default text of a new LVGL label.
lv_obj_t* label_of(const lv_obj_class_t* cls, lv_obj_t* parent) {
    lv_obj_t* label = lv_obj_class_create_obj(cls, parent);
    lv_obj_class_init_obj(label);
    lv_label_set_text(label, "");
    return label;
}

void status_view_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    widget_lvgl_constructor(&widget_lvgl_class, obj);
    auto* view = reinterpret_cast<StatusView*>(obj);
    view->icon_cont = reinterpret_cast<Widget*>(widget_create_object(&icon_cont_class, &view->base));
    view->icon_static = lv_image_create(&view->icon_cont->base);
    view->icon_animated = anim_image_alloc(view->icon_cont);
    widget_set_visible(anim_image_get_base(view->icon_animated), false);
    view->header = label_of(&header_class, obj);
    view->additional_text = label_of(&additional_text_class, obj);
}

const lv_obj_class_t status_view_class =
    widget_module_class("widget-status-view", sizeof(StatusView), LV_PCT(100), LV_PCT(100), {status_view_constructor});

StatusView* checked(StatusView* view) {
    zelk_check(view);
    return view;
}

bool is_anim_path(const char* path) {
    static constexpr char kSuffix[] = ".anim";
    // sizeof counts the terminating zero, so the suffix is 5 long: "a/b.anim" has 8 characters and
    // is compared from offset 3. The length test comes first, or a shorter path would be read
    // before its start. Case matters: ".ANIM" is taken for a still image.
    const size_t length = strlen(path), suffix = sizeof(kSuffix) - 1;
    return length >= suffix && strcmp(path + length - suffix, kSuffix) == 0;
}

}  // namespace

StatusView* status_view_alloc(Widget* parent) {
    return reinterpret_cast<StatusView*>(widget_create_object(&status_view_class, parent));
}

void status_view_free(StatusView* view) { widget_delete_object(&checked(view)->base.base); }

Widget* status_view_get_base(StatusView* view) { return &checked(view)->base; }

void status_view_set_icon(StatusView* view, const char* path) {
    StatusView* v = checked(view);
    zelk_check(path);
    Widget* animated = anim_image_get_base(v->icon_animated);
    if(is_anim_path(path)) {
        lv_obj_add_flag(v->icon_static, LV_OBJ_FLAG_HIDDEN);
        anim_image_set_source(v->icon_animated, path);
        widget_set_visible(animated, true);
    } else {
        // A hidden animation still reads its frames; stopping it closes the file.
        anim_image_stop(v->icon_animated);
        widget_set_visible(animated, false);
        lv_image_set_src(v->icon_static, path);
        lv_obj_remove_flag(v->icon_static, LV_OBJ_FLAG_HIDDEN);
    }
}

void status_view_set_header(StatusView* view, const char* text) {
    StatusView* v = checked(view);
    zelk_check(text);
    lv_label_set_text(v->header, text);
}

void status_view_set_additional_text(StatusView* view, const char* text) {
    StatusView* v = checked(view);
    zelk_check(text);
    lv_label_set_text(v->additional_text, text);
}

void status_view_set_header_runs_round(StatusView* view) {
    StatusView* v = checked(view);
    lv_obj_t* base = &v->base.base;
    // Position and width are current only after a layout pass. A content width of 72 and a header
    // at x 17 give 55 pixels; the width is fixed here and does not follow a later move.
    lv_obj_update_layout(base);
    lv_obj_set_width(v->header, lv_obj_get_content_width(base) - lv_obj_get_x(v->header));
    lv_label_set_long_mode(v->header, LV_LABEL_LONG_MODE_SCROLL_CIRCULAR);
}
