// What the list, dialog and layout widget tests share: the library's two displays with their
// themes, the back display's main root (148 x 80, the status bar keeps the last columns), a card
// of host files with two menu icons, and short-press key events.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_fs.h"
#include "lv_test_env.h"
#include "lv_themes.h"
#include "widget.h"

// A 7 x 7 ARGB8888 ".bin" image: a diamond of `rgb`, transparent around it.
inline std::vector<uint8_t> diamond_icon(uint32_t rgb) {
    constexpr uint16_t n = 7;
    std::vector<uint8_t> bin = {LV_IMAGE_HEADER_MAGIC, LV_COLOR_FORMAT_ARGB8888, 0, 0, n, 0, n, 0, 0, 0, 0, 0};
    for(int y = 0; y < n; y++) {
        for(int x = 0; x < n; x++) {
            const bool in = std::abs(x - 3) + std::abs(y - 3) <= 3;
            bin.insert(bin.end(), {uint8_t(rgb), uint8_t(rgb >> 8), uint8_t(rgb >> 16), uint8_t(in ? 255 : 0)});
        }
    }
    return bin;
}

constexpr const char* kIconA = "/ext/icons/a.bin";
constexpr const char* kIconB = "/ext/icons/b.bin";

class ListTest : public LvTest {
protected:
    void SetUp() override {
        LvTest::SetUp();
        lv_display_set_theme(back, lv_theme_back_alloc(back));
        lv_display_set_theme(front, lv_theme_front_alloc(front));
        fs = new HostFs;
        fs->write(kIconA, diamond_icon(0xF08020));
        fs->write(kIconB, diamond_icon(0x20A0F0));
        back_main = lv_obj_create(lv_display_get_screen_active(back));
        lv_obj_set_size(back_main, 148, 80);
        lv_obj_remove_flag(back_main, LV_OBJ_FLAG_SCROLLABLE);
    }
    void TearDown() override {
        LvTest::TearDown();
        delete fs;
    }

    Widget* front_root() { return reinterpret_cast<Widget*>(lv_display_get_screen_active(front)); }
    Widget* back_root() { return reinterpret_cast<Widget*>(back_main); }
    // The root of each display, front first.
    std::vector<Widget*> roots() { return {front_root(), back_root()}; }

    HostFs* fs = nullptr;
    lv_obj_t* back_main = nullptr;
};

inline InputEvent key(InputKey k, InputType type = InputTypeShort) { return InputEvent{k, type, 0, 0}; }
inline bool press(Widget* w, InputKey k, InputType type = InputTypeShort) {
    const InputEvent e = key(k, type);
    return widget_input(w, &e);
}
inline std::string text_of(const lv_obj_t* label) { return lv_label_get_text(label); }
