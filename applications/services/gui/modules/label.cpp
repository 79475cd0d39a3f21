/*
 * Shows text through a library label nested in a widget, with the characters held in a string the
 * widget owns. The library label keeps only a pointer into that string, so each text change ends
 * by handing the pointer over again, and the string is freed only after the label is gone. Size
 * and style events on the widget keep the inner label's box matched to it. Colour, font and long
 * mode are set on the inner label, while line spacing and alignment are set on the widget and
 * inherited.
 */
#include "label.h"

#include <zelk/core/check.h>
#include <zelk/core/zelk_string.h>

#include <cstdarg>

#include "widget_class.h"

struct Label {
    Widget base;
    lv_obj_t* label;
    ZelkString* text;
    GuiFont font;
};

namespace {

void label_constructor(const lv_obj_class_t*, lv_obj_t* obj);
void label_destructor(const lv_obj_class_t*, lv_obj_t* obj);
void label_event(const lv_obj_class_t* class_p, lv_event_t* e);

const lv_obj_class_t label_class = widget_module_class("widget-label", sizeof(Label), LV_SIZE_CONTENT, LV_SIZE_CONTENT,
                                                       {label_constructor, label_destructor, label_event}, true);

Label* checked(const Label* label) {
    zelk_check(label);
    return const_cast<Label*>(label);
}

// The text box follows the text where the widget does, and fills the widget where it has a size.
void fit_inner_label(Label* l) {
    lv_obj_t* obj = &l->base.base;
    // Each axis is decided alone: a widget with content width and a height of 16 gets an inner
    // label as wide as its text and 100 % high. A percentage on a content-sized axis would be
    // circular, since the widget takes that size from the label.
    const bool content_w = lv_obj_get_style_width(obj, LV_PART_MAIN) == LV_SIZE_CONTENT;
    const bool content_h = lv_obj_get_style_height(obj, LV_PART_MAIN) == LV_SIZE_CONTENT;
    lv_obj_set_size(l->label, content_w ? LV_SIZE_CONTENT : LV_PCT(100), content_h ? LV_SIZE_CONTENT : LV_PCT(100));
}

void label_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    widget_lvgl_constructor(&widget_lvgl_class, obj);
    auto* l = reinterpret_cast<Label*>(obj);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    l->text = zelk_string_alloc();
    l->label = lv_label_create(obj);
    lv_label_set_text_static(l->label, zelk_string_get_cstr(l->text));
    fit_inner_label(l);
}

void label_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
    // The library deleted the inner label, which points at the text, before this runs.
    auto* l = reinterpret_cast<Label*>(obj);
    // label_event tests this pointer, so an event that arrives from here on does not touch the
    // deleted label.
    l->label = nullptr;
    zelk_string_free(l->text);
}

void label_event(const lv_obj_class_t* class_p, lv_event_t* e) {
    // The base classes handle the event first. A result other than OK can mean that the object was
    // deleted meanwhile, so nothing of it is read after that.
    if(lv_obj_event_base(class_p, e) != LV_RESULT_OK) return;
    if(lv_event_get_code(e) == LV_EVENT_SIZE_CHANGED || lv_event_get_code(e) == LV_EVENT_STYLE_CHANGED) {
        auto* l = reinterpret_cast<Label*>(lv_event_get_current_target_obj(e));
        if(l->label) fit_inner_label(l);
    }
}

// Needed after every change of the string, even to the same length: its buffer may have moved, and
// the library label measures and redraws the text only when told.
void show_text(Label* l) { lv_label_set_text_static(l->label, zelk_string_get_cstr(l->text)); }

}  // namespace

Label* label_alloc(Widget* parent) { return reinterpret_cast<Label*>(widget_create_object(&label_class, parent)); }

void label_free(Label* label) { widget_delete_object(&checked(label)->base.base); }

Widget* label_get_base(Label* label) { return &checked(label)->base; }

void label_set_text(Label* label, const char* text) {
    Label* l = checked(label);
    zelk_check(text);
    zelk_string_set_str(l->text, text);
    show_text(l);
}

void label_set_text_fmt(Label* label, const char* fmt, ...) {
    Label* l = checked(label);
    zelk_check(fmt);
    va_list args;
    va_start(args, fmt);
    zelk_string_vprintf(l->text, fmt, args);
    va_end(args);
    show_text(l);
}

void label_set_text_color(Label* label, Color color) {
    Label* l = checked(label);
    lv_obj_set_style_text_color(l->label, lv_color_make(color.r, color.g, color.b), LV_PART_MAIN);
    lv_obj_set_style_text_opa(l->label, color.a, LV_PART_MAIN);
}

void label_set_font(Label* label, GuiFont font) {
    Label* l = checked(label);
    lv_obj_set_style_text_font(l->label, gui_font_to_lvgl(font), LV_PART_MAIN);
    l->font = font;
}

void label_set_text_font_size(Label* label, LabelFontSize size) {
    Label* l = checked(label);
    zelk_check(size <= LabelFontSizeLarge);
    const lv_font_t* font = size == LabelFontSizeSmall    ? lv_theme_get_font_small(l->label)
                            : size == LabelFontSizeNormal ? lv_theme_get_font_normal(l->label)
                                                          : lv_theme_get_font_large(l->label);
    lv_obj_set_style_text_font(l->label, font, LV_PART_MAIN);
}

void label_set_line_spacing(Label* label, int32_t spacing) {
    lv_obj_set_style_text_line_space(&checked(label)->base.base, spacing, LV_PART_MAIN);
}

void label_set_text_align(Label* label, TextAlign align) {
    Label* l = checked(label);
    zelk_check(align <= TextAlignRight);
    lv_obj_set_style_text_align(&l->base.base, lv_text_align_t(align), LV_PART_MAIN);
}

void label_set_long_content_mode(Label* label, LabelLongContentMode mode, uint32_t duration) {
    Label* l = checked(label);
    zelk_check(mode < LabelLongContentModeCount);
    // The duration is in place before the mode, whose refresh reads it when it starts a scroll.
    // The scrolling modes need a widget with a set width: at content width the inner label is as
    // wide as its text and nothing runs.
    lv_obj_set_style_anim_duration(l->label, duration, LV_PART_MAIN);
    lv_label_set_long_mode(l->label, lv_label_long_mode_t(mode));
}

uint32_t label_calculate_scroll_duration(const Label* label, uint32_t rate) {
    Label* l = checked(label);
    zelk_check(rate);
    lv_obj_update_layout(&l->base.base);
    const lv_font_t* font = gui_font_to_lvgl(l->font);
    const char* text = zelk_string_get_cstr(l->text);
    const int32_t letter_space = lv_obj_get_style_text_letter_space(&l->base.base, LV_PART_MAIN);
    // A text 100 pixels wide with spaces of 4 pixels gives 100 + 3 * 4 = 112, and at a rate of
    // 1200 that is 112 * 60000 / 1200 = 5600 ms. An empty text still counts its three spaces, 600
    // ms at the same rate.
    const int64_t width = lv_text_get_width(text, uint32_t(zelk_string_size(l->text)), font, letter_space) +
                          3 * int64_t(lv_font_get_glyph_width(font, ' ', 0));
    // 64 bits: a long text at a low rate would wrap the product in 32.
    return uint32_t(width * 60000 / rate);
}
