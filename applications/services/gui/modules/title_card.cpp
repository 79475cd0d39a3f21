#include "title_card.h"

#include <zelk/core/check.h>

struct TitleCard {
    Widget base;
    lv_obj_t* icon_image;
    lv_obj_t* title_label;
};

namespace {

// The themes style the title by this class.
const lv_obj_class_t title_card_label_class = {
    .base_class = &lv_label_class,
    .constructor_cb = nullptr,
    .destructor_cb = nullptr,
    .event_cb = nullptr,
    .name = "title-card-label",
    .width_def = 0,
    .height_def = 0,
    .editable = LV_OBJ_CLASS_EDITABLE_INHERIT,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_INHERIT,
    .instance_size = 0,
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

void title_card_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    widget_lvgl_constructor(&widget_lvgl_class, obj);
    auto* card = reinterpret_cast<TitleCard*>(obj);
    lv_obj_set_layout(obj, LV_LAYOUT_FLEX);
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_ROW);
    lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
    card->icon_image = lv_image_create(obj);
    card->title_label = lv_obj_class_create_obj(&title_card_label_class, obj);
    lv_obj_class_init_obj(card->title_label);
    lv_label_set_text(card->title_label, "");
    lv_obj_set_style_text_color(card->title_label, lv_color_white(), LV_PART_MAIN);
}

const lv_obj_class_t title_card_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = title_card_constructor,
    .destructor_cb = nullptr,
    .event_cb = nullptr,
    .name = "widget-title-card",
    .width_def = LV_PCT(100),
    .height_def = LV_PCT(100),
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(TitleCard),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

TitleCard* checked(TitleCard* title_card) {
    zelk_check(title_card);
    return title_card;
}

}  // namespace

TitleCard* title_card_alloc(Widget* parent) {
    return reinterpret_cast<TitleCard*>(widget_create_object(&title_card_class, parent));
}

void title_card_free(TitleCard* title_card) {
    widget_delete_object(&checked(title_card)->base.base);
}

Widget* title_card_get_base(TitleCard* title_card) {
    return &checked(title_card)->base;
}

void title_card_set_icon(TitleCard* title_card, const char* file_path) {
    TitleCard* card = checked(title_card);
    zelk_check(file_path);
    lv_image_set_src(card->icon_image, file_path);
}

void title_card_set_title(TitleCard* title_card, const char* title) {
    TitleCard* card = checked(title_card);
    zelk_check(title);
    lv_label_set_text(card->title_label, title);
}
