/*
 * Draws the pairing code for the front and back displays as two widget classes that share one
 * instance struct. Each constructor lays out a lock picture and a code box, and code_parts fills
 * the box with a label and a spinner; the back one adds a hint with the web site. A view starts
 * with the code hidden, and link_pin_view_set_state then switches between spinner and code. The
 * functions take no GUI lock, so the caller must hold it.
 */
#include "link_pin_view.h"

#include <anim_image.h>
#include <gui.h>
#include <plain_box.h>
#include <widget_class.h>

#include <zelk/core/check.h>

// base must stay first: view_of turns the LVGL object's pointer into the view's by a cast alone.
struct LinkPinView {
    Widget base;
    // The label and the spinner are children of the code box, so they go when the view's object is
    // deleted and get no free of their own.
    lv_obj_t* code_label;
    AnimImage* loading_spinner;
};

namespace {

constexpr char kSpinner[] = "/ext/apps_assets/settings/animations/spinner_front_8x8.anim";
constexpr char kFrontLock[] = "/ext/apps_assets/account_settings/images/lock_front_12x12.bin";
constexpr char kBackLock[] = "/ext/apps_assets/account_settings/images/lock_back_11x11.bin";
constexpr int32_t kCodeBoxWidth = 36;
constexpr int32_t kBackRowHeight = 13;
constexpr uint32_t kHintColor = 0x888888;

LinkPinView* view_of(lv_obj_t* obj) { return reinterpret_cast<LinkPinView*>(obj); }

lv_obj_t* image(lv_obj_t* parent, const char* path, lv_align_t align, int32_t y) {
    lv_obj_t* img = lv_image_create(parent);
    lv_image_set_src(img, path);
    lv_obj_align(img, align, 0, y);
    return img;
}

// The code box's parts: the PIN label (hidden at first) and the spinner, 4 pixels left of the
// centre.
void code_parts(LinkPinView* view, lv_obj_t* box, lv_align_t label_align, int32_t label_y) {
    view->code_label = lv_label_create(box);
    lv_label_set_text(view->code_label, "");
    lv_obj_set_style_text_color(view->code_label, lv_color_white(), LV_PART_MAIN);
    lv_obj_set_style_text_font(view->code_label, &lv_font_qf_7x10, LV_PART_MAIN);
    lv_obj_align(view->code_label, label_align, 0, label_y);
    lv_obj_add_flag(view->code_label, LV_OBJ_FLAG_HIDDEN);
    // The box is passed as a Widget by a cast, which holds only while a Widget begins with its
    // lv_obj_t.
    view->loading_spinner = anim_image_alloc(reinterpret_cast<Widget*>(box));
    lv_obj_t* spinner = &anim_image_get_base(view->loading_spinner)->base;
    lv_obj_align(spinner, LV_ALIGN_CENTER, -4, 0);
    anim_image_set_source(view->loading_spinner, kSpinner);
}

void front_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    widget_lvgl_constructor(&widget_lvgl_class, obj);
    LinkPinView* view = view_of(obj);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_style_pad_all(obj, 0, LV_PART_MAIN);
    lv_obj_set_style_pad_column(obj, 2, LV_PART_MAIN);
    lv_obj_set_layout(obj, LV_LAYOUT_FLEX);
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_ROW);
    lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);

    lv_obj_t* lock_box = settings_plain_box(obj);
    // On a row 72 pixels wide the lock gets 33 % = 23 pixels, then come the gap of 2 and the code
    // box of 36: 61 in all, so the row has room for them.
    lv_obj_set_size(lock_box, LV_PCT(33), LV_SIZE_CONTENT);
    image(lock_box, kFrontLock, LV_ALIGN_RIGHT_MID, 0);
    lv_obj_t* code_box = settings_plain_box(obj);
    lv_obj_set_size(code_box, kCodeBoxWidth, LV_PCT(100));
    code_parts(view, code_box, LV_ALIGN_LEFT_MID, 0);
}

