/*
 * Builds rows of editable values from LVGL objects and changes the values by key. An add function
 * creates the row with its cursor, label and editor box, puts it in the list's focus group and
 * draws the minimum. Short presses reach var_item_list_input, which moves the focus while `edited`
 * is null and otherwise steps that editor: new value, callback, redraw. var_item_set_value takes
 * its value through valid_value instead and skips the callback. editor_refresh alone turns a value
 * into text and arrow states, so code that changes the value or the flags has to call it
 * afterwards.
 */
#include "var_item_list.h"

#include <zelk/core/check.h>
#include <zelk/core/log.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "list_rows_i.h"

#define TAG "VarItemList"

using namespace widget_rows;

struct VarItemEditor {
    // The LVGL object must stay first: the box that part_create returns is cast to this struct,
    // and item_of goes back from it to the row.
    lv_obj_t obj;
    lv_obj_t* arrow_left;
    lv_obj_t* text;
    lv_obj_t* arrow_right;
    int32_t min;
    int32_t max;
    int32_t step;
    // Stays within min..max and a whole number of steps from min. For a selector it is the index
    // into choices->text.
    int32_t value;
    uint32_t flags;
    // An own copy, freed with the editor; null when there is no suffix.
    char* suffix;
    // Owned by the editor and set for selectors only; null for the other types.
    VarItemSelectorChoices* choices;
    VarItemChangeCallback callback;
    void* context;
    VarItemType type;
};

struct VarItem {
    lv_obj_t obj;
    lv_obj_t* cursor;
    lv_obj_t* label;
    VarItemEditor* editor;
};

struct VarItemList {
    Widget widget;
    lv_group_t* group;
    // The editor being edited, or null while the keys move the focus. It starts null because LVGL
    // zeroes a new object's memory.
    VarItemEditor* edited;
};

namespace {

// The step that must divide the range, 0 for a one-value range, or the free step -1 under which
// every value of the range is allowed.
constexpr int32_t kFreeStep = -1;

// The copy includes the terminating zero and comes from LVGL's heap, so it must be released with
// lv_free, as var_item_editor_destructor does.
char* text_copy(const char* text) {
    const size_t size = std::strlen(text) + 1;
    char* copy = static_cast<char*>(lv_malloc(size));
    std::memcpy(copy, text, size);
    return copy;
}

bool var_item_list_input(Widget* widget, const InputEvent* event);

void var_item_list_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    VarItemList* list = reinterpret_cast<VarItemList*>(obj);
    list->group = group_create();
    list_setup(obj);
    list->widget.input_feed_callback = var_item_list_input;
}

// LVGL deletes an object's children before it runs the object's own destructor, so the rows are
// gone by the time their group is deleted.
void var_item_list_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
    lv_group_delete(reinterpret_cast<VarItemList*>(obj)->group);
}

// Runs when the row or the whole list is deleted. Suffix and choices may both be null here, and
// lv_free accepts null.
void var_item_editor_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
    VarItemEditor* editor = reinterpret_cast<VarItemEditor*>(obj);
    lv_free(editor->suffix);
    if(VarItemSelectorChoices* choices = editor->choices) {
        for(uint32_t i = 0; i < choices->count; i++) lv_free(choices->text[i]);
        lv_free(choices->text);
        lv_free(choices);
    }
}

// Deriving from widget_lvgl_class makes the list a Widget that widget_input can reach. The rows
// and editors below derive from plain lv_obj_class, so key events are not passed on to them.
constexpr lv_obj_class_t var_item_list_class =
    class_record(&widget_lvgl_class, "widget-var-item-list", sizeof(VarItemList), LV_PCT(100), LV_PCT(100),
                 var_item_list_constructor, var_item_list_destructor);
constexpr lv_obj_class_t var_item_class =
    class_record(&lv_obj_class, "var-item", sizeof(VarItem), LV_PCT(100), LV_SIZE_CONTENT);
constexpr lv_obj_class_t var_item_editor_class =
    class_record(&lv_obj_class, "var-item-editor", sizeof(VarItemEditor), LV_SIZE_CONTENT, LV_SIZE_CONTENT, nullptr,
                 var_item_editor_destructor);
