/*
 * Shows one theme of a list at a time and lets the Up and Down keys step through it. Two picture
 * widgets, one still and one animated, lie on the same spot, and show_current makes the one that
 * fits the theme's background type visible. The model, the index and the key handler all lead to
 * show_current, which reads the model again on each call. Only a key step runs the callback;
 * setting the model or the index from code does not.
 */
#include "theme_picker.h"

#include <anim_image.h>
#include <image.h>
#include <label.h>
#include <widget_class.h>

#include <zelk/core/check.h>
#include <zelk/core/log.h>

#define TAG "ThemePicker"

struct ThemePicker {
    // Must stay the first member: alloc and input_callback cast between the widget and
    // ThemePicker.
    Widget base;
    Image* image;
    AnimImage* anim_image;
    // Borrowed: the picker reads it on every key step and never frees it.
    const ThemePickerModel* model;
    uint32_t current_idx;
    ThemePickerCallback callback;
    void* callback_context;
};

namespace {

const lv_obj_class_t theme_picker_class =
    widget_module_class("widget-theme-picker", sizeof(ThemePicker), LV_PCT(100), LV_PCT(100));

constexpr int32_t kEdgeWidth = 10;
constexpr int32_t kEdgeHeight = 16;
constexpr Color kWhite = {255, 255, 255, 255};

ThemePicker* checked(ThemePicker* picker) {
    zelk_check(picker);
    return picker;
}

// Asks the model each time, so a list that has grown or shrunk is noticed at the next step. No
// model counts as 0 items.
uint32_t item_count(const ThemePicker* picker) {
    return picker->model ? theme_picker_model_get_item_count(picker->model) : 0;
}

// A 10 x 16 edge at the top: a black-to-white gradient multiplied over the
// picture (black at the outer side) and a white arrow on top.
void add_edge(ThemePicker* picker, bool right) {
    // No pointer to the edge is kept: as a child of the picker's object it is deleted with it.
    Widget* edge = widget_alloc(&picker->base);
    lv_obj_t* obj = &edge->base;
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    widget_set_size(edge, kEdgeWidth, kEdgeHeight);
    widget_set_align(edge, right ? AlignTopRight : AlignTopLeft);

    Widget* shade = widget_alloc(edge);
    lv_obj_t* shade_obj = &shade->base;
    lv_obj_set_style_bg_color(shade_obj, right ? lv_color_white() : lv_color_black(), LV_PART_MAIN);
    lv_obj_set_style_bg_grad_color(shade_obj, right ? lv_color_black() : lv_color_white(), LV_PART_MAIN);
    lv_obj_set_style_bg_grad_dir(shade_obj, LV_GRAD_DIR_HOR, LV_PART_MAIN);
    lv_obj_set_style_bg_opa(shade_obj, LV_OPA_COVER, LV_PART_MAIN);
    // Multiplying by white leaves the picture as it is and by black makes it black, so the picture
    // darkens gradually towards the outer side.
    widget_set_blend_mode(shade, WidgetBlendModeMultiply);

    // The triangles where the theme's normal font has them, plain angles otherwise.
    const lv_font_t* font = lv_theme_get_font_normal(obj);
    const bool triangles = widget_theme_font_is_tiny(obj);
    Label* arrow = label_alloc(edge);
    label_set_text(arrow, right ? (triangles ? "\u25B9" : ">") : (triangles ? "\u25C3" : "<"));
    label_set_text_color(arrow, kWhite);
    // The label gets the same font that was looked up on the edge, so that the arrow character
    // chosen above fits the font it is drawn with.
    lv_obj_set_style_text_font(&label_get_base(arrow)->base, font, LV_PART_MAIN);
    // 1 px in from the outer side.
    lv_obj_align(&label_get_base(arrow)->base, right ? LV_ALIGN_RIGHT_MID : LV_ALIGN_LEFT_MID, right ? -1 : 1, 0);
}

void show_current(ThemePicker* picker) {
    Widget* image = image_get_base(picker->image);
    Widget* anim = anim_image_get_base(picker->anim_image);
    // Covers an empty list as well as an index left behind by a list that has shrunk. Both
    // pictures are hidden, so no earlier theme stays visible.
    if(picker->current_idx >= item_count(picker)) {
        anim_image_stop(picker->anim_image);
        widget_set_visible(anim, false);
        widget_set_visible(image, false);
        return;
    }
    KivoThemeInfo info;
    kivo_theme_get_info(theme_picker_model_get_item(picker->model, picker->current_idx), &info);
    switch(info.bg_type) {
    case KivoThemeFileTypeImage:
        // The animation is stopped as well as hidden, so that it does not play on behind the still
        // picture.
        anim_image_stop(picker->anim_image);
        widget_set_visible(anim, false);
        image_set_source(picker->image, info.bg_path);
        widget_set_visible(image, true);
        break;
    case KivoThemeFileTypeAnimImage:
        widget_set_visible(image, false);
        // The source is set before the start and the widget is shown last, so the previous theme's
        // animation does not appear first.
        anim_image_set_source(picker->anim_image, info.bg_path);
        anim_image_start(picker->anim_image);
        widget_set_visible(anim, true);
        break;
    default:
        // A Lottie background is not drawn here: the picture stays as it was.
        break;
    }
}

bool input_callback(Widget* widget, const InputEvent* event) {
    auto* picker = reinterpret_cast<ThemePicker*>(widget);
    if(event->type != InputTypeShort || (event->key != InputKeyUp && event->key != InputKeyDown)) return false;
    const uint32_t count = item_count(picker);
    // With one theme or none there is nowhere to go.
    if(count < 2) return true;
    // Both directions wrap: with 3 themes, Up goes from 2 to 0 and Down from 0 to 2. An index
    // beyond a shrunken list recovers too: at index 5 of 3, Up gives 0 and Down gives 2.
    if(event->key == InputKeyUp) {
        picker->current_idx = picker->current_idx + 1 < count ? picker->current_idx + 1 : 0;
    } else {
        picker->current_idx =
            picker->current_idx > 0 && picker->current_idx < count ? picker->current_idx - 1 : count - 1;
    }
    // Shown before the callback runs, so the callback finds the picker already on the new theme.
    show_current(picker);
    if(picker->callback) picker->callback(picker->current_idx, picker->callback_context);
    return true;
}

}  // namespace

