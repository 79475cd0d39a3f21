// Test fixture: a fresh library per test, with the two displays of the device and a tick that only
// the test moves. Tests run in the GUI task on the runtime's OS port (lv_test_main.cpp), so the
// draw unit paints on its "swdraw" worker as on the device.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "lvgl.h"

class LvTest : public ::testing::Test {
protected:
    void SetUp() override {
        lv_init();
        front = lv_display_create(72, 16);
        lv_display_set_color_format(front, LV_COLOR_FORMAT_RGB888);
        lv_display_set_buffers(front, front_buf, nullptr, sizeof front_buf, LV_DISPLAY_RENDER_MODE_DIRECT);
        back = lv_display_create(160, 80);
        lv_display_set_color_format(back, LV_COLOR_FORMAT_L8);
        lv_display_set_buffers(back, back_buf, nullptr, sizeof back_buf, LV_DISPLAY_RENDER_MODE_DIRECT);
    }
    void TearDown() override { lv_deinit(); }

    // One GUI tick: 8 ms later, then a handler pass.
    static void tick(uint32_t ms = 8) {
        lv_tick_inc(ms);
        lv_timer_handler();
    }
    static void run_for(uint32_t ms) {
        for (uint32_t t = 0; t < ms; t += 8) tick();
    }

    lv_display_t* front = nullptr;
    lv_display_t* back = nullptr;
    uint8_t front_buf[72 * 16 * 3] = {};
    uint8_t back_buf[160 * 80] = {};
};

inline lv_area_t area(int32_t x1, int32_t y1, int32_t x2, int32_t y2) { return lv_area_t{x1, y1, x2, y2}; }
// Points a live image descriptor at pixels the test owns; stride 0 means width x bytes per pixel.
inline void image_dsc_set(lv_image_dsc_t* d, lv_color_format_t cf, uint32_t w, uint32_t h, uint32_t stride, const uint8_t* data,
                          uint32_t data_size) {
    d->header.magic = LV_IMAGE_HEADER_MAGIC;
    d->header.cf = cf;
    d->header.w = w;
    d->header.h = h;
    d->header.stride = stride;
    d->data = data;
    d->data_size = data_size;
}
inline bool operator==(const lv_area_t& a, const lv_area_t& b) { return a.x1 == b.x1 && a.y1 == b.y1 && a.x2 == b.x2 && a.y2 == b.y2; }
inline std::ostream& operator<<(std::ostream& os, const lv_area_t& a) {
    return os << "(" << a.x1 << "," << a.y1 << ")-(" << a.x2 << "," << a.y2 << ")";
}
