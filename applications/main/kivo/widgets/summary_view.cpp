/*
 * Builds a row of bars and plays them in with LVGL animations. Setting a count removes the old
 * bars, creates transparent new ones and starts one sequence animation on the view, whose value
 * runs through the bar indexes. Its steps call reach, which starts a fade and a flash on the bar
 * itself. The completed callback comes from the last bar's fade, or from the sequence when there
 * are no bars. elements_count and reached_count are shared by all of this and are reset together
 * when the bars go.
 */
#include "summary_view.h"

#include <widget_class.h>

#include <zelk/core/check.h>

#include <algorithm>

struct SummaryView {
    // Must stay the first member: alloc casts the created object straight to SummaryView.
    Widget base;
    lv_obj_t* elements[SUMMARY_VIEW_ELEMENTS_MAX];
    uint32_t elements_count;
    SummaryViewCompletedCallback completed_callback;
    void* callback_context;
    // Bars below this index have started to fade in.
    uint32_t reached_count;
};

namespace {

const lv_obj_class_t summary_view_class =
    widget_module_class("widget-summary-view", sizeof(SummaryView), LV_SIZE_CONTENT, LV_SIZE_CONTENT);

constexpr uint32_t kSequenceDelayMs = 500;
constexpr uint32_t kSequenceMs = 1000;
constexpr uint32_t kFadeInMs = 500;
constexpr uint32_t kFlashMs = 250;

SummaryView* checked(SummaryView* view) {
    zelk_check(view);
    return view;
}

void set_vertical_gradient(lv_obj_t* obj, uint32_t top, uint32_t bottom) {
    lv_obj_set_style_bg_color(obj, lv_color_hex(top), LV_PART_MAIN);
    lv_obj_set_style_bg_grad_color(obj, lv_color_hex(bottom), LV_PART_MAIN);
    lv_obj_set_style_bg_grad_dir(obj, LV_GRAD_DIR_VER, LV_PART_MAIN);
    lv_obj_set_style_bg_opa(obj, LV_OPA_COVER, LV_PART_MAIN);
}

// Clears the border, radius and padding a theme may set; without padding, a child of 100 % covers
// its parent to the edge.
lv_obj_t* plain_box(lv_obj_t* parent) {
    lv_obj_t* box = lv_obj_create(parent);
    lv_obj_remove_flag(box, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_style_border_width(box, 0, LV_PART_MAIN);
    lv_obj_set_style_radius(box, 0, LV_PART_MAIN);
    lv_obj_set_style_pad_all(box, 0, LV_PART_MAIN);
    return box;
}

// Has the signature of an LVGL exec callback. The opacity of a bar also scales its children, so a
// transparent bar hides its cover.
void set_opa(void* var, int32_t value) {
    lv_obj_set_style_opa(static_cast<lv_obj_t*>(var), lv_opa_t(value), LV_PART_MAIN);
}

void notify(SummaryView* view) {
    if(view->completed_callback) view->completed_callback(view->callback_context);
}

void last_faded_in(lv_anim_t* anim) { notify(static_cast<SummaryView*>(lv_anim_get_user_data(anim))); }

void reach(SummaryView* view, uint32_t index) {
    lv_obj_t* bar = view->elements[index];
    lv_anim_t fade;
    lv_anim_init(&fade);
    lv_anim_set_var(&fade, bar);
    lv_anim_set_exec_cb(&fade, set_opa);
    lv_anim_set_values(&fade, LV_OPA_TRANSP, LV_OPA_COVER);
    lv_anim_set_duration(&fade, kFadeInMs);
    // Only the last bar reports the end: with 3 bars, index 2. The fade's var is the bar, so the
    // view travels as user data.
    if(index + 1 == view->elements_count) {
        lv_anim_set_user_data(&fade, view);
        lv_anim_set_completed_cb(&fade, last_faded_in);
    }
    lv_anim_start(&fade);

    lv_anim_t flash;
    lv_anim_init(&flash);
    // Child 0 is the white cover made in summary_view_set_cycles_count. It rises for 250 ms and
    // falls for 250 ms, ending together with the 500 ms fade.
    lv_anim_set_var(&flash, lv_obj_get_child(bar, 0));
    lv_anim_set_exec_cb(&flash, set_opa);
    lv_anim_set_values(&flash, LV_OPA_TRANSP, LV_OPA_COVER);
    lv_anim_set_duration(&flash, kFlashMs);
    lv_anim_set_reverse_duration(&flash, kFlashMs);
    lv_anim_start(&flash);
}

// The sequence's value is the last bar reached; every bar up to it starts, once.
void sequence_step(void* var, int32_t value) {
    auto* view = static_cast<SummaryView*>(var);
    // The value can jump between frames: from 2 to 5 with ten bars, last becomes 6 and the loop
    // reaches bars 3, 4 and 5. With no bars the sequence ends at -1, and the count limits last to
    // 0.
    const uint32_t last = std::min(uint32_t(std::max(value, 0)) + 1, view->elements_count);
    while(view->reached_count < last) reach(view, view->reached_count++);
}

void sequence_done(lv_anim_t* anim) {
    auto* view = static_cast<SummaryView*>(anim->var);
    if(view->elements_count == 0) notify(view);
}

void remove_elements(SummaryView* view) {
    // Stopped first, so that no step indexes a deleted bar. LVGL does not run the completed
    // callback of a deleted animation, so a replaced sequence never notifies; fades and flashes go
    // with their bars.
    lv_anim_delete(view, sequence_step);
    for(uint32_t i = 0; i < view->elements_count; i++) {
        lv_obj_delete(view->elements[i]);
        view->elements[i] = nullptr;
    }
    view->elements_count = 0;
    view->reached_count = 0;
}

}  // namespace

SummaryView* summary_view_alloc(Widget* parent) {
    auto* view = reinterpret_cast<SummaryView*>(widget_create_object(&summary_view_class, parent));
    lv_obj_t* obj = &view->base.base;
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_layout(obj, LV_LAYOUT_FLEX);
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_ROW);
    lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
    lv_obj_set_style_pad_all(obj, 1, LV_PART_MAIN);
    set_vertical_gradient(obj, 0x4F4B4B, 0x3B3939);
    lv_obj_set_style_radius(obj, 2, LV_PART_MAIN);
    lv_obj_set_style_clip_corner(obj, true, LV_PART_MAIN);
    return view;
}