constexpr lv_obj_class_t var_item_cursor_class = class_record(&lv_label_class, "var-item-cursor");
constexpr lv_obj_class_t var_item_arrow_class = class_record(&lv_label_class, "var-item-arrow");

// Relies on the editor box being a direct child of its row, as item_add creates it. Another
// container in between would make this cast wrong.
VarItem* item_of(VarItemEditor* editor) { return reinterpret_cast<VarItem*>(lv_obj_get_parent(&editor->obj)); }

// A step of 0 never moves anything: min equals max then, so the editors' range tests return before
// this is used.
int32_t move_step(const VarItemEditor* editor) { return editor->step == kFreeStep ? 1 : editor->step; }

void range_check(int32_t min, int32_t max, int32_t step) {
    if(max < min) zelk_crash("Range error: min > max");
    if(step == kFreeStep) return;
    // Taken in 64 bits, because INT32_MAX - INT32_MIN does not fit in 32. For 0..10 a step of 5
    // leaves 0 and passes, while a step of 3 leaves 1 and crashes.
    const int64_t range = int64_t(max) - min;
    const bool whole = step > 0 ? range % step == 0 : step == 0 && range == 0;
    if(!whole) zelk_crash("Step error: range must be evenly divisible");
}

// The value of the range nearest to `value` that lies on a step from the minimum.
int32_t valid_value(const VarItemEditor* e, int32_t value) {
    int64_t v = std::clamp(value, e->min, e->max);
    if(e->step == 0) return e->min;
    // With the free step this block is skipped and clamping is all that happens.
    if(e->step > 0) {
        const int64_t off = v - e->min;
        const int64_t below = off - off % e->step;
        // Rounds to the nearer step, a tie going up. With min 0 and step 25, 40 gives off 40 and
        // below 25; twice the rest is 30, at least 25, so the result is 50. For 37 it is 24, so 25
        // is kept.
        const int64_t nearest = (off - below) * 2 >= e->step ? below + e->step : below;
        v = e->min + std::min<int64_t>(nearest, int64_t(e->max) - e->min);
    }
    return int32_t(v);
}

void editor_refresh(VarItemEditor* e) {
    // The arrows show which way the value can still go; in a one-value range both are disabled.
    lv_obj_set_state(e->arrow_left, LV_STATE_DISABLED, e->value == e->min);
    lv_obj_set_state(e->arrow_right, LV_STATE_DISABLED, e->value == e->max);
    // Comes before the switch on the type, so a flagged end reads as infinity for every type. Only
    // the text changes: var_item_get_value still returns the number.
    if((e->value == e->min && (e->flags & VarItemFlagMinIsInf)) ||
       (e->value == e->max && (e->flags & VarItemFlagMaxIsInf))) {
        lv_label_set_text(e->text, "∞");
        return;
    }
    // Converted once to long so that the argument matches %ld whatever type int32_t is on the
    // platform.
    const long value = e->value;
    switch(e->type) {
    case VarItemTypeSpinbox:
        if(e->suffix) {
            lv_label_set_text_fmt(e->text, "%ld %s", value, e->suffix);
        } else {
            lv_label_set_text_fmt(e->text, "%ld", value);
        }
        break;
    case VarItemTypeTimebox: {
        // 90 is shown as "1:30", 120 as "2 h", 45 as "45 m" and 0 as "0 m". The two-digit minutes
        // make 65 read "1:05".
        const long hours = value / 60;
        const long minutes = value % 60;
        if(hours && minutes) {
            lv_label_set_text_fmt(e->text, "%ld:%02ld", hours, minutes);
        } else if(hours) {
            lv_label_set_text_fmt(e->text, "%ld h", hours);
        } else {
            lv_label_set_text_fmt(e->text, "%ld m", minutes);
        }
        break;
    }
    case VarItemTypeSelector: {
        // The choices have to be filled in before the first refresh of a selector, or this check
        // fails.
        zelk_check(e->value >= 0 && uint32_t(e->value) < e->choices->count);
        const char* choice = e->choices->text[e->value];
        if(e->suffix) {
            lv_label_set_text_fmt(e->text, "%s %s", choice, e->suffix);
        } else {
            lv_label_set_text(e->text, choice);
        }
        break;
    }
    case VarItemTypeSwitch: lv_label_set_text(e->text, e->value ? "On" : "Off"); break;
    default: zelk_check(false);
    }
}

