/*
 * Builds two fixed screens with the same message, one constructor per display, behind a single
 * handle type. The alloc function picks the class, the class picks the constructor, and everything
 * shown is created there; no child pointer is kept for later changes. Both screens are flex rows,
 * so the order of creation is the order from left to right.
 */
#include "wifi_not_connected_view.h"

#include <gui.h>
#include "plain_box.h"
#include <qr_code.h>
#include <widget_class.h>

#include <zelk/core/check.h>

// Cast from the LVGL object, so `base` must stay first. Both classes allocate this size.
struct WifiNotConnectedView {
    Widget base;
};

namespace {

constexpr char kBackIcon[] = "/ext/apps_assets/settings/images/wifi_back_12x12.bin";
constexpr char kFrontIcon[] = "/ext/apps_assets/settings/images/wifi_front_7x7.bin";
// Two blanks after "to": the line breaks there on the back display's column.
constexpr char kBackText[] = "Connect to  Wi-Fi via PC or KIVO App";
constexpr char kFrontText[] = "Connect Wi-Fi via\nPC or KIVO App";
constexpr int32_t kQrSide = 66;
constexpr int32_t kQrPadding = 3;

lv_obj_t* white_label(lv_obj_t* parent, const char* text) {
    lv_obj_t* label = lv_label_create(parent);
    lv_label_set_text(label, text);
    lv_obj_set_style_text_color(label, lv_color_white(), LV_PART_MAIN);
    return label;
}

void back_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    widget_lvgl_constructor(&widget_lvgl_class, obj);
    lv_obj_set_style_bg_color(obj, lv_color_black(), LV_PART_MAIN);
    // LVGL backgrounds are transparent by default, so the black needs this opacity to be painted.
    lv_obj_set_style_bg_opa(obj, LV_OPA_COVER, LV_PART_MAIN);
    lv_obj_set_scrollbar_mode(obj, LV_SCROLLBAR_MODE_OFF);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_style_pad_all(obj, 4, LV_PART_MAIN);
    lv_obj_set_layout(obj, LV_LAYOUT_FLEX);
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_ROW);
    // With two children, space-between puts the text column at the left edge and the QR code at
    // the right, with the spare width in the middle.
    lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_SPACE_BETWEEN, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);

    lv_obj_t* column = settings_plain_box(obj);
    lv_obj_set_size(column, LV_PCT(50), LV_PCT(100));
    lv_obj_set_style_pad_top(column, 6, LV_PART_MAIN);
    lv_obj_set_style_pad_bottom(column, 6, LV_PART_MAIN);
    lv_obj_set_style_pad_row(column, 9, LV_PART_MAIN);
    lv_obj_set_style_pad_column(column, 9, LV_PART_MAIN);
    lv_obj_set_layout(column, LV_LAYOUT_FLEX);
    lv_obj_set_flex_flow(column, LV_FLEX_FLOW_COLUMN);
    lv_obj_set_flex_align(column, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_START);
    lv_obj_t* icon = lv_image_create(column);
    lv_image_set_src(icon, kBackIcon);
    lv_obj_set_style_image_recolor(icon, lv_color_white(), LV_PART_MAIN);
    // Full recolouring replaces the icon's own colours with white and keeps its transparency.
    lv_obj_set_style_image_recolor_opa(icon, LV_OPA_COVER, LV_PART_MAIN);
    lv_obj_t* text = white_label(column, kBackText);
    // Wrapping needs a width that does not come from the text: a content-sized label would grow
    // into one long line.
    lv_obj_set_width(text, LV_PCT(100));
    lv_label_set_long_mode(text, LV_LABEL_LONG_WRAP);

    // The row object starts with a Widget, hence the cast. As its child, the QR code's object is
    // deleted with the view, so the handle is not stored.
    QRCode* qr = qr_code_alloc(reinterpret_cast<Widget*>(obj));
    lv_obj_t* qr_obj = &qr_code_get_base(qr)->base;
    lv_obj_set_style_radius(qr_obj, 3, LV_PART_MAIN);
    lv_obj_set_style_pad_all(qr_obj, kQrPadding, LV_PART_MAIN);
    lv_obj_set_style_bg_color(qr_obj, lv_color_white(), LV_PART_MAIN);
    lv_obj_set_style_bg_opa(qr_obj, LV_OPA_COVER, LV_PART_MAIN);
    // Leaves 66 - 2 * 3 = 60 for the code, so that the padding on both sides brings the white
    // square to 66.
    qr_code_set_size(qr, kQrSide - 2 * kQrPadding);
    qr_code_set_data(qr, settings_wifi_help_url());
}

void front_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    widget_lvgl_constructor(&widget_lvgl_class, obj);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_style_pad_all(obj, 0, LV_PART_MAIN);
    lv_obj_set_style_pad_column(obj, 2, LV_PART_MAIN);
    lv_obj_set_style_pad_row(obj, 2, LV_PART_MAIN);
    lv_obj_set_layout(obj, LV_LAYOUT_FLEX);
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_ROW);
    lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);

    lv_obj_t* box = settings_plain_box(obj);
    lv_obj_set_size(box, LV_SIZE_CONTENT, LV_SIZE_CONTENT);
    // The icon box keeps its own width and leaves the rest to the label: in a 72-pixel row, a
    // 7-pixel box and the gap of 2 leave 63.
    lv_obj_set_flex_grow(box, 0);
    lv_obj_t* icon = lv_image_create(box);
    lv_image_set_src(icon, kFrontIcon);
    lv_obj_align(icon, LV_ALIGN_RIGHT_MID, 0, 0);
    lv_obj_t* text = white_label(obj, kFrontText);
    lv_obj_align(text, LV_ALIGN_LEFT_MID, 0, 0);
    // The hint is wider than the 72-pixel display: it scrolls in the room the icon leaves.
    lv_obj_set_flex_grow(text, 1);
    lv_label_set_long_mode(text, LV_LABEL_LONG_MODE_SCROLL_CIRCULAR);
}

const lv_obj_class_t back_class = widget_module_class(
    "widget-wifi-not-connected-view-back", sizeof(WifiNotConnectedView), LV_PCT(100), LV_PCT(100), {back_constructor});
const lv_obj_class_t front_class =
    widget_module_class("widget-wifi-not-connected-view-front", sizeof(WifiNotConnectedView), LV_PCT(100), LV_PCT(100),
                        {front_constructor});

WifiNotConnectedView* checked(WifiNotConnectedView* view) {
    zelk_check(view);
    return view;
}

}  // namespace

WifiNotConnectedView* wifi_not_connected_view_front_alloc(Widget* parent) {
    return reinterpret_cast<WifiNotConnectedView*>(widget_create_object(&front_class, parent));
}

WifiNotConnectedView* wifi_not_connected_view_back_alloc(Widget* parent) {
    return reinterpret_cast<WifiNotConnectedView*>(widget_create_object(&back_class, parent));
}

// The view is deleted as an LVGL object, which takes its children along; the handle is invalid
// afterwards.
void wifi_not_connected_view_free(WifiNotConnectedView* view) { widget_delete_object(&checked(view)->base.base); }

Widget* wifi_not_connected_view_get_base(WifiNotConnectedView* view) { return &checked(view)->base; }

const char* settings_wifi_help_url() { return KIVO_WIFI_HELP_URL; }
