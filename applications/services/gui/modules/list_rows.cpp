#include "list_rows_i.h"

#include "widget.h"

namespace widget_rows {

namespace {

// The lists move their focused row into view in one step: the scroll that a focus change starts
// is cut to no time at all.
void scroll_begin_at_once(lv_event_t* e) {
    if(lv_anim_t* a = lv_event_get_scroll_anim(e)) lv_anim_set_duration(a, 0);
}

}  // namespace

void list_setup(lv_obj_t* list) {
    lv_obj_set_layout(list, LV_LAYOUT_FLEX);
    lv_obj_set_flex_flow(list, LV_FLEX_FLOW_COLUMN);
    lv_obj_add_event_cb(list, scroll_begin_at_once, LV_EVENT_SCROLL_BEGIN, nullptr);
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
    lv_label_set_long_mode(label, widget_theme_font_is_tiny(row) ? LV_LABEL_LONG_MODE_SCROLL_CIRCULAR
                                                                 : LV_LABEL_LONG_MODE_WRAP);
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
