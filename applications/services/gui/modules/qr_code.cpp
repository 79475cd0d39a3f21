#include "qr_code.h"

#include <zelk/core/check.h>
#include <zelk/core/log.h>

#include <cstring>

#include "load_error_image.h"
#include "widget_class.h"

#define TAG "QRCode"

struct QRCode {
    Widget base;
    lv_obj_t* qr_code;
};

namespace {

// The themes style the symbol by this class.
const lv_obj_class_t qr_code_qr_class = widget_part_class(&lv_qrcode_class, "qr_code-qr");

void qr_code_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    widget_lvgl_constructor(&widget_lvgl_class, obj);
    auto* q = reinterpret_cast<QRCode*>(obj);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    q->qr_code = lv_obj_class_create_obj(&qr_code_qr_class, obj);
    lv_obj_class_init_obj(q->qr_code);
}

const lv_obj_class_t qr_code_class =
    widget_module_class("widget-qr_code", sizeof(QRCode), LV_SIZE_CONTENT, LV_SIZE_CONTENT, {qr_code_constructor});

QRCode* checked(QRCode* qr_code) {
    zelk_check(qr_code);
    return qr_code;
}

}  // namespace

QRCode* qr_code_alloc(Widget* parent) {
    return reinterpret_cast<QRCode*>(widget_create_object(&qr_code_class, parent));
}

void qr_code_free(QRCode* qr_code) { widget_delete_object(&checked(qr_code)->base.base); }

Widget* qr_code_get_base(QRCode* qr_code) { return &checked(qr_code)->base; }

void qr_code_set_size(QRCode* qr_code, int32_t size) { lv_qrcode_set_size(checked(qr_code)->qr_code, size); }

void qr_code_set_data(QRCode* qr_code, const char* data) {
    QRCode* q = checked(qr_code);
    zelk_check(data);
    // The symbol's own pixels again, in case the error picture stands in for them.
    lv_canvas_set_draw_buf(q->qr_code, lv_canvas_get_draw_buf(q->qr_code));
    const size_t length = std::strlen(data);
    if(lv_qrcode_update(q->qr_code, data, uint32_t(length)) == LV_RESULT_OK) return;
    // Texts come from settings and the network; one too long for any symbol is not worth a halt.
    ZELK_LOG_E(TAG, "Cannot encode %zu bytes", length);
    lv_image_set_src(q->qr_code, widget_load_error_image());
}
