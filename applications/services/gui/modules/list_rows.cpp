#include "list_rows_i.h"

#include "widget.h"

namespace widget_rows {

namespace {

// The lists move their focused row into view in one step: the scroll that a focus change starts
// is cut to no time at all.
void scroll_begin_at_once(lv_event_t* e) {
    if(lv_anim_t* a = lv_event_get_scroll_anim(e)) lv_anim_set_duration(a, 0);
}

// A list that scrolls without snapping (the back display's lists, which show several rows)
// shows whole rows only, as the front's show their one row: a focus scroll that leaves the top
// row cut (the foot of its letters under the navigation bar) goes on to the next row's top, the
// focused row staying in view below it; a row the list's box cuts is not drawn, until the focus
// scrolls it into view.
bool snaps(const lv_obj_t* list) { return lv_obj_get_scroll_snap_y(list) != LV_SCROLL_SNAP_NONE; }

void whole_row_on_top(lv_event_t* e) {
    lv_obj_t* list = lv_event_get_current_target_obj(e);
    if(snaps(list)) return;
    lv_area_t view;
    lv_obj_get_content_coords(list, &view);
    const uint32_t count = lv_obj_get_child_count(list);
    for(uint32_t i = 0; i + 1 < count; i++) {
        lv_obj_t* row = lv_obj_get_child(list, int32_t(i));
        if(row->coords.y2 < view.y1) continue;
        if(row->coords.y1 < view.y1) {
            // Without animation, so no further scroll events: beyond the scroll range at the end
            // of the list, where the space after the last row stays empty.
            lv_obj_scroll_by(list, 0, view.y1 - lv_obj_get_child(list, int32_t(i + 1))->coords.y1, LV_ANIM_OFF);
        }
        return;
    }
}

void hide_cut_rows(lv_event_t* e) {
    lv_obj_t* list = lv_event_get_current_target_obj(e);
    if(snaps(list)) return;
    const lv_area_t& box = list->coords;
    const uint32_t count = lv_obj_get_child_count(list);
    for(uint32_t i = 0; i < count; i++) {
        lv_obj_t* row = lv_obj_get_child(list, int32_t(i));
        const lv_area_t& r = row->coords;
        const bool cut = r.y1 <= box.y2 && r.y2 >= box.y1 && (r.y1 < box.y1 || r.y2 > box.y2);
        const lv_opa_t opa = cut ? LV_OPA_TRANSP : LV_OPA_COVER;
        // Set only on a change: the row draws next with it, and the frame after is the same.
        if(lv_obj_get_style_opa(row, LV_PART_MAIN) != opa) lv_obj_set_style_opa(row, opa, LV_PART_MAIN);
    }
}

}  // namespace

void list_setup(lv_obj_t* list) {
    lv_obj_set_layout(list, LV_LAYOUT_FLEX);
    lv_obj_set_flex_flow(list, LV_FLEX_FLOW_COLUMN);
    lv_obj_add_event_cb(list, scroll_begin_at_once, LV_EVENT_SCROLL_BEGIN, nullptr);
    lv_obj_add_event_cb(list, whole_row_on_top, LV_EVENT_SCROLL_END, nullptr);
    lv_obj_add_event_cb(list, hide_cut_rows, LV_EVENT_DRAW_MAIN_BEGIN, nullptr);
}

lv_group_t* group_create() {
    lv_group_t* group = lv_group_create();
    lv_group_set_wrap(group, false);
    return group;
}

void row_setup(lv_obj_t* row) {
    lv_obj_set_layout(row, LV_LAYOUT_FLEX);
    lv_obj_set_flex_flow(row, LV_FLEX_FLOW_ROW);
    lv_obj_remove_flag(row, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_add_flag(row, LV_OBJ_FLAG_SCROLL_ON_FOCUS);
}

void state_follow(const lv_obj_t* from, lv_state_t state, std::initializer_list<lv_obj_t*> parts) {
    const bool on = lv_obj_has_state(from, state);
    for(lv_obj_t* part : parts) {
        if(part) lv_obj_set_state(part, state, on);
    }
}

lv_obj_t* part_create(const lv_obj_class_t* class_p, lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(class_p, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

lv_obj_t* label_create(lv_obj_t* parent, const lv_obj_class_t* class_p, const char* text) {
    lv_obj_t* label = part_create(class_p ? class_p : &lv_label_class, parent);
    lv_label_set_text(label, text);
    return label;
}

lv_obj_t* row_label_create(lv_obj_t* row, const char* text) {
    lv_obj_t* label = label_create(row, nullptr, text);
    lv_label_set_long_mode(
        label, widget_theme_font_is_tiny(row) ? LV_LABEL_LONG_MODE_SCROLL_CIRCULAR : LV_LABEL_LONG_MODE_WRAP);
    lv_obj_set_flex_grow(label, 1);
    return label;
}

bool focus_keys(lv_group_t* group, const InputEvent* event) {
    if(event->type != InputTypeShort) return false;
    if(event->key == InputKeyUp) {
        lv_group_focus_next(group);
        return true;
    }
    if(event->key == InputKeyDown) {
        lv_group_focus_prev(group);
        return true;
    }
    return false;
}

bool choice_keys(lv_group_t* group, const InputEvent* event, void (*choose)(lv_obj_t* focused, void* context),
                 void* context) {
    if(focus_keys(group, event)) return true;
    if(event->type != InputTypeShort || (event->key != InputKeyOk && event->key != InputKeyStart)) return false;
    choose(lv_group_get_focused(group), context);
    return true;
}

}  // namespace widget_rows
