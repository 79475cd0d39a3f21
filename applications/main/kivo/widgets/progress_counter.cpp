/*
 * Shows a count that rolls from the previous number to the current one beside a fixed total. Two
 * labels are stacked in a scrollable column cut to the height of one line, so scrolling the column
 * by a line switches between them. Setting the values writes the texts, jumps to the lower label
 * and then starts an animated scroll back to the top, which the scroll event handler delays.
 */
#include "progress_counter.h"

#include <label.h>
#include <widget_class.h>

#include <zelk/core/check.h>

struct ProgressCounter {
    Widget base;
    Widget* roller;
    Label* done_label;
    Label* prev_label;
    Label* total_label;
};

namespace {

const lv_obj_class_t progress_counter_class =
    widget_module_class("widget-progress-counter", sizeof(ProgressCounter), LV_SIZE_CONTENT, LV_SIZE_CONTENT);

constexpr uint32_t kRollDelayMs = 500;
constexpr Color kWhite = {255, 255, 255, 255};

ProgressCounter* checked(ProgressCounter* counter) {
    zelk_check(counter);
    return counter;
}

Label* white_label(Widget* parent) {
    Label* label = label_alloc(parent);
    label_set_text_color(label, kWhite);
    return label;
}

// The roll is the roller's own animated scroll, held back until the
// previous number has been seen.
void delay_roll(lv_event_t* e) {
    lv_anim_t* anim = lv_event_get_scroll_anim(e);
    // The jump without animation raises the same event but has no animation to delay, hence the
    // check.
    if(anim) lv_anim_set_delay(anim, kRollDelayMs);
}

}  // namespace

ProgressCounter* progress_counter_alloc(Widget* parent) {
    auto* counter = reinterpret_cast<ProgressCounter*>(widget_create_object(&progress_counter_class, parent));
    lv_obj_t* row = &counter->base.base;
    // The roller is the part that scrolls; the row around it must stay still.
    lv_obj_remove_flag(row, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_layout(row, LV_LAYOUT_FLEX);
    lv_obj_set_flex_flow(row, LV_FLEX_FLOW_ROW);
    lv_obj_set_flex_align(row, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_START);

    counter->roller = widget_alloc(&counter->base);
    lv_obj_t* roller = &counter->roller->base;
    lv_obj_set_width(roller, LV_SIZE_CONTENT);
    lv_obj_set_layout(roller, LV_LAYOUT_FLEX);
    lv_obj_set_flex_flow(roller, LV_FLEX_FLOW_COLUMN);
    // Numbers of different widths stay right-aligned next to the total.
    lv_obj_set_flex_align(roller, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_END, LV_FLEX_ALIGN_END);
    lv_obj_add_event_cb(roller, delay_roll, LV_EVENT_SCROLL_BEGIN, nullptr);
    // The order of creation is the order in the column: done on top, at scroll 0, and the previous
    // number below it.
    counter->done_label = white_label(counter->roller);
    counter->prev_label = white_label(counter->roller);
    counter->total_label = white_label(&counter->base);
    return counter;
}

void progress_counter_free(ProgressCounter* counter) { widget_delete_object(&checked(counter)->base.base); }

Widget* progress_counter_get_base(ProgressCounter* counter) { return &checked(counter)->base; }

void progress_counter_set_values(ProgressCounter* counter, uint32_t done, uint32_t total) {
    checked(counter);
    // With 0, done - 1 would wrap round to 4294967295.
    zelk_check(done > 0);
    label_set_text_fmt(counter->done_label, "%lu", (unsigned long)done);
    label_set_text_fmt(counter->prev_label, "%lu", (unsigned long)(done - 1));
    label_set_text_fmt(counter->total_label, "/%lu", (unsigned long)total);

    lv_obj_t* roller = &counter->roller->base;
    // The new texts have to be laid out before a height can be read from them.
    lv_obj_update_layout(&counter->base.base);
    // One line high: the previous number, one line below the done one, shows first.
    const int32_t line = lv_obj_get_height(&label_get_base(counter->total_label)->base);
    lv_obj_set_height(roller, line);
    // LVGL limits a scroll to the part of the content that overhangs, so the one-line height must
    // be in force before the jump.
    lv_obj_update_layout(roller);
    // For done 3 this puts "2" in the window; the scroll to 0 then brings "3" in from above.
    lv_obj_scroll_to_y(roller, line, LV_ANIM_OFF);
    lv_obj_scroll_to_y(roller, 0, LV_ANIM_ON);
}
