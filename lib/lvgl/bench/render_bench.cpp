// Full-frame redraw of each display (a label, a gradient box and a Multiply overlay group over a
// screen background) beside a plain memcpy of the same frame buffer in the same run; the ratio
// is the figure to watch. It runs in the GUI task on the runtime's OS port, which paints on the
// refresh thread as the device does. Host tool: it times with the host clock.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "lv_test_support.h"
#include "lvgl.h"

namespace {

constexpr int kRuns = 2001;

void scene(lv_display_t* d, const lv_font_t* font) {
    int32_t w = lv_display_get_horizontal_resolution(d), h = lv_display_get_vertical_resolution(d);
    lv_obj_t* scr = lv_display_get_screen_active(d);
    lv_obj_set_style_bg_opa(scr, 255, 0);
    lv_obj_set_style_bg_color(scr, lv_color_hex(0x202020), 0);
    lv_obj_t* g = lv_obj_create(scr);
    lv_obj_set_size(g, w, h / 2);
    lv_obj_set_style_bg_opa(g, 255, 0);
    lv_obj_set_style_bg_color(g, lv_color_hex(0x104224), 0);
    lv_obj_set_style_bg_grad_color(g, lv_color_hex(0x16A34A), 0);
    lv_obj_set_style_bg_grad_dir(g, LV_GRAD_DIR_HOR, 0);
    lv_obj_set_style_radius(g, 3, 0);
    lv_obj_t* l = lv_label_create(scr);
    lv_label_set_text(l, "12:45 Focus 25m");
    lv_obj_set_style_text_font(l, font, 0);
    lv_obj_set_style_text_color(l, lv_color_white(), 0);
    lv_obj_set_pos(l, 1, h / 2);
    lv_obj_t* overlay = lv_obj_create(scr);
    lv_obj_set_size(overlay, w, h);
    lv_obj_set_style_blend_mode(overlay, LV_BLEND_MODE_MULTIPLY, 0);
    lv_obj_t* mask = lv_obj_create(overlay);
    lv_obj_set_size(mask, w, h);
    lv_obj_set_style_bg_opa(mask, 255, 0);
    lv_obj_set_style_bg_color(mask, lv_color_hex(0xC0A080), 0);
}

void run(const char* mode, const char* name, lv_display_t* d, uint8_t* buf, size_t size) {
    lv_display_refr_now(d);
    double render = lv_test::median_us(kRuns, [&](int) {
        lv_display_invalidate_area(d, nullptr);
        lv_display_refr_now(d);
    });
    static std::vector<uint8_t> dst(65536);
    double copy = lv_test::median_us(kRuns, [&](int) {
        std::memcpy(dst.data(), buf, size);
        asm volatile("" ::"r"(dst.data()) : "memory");  // keep the copy
    });
    std::printf("%-7s %-6s full redraw %8.2f us (%8.0f fps)   memcpy %zu B %6.3f us (%10.0f fps)   ratio %.0f\n", mode, name, render,
                1e6 / render, size, copy, 1e6 / copy, render / copy);
}

void bench(const char* mode) {
    lv_init();
    static uint8_t front_buf[72 * 16 * 3], back_buf[160 * 80];
    lv_display_t* front = lv_display_create(72, 16);
    lv_display_set_color_format(front, LV_COLOR_FORMAT_RGB888);
    lv_display_set_buffers(front, front_buf, nullptr, sizeof front_buf, LV_DISPLAY_RENDER_MODE_DIRECT);
    lv_display_t* back = lv_display_create(160, 80);
    lv_display_set_color_format(back, LV_COLOR_FORMAT_L8);
    lv_display_set_buffers(back, back_buf, nullptr, sizeof back_buf, LV_DISPLAY_RENDER_MODE_DIRECT);
    scene(front, &lv_font_tiny5_8);
    scene(back, &lv_font_ark_regular_10);
    run(mode, "front", front, front_buf, sizeof front_buf);
    run(mode, "back", back, back_buf, sizeof back_buf);
    lv_deinit();
}

}  // namespace

int main() {
    lv_test::run_on_gui_thread([] { bench("swdraw"); });
    return 0;
}