void back_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    widget_lvgl_constructor(&widget_lvgl_class, obj);
    LinkPinView* view = view_of(obj);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_scrollbar_mode(obj, LV_SCROLLBAR_MODE_OFF);
    lv_obj_set_style_pad_all(obj, 0, LV_PART_MAIN);
    lv_obj_set_style_pad_row(obj, 5, LV_PART_MAIN);
    lv_obj_set_layout(obj, LV_LAYOUT_FLEX);
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_COLUMN);
    lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);

    lv_obj_t* row = settings_plain_box(obj);
    lv_obj_set_size(row, LV_PCT(100), LV_PCT(40));
    lv_obj_set_style_pad_column(row, 3, LV_PART_MAIN);
    lv_obj_set_layout(row, LV_LAYOUT_FLEX);
    lv_obj_set_flex_flow(row, LV_FLEX_FLOW_ROW);
    // Both boxes are equally high and sit at the row's bottom; the offsets -1 and 1 below then
    // raise the lock and lower the code by one pixel.
    lv_obj_set_flex_align(row, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_END, LV_FLEX_ALIGN_END);
    lv_obj_t* lock_box = settings_plain_box(row);
    lv_obj_set_size(lock_box, LV_PCT(40), kBackRowHeight);
    image(lock_box, kBackLock, LV_ALIGN_BOTTOM_RIGHT, -1);
    lv_obj_t* code_box = settings_plain_box(row);
    lv_obj_set_size(code_box, kCodeBoxWidth, kBackRowHeight);
    code_parts(view, code_box, LV_ALIGN_BOTTOM_LEFT, 1);

    lv_obj_t* hint = lv_label_create(obj);
    lv_label_set_text_fmt(hint, "Enter this code on\n%s", account_settings_web_site());
    lv_obj_set_style_text_color(hint, lv_color_hex(kHintColor), LV_PART_MAIN);
    lv_obj_set_style_text_align(hint, LV_TEXT_ALIGN_CENTER, LV_PART_MAIN);
    // Takes the height that the row and the gap leave, so the hint fills the rest whatever the
    // display's height.
    lv_obj_set_flex_grow(hint, 1);
}

// The instance size must be that of LinkPinView, or the members after base would lie outside the
// object's memory.
const lv_obj_class_t front_class = widget_module_class("widget-link-pin-view-front", sizeof(LinkPinView), LV_PCT(100),
                                                       LV_PCT(100), {front_constructor});
const lv_obj_class_t back_class =
    widget_module_class("widget-link-pin-view-back", sizeof(LinkPinView), LV_PCT(100), LV_PCT(100), {back_constructor});

LinkPinView* checked(LinkPinView* view) {
    zelk_check(view);
    return view;
}

}  // namespace

LinkPinView* link_pin_view_front_alloc(Widget* parent) {
    zelk_check(parent);
    return reinterpret_cast<LinkPinView*>(widget_create_object(&front_class, parent));
}

LinkPinView* link_pin_view_back_alloc(Widget* parent) {
    zelk_check(parent);
    return reinterpret_cast<LinkPinView*>(widget_create_object(&back_class, parent));
}

void link_pin_view_free(LinkPinView* view) { widget_delete_object(&checked(view)->base.base); }

Widget* link_pin_view_get_base(LinkPinView* view) { return &checked(view)->base; }

// NULL means waiting and shows the spinner; any other pin is shown as it is, so an empty string
// gives a blank box. The label copies the text, so pin need only last for the call.
void link_pin_view_set_state(LinkPinView* view, const char* pin) {
    checked(view);
    lv_obj_t* spinner = &anim_image_get_base(view->loading_spinner)->base;
    if(pin) {
        // A hidden animation still reads its frames; stopping it closes the file.
        anim_image_stop(view->loading_spinner);
        lv_obj_add_flag(spinner, LV_OBJ_FLAG_HIDDEN);
        lv_label_set_text(view->code_label, pin);
        lv_obj_remove_flag(view->code_label, LV_OBJ_FLAG_HIDDEN);
    } else {
        lv_obj_add_flag(view->code_label, LV_OBJ_FLAG_HIDDEN);
        lv_label_set_text(view->code_label, "");
        lv_obj_remove_flag(spinner, LV_OBJ_FLAG_HIDDEN);
        anim_image_start(view->loading_spinner);
    }
}

const char* account_settings_web_site() { return KIVO_ACCOUNT_WEB_SITE; }
