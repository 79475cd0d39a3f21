/*
 * Defines an LVGL widget class whose constructor builds the whole card at once and keeps pointers
 * to the parts in the view struct. The public calls check the handle first, then hand out the
 * base, delete the object or change the logo and the two codes. Layout is set once, in the
 * constructor, so later calls replace content without placing anything again.
 */
#include "matter_code_view.h"

#include <gui.h>
#include <qr_code.h>
#include <widget_class.h>

#include <zelk/core/check.h>

struct MatterCodeView {
    // Must stay the first member: the casts between lv_obj_t, Widget and MatterCodeView rely on
    // all three starting at one address.
    Widget base;
    lv_obj_t* logo;
    lv_obj_t* wordmark;
    lv_obj_t* man_title;
    lv_obj_t* man_code;
    QRCode* qr_code;
};

namespace {

constexpr int32_t kPadding = 6;
constexpr int32_t kRadius = 4;
constexpr int32_t kWordmarkX = 19;       // from the card's left edge
constexpr int32_t kManTitleBottom = 11;  // the title's bottom above the manual code's
constexpr int32_t kQrSide = 50;
constexpr uint32_t kTitleGrey = 0x444444;

lv_obj_t* label(lv_obj_t* parent, const char* text, GuiFont font, lv_color_t colour) {
    lv_obj_t* l = lv_label_create(parent);
    lv_label_set_text(l, text);
    lv_obj_set_style_text_font(l, gui_font_to_lvgl(font), LV_PART_MAIN);
    lv_obj_set_style_text_color(l, colour, LV_PART_MAIN);
    return l;
}

void constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    widget_lvgl_constructor(&widget_lvgl_class, obj);
    auto* view = reinterpret_cast<MatterCodeView*>(obj);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_scrollbar_mode(obj, LV_SCROLLBAR_MODE_OFF);
    lv_obj_set_style_bg_color(obj, lv_color_white(), LV_PART_MAIN);
    lv_obj_set_style_bg_opa(obj, LV_OPA_COVER, LV_PART_MAIN);
    lv_obj_set_style_radius(obj, kRadius, LV_PART_MAIN);
    lv_obj_set_style_pad_all(obj, kPadding, LV_PART_MAIN);

    view->logo = lv_image_create(obj);
    lv_obj_align(view->logo, LV_ALIGN_TOP_LEFT, 0, 0);
    view->wordmark = label(obj, "matter", GuiFontArkRegular10, lv_color_black());
    // LVGL aligns to the area inside the padding, so the padding is taken off: 19 - 6 = 13.
    lv_obj_align(view->wordmark, LV_ALIGN_TOP_LEFT, kWordmarkX - kPadding, 0);
    view->man_code = label(obj, "", GuiFontArkNumeralsCondensed10, lv_color_black());
    lv_obj_align(view->man_code, LV_ALIGN_BOTTOM_LEFT, 0, 0);
    view->man_title = label(obj, "Manual code", GuiFontArkRegular10, lv_color_hex(kTitleGrey));
    // A negative y offset moves up from the bottom edge, which leaves room for the code below the
    // title.
    lv_obj_align(view->man_title, LV_ALIGN_BOTTOM_LEFT, 0, -kManTitleBottom);

    view->qr_code = qr_code_alloc(reinterpret_cast<Widget*>(obj));
    qr_code_set_size(view->qr_code, kQrSide);
    lv_obj_align(&qr_code_get_base(view->qr_code)->base, LV_ALIGN_RIGHT_MID, 0, 0);
}

// The instance size makes room for the whole view struct, into which the constructor writes its
// pointers.
const lv_obj_class_t matter_code_view_class =
    widget_module_class("widget-matter-code-view", sizeof(MatterCodeView), LV_PCT(100), LV_PCT(100), {constructor});

// Returns its argument, so that the check can stand inside an expression ahead of the first
// dereference.
MatterCodeView* checked(MatterCodeView* view) {
    zelk_check(view);
    return view;
}

}  // namespace

MatterCodeView* matter_code_view_alloc(Widget* parent) {
    return reinterpret_cast<MatterCodeView*>(widget_create_object(&matter_code_view_class, parent));
}

void matter_code_view_free(MatterCodeView* view) { widget_delete_object(&checked(view)->base.base); }

Widget* matter_code_view_get_base(MatterCodeView* view) { return &checked(view)->base; }

void matter_code_view_set_logo_path(MatterCodeView* view, const char* path) {
    zelk_check(path);
    lv_image_set_src(checked(view)->logo, path);
}

void matter_code_view_set_codes(MatterCodeView* view, const char* qr_text, const char* manual_text) {
    MatterCodeView* v = checked(view);
    zelk_check(qr_text && manual_text);
    qr_code_set_data(v->qr_code, qr_text);
    lv_label_set_text(v->man_code, manual_text);
}
