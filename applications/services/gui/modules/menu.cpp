/*
 * Builds a key-driven column of rows on LVGL in which the focus of an LVGL group is the selection,
 * so no separate index is stored. Creating the widget makes the group and installs the input
 * handler; adding an item builds a row object, hooks up its focus handler and puts it in the
 * group. Input goes to choice_keys together with the group and a function that runs a row's
 * callback. The selection calls count positions in the group, not the index values that callers
 * attach to rows.
 */
#include "menu.h"

#include <zelk/core/check.h>

#include "list_rows_i.h"

using namespace widget_rows;

struct Menu {
    Widget widget;
    lv_group_t* group;
};

namespace {

// The object must stay the first member, because rows come back from LVGL as lv_obj_t* and are
// cast to MenuItem*.
struct MenuItem {
    lv_obj_t obj;
    lv_obj_t* icon;
    lv_obj_t* label;
    lv_obj_t* sub_label;
    lv_obj_t* arrow;
    // The caller's own number, handed back to the callback; it need not match the row's position.
    uint32_t index;
    MenuItemCallback callback;
    void* context;
};

bool menu_input(Widget* widget, const InputEvent* event);

void menu_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    Menu* menu = reinterpret_cast<Menu*>(obj);
    menu->group = group_create();
    list_setup(obj);
    menu->widget.input_feed_callback = menu_input;
}

// The group lies outside the object tree, so deleting the widget's objects would leave it behind
// without this call.
void menu_destructor(const lv_obj_class_t*, lv_obj_t* obj) { lv_group_delete(reinterpret_cast<Menu*>(obj)->group); }

constexpr lv_obj_class_t menu_class = class_record(&widget_lvgl_class, "widget-menu", sizeof(Menu), LV_PCT(100),
                                                   LV_PCT(100), menu_constructor, menu_destructor);
constexpr lv_obj_class_t menu_item_class =
    class_record(&lv_obj_class, "menu-item", sizeof(MenuItem), LV_PCT(100), LV_SIZE_CONTENT);
constexpr lv_obj_class_t menu_icon_class = class_record(&lv_image_class, "menu-icon");
constexpr lv_obj_class_t menu_sublabel_class = class_record(&lv_label_class, "menu-sublabel");
constexpr lv_obj_class_t menu_arrow_class = class_record(&lv_label_class, "menu-arrow");

// A focused row lights its icon, sub-label and arrow; the themes style them by that state.
void menu_item_focus_event(lv_event_t* e) {
    const lv_event_code_t code = lv_event_get_code(e);
    if(code != LV_EVENT_FOCUSED && code != LV_EVENT_DEFOCUSED) return;
    MenuItem* item = reinterpret_cast<MenuItem*>(lv_event_get_current_target_obj(e));
    state_follow(&item->obj, LV_STATE_FOCUSED, {item->icon, item->sub_label, item->arrow});
}

bool menu_input(Widget* widget, const InputEvent* event) {
    Menu* menu = reinterpret_cast<Menu*>(widget);
    return choice_keys(
        menu->group, event,
        [](lv_obj_t* row, void*) {
            MenuItem* item = reinterpret_cast<MenuItem*>(row);
            if(item && item->callback) item->callback(item->index, item->context);
        },
        nullptr);
}

}  // namespace

Menu* menu_alloc(Widget* parent) { return reinterpret_cast<Menu*>(widget_create_object(&menu_class, parent)); }

void menu_free(Menu* menu) {
    zelk_check(menu);
    widget_delete_object(&menu->widget.base);
}

Widget* menu_get_base(Menu* menu) {
    zelk_check(menu);
    return &menu->widget;
}

void menu_add_item(Menu* menu, const char* label, const char* sub_label, const char* icon_source, uint32_t index,
                   MenuItemCallback callback, void* context) {
    zelk_check(menu);
    zelk_check(label);
    zelk_check(icon_source);
    lv_obj_t* row = part_create(&menu_item_class, &menu->widget.base);
    MenuItem* item = reinterpret_cast<MenuItem*>(row);
    row_setup(row);
    item->index = index;
    item->callback = callback;
    item->context = context;

    item->icon = part_create(&menu_icon_class, row);
    lv_image_set_src(item->icon, icon_source);
    item->label = row_label_create(row, label);
    // The sub-label and the arrow are created even without a text, as empty labels, because the
    // focus handler passes on their pointers without testing them.
    item->sub_label = label_create(row, &menu_sublabel_class, sub_label ? sub_label : "");
    // The matrix runs by a value wider than the sub-label's room, as its labels do; the back
    // clips it, which has the room there.
    lv_label_set_long_mode(
        item->sub_label, widget_theme_font_is_tiny(row) ? LV_LABEL_LONG_MODE_SCROLL_CIRCULAR : LV_LABEL_LONG_MODE_CLIP);
    item->arrow = label_create(row, &menu_arrow_class, sub_label ? ">" : "");

    // The handler is attached before the row joins the group: the first row takes the focus on
    // joining, and its parts must exist by then to follow that event.
    lv_obj_add_event_cb(row, menu_item_focus_event, LV_EVENT_ALL, nullptr);
    lv_group_add_obj(menu->group, row);
}

uint32_t menu_get_selected_item_index(const Menu* menu) {
    zelk_check(menu);
    const uint32_t count = lv_group_get_obj_count(menu->group);
    const lv_obj_t* focused = lv_group_get_focused(menu->group);
    // With rows added under index 10, 20 and 30 and the last one focused, the answer is 2. Without
    // a focus the pointer is null and matches no row, so the loop runs out.
    for(uint32_t i = 0; i < count; i++) {
        if(lv_group_get_obj_by_index(menu->group, i) == focused) return i;
    }
    return count;
}

void menu_set_selected_item_index(Menu* menu, uint32_t index) {
    zelk_check(menu);
    zelk_check(index < lv_group_get_obj_count(menu->group));
    lv_obj_t* row = lv_group_get_obj_by_index(menu->group, index);
    lv_group_focus_obj(row);
    lv_obj_t* obj = &menu->widget.base;
    if(lv_obj_get_scroll_snap_y(obj) == LV_SCROLL_SNAP_NONE) {
        // Positions are set by the layout, so without this update a row added just before could
        // report an old y.
        lv_obj_update_layout(obj);
        lv_obj_scroll_to_y(obj, lv_obj_get_y(row), LV_ANIM_OFF);
    }
}