// Stepping never leaves the range, and each step reports the new value before it is shown.
void editor_increment(VarItemEditor* e) {
    if(e->value >= e->max) return;
    // The sum is taken in 64 bits, since near INT32_MAX it could overflow before std::min cuts it
    // back to max.
    e->value = int32_t(std::min<int64_t>(int64_t(e->value) + move_step(e), e->max));
    // The callback can already read the new value. If it sets another one with var_item_set_value,
    // the refresh below shows that one.
    if(e->callback) e->callback(item_of(e), e->context);
    editor_refresh(e);
}

void editor_decrement(VarItemEditor* e) {
    if(e->value <= e->min) return;
    // Widened for the same reason as in editor_increment, here for values near INT32_MIN.
    e->value = int32_t(std::max<int64_t>(int64_t(e->value) - move_step(e), e->min));
    if(e->callback) e->callback(item_of(e), e->context);
    editor_refresh(e);
}

// While a row is edited its editor shows Edited and the row itself no longer shows Focused; its
// cursor goes from Focused to Edited. The themes style these states.
void editing_start(VarItemList* list, VarItem* item) {
    list->edited = item->editor;
    lv_obj_add_state(&item->editor->obj, LV_STATE_EDITED);
    // Only the state flag goes; the group still has this row as its focused object. No focus event
    // is sent, so var_item_focus_event does not run and the cursor is changed by hand.
    lv_obj_remove_state(&item->obj, LV_STATE_FOCUSED);
    lv_obj_remove_state(item->cursor, LV_STATE_FOCUSED);
    lv_obj_add_state(item->cursor, LV_STATE_EDITED);
}

// Needs an edit in progress, as it finds the row through list->edited. It reverses each state
// change of editing_start.
void editing_stop(VarItemList* list) {
    VarItem* item = item_of(list->edited);
    list->edited = nullptr;
    lv_obj_add_state(&item->obj, LV_STATE_FOCUSED);
    lv_obj_add_state(item->cursor, LV_STATE_FOCUSED);
    lv_obj_remove_state(&item->editor->obj, LV_STATE_EDITED);
    lv_obj_remove_state(item->cursor, LV_STATE_EDITED);
}

bool var_item_list_input(Widget* widget, const InputEvent* event) {
    VarItemList* list = reinterpret_cast<VarItemList*>(widget);
    // Other event types are left to widget_input, even during an edit.
    if(event->type != InputTypeShort) return false;
    VarItemEditor* edited = list->edited;
    switch(event->key) {
    case InputKeyUp:
    case InputKeyDown:
        if(!edited) return focus_keys(list->group, event);
        if(event->key == InputKeyUp) {
            editor_increment(edited);
        } else {
            editor_decrement(edited);
        }
        return true;
    case InputKeyOk:
    case InputKeyStart:
        if(edited) {
            editing_stop(list);
        } else if(lv_obj_t* row = lv_group_get_focused(list->group)) {
            editing_start(list, reinterpret_cast<VarItem*>(row));
        }
        return true;
    case InputKeyBack:
        // Without an edit Back is not consumed, so a widget further up can act on it.
        if(!edited) return false;
        // The edit ends before the callback runs, so the callback finds the list out of editing.
        // `edited` is a local copy because editing_stop clears the list's pointer.
        editing_stop(list);
        if(edited->callback) edited->callback(item_of(edited), edited->context);
        return true;
    default: return false;
    }
}

// Registered for all events, hence the filter. Gaining or losing the group's focus passes the
// row's Focused state on to its cursor.
void var_item_focus_event(lv_event_t* e) {
    const lv_event_code_t code = lv_event_get_code(e);
    if(code != LV_EVENT_FOCUSED && code != LV_EVENT_DEFOCUSED) return;
    VarItem* item = reinterpret_cast<VarItem*>(lv_event_get_current_target_obj(e));
    state_follow(&item->obj, LV_STATE_FOCUSED, {item->cursor});
}

