/*
 * Builds a flex row, as large as its parent, that holds an image and a label. LVGL runs
 * title_card_constructor on the new object, which creates both children and keeps them in the
 * TitleCard; the setters then write straight to those children. The handle is the LVGL object
 * itself, so deleting that object also deletes the children.
 */
#include "title_card.h"

#include <zelk/core/check.h>

#include "widget_class.h"

struct TitleCard {
    // Must stay the first member, because LVGL's object pointer is cast straight to TitleCard.
    Widget base;
    lv_obj_t* icon_image;
    lv_obj_t* title_label;
};

namespace {

// The themes style the title by this class.
const lv_obj_class_t title_card_label_class = widget_part_class(&lv_label_class, "title-card-label");

void title_card_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    widget_lvgl_constructor(&widget_lvgl_class, obj);
    auto* card = reinterpret_cast<TitleCard*>(obj);
    lv_obj_set_layout(obj, LV_LAYOUT_FLEX);
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_ROW);
    lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
    card->icon_image = lv_image_create(obj);
    card->title_label = lv_obj_class_create_obj(&title_card_label_class, obj);
    lv_obj_class_init_obj(card->title_label);
    // A new LVGL label shows a placeholder text until one is set, so it is emptied here.
    lv_label_set_text(card->title_label, "");
    // A local style, which takes precedence over a colour the theme gives the label's class.
    lv_obj_set_style_text_color(card->title_label, lv_color_white(), LV_PART_MAIN);
}

const lv_obj_class_t title_card_class =
    widget_module_class("widget-title-card", sizeof(TitleCard), LV_PCT(100), LV_PCT(100), {title_card_constructor});

TitleCard* checked(TitleCard* title_card) {
    zelk_check(title_card);
    return title_card;
}

}  // namespace

TitleCard* title_card_alloc(Widget* parent) {
    return reinterpret_cast<TitleCard*>(widget_create_object(&title_card_class, parent));
}

void title_card_free(TitleCard* title_card) { widget_delete_object(&checked(title_card)->base.base); }

Widget* title_card_get_base(TitleCard* title_card) { return &checked(title_card)->base; }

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
