/*
 * Builds the state view as two LVGL widget classes, one per display, over one struct and one
 * setter. The alloc functions choose the class, its constructor creates the icon and the two
 * labels with empty texts, and created() then calls wifi_state_view_set_state() so that a new view
 * already shows the offline state. Later changes go through the same setter, which picks colours
 * and pictures by the `front` flag.
 */
#include "wifi_state_view.h"

#include "wifi_view_parts.h"

#include <widget_class.h>

#include <zelk/core/check.h>

using namespace wifi_view_parts;

// The widget object and the view are one block: both classes are sized with sizeof(WifiStateView)
// and view_of() casts the object pointer, so `base` has to stay first.
struct WifiStateView {
    Widget base;
    // Set by the front constructor alone; the setter's back branch counts on it being false in a
    // newly created back view.
    bool front;
    lv_obj_t* icon;
    lv_obj_t* state;
    lv_obj_t* ssid;
};

namespace {

constexpr uint32_t kFrontConnected = 0x00B8D9;
constexpr uint32_t kFrontOffline = 0xED0018;
// Front: the texts start right of the 8-pixel icon.
constexpr int32_t kFrontTextX = 10;

WifiStateView* view_of(lv_obj_t* obj) { return reinterpret_cast<WifiStateView*>(obj); }

void front_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    widget_lvgl_constructor(&widget_lvgl_class, obj);
    WifiStateView* view = view_of(obj);
    view->front = true;
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_style_pad_all(obj, 0, LV_PART_MAIN);
    view->icon = lv_image_create(obj);
    lv_obj_align(view->icon, LV_ALIGN_LEFT_MID, 0, 0);
    view->state = label(obj, "", lv_color_hex(kFrontOffline));
    lv_obj_align(view->state, LV_ALIGN_TOP_LEFT, kFrontTextX, 1);
    view->ssid = label(obj, "", lv_color_white());
    // Full width plus the shift by kFrontTextX puts the label's right end 10 pixels past the
    // parent; the equal right padding brings the text area back to the edge. In a parent 72 pixels
    // wide the label spans 10 to 82 and the text 10 to 72.
    lv_obj_set_width(view->ssid, lv_pct(100));
    lv_obj_set_style_pad_right(view->ssid, kFrontTextX, LV_PART_MAIN);
    lv_label_set_long_mode(view->ssid, LV_LABEL_LONG_MODE_SCROLL_CIRCULAR);
    lv_obj_align(view->ssid, LV_ALIGN_BOTTOM_LEFT, kFrontTextX, 0);
}

void back_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    widget_lvgl_constructor(&widget_lvgl_class, obj);
    WifiStateView* view = view_of(obj);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_style_pad_all(obj, 0, LV_PART_MAIN);

    lv_obj_t* row = white_box(obj);
    lv_obj_set_size(row, lv_pct(95), LV_SIZE_CONTENT);
    lv_obj_set_style_radius(row, 5, LV_PART_MAIN);
    lv_obj_set_style_border_width(row, 1, LV_PART_MAIN);
    lv_obj_set_style_border_color(row, lv_color_white(), LV_PART_MAIN);
    lv_obj_set_style_pad_all(row, 5, LV_PART_MAIN);
    lv_obj_set_style_pad_column(row, 6, LV_PART_MAIN);
    lv_obj_set_layout(row, LV_LAYOUT_FLEX);
    lv_obj_set_flex_flow(row, LV_FLEX_FLOW_ROW);
    lv_obj_set_flex_align(row, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
    lv_obj_center(row);

    view->icon = lv_image_create(row);
    ink_black(view->icon);
    lv_obj_t* texts = plain_box(row);
    lv_obj_set_height(texts, LV_SIZE_CONTENT);
    // Takes the width left beside the icon and the ">", which pushes the ">" to the row's right
    // end; the name's 100 % below is a share of this column.
    lv_obj_set_flex_grow(texts, 1);
    lv_obj_set_layout(texts, LV_LAYOUT_FLEX);
    lv_obj_set_flex_flow(texts, LV_FLEX_FLOW_COLUMN);
    view->state = label(texts, "", lv_color_black());
    view->ssid = label(texts, "", lv_color_black());
    lv_obj_set_width(view->ssid, lv_pct(100));
    lv_label_set_long_mode(view->ssid, LV_LABEL_LONG_MODE_SCROLL_CIRCULAR);
    label(row, ">", lv_color_black());
}

const lv_obj_class_t front_class = widget_module_class("widget-wifi-state-view-front", sizeof(WifiStateView),
                                                       LV_PCT(100), LV_PCT(100), {front_constructor});
const lv_obj_class_t back_class = widget_module_class("widget-wifi-state-view-back", sizeof(WifiStateView), LV_PCT(100),
                                                      LV_PCT(100), {back_constructor});

WifiStateView* checked(WifiStateView* view) {
    zelk_check(view);
    return view;
}

WifiStateView* created(const lv_obj_class_t* cls, Widget* parent) {
    zelk_check(parent);
    WifiStateView* view = view_of(widget_create_object(cls, parent));
    wifi_state_view_set_state(view, false, "");
    return view;
}

}  // namespace

WifiStateView* wifi_state_view_front_alloc(Widget* parent) { return created(&front_class, parent); }

WifiStateView* wifi_state_view_back_alloc(Widget* parent) { return created(&back_class, parent); }

void wifi_state_view_free(WifiStateView* view) { widget_delete_object(&checked(view)->base.base); }

Widget* wifi_state_view_get_base(WifiStateView* view) { return &checked(view)->base; }

void wifi_state_view_set_state(WifiStateView* view, bool connected, const char* ssid) {
    WifiStateView* v = checked(view);
    zelk_check(ssid);
    lv_label_set_text(v->state, connected ? "Connected" : "Offline");
    // LVGL copies the text, so the caller may reuse its buffer; an empty name is accepted and
    // leaves the line blank.
    lv_label_set_text(v->ssid, ssid);
    // The back texts keep the black given in the constructor, so just the picture changes there.
    if(v->front) {
        lv_obj_set_style_text_color(v->state, lv_color_hex(connected ? kFrontConnected : kFrontOffline), LV_PART_MAIN);
        set_image(v->icon, connected ? "wifi_front_ok_8x8.bin" : "wifi_front_error_8x8.bin");
    } else {
        set_image(v->icon, connected ? "wifi_back_ok_12x12.bin" : "wifi_back_error_12x12.bin");
    }
}
