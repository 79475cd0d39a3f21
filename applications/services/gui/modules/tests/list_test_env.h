// What the list, dialog and layout widget tests share: the library's two displays with their
// themes, the back display's main root (148 x 80, the status bar keeps the last columns), a card
// of host files with two menu icons, and short-press key events.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_fs.h"
#include "list_icons.h"
#include "lv_test_env.h"
#include "lv_themes.h"
#include "widget.h"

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
