/*
 * Wraps LVGL objects as Widgets and routes input events through their tree. The public functions
 * check the handle, mostly through obj_of, and then pass the call to LVGL. widget_input goes down
 * from a widget: its own handler comes first, then its child widgets, and key scrolling last if
 * none of them took the event. Modules build on this with classes derived from widget_lvgl_class,
 * created by widget_create_object and released by widget_delete_object.
 */
#include "widget.h"

#include <zelk/core/check.h>

// LVGL runs base constructors first, so a derived class can turn the scrollbar on again in its
// own. While it is off, widget_default_input ignores keys.
void widget_lvgl_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    lv_obj_set_scrollbar_mode(obj, LV_SCROLLBAR_MODE_OFF);
}

const lv_obj_class_t widget_lvgl_class = {
    .base_class = &lv_obj_class,
    .constructor_cb = widget_lvgl_constructor,
    .destructor_cb = nullptr,
    .event_cb = nullptr,
    .name = "widget",
    .width_def = LV_PCT(100),
    .height_def = LV_PCT(100),
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(Widget),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

namespace {

// Crashes on null before a member address is formed.
lv_obj_t* obj_of(Widget* widget) {
    zelk_check(widget);
    return &widget->base;
}

// Default handling of a widget whose own handler and children left the event: scrolling by
// keys, one eighth of the display's height per short press.
bool widget_default_input(Widget* widget, const InputEvent* event) {
    lv_obj_t* obj = &widget->base;
    if(lv_obj_get_scrollbar_mode(obj) == LV_SCROLLBAR_MODE_OFF) return false;
    if(event->type != InputTypeShort) return false;
    // On a display 240 pixels high this is 30 pixels per press.
    const int32_t step = lv_display_get_vertical_resolution(lv_obj_get_display(obj)) / 8;
    switch(event->key) {
    // A negative offset moves the content up, so Up reveals what lies below. The press counts as
    // consumed even when the content is already at its end.
    case InputKeyUp: lv_obj_scroll_by_bounded(obj, 0, -step, LV_ANIM_OFF); return true;
    case InputKeyDown: lv_obj_scroll_by_bounded(obj, 0, step, LV_ANIM_OFF); return true;
    default: return false;
    }
}

}  // namespace

lv_obj_t* widget_create_object(const lv_obj_class_t* class_p, Widget* parent) {
    zelk_check(class_p);
    zelk_check(parent);
    lv_obj_t* obj = lv_obj_class_create_obj(class_p, &parent->base);
    // Creating only allocates the zeroed object and attaches it to the parent; this call applies
    // the theme and runs the constructors. Both are needed, in this order.
    lv_obj_class_init_obj(obj);
    return obj;
}

void widget_delete_object(lv_obj_t* obj) {
    zelk_check(obj);
    // Deletes the children too and runs the destructors, so pointers to any object below this one
    // are invalid afterwards.
    lv_obj_delete(obj);
}

bool widget_theme_font_is_tiny(lv_obj_t* obj) { return lv_theme_get_font_normal(obj) == &lv_font_tiny5_8; }

// lv_obj_has_class also accepts derived classes. A true result is what permits casting the object
// to Widget.
bool widget_is_widget(const lv_obj_t* obj) { return obj && lv_obj_has_class(obj, &widget_lvgl_class); }

Widget* widget_alloc(Widget* parent) {
    return reinterpret_cast<Widget*>(widget_create_object(&widget_lvgl_class, parent));
}

void widget_free(Widget* widget) { widget_delete_object(obj_of(widget)); }

void widget_set_visible(Widget* widget, bool visible) {
    if(visible) {
        lv_obj_remove_flag(obj_of(widget), LV_OBJ_FLAG_HIDDEN);
    } else {
        lv_obj_add_flag(obj_of(widget), LV_OBJ_FLAG_HIDDEN);
    }
}

bool widget_is_visible(Widget* widget) { return !lv_obj_has_flag(obj_of(widget), LV_OBJ_FLAG_HIDDEN); }

void widget_set_ignore_layout(Widget* widget, bool ignore) {
    if(ignore) {
        lv_obj_add_flag(obj_of(widget), LV_OBJ_FLAG_IGNORE_LAYOUT);
    } else {
        lv_obj_remove_flag(obj_of(widget), LV_OBJ_FLAG_IGNORE_LAYOUT);
    }
}

void widget_set_width(Widget* widget, int32_t width) { lv_obj_set_width(obj_of(widget), width); }

void widget_set_height(Widget* widget, int32_t height) { lv_obj_set_height(obj_of(widget), height); }

void widget_set_size(Widget* widget, int32_t width, int32_t height) { lv_obj_set_size(obj_of(widget), width, height); }

// The width from the last layout pass; a size set just before shows up here only once LVGL has
// updated the layout.
int32_t widget_get_width(Widget* widget) { return lv_obj_get_width(obj_of(widget)); }

int32_t widget_get_height(Widget* widget) { return lv_obj_get_height(obj_of(widget)); }

void widget_set_width_content(Widget* widget) { lv_obj_set_width(obj_of(widget), LV_SIZE_CONTENT); }

void widget_set_height_content(Widget* widget) { lv_obj_set_height(obj_of(widget), LV_SIZE_CONTENT); }

void widget_set_pos(Widget* widget, int32_t x, int32_t y) { lv_obj_set_pos(obj_of(widget), x, y); }

void widget_set_pos_y(Widget* widget, int32_t y) { lv_obj_set_y(obj_of(widget), y); }

void widget_set_align(Widget* widget, Align align) {
    lv_obj_t* obj = obj_of(widget);
    zelk_check(align <= AlignCenter);
    // The number is passed on unchanged, so Align has to be numbered like lv_align_t. The check
    // above keeps out LVGL's outside alignments, which come after the centre.
    lv_obj_set_align(obj, lv_align_t(align));
}

AlignBitmask widget_align_to_bitmask(Align align) {
    zelk_check(align <= AlignCenter);
    // Indexed by Align, so the rows must keep the enum's order: entry 3, TopRight, gives right and
    // top. Default gives the same bits as TopLeft.
    constexpr uint32_t kBits[] = {
        AlignBitmaskLeft | AlignBitmaskTop,             // Default
        AlignBitmaskLeft | AlignBitmaskTop,             // TopLeft
        AlignBitmaskHorCenter | AlignBitmaskTop,        // TopMid
        AlignBitmaskRight | AlignBitmaskTop,            // TopRight
        AlignBitmaskLeft | AlignBitmaskBottom,          // BottomLeft
        AlignBitmaskHorCenter | AlignBitmaskBottom,     // BottomMid
        AlignBitmaskRight | AlignBitmaskBottom,         // BottomRight
        AlignBitmaskLeft | AlignBitmaskVerCenter,       // LeftMid
        AlignBitmaskRight | AlignBitmaskVerCenter,      // RightMid
        AlignBitmaskHorCenter | AlignBitmaskVerCenter,  // Center
    };
    return AlignBitmask(kBits[align]);
}

void widget_set_scrollbar_mode(Widget* widget, WidgetScrollBarMode mode) {
    lv_obj_t* obj = obj_of(widget);
    zelk_check(mode < WidgetScrollBarModeCount);
    lv_obj_set_scrollbar_mode(obj, lv_scrollbar_mode_t(mode));
}

void widget_set_background_color(Widget* widget, Color color) {
    lv_obj_t* obj = obj_of(widget);
    lv_obj_set_style_bg_color(obj, lv_color_make(color.r, color.g, color.b), LV_PART_MAIN);
    // LVGL colours carry no alpha, so it is set as the background's opacity; 0 makes the
    // background invisible.
    lv_obj_set_style_bg_opa(obj, color.a, LV_PART_MAIN);
}

void widget_set_padding(Widget* widget, int32_t left, int32_t right, int32_t top, int32_t bottom) {
    lv_obj_t* obj = obj_of(widget);
    lv_obj_set_style_pad_left(obj, left, LV_PART_MAIN);
    lv_obj_set_style_pad_right(obj, right, LV_PART_MAIN);
    lv_obj_set_style_pad_top(obj, top, LV_PART_MAIN);
    lv_obj_set_style_pad_bottom(obj, bottom, LV_PART_MAIN);
}

void widget_set_blend_mode(Widget* widget, WidgetBlendMode mode) {
    lv_obj_t* obj = obj_of(widget);
    zelk_check(mode < WidgetBlendModesCount);
    lv_obj_set_style_blend_mode(obj, lv_blend_mode_t(mode), LV_PART_MAIN);
}

void widget_set_input_feed_callback(Widget* widget, WidgetInputFeedCallback callback) {
    // Called only for its null check. A null callback is allowed and removes the handler.
    obj_of(widget);
    widget->input_feed_callback = callback;
}

bool widget_input(Widget* widget, const InputEvent* event) {
    lv_obj_t* obj = obj_of(widget);
    zelk_check(event);
    // Hiding a widget cuts off its whole subtree from input, as the children are reached only
    // through it.
    if(lv_obj_has_flag(obj, LV_OBJ_FLAG_HIDDEN)) return false;
    // A handler that returns true keeps the event from the children and from scrolling.
    if(widget->input_feed_callback && widget->input_feed_callback(widget, event)) return true;
    // A handler may delete or add children while it runs, so the count is read on every step.
    bool consumed = false;
    for(uint32_t i = 0; i < lv_obj_get_child_count(obj); i++) {
        lv_obj_t* child = lv_obj_get_child(obj, int32_t(i));
        // The loop does not stop at the first taker: every child widget it visits gets the event.
        // Plain LVGL objects are skipped along with whatever is inside them.
        if(widget_is_widget(child) && widget_input(reinterpret_cast<Widget*>(child), event)) consumed = true;
    }
    if(consumed) return true;
    // Children have had their own default handling by now, so an inner scrollable widget scrolls
    // before an outer one.
    return widget_default_input(widget, event);
}