void summary_view_free(SummaryView* view) {
    remove_elements(checked(view));
    widget_delete_object(&view->base.base);
}

Widget* summary_view_get_base(SummaryView* view) { return &checked(view)->base; }

void summary_view_set_cycles_count(SummaryView* view, uint32_t count) {
    remove_elements(checked(view));
    view->elements_count = std::min<uint32_t>(count, SUMMARY_VIEW_ELEMENTS_MAX);
    for(uint32_t i = 0; i < view->elements_count; i++) {
        lv_obj_t* bar = plain_box(&view->base.base);
        // Integer division: 3 bars get 23 px each, 10 bars get 7 px. A count of 0 never enters the
        // loop, so it never divides.
        lv_obj_set_size(bar, SUMMARY_VIEW_WIDTH / int32_t(view->elements_count), SUMMARY_VIEW_ELEMENT_HEIGHT);
        set_vertical_gradient(bar, 0xFF001D, 0x680000);
        // Hidden by opacity and not by a flag, the bar keeps its place in the row and the box has
        // its final width from the start.
        set_opa(bar, LV_OPA_TRANSP);
        lv_obj_t* cover = plain_box(bar);
        lv_obj_set_size(cover, LV_PCT(100), LV_PCT(100));
        lv_obj_set_style_bg_color(cover, lv_color_white(), LV_PART_MAIN);
        lv_obj_set_style_bg_opa(cover, LV_OPA_COVER, LV_PART_MAIN);
        set_opa(cover, LV_OPA_TRANSP);
        view->elements[i] = bar;
    }

    lv_anim_t sequence;
    lv_anim_init(&sequence);
    lv_anim_set_var(&sequence, view);
    lv_anim_set_exec_cb(&sequence, sequence_step);
    lv_anim_set_values(&sequence, 0, int32_t(view->elements_count) - 1);
    lv_anim_set_duration(&sequence, view->elements_count ? kSequenceMs : 0);
    lv_anim_set_delay(&sequence, kSequenceDelayMs);
    // LVGL applies the start value at once by default; value 0 would then reach the first bar
    // before the 500 ms delay.
    lv_anim_set_early_apply(&sequence, false);
    lv_anim_set_path_cb(&sequence, lv_anim_path_ease_in);
    lv_anim_set_completed_cb(&sequence, sequence_done);
    lv_anim_start(&sequence);
}

void summary_view_set_completed_callback(SummaryView* view, SummaryViewCompletedCallback callback, void* context) {
    checked(view)->completed_callback = callback;
    view->callback_context = context;
}
