/*
 * Draws a run as a row of bars that is rebuilt on each call, with the colour of a bar chosen from
 * its position and the current interval. Setting the progress empties the row, has the counts
 * checked, creates the bars and scrolls a long run so that the coming bars are in view. The bar at
 * the current index is uncovered by a shrinking child, or, while waiting, the bar after it blinks.
 * These effects run as LVGL animations on the bars and their children, so they end when the next
 * call deletes those objects.
 */
#include "progress_view.h"

#include "kivo_presets.h"

#include <widget_class.h>

#include <zelk/core/check.h>

#include <algorithm>

struct ProgressView {
    Widget base;
};

namespace {

const lv_obj_class_t progress_view_class =
    widget_module_class("widget-progress-view", sizeof(ProgressView), LV_PCT(100), LV_SIZE_CONTENT);

constexpr int32_t kBarHeight = 3;
constexpr uint32_t kScrollDelayMs = 600;
constexpr int32_t kFirstScrollingIdx = 6;
constexpr int32_t kScrollAhead = 7;

// Widths of a work and a rest bar by cycle count: they fill 72 px up to 7
// cycles; from 7 on the row scrolls.
struct ElementWidth {
    int32_t work, rest;
};
// Indexed by cycle count minus one, with gaps of 1 px between bars. For 3 cycles: 3 x 18 + 2 x 7 +
// 4 gaps = 72. With 8 cycles the last entry gives 48 + 21 + 14 = 83 px, more than fits.
constexpr ElementWidth kWidths[] = {{72, 0}, {31, 8}, {18, 7}, {12, 6}, {8, 6}, {7, 4}, {6, 3}};

struct Gradient {
    uint32_t top, bottom;
};
// Both tables are indexed by kind_of: work first, rest second.
constexpr Gradient kColor[2] = {{0xFF0002, 0x9B0000}, {0x00E96B, 0x00833D}};
constexpr Gradient kColorHighlight[2] = {{0xFE567A, 0xE80919}, {0x00FB91, 0x00FB91}};
constexpr uint32_t kLater = 0x656C6F;
constexpr Gradient kGrow = {0x9FAAAF, 0x656C6F};

ProgressView* checked(ProgressView* view) {
    zelk_check(view);
    return view;
}

// Even bars are work, odd ones rest.
int kind_of(uint32_t bar) { return int(bar % 2); }

void set_gradient(lv_obj_t* obj, lv_color_t top, lv_color_t bottom, lv_grad_dir_t dir = LV_GRAD_DIR_VER) {
    lv_obj_set_style_bg_color(obj, top, LV_PART_MAIN);
    lv_obj_set_style_bg_grad_color(obj, bottom, LV_PART_MAIN);
    lv_obj_set_style_bg_grad_dir(obj, dir, LV_PART_MAIN);
}

lv_obj_t* plain_box(lv_obj_t* parent, int32_t width) {
    lv_obj_t* obj = lv_obj_create(parent);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_size(obj, width, kBarHeight);
    lv_obj_set_style_radius(obj, 1, LV_PART_MAIN);
    lv_obj_set_style_border_width(obj, 0, LV_PART_MAIN);
    lv_obj_set_style_pad_all(obj, 0, LV_PART_MAIN);
    lv_obj_set_style_bg_opa(obj, LV_OPA_COVER, LV_PART_MAIN);
    return obj;
}

// The bar to come, between the grey of later bars (0) and its highlight (255).
void blink_exec(void* var, int32_t value) {
    auto* bar = static_cast<lv_obj_t*>(var);
    // The kind comes from the bar's place among its siblings, so the row may hold nothing but
    // bars, in order.
    const Gradient& hl = kColorHighlight[kind_of(uint32_t(lv_obj_get_index(bar)))];
    const lv_color_t grey = lv_color_hex(kLater);
    set_gradient(bar, lv_color_mix(lv_color_hex(hl.top), grey, uint8_t(value)),
                 lv_color_mix(lv_color_hex(hl.bottom), grey, uint8_t(value)));
}

// Eases in and out, on one curve towards the highlight and on its mirror back.
int32_t blink_path(const lv_anim_t* a) {
    // Scales the elapsed time to 0 to 1024: 125 ms of 500 gives 256. The clamp covers the negative
    // act_time during a delay, the 64-bit product avoids overflow, and a zero duration counts as
    // finished.
    const int32_t t =
        a->duration > 0 ? int32_t(int64_t(std::clamp(a->act_time, 0, a->duration)) * 1024 / a->duration) : 1024;
    const int32_t step =
        a->reverse_play_in_progress ? lv_cubic_bezier(t, 716, 0, 204, 1024) : lv_cubic_bezier(t, 204, 0, 716, 1024);
    // LVGL swaps the start and end values for the way back, so the same formula then runs from 255
    // down to 0.
    return a->start_value + int32_t((int64_t(a->end_value) - a->start_value) * step / 1024);
}

void blink(lv_obj_t* bar) {
    // Sets the grey at once, so the bar has its colour during the first second of delay.
    blink_exec(bar, 0);
    lv_anim_t anim;
    lv_anim_init(&anim);
    lv_anim_set_var(&anim, bar);
    lv_anim_set_exec_cb(&anim, blink_exec);
    lv_anim_set_values(&anim, 0, 255);
    lv_anim_set_duration(&anim, 500);
    lv_anim_set_delay(&anim, 1000);
    // Lights up in 500 ms and dies away in 1500 ms; the delay of 1000 ms comes before the first
    // round.
    lv_anim_set_reverse_duration(&anim, 1500);
    lv_anim_set_repeat_count(&anim, LV_ANIM_REPEAT_INFINITE);
    lv_anim_set_path_cb(&anim, blink_path);
    lv_anim_start(&anim);
}

void grow_exec(void* var, int32_t value) { lv_obj_set_width(static_cast<lv_obj_t*>(var), LV_PCT(value)); }

// A grey cover over the bar that shrinks to its right end, so that the bar's
// colour grows in from the left.
void grow(lv_obj_t* bar) {
    lv_obj_t* cover = lv_obj_create(bar);
    lv_obj_remove_flag(cover, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_style_radius(cover, 1, LV_PART_MAIN);
    lv_obj_set_style_border_width(cover, 0, LV_PART_MAIN);
    lv_obj_set_style_bg_opa(cover, LV_OPA_COVER, LV_PART_MAIN);
    set_gradient(cover, lv_color_hex(kGrow.top), lv_color_hex(kGrow.bottom), LV_GRAD_DIR_HOR);
    // In percent of the bar, which plain_box gives no padding, so 100 covers it completely. At 50
    // a bar 6 px wide keeps 3 px covered on the right.
    lv_obj_set_size(cover, LV_PCT(100), LV_PCT(100));
    lv_obj_align(cover, LV_ALIGN_TOP_RIGHT, 0, 0);
    lv_anim_t anim;
    lv_anim_init(&anim);
    lv_anim_set_var(&anim, cover);
    lv_anim_set_exec_cb(&anim, grow_exec);
    lv_anim_set_values(&anim, 100, 0);
    lv_anim_set_duration(&anim, 333);
    lv_anim_set_delay(&anim, 1000);
    lv_anim_start(&anim);
}

void delay_scroll(lv_event_t* e) {
    lv_anim_t* anim = lv_event_get_scroll_anim(e);
    // Holds back animated scrolls; a scroll without animation passes a null here.
    if(anim) lv_anim_set_delay(anim, kScrollDelayMs);
}

}  // namespace

ProgressView* progress_view_alloc(Widget* parent) {
    auto* view = reinterpret_cast<ProgressView*>(widget_create_object(&progress_view_class, parent));
    lv_obj_t* row = &view->base.base;
    lv_obj_set_layout(row, LV_LAYOUT_FLEX);
    lv_obj_set_flex_flow(row, LV_FLEX_FLOW_ROW);
    lv_obj_set_flex_align(row, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_START);
    lv_obj_set_style_pad_column(row, 1, LV_PART_MAIN);
    // The row keeps its scrollable flag, unlike the bars, because long runs depend on it.
    lv_obj_add_event_cb(row, delay_scroll, LV_EVENT_SCROLL_BEGIN, nullptr);
    return view;
}

void progress_view_free(ProgressView* view) { widget_delete_object(&checked(view)->base.base); }

Widget* progress_view_get_base(ProgressView* view) { return &checked(view)->base; }

void progress_view_set_progress(ProgressView* view, int32_t interval_idx, uint32_t cycles_count, bool wait_next) {
    lv_obj_t* row = &checked(view)->base.base;
    lv_obj_clean(row);
    lv_obj_scroll_to_x(row, 0, LV_ANIM_OFF);

    // The index is unsigned here, so "none done" goes in as 0 and is turned back into -1 below.
    const KivoTimerCycles asked = {interval_idx < 0 ? 0u : uint32_t(interval_idx), cycles_count};
    KivoTimerCycles cycles;
    // The row has been emptied by now, so refused counts leave it blank rather than showing the
    // old run.
    if(!kivo_cycles_for_views(&asked, &cycles)) return;
    const int32_t idx = interval_idx < 0 ? -1 : int32_t(cycles.current_idx);
    // There is no rest after the last work bar: 4 cycles give 7 bars. A total of 0 would wrap here
    // and in the table index below, so both must stay behind the check above.
    const uint32_t bar_count = 2 * cycles.total_count - 1;
    const ElementWidth& width = kWidths[std::min<size_t>(cycles.total_count, std::size(kWidths)) - 1];

    for(uint32_t i = 0; i < bar_count; i++) {
        const int kind = kind_of(i);
        lv_obj_t* bar = plain_box(row, kind == 0 ? width.work : width.rest);
        if(int32_t(i) <= idx) {
            lv_color_t top = lv_color_hex(kColor[kind].top), bottom = lv_color_hex(kColor[kind].bottom);
            if(wait_next) {
                top = lv_color_darken(top, LV_OPA_50);
                bottom = lv_color_darken(bottom, LV_OPA_50);
            }
            set_gradient(bar, top, bottom);
            if(int32_t(i) == idx && !wait_next) grow(bar);
        } else if(int32_t(i) == idx + 1 && wait_next) {
            blink(bar);
        } else {
            lv_obj_set_style_bg_color(bar, lv_color_hex(kLater), LV_PART_MAIN);
        }
    }

    if(idx >= kFirstScrollingIdx) {
        // New bars have no positions until the layout has run, and the scroll is computed from
        // them.
        lv_obj_update_layout(row);
        // At the narrowest widths 72 px hold bars 0 to 12, so index 6 asks for bar 13, the first
        // one out of view. In a run of 19 bars, index 15 is limited to bar 18.
        const int32_t target = std::min(int32_t(bar_count) - 1, idx + kScrollAhead);
        lv_obj_scroll_to_view(lv_obj_get_child(row, target), wait_next ? LV_ANIM_OFF : LV_ANIM_ON);
    }
}
