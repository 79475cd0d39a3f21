// What the drawing widget tests share: a fresh library per test with the two displays, their
// themes and the GUI's back Main root (148 x 80 at the top left), the storage driver over a test
// card holding the fixtures of gen_widget_fixtures.py, and readers of the frame buffers. The
// tests' main (drawing_test_main.cpp) runs every test in the GUI's thread with the storage and
// Lottie services and the real-time clock running.
#pragma once

#include <gtest/gtest.h>
#include <lv_fs_storage.h>
#include <lv_themes.h>
#include <storage.h>

#include <string>

#include "drawing_scenes.h"
#include "golden.h"
#include "lv_test_env.h"
#include "storage_test_support.h"
#include "widget.h"

extern Storage* g_storage;

class DrawingTest : public LvTest {
protected:
    void SetUp() override {
        LvTest::SetUp();
        lv_storage_driver_init();
        lv_display_set_theme(front, lv_theme_front_alloc(front));
        lv_display_set_theme(back, lv_theme_back_alloc(back));
        front_main = reinterpret_cast<Widget*>(lv_display_get_screen_active(front));
        lv_obj_t* back_root = lv_obj_create(lv_display_get_screen_active(back));
        lv_obj_set_size(back_root, 148, 80);
        lv_obj_remove_flag(back_root, LV_OBJ_FLAG_SCROLLABLE);
        lv_obj_remove_flag(lv_display_get_screen_active(front), LV_OBJ_FLAG_SCROLLABLE);
        lv_obj_remove_flag(lv_display_get_screen_active(back), LV_OBJ_FLAG_SCROLLABLE);
        back_main = reinterpret_cast<Widget*>(back_root);
    }

    // The fixture `name` on the card, under /ext/widgets.
    static std::string on_card(const char* name) {
        const std::string path = std::string("/ext/widgets/") + name;
        storage_simply_mkdir(g_storage, "/ext/widgets");
        EXPECT_TRUE(storage_test::write_file(g_storage, path, fixture(name))) << name;
        return path;
    }
    static std::string fixture(const char* name);

    // Both displays refreshed now.
    void refresh() {
        lv_display_refr_now(front);
        lv_display_refr_now(back);
    }
    uint32_t front_rgb(int x, int y) const {
        const uint8_t* p = front_buf + (y * 72 + x) * 3;
        return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
    }
    uint8_t back_grey(int x, int y) const { return back_buf[y * 160 + x]; }
    std::string golden(const char* name, lv_display_t* disp, const GoldenOnPurpose& on_purpose = {}) {
        return golden_check_in(WIDGETS_GOLDEN_DIR, name, disp, on_purpose);
    }

    Widget* front_main = nullptr;
    Widget* back_main = nullptr;
};