// A row with its label and an editor of `type` over min..max, showing min.
VarItem* item_add(VarItemList* list, const char* label, VarItemType type, int32_t min, int32_t max, int32_t step,
                  VarItemChangeCallback callback, void* context) {
    zelk_check(list);
    zelk_check(label);
    lv_obj_t* row = part_create(&var_item_class, &list->widget.base);
    VarItem* item = reinterpret_cast<VarItem*>(row);
    row_setup(row);
    item->cursor = label_create(row, &var_item_cursor_class, "▹");
    item->label = row_label_create(row, label);

    lv_obj_t* box = part_create(&var_item_editor_class, row);
    VarItemEditor* editor = reinterpret_cast<VarItemEditor*>(box);
    lv_obj_set_layout(box, LV_LAYOUT_FLEX);
    lv_obj_set_flex_flow(box, LV_FLEX_FLOW_ROW);
    lv_obj_remove_flag(box, LV_OBJ_FLAG_SCROLLABLE);
    // The front's small font has the narrow triangles; the back draws plain angle brackets.
    const bool tiny = widget_theme_font_is_tiny(box);
    editor->arrow_left = label_create(box, &var_item_arrow_class, tiny ? "◃" : "<");
    editor->text = label_create(box, nullptr, "");
    editor->arrow_right = label_create(box, &var_item_arrow_class, tiny ? "▹" : ">");
    editor->type = type;
    editor->min = min;
    editor->max = max;
    editor->step = step;
    // Suffix, choices and flags are not set here; they start as zero from LVGL's cleared object
    // memory.
    editor->value = min;
    editor->callback = callback;
    editor->context = context;
    item->editor = editor;

    // Comes before lv_group_add_obj, because LVGL focuses the first object added to a group at
    // once. Added later, the handler would miss that event and the first row's cursor would not be
    // marked.
    lv_obj_add_event_cb(row, var_item_focus_event, LV_EVENT_ALL, nullptr);
    lv_group_add_obj(list->group, row);
    return item;
}

// Only spinboxes and selectors carry a suffix, and only one.
void editor_set_suffix(VarItemEditor* editor, const char* suffix) {
    if(!suffix) return;
    // Reads the type, so item_add must have set it already.
    zelk_check(editor->type == VarItemTypeSpinbox || editor->type == VarItemTypeSelector);
    zelk_check(!editor->suffix);
    editor->suffix = text_copy(suffix);
}

// Creates the row and an empty choice table with room for `count` texts. The caller fills the
// table and then refreshes; until then the row shows no value.
VarItem* selector_add(VarItemList* list, const char* label, const char* suffix, uint32_t count,
                      VarItemChangeCallback callback, void* context) {
    // Checked before count - 1 is formed, which would wrap for 0 and has to fit in int32_t. Three
    // choices give the range 0..2 with step 1.
    zelk_check(count > 0 && count <= uint32_t(INT32_MAX));
    VarItem* item = item_add(list, label, VarItemTypeSelector, 0, int32_t(count - 1), 1, callback, context);
    editor_set_suffix(item->editor, suffix);
    VarItemSelectorChoices* choices = static_cast<VarItemSelectorChoices*>(lv_malloc_zeroed(sizeof *choices));
    choices->text = static_cast<char**>(lv_malloc_zeroed(sizeof(char*) * count));
    item->editor->choices = choices;
    return item;
}

}  // namespace

VarItemList* var_item_list_alloc(Widget* parent) {
    return reinterpret_cast<VarItemList*>(widget_create_object(&var_item_list_class, parent));
}

void var_item_list_free(VarItemList* list) {
    zelk_check(list);
    widget_delete_object(&list->widget.base);
}

Widget* var_item_list_get_base(VarItemList* list) {
    zelk_check(list);
    return &list->widget;
}

VarItem* var_item_list_add_spinbox(VarItemList* list, const char* label, const char* suffix, int32_t min, int32_t max,
                                   int32_t step, VarItemChangeCallback callback, void* context) {
    // Checked before item_add, so an invalid range is caught before a row exists. Selectors and
    // switches need no such check, as their fixed step of 1 divides every range.
    range_check(min, max, step);
    VarItem* item = item_add(list, label, VarItemTypeSpinbox, min, max, step, callback, context);
    editor_set_suffix(item->editor, suffix);
    editor_refresh(item->editor);
    return item;
}

