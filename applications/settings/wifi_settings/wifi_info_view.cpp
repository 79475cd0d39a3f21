/*
 * Builds a fixed caption and a changeable address as an LVGL widget, in a front and a back form.
 * The alloc functions differ only in the class they hand to created, whose constructor lays out
 * the children and stores the address label in the view. From then on both forms share the same
 * code: setting the address rewrites that one label. LVGL owns the children, so deleting the
 * widget's object takes them along.
 */
#include "wifi_info_view.h"

#include "wifi_view_parts.h"

#include <widget_class.h>

#include <zelk/core/check.h>

using namespace wifi_view_parts;

// base must stay first: view_of casts the LVGL object straight to this struct, and the classes
// below ask for sizeof(WifiInfoView) bytes so that address has room behind the widget.
struct WifiInfoView {
    Widget base;
    lv_obj_t* address;
};

namespace {

constexpr char kLabel[] = "IP address ";
constexpr char kNone[] = "none";
// Front: the texts start right of the 5-pixel arrow.
constexpr int32_t kFrontTextX = 8;

WifiInfoView* view_of(lv_obj_t* obj) { return reinterpret_cast<WifiInfoView*>(obj); }

void front_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    widget_lvgl_constructor(&widget_lvgl_class, obj);
    WifiInfoView* view = view_of(obj);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_style_pad_all(obj, 0, LV_PART_MAIN);
    lv_obj_t* arrow = lv_image_create(obj);
    set_image(arrow, "back_arrow_5x5.bin");
    lv_obj_align(arrow, LV_ALIGN_LEFT_MID, 1, 0);
    lv_obj_t* caption = label(obj, kLabel, lv_color_white());
    lv_obj_align(caption, LV_ALIGN_TOP_LEFT, kFrontTextX, 1);
    // A long address scrolls in the room right of the arrow.
    view->address = label(obj, "", lv_color_white());
    // The label is as wide as its parent but starts 8 pixels in, so its last 8 pixels lie outside;
    // equal right padding keeps the text in view. In a 72-pixel parent the label spans 8 to 80 and
    // the text 8 to 72.
    lv_obj_set_width(view->address, lv_pct(100));
    lv_obj_set_style_pad_right(view->address, kFrontTextX, LV_PART_MAIN);
    lv_label_set_long_mode(view->address, LV_LABEL_LONG_MODE_SCROLL_CIRCULAR);
    lv_obj_align(view->address, LV_ALIGN_BOTTOM_LEFT, kFrontTextX, 0);
}

void back_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    widget_lvgl_constructor(&widget_lvgl_class, obj);
    WifiInfoView* view = view_of(obj);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_style_pad_all(obj, 0, LV_PART_MAIN);
    lv_obj_set_style_pad_row(obj, 4, LV_PART_MAIN);
    lv_obj_set_layout(obj, LV_LAYOUT_FLEX);
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_COLUMN);
    lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);

    label(obj, kLabel, lv_color_white());
    view->address = label(obj, "", lv_color_white());
    // Adds to the row gap of 4: 8 pixels part the address from the box, 4 the caption from the
    // address.
    lv_obj_set_style_margin_bottom(view->address, 4, LV_PART_MAIN);

    lv_obj_t* back = white_box(obj);
    lv_obj_set_size(back, lv_pct(95), 15);
    lv_obj_set_style_radius(back, 3, LV_PART_MAIN);
    lv_obj_set_style_pad_left(back, 4, LV_PART_MAIN);
    lv_obj_set_style_pad_column(back, 4, LV_PART_MAIN);
    lv_obj_set_layout(back, LV_LAYOUT_FLEX);
    lv_obj_set_flex_flow(back, LV_FLEX_FLOW_ROW);
    lv_obj_set_flex_align(back, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
    label(back, "▶", lv_color_black());
    label(back, "Back", lv_color_black());
}

const lv_obj_class_t front_class = widget_module_class("widget-wifi-info-view-front", sizeof(WifiInfoView), LV_PCT(100),
                                                       LV_PCT(100), {front_constructor});
const lv_obj_class_t back_class = widget_module_class("widget-wifi-info-view-back", sizeof(WifiInfoView), LV_PCT(100),
                                                      LV_PCT(100), {back_constructor});

WifiInfoView* checked(WifiInfoView* view) {
    zelk_check(view);
    return view;
}

WifiInfoView* created(const lv_obj_class_t* cls, Widget* parent) {
    zelk_check(parent);
    WifiInfoView* view = view_of(widget_create_object(cls, parent));
    // Goes through the setter so that a new view shows "none" until an address arrives.
    wifi_info_view_set_address(view, false, "");
    return view;
}

}  // namespace

WifiInfoView* wifi_info_view_front_alloc(Widget* parent) { return created(&front_class, parent); }

WifiInfoView* wifi_info_view_back_alloc(Widget* parent) { return created(&back_class, parent); }

void wifi_info_view_free(WifiInfoView* view) { widget_delete_object(&checked(view)->base.base); }

Widget* wifi_info_view_get_base(WifiInfoView* view) { return &checked(view)->base; }

void wifi_info_view_set_address(WifiInfoView* view, bool connected, const char* address) {
    WifiInfoView* v = checked(view);
    // Required even when not connected, although the text is then unused. The label keeps its own
    // copy, so the caller may free the string afterwards.
    zelk_check(address);
    lv_label_set_text(v->address, connected ? address : kNone);
}
