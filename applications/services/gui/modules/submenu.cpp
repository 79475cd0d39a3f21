/*
 * Builds a column of text rows, each with a cursor mark, and uses an LVGL group to track which row
 * is selected. The constructor creates the group and sets the input callback; each added item
 * becomes a child row that joins the group. Focus events pass the row's focused state on to its
 * cursor, while input passes through choice_keys to the row's callback with the caller's index and
 * context.
 */
#include "submenu.h"

#include <zelk/core/check.h>

#include "list_rows_i.h"

using namespace widget_rows;

struct Submenu {
    Widget widget;
    lv_group_t* group;
};

namespace {

// The object comes first so that a row's lv_obj_t* can be cast to SubmenuItem*.
struct SubmenuItem {
    lv_obj_t obj;
    lv_obj_t* cursor;
    lv_obj_t* label;
    uint32_t index;
    SubmenuItemCallback callback;
    void* context;
};

bool submenu_input(Widget* widget, const InputEvent* event) {
    Submenu* submenu = reinterpret_cast<Submenu*>(widget);
    return choice_keys(
        submenu->group, event,
        [](lv_obj_t* row, void*) {
            SubmenuItem* item = reinterpret_cast<SubmenuItem*>(row);
            // A row added without a callback can take the focus, but choosing it does nothing.
            if(item && item->callback) item->callback(item->index, item->context);
        },
        nullptr);
}

void submenu_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    Submenu* submenu = reinterpret_cast<Submenu*>(obj);
    submenu->group = group_create();
    list_setup(obj);
    submenu->widget.input_feed_callback = submenu_input;
}

void submenu_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
    // Deleting the objects does not delete the group, which is a separate allocation.
    lv_group_delete(reinterpret_cast<Submenu*>(obj)->group);
}

constexpr lv_obj_class_t submenu_class =
    class_record(&widget_lvgl_class, "widget-submenu", sizeof(Submenu), LV_PCT(100), LV_PCT(100), submenu_constructor,
                 submenu_destructor);
// The instance size makes LVGL reserve room for the whole SubmenuItem, which the cast in
// submenu_add_item relies on.
constexpr lv_obj_class_t submenu_item_class =
    class_record(&lv_obj_class, "submenu-item", sizeof(SubmenuItem), LV_PCT(100), LV_SIZE_CONTENT);
constexpr lv_obj_class_t submenu_cursor_class = class_record(&lv_label_class, "submenu-cursor");

// A focused row shows its cursor; the themes style it by that state.
void submenu_item_focus_event(lv_event_t* e) {
    const lv_event_code_t code = lv_event_get_code(e);
    // The handler is registered for all events, so the others are dropped here.
    if(code != LV_EVENT_FOCUSED && code != LV_EVENT_DEFOCUSED) return;
    SubmenuItem* item = reinterpret_cast<SubmenuItem*>(lv_event_get_current_target_obj(e));
    state_follow(&item->obj, LV_STATE_FOCUSED, {item->cursor});
}

}  // namespace

Submenu* submenu_alloc(Widget* parent) {
    return reinterpret_cast<Submenu*>(widget_create_object(&submenu_class, parent));
}

void submenu_free(Submenu* submenu) {
    zelk_check(submenu);
    widget_delete_object(&submenu->widget.base);
}

Widget* submenu_get_base(Submenu* submenu) {
    zelk_check(submenu);
    return &submenu->widget;
}

void submenu_add_item(Submenu* submenu, const char* label, uint32_t index, SubmenuItemCallback callback,
                      void* context) {
    zelk_check(submenu);
    zelk_check(label);
    lv_obj_t* row = part_create(&submenu_item_class, &submenu->widget.base);
    SubmenuItem* item = reinterpret_cast<SubmenuItem*>(row);
    row_setup(row);
    item->index = index;
    item->callback = callback;
    item->context = context;
    item->cursor = label_create(row, &submenu_cursor_class, "▹");
    item->label = row_label_create(row, label);
    // Must come after the cursor is created and before the row joins the group, since the first
    // row can be focused while joining and the handler then uses the cursor.
    lv_obj_add_event_cb(row, submenu_item_focus_event, LV_EVENT_ALL, nullptr);
    lv_group_add_obj(submenu->group, row);
}
