// Small pieces the Wi-Fi settings' views share. Called under the GUI lock while a view is built.
#pragma once

#include <lvgl.h>

#include <cstdint>
#include <cstdio>

namespace wifi_view_parts {

// The Wi-Fi settings' pictures on the card.
inline constexpr char kImages[] = "/ext/apps_assets/wifi_settings/images/";

// A container with no look of its own: no background, border, padding or scrolling.
inline lv_obj_t* plain_box(lv_obj_t* parent) {
    lv_obj_t* box = lv_obj_create(parent);
    lv_obj_remove_flag(box, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_scrollbar_mode(box, LV_SCROLLBAR_MODE_OFF);
    lv_obj_set_style_border_width(box, 0, LV_PART_MAIN);
    lv_obj_set_style_pad_all(box, 0, LV_PART_MAIN);
    lv_obj_set_style_bg_opa(box, LV_OPA_TRANSP, LV_PART_MAIN);
    return box;
}

// A white box with black contents, as the back display's rows are drawn.
inline lv_obj_t* white_box(lv_obj_t* parent) {
    lv_obj_t* box = plain_box(parent);
    lv_obj_set_style_bg_color(box, lv_color_white(), LV_PART_MAIN);
    lv_obj_set_style_bg_opa(box, LV_OPA_COVER, LV_PART_MAIN);
    lv_obj_set_style_text_color(box, lv_color_black(), LV_PART_MAIN);
    return box;
}

inline lv_obj_t* label(lv_obj_t* parent, const char* text, lv_color_t colour) {
    lv_obj_t* l = lv_label_create(parent);
    lv_label_set_text(l, text);
    lv_obj_set_style_text_color(l, colour, LV_PART_MAIN);
    return l;
}

// A back-display picture (white over clear) drawn in black, for a white box.
inline void ink_black(lv_obj_t* image) {
    lv_obj_set_style_image_recolor(image, lv_color_black(), LV_PART_MAIN);
    lv_obj_set_style_image_recolor_opa(image, LV_OPA_COVER, LV_PART_MAIN);
}

inline void set_image(lv_obj_t* image, const char* name) {
    char path[96];
    snprintf(path, sizeof(path), "%s%s", kImages, name);
    lv_image_set_src(image, path);
}

}  // namespace wifi_view_parts