VarItem* var_item_list_add_timebox(VarItemList* list, const char* label, int32_t min_mn, int32_t max_mn,
                                   int32_t step_mn, VarItemChangeCallback callback, void* context) {
    range_check(min_mn, max_mn, step_mn);
    VarItem* item = item_add(list, label, VarItemTypeTimebox, min_mn, max_mn, step_mn, callback, context);
    editor_refresh(item->editor);
    return item;
}

VarItem* var_item_list_add_selector(VarItemList* list, const char* label, const char* suffix, const char** choice_text,
                                    uint32_t choice_count, VarItemChangeCallback callback, void* context) {
    zelk_check(choice_text);
    VarItem* item = selector_add(list, label, suffix, choice_count, callback, context);
    VarItemSelectorChoices* choices = item->editor->choices;
    for(uint32_t i = 0; i < choice_count; i++) {
        zelk_check(choice_text[i]);
        choices->text[i] = text_copy(choice_text[i]);
        // Raised one by one, so count covers only the slots that hold a text, and the destructor
        // and editor_refresh use no others.
        choices->count = i + 1;
    }
    editor_refresh(item->editor);
    return item;
}

// Copies only the keys. The table's values are not kept, which is why var_item_set_value_key_value
// asks for the table again.
VarItem* var_item_list_add_selector_key_value(VarItemList* list, const char* label, const char* suffix,
                                              const VarItemKeyValue* choice_key_val, uint32_t choice_count,
                                              VarItemChangeCallback callback, void* context) {
    zelk_check(choice_key_val);
    VarItem* item = selector_add(list, label, suffix, choice_count, callback, context);
    VarItemSelectorChoices* choices = item->editor->choices;
    for(uint32_t i = 0; i < choice_count; i++) {
        zelk_check(choice_key_val[i].key);
        choices->text[i] = text_copy(choice_key_val[i].key);
        choices->count = i + 1;
    }
    editor_refresh(item->editor);
    return item;
}

VarItem* var_item_list_add_switch(VarItemList* list, const char* label, VarItemChangeCallback callback, void* context) {
    VarItem* item = item_add(list, label, VarItemTypeSwitch, 0, 1, 1, callback, context);
    editor_refresh(item->editor);
    return item;
}

void var_item_set_value(VarItem* item, int32_t value) {
    zelk_check(item);
    VarItemEditor* e = item->editor;
    const int32_t valid = valid_value(e, value);
    if(valid != value) {
        ZELK_LOG_W(TAG, "%ld is not a value of %ld..%ld in steps of %ld, showing %ld", long(value), long(e->min),
                   long(e->max), long(e->step), long(valid));
    }
    // The text already shows this value, so nothing needs redrawing. As the callback is not called
    // from here, a callback may set the value without calling itself again.
    if(valid == e->value) return;
    e->value = valid;
    editor_refresh(e);
}

void var_item_set_value_key_value(VarItem* item, const VarItemKeyValue* table, int32_t value) {
    zelk_check(item);
    zelk_check(table);
    const VarItemEditor* e = item->editor;
    // A negative minimum would read in front of the table.
    zelk_check(e->min >= 0);  // the values index the table
    int32_t nearest = e->min;
    int64_t nearest_distance = INT64_MAX;
    // The index is 64 bits wide so that i++ cannot overflow when max is INT32_MAX.
    for(int64_t i = e->min; i <= e->max; i++) {
        const int64_t distance = std::llabs(int64_t(table[i].value) - value);
        // The strict comparison keeps the first of equally near entries. With table values 5, 10
        // and 30, the value 12 has distances 7, 2 and 18, so index 1 is chosen.
        if(distance < nearest_distance) {
            nearest = int32_t(i);
            nearest_distance = distance;
        }
        if(distance == 0) break;
    }
    if(nearest_distance != 0) {
        ZELK_LOG_W(TAG, "%ld is not among the choices, showing %ld", long(value), long(table[nearest].value));
    }
    var_item_set_value(item, nearest);
}

// For a selector this is the choice's index, also when it was set through a key-value table; for a
// timebox it is minutes.
int32_t var_item_get_value(const VarItem* item) {
    zelk_check(item);
    return item->editor->value;
}

void var_item_set_flags(VarItem* item, uint32_t flags) {
    zelk_check(item);
    // Replaces all flags instead of adding to them, so 0 turns both infinity signs off.
    item->editor->flags = flags;
    editor_refresh(item->editor);
}
