#include "timer_card.h"

#include <display_mirror.h>
#include <image.h>
#include <label.h>
#include <widget_class.h>

#include <zelk/core/check.h>

struct TimerCard {
    Widget base;
    Image* left_image;
    Image* right_image;
    Label* top_static_text;
    Label* bottom_timer_text;
    Label* bottom_static_text;
    DisplayMirror* display_mirror;
    uint32_t shown_seconds;  // what the time text shows, UINT32_MAX before the first
};

namespace {

const lv_obj_class_t timer_card_class =
    widget_module_class("widget-timer-card", sizeof(TimerCard), LV_PCT(100), LV_SIZE_CONTENT);

constexpr Color kBlack = {0, 0, 0, 255};
constexpr int32_t kCardRadius = 4;

TimerCard* checked(TimerCard* card) {
    zelk_check(card);
    return card;
}

// A row of content size inside the card's column.
Widget* row(Widget* parent, int32_t gap, lv_flex_align_t main_place) {
    Widget* widget = widget_alloc(parent);
    lv_obj_t* obj = &widget->base;
    lv_obj_set_size(obj, LV_SIZE_CONTENT, LV_SIZE_CONTENT);
    lv_obj_set_layout(obj, LV_LAYOUT_FLEX);
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_ROW);
    lv_obj_set_flex_align(obj, main_place, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
    lv_obj_set_style_pad_column(obj, gap, LV_PART_MAIN);
    return widget;
}

Label* black_label(Widget* parent, const char* text, bool small) {
    Label* label = label_alloc(parent);
    label_set_text(label, text);
    label_set_text_color(label, kBlack);
    if(small) label_set_text_font_size(label, LabelFontSizeSmall);
    return label;
}

// The rows a label's font keeps under its base line.
int32_t base_line_of(Label* label) {
    const lv_font_t* font = lv_obj_get_style_text_font(lv_obj_get_child(&label_get_base(label)->base, 0), LV_PART_MAIN);
    return font ? font->base_line : 0;
}

// Unchanged, the object is left alone: a style set again would still
// redraw it (and the back display with it).
void set_opa(Widget* widget, bool shown) {
    const lv_opa_t opa = shown ? LV_OPA_COVER : LV_OPA_TRANSP;
    if(lv_obj_get_style_opa(&widget->base, LV_PART_MAIN) == opa) return;
    lv_obj_set_style_opa(&widget->base, opa, LV_PART_MAIN);
}

}  // namespace

TimerCard* timer_card_alloc(Widget* parent) {
    auto* card = reinterpret_cast<TimerCard*>(widget_create_object(&timer_card_class, parent));
    lv_obj_t* obj = &card->base.base;
    lv_obj_set_layout(obj, LV_LAYOUT_FLEX);
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_COLUMN);
    lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
    // A white card: its texts and header bars are black, and the mirror of the
    // front sits on it in its black frame.
    lv_obj_set_style_bg_color(obj, lv_color_white(), LV_PART_MAIN);
    lv_obj_set_style_bg_opa(obj, LV_OPA_COVER, LV_PART_MAIN);
    lv_obj_set_style_radius(obj, kCardRadius, LV_PART_MAIN);

    Widget* header = row(&card->base, 4, LV_FLEX_ALIGN_CENTER);
    lv_obj_set_style_margin_bottom(&header->base, 10, LV_PART_MAIN);
    card->left_image = image_alloc(header);
    image_set_source(card->left_image, TIMER_CARD_LEFT_IMAGE_PATH);
    card->top_static_text = black_label(header, "ACTIVE", true);
    card->right_image = image_alloc(header);
    image_set_source(card->right_image, TIMER_CARD_RIGHT_IMAGE_PATH);

    card->display_mirror = display_mirror_alloc(&card->base);
    lv_obj_t* mirror = &display_mirror_get_base(card->display_mirror)->base;
    lv_obj_set_size(mirror, LV_SIZE_CONTENT, LV_SIZE_CONTENT);
    lv_obj_set_style_radius(mirror, 6, LV_PART_MAIN);
    lv_obj_set_style_clip_corner(mirror, true, LV_PART_MAIN);
    lv_obj_set_style_pad_left(mirror, 1, LV_PART_MAIN);
    lv_obj_set_style_pad_right(mirror, 1, LV_PART_MAIN);
    lv_obj_set_style_pad_top(mirror, 2, LV_PART_MAIN);
    lv_obj_set_style_pad_bottom(mirror, 2, LV_PART_MAIN);
    lv_obj_set_style_bg_color(mirror, lv_color_black(), LV_PART_MAIN);
    lv_obj_set_style_bg_opa(mirror, LV_OPA_COVER, LV_PART_MAIN);

    // The time and "LEFT" stand on one base line, and the card ends a row below it: the rows the
    // time's font keeps under its base line (for descenders, which a time has none of) are left off
    // the card, and none of the glyphs.
    Widget* bottom = row(&card->base, 2, LV_FLEX_ALIGN_END);
    lv_obj_set_flex_align(&bottom->base, LV_FLEX_ALIGN_END, LV_FLEX_ALIGN_END, LV_FLEX_ALIGN_END);
    lv_obj_set_style_margin_top(&bottom->base, 8, LV_PART_MAIN);
    card->bottom_timer_text = black_label(bottom, "00:00", false);
    card->shown_seconds = UINT32_MAX;
    card->bottom_static_text = black_label(bottom, "LEFT", true);
    const int32_t time_below = base_line_of(card->bottom_timer_text);
    lv_obj_set_style_margin_bottom(&bottom->base, 1 - time_below, LV_PART_MAIN);
    lv_obj_set_style_translate_y(&label_get_base(card->bottom_static_text)->base,
                                 base_line_of(card->bottom_static_text) - time_below, LV_PART_MAIN);
    return card;
}

void timer_card_free(TimerCard* card) { widget_delete_object(&checked(card)->base.base); }

Widget* timer_card_get_base(TimerCard* card) { return &checked(card)->base; }

void timer_card_show_header(TimerCard* card, bool show) {
    checked(card);
    set_opa(image_get_base(card->left_image), show);
    set_opa(image_get_base(card->right_image), show);
    set_opa(label_get_base(card->top_static_text), show);
}

void timer_card_show_time(TimerCard* card, bool show) {
    checked(card);
    set_opa(label_get_base(card->bottom_timer_text), show);
    set_opa(label_get_base(card->bottom_static_text), show);
}

void timer_card_set_time(TimerCard* card, uint32_t seconds) {
    checked(card);
    if(seconds == card->shown_seconds) return;
    card->shown_seconds = seconds;
    const unsigned long s = seconds;
    if(s < 3600) {
        label_set_text_fmt(card->bottom_timer_text, "%02lu:%02lu", s / 60, s % 60);
    } else {
        label_set_text_fmt(card->bottom_timer_text, "%lu:%02lu:%02lu", s / 3600, (s / 60) % 60, s % 60);
    }
}
