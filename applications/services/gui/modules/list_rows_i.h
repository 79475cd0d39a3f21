// What the lists (menu, submenu, var-item list) and the dialog share: the column container whose
// focused row scrolls into view at once, the rows that carry their focus onto some of their parts,
// and moving the focus by keys.
//
// Runs on the GUI thread under the GUI lock, like every widget call.
#pragma once

#include <initializer_list>

#include <input.h>
#include <lvgl.h>

namespace widget_rows {

// A class record of the widget modules: `base` is "widget" for the widgets themselves, or one of
// the library's classes for the parts the themes style by name. Sizes 0 and instance size 0 take
// the base class's.
constexpr lv_obj_class_t class_record(const lv_obj_class_t* base, const char* name, uint32_t instance_size = 0,
                                      int32_t width = 0, int32_t height = 0,
                                      void (*constructor)(const lv_obj_class_t*, lv_obj_t*) = nullptr,
                                      void (*destructor)(const lv_obj_class_t*, lv_obj_t*) = nullptr) {
    return lv_obj_class_t{
        .base_class = base,
        .constructor_cb = constructor,
        .destructor_cb = destructor,
        .event_cb = nullptr,
        .name = name,
        .width_def = width,
        .height_def = height,
        .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
        .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
        .instance_size = instance_size,
        .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
    };
}

// An object of `class_p` under `parent`, made in the library's two steps so that the theme
// applies before the constructors run.
lv_obj_t* part_create(const lv_obj_class_t* class_p, lv_obj_t* parent);

// A list container: a column flex container whose focus scrolls arrive without animation.
void list_setup(lv_obj_t* list);

// A new focus group that stops at its ends.
lv_group_t* group_create();

// A row inside a list or dialog: a row flex container that is not scrollable and scrolls itself
// into view when it takes the focus.
void row_setup(lv_obj_t* row);

// The state `state` of `from` copied onto each part (NULL parts are skipped).
void state_follow(const lv_obj_t* from, lv_state_t state, std::initializer_list<lv_obj_t*> parts);

// A library label under `parent` (of `class_p`, or the library's own label when NULL) showing
// `text`, made with the theme applied.
lv_obj_t* label_create(lv_obj_t* parent, const lv_obj_class_t* class_p, const char* text);

// The label of a row that takes the room its row leaves: wrapping on the back; on the matrix
// (widget_theme_font_is_tiny) one line that runs by when the text does not fit.
lv_obj_t* row_label_create(lv_obj_t* row, const char* text);

// Up focuses the next member, Down the previous one (neither wraps); true when the key was one
// of them. Only short presses count.
bool focus_keys(lv_group_t* group, const InputEvent* event);

// The keys of a menu, submenu or dialog: Up and Down as focus_keys, Ok and Start hand the focused
// member (NULL when none is) to `choose`. True for these four keys as short presses.
bool choice_keys(lv_group_t* group, const InputEvent* event, void (*choose)(lv_obj_t* focused, void* context),
                 void* context);

}  // namespace widget_rows