ThemePicker* theme_picker_alloc(Widget* parent) {
    auto* picker = reinterpret_cast<ThemePicker*>(widget_create_object(&theme_picker_class, parent));
    lv_obj_remove_flag(&picker->base.base, LV_OBJ_FLAG_SCROLLABLE);
    picker->image = image_alloc(&picker->base);
    widget_set_align(image_get_base(picker->image), AlignCenter);
    widget_set_visible(image_get_base(picker->image), false);
    picker->anim_image = anim_image_alloc(&picker->base);
    widget_set_align(anim_image_get_base(picker->anim_image), AlignCenter);
    widget_set_visible(anim_image_get_base(picker->anim_image), false);
    // The edges come after both pictures because LVGL draws later children on top; the shade needs
    // the picture beneath it to multiply with.
    add_edge(picker, false);
    add_edge(picker, true);
    widget_set_input_feed_callback(&picker->base, input_callback);
    return picker;
}

void theme_picker_free(ThemePicker* picker) { widget_delete_object(&checked(picker)->base.base); }

Widget* theme_picker_get_base(ThemePicker* picker) { return &checked(picker)->base; }

void theme_picker_set_model(ThemePicker* picker, const ThemePickerModel* model) {
    checked(picker)->model = model;
    // Index 4 falls back to 0 in a list of 3, while index 2 stays. The theme is shown again either
    // way, since the same index can mean another theme in the new list.
    if(picker->current_idx >= item_count(picker)) picker->current_idx = 0;
    show_current(picker);
}

void theme_picker_set_callback(ThemePicker* picker, ThemePickerCallback callback, void* context) {
    checked(picker)->callback = callback;
    picker->callback_context = context;
}

void theme_picker_set_current_item(ThemePicker* picker, uint32_t index) {
    checked(picker);
    // Checked before anything is stored, so a refused index leaves both the current theme and its
    // picture alone. With no model every index is refused.
    if(index >= item_count(picker)) {
        ZELK_LOG_W(TAG, "No theme at index %lu of %lu", (unsigned long)index, (unsigned long)item_count(picker));
        return;
    }
    picker->current_idx = index;
    show_current(picker);
}
