/*
 * Keeps two texts in the same place and swaps them with a single animation that drives both
 * opacity and vertical offset. The pair of target pointers holds the state: one names the object
 * to come in, the other the one to go out, and they trade places when a swap ends. Setting the
 * cycle count puts the pair into its starting state, so it belongs before the first swap.
 */
#include "summary_label.h"

#include <image.h>
#include <label.h>
#include <widget_class.h>

#include <zelk/core/check.h>

struct SummaryLabel {
    Widget base;
    Widget* cycles_layout;
    Label* cycles_label;
    Label* message_label;
    // Once a count is set and no swap is running, this is the invisible one, next to come in, and
    // hide_target is the one on screen.
    lv_obj_t* show_target;
    lv_obj_t* hide_target;
};

namespace {

const lv_obj_class_t summary_label_class =
    widget_module_class("widget-summary-label", sizeof(SummaryLabel), LV_PCT(100), LV_SIZE_CONTENT);

constexpr Color kWhite = {255, 255, 255, 255};

SummaryLabel* checked(SummaryLabel* label) {
    zelk_check(label);
    return label;
}

void place(lv_obj_t* obj, int32_t value_opa, int32_t translate_y) {
    lv_obj_set_style_opa(obj, lv_opa_t(value_opa), LV_PART_MAIN);
    lv_obj_set_style_translate_y(obj, translate_y, LV_PART_MAIN);
}

// One value 0 to 255 moves both: the one coming in from 7 px above, the one
// going out 7 px up.
void switch_step(void* var, int32_t value) {
    auto* label = static_cast<SummaryLabel*>(var);
    // Integer division drops the fraction: value 0 gives -255 / 32 = -7, value 128 gives -3 and
    // 255 gives 0. The outgoing one runs from 0 through -4 to -7.
    place(label->show_target, value, (value - 255) / 32);
    place(label->hide_target, 255 - value, -(value / 32));
}

void switch_done(lv_anim_t* anim) {
    auto* label = static_cast<SummaryLabel*>(anim->var);
    lv_obj_t* shown = label->show_target;
    label->show_target = label->hide_target;
    label->hide_target = shown;
}

// Ends a running swap where it would have ended.
void finish_switch(SummaryLabel* label) {
    // With no swap running the targets already have their roles, and trading them here would
    // reverse the next swap.
    if(!lv_anim_get(label, switch_step)) return;
    lv_anim_delete(label, switch_step);
    switch_step(label, 255);
    // Deleting an animation does not call its completed callback, so the trade that switch_done
    // makes is repeated here.
    lv_obj_t* shown = label->show_target;
    label->show_target = label->hide_target;
    label->hide_target = shown;
}

}  // namespace

SummaryLabel* summary_label_alloc(Widget* parent) {
    auto* label = reinterpret_cast<SummaryLabel*>(widget_create_object(&summary_label_class, parent));
    lv_obj_remove_flag(&label->base.base, LV_OBJ_FLAG_SCROLLABLE);

    label->cycles_layout = widget_alloc(&label->base);
    lv_obj_t* row = &label->cycles_layout->base;
    lv_obj_remove_flag(row, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_size(row, LV_SIZE_CONTENT, LV_SIZE_CONTENT);
    lv_obj_set_layout(row, LV_LAYOUT_FLEX);
    lv_obj_set_flex_flow(row, LV_FLEX_FLOW_ROW);
    lv_obj_set_flex_align(row, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
    lv_obj_set_style_pad_column(row, 2, LV_PART_MAIN);
    widget_set_align(label->cycles_layout, AlignTopMid);
    Image* tick = image_alloc(label->cycles_layout);
    image_set_source(tick, SUMMARY_LABEL_TICK_PATH);
    label->cycles_label = label_alloc(label->cycles_layout);
    label_set_text_color(label->cycles_label, kWhite);

    label->message_label = label_alloc(&label->base);
    label_set_text(label->message_label, SUMMARY_LABEL_MESSAGE);
    label_set_text_color(label->message_label, kWhite);
    widget_set_align(label_get_base(label->message_label), AlignTopMid);

    // Made transparent rather than hidden, so the row still counts towards the height of the
    // content.
    lv_obj_set_style_opa(row, LV_OPA_TRANSP, LV_PART_MAIN);
    label->show_target = &label_get_base(label->message_label)->base;
    label->hide_target = row;
    return label;
}

void summary_label_free(SummaryLabel* label) {
    // The animation's variable is the label itself, and its step uses both targets, so it must be
    // gone before they are.
    lv_anim_delete(checked(label), switch_step);
    widget_delete_object(&label->base.base);
}

Widget* summary_label_get_base(SummaryLabel* label) { return &checked(label)->base; }

void summary_label_set_cycles_count(SummaryLabel* label, uint32_t count) {
    checked(label);
    // A running swap can be dropped without finishing it, because both targets, opacities and
    // offsets are set afresh below.
    lv_anim_delete(label, switch_step);
    label_set_text_fmt(label->cycles_label, "%lu/%lu", (unsigned long)count, (unsigned long)count);
    label->hide_target = &label->cycles_layout->base;
    label->show_target = &label_get_base(label->message_label)->base;
    place(label->hide_target, LV_OPA_COVER, 0);
    place(label->show_target, LV_OPA_TRANSP, 0);
}

void summary_label_switch_display(SummaryLabel* label) {
    // Must come before the new animation, which relies on the targets having traded places.
    finish_switch(checked(label));
    lv_anim_t swap;
    lv_anim_init(&swap);
    lv_anim_set_var(&swap, label);
    lv_anim_set_exec_cb(&swap, switch_step);
    lv_anim_set_values(&swap, 0, 255);
    lv_anim_set_duration(&swap, SUMMARY_LABEL_SWITCH_MS);
    lv_anim_set_path_cb(&swap, lv_anim_path_ease_in_out);
    lv_anim_set_completed_cb(&swap, switch_done);
    lv_anim_start(&swap);
}
