// Misuse of the library that must halt the device: each case runs in the task "crasher" of the
// crash case runner, with the library's log lines on the log port (the assertion's crash is the
// library's own, lv_conf.h).
#include <kernel/host.h>

#include <cstring>

#include "crash_cases.h"
#include "lvgl.h"

namespace {

void start_library() {
    lv_log_register_print_cb([](lv_log_level_t, const char* line) { kern_console_write(line, std::strlen(line)); });
    lv_init();
}

lv_obj_t* a_label() {
    static uint8_t frame[72 * 16 * 3];
    lv_display_t* d = lv_display_create(72, 16);
    lv_display_set_buffers(d, frame, nullptr, sizeof frame, LV_DISPLAY_RENDER_MODE_DIRECT);
    return lv_label_create(lv_display_get_screen_active(d));
}

}  // namespace

CRASH_CASE(canvas_set_px_on_null, InTask) {
    start_library();
    lv_canvas_set_px(nullptr, 0, 0, lv_color_white(), LV_OPA_COVER);
}
CRASH_CASE(canvas_fill_bg_on_null, InTask) {
    start_library();
    lv_canvas_fill_bg(nullptr, lv_color_white(), LV_OPA_COVER);
}
CRASH_CASE(canvas_init_layer_on_null, InTask) {
    start_library();
    lv_layer_t layer;
    lv_canvas_init_layer(nullptr, &layer);
}
CRASH_CASE(canvas_get_draw_buf_on_null, InTask) {
    start_library();
    lv_canvas_get_draw_buf(nullptr);
}
CRASH_CASE(canvas_set_px_on_a_label, InTask) {
    start_library();
    lv_canvas_set_px(a_label(), 0, 0, lv_color_white(), LV_OPA_COVER);
}
CRASH_CASE(obj_add_flag_on_null, InTask) {
    start_library();
    lv_obj_add_flag(nullptr, LV_OBJ_FLAG_HIDDEN);
}
CRASH_CASE(style_init_on_null, InTask) {
    start_library();
    lv_style_init(nullptr);
}
