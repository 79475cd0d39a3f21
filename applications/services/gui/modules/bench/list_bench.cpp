// A full back-display menu screen (six icon rows, one focused) built with the menu widget, beside
// the same picture built directly from the graphics library's objects with local styles, in the
// same run: full redraws, and building plus the first frame. The ratios are the widget layer's
// cost. Both frames are compared byte for byte first, so the two scenes are the same picture.
// Host tool: it times with the host clock, in the GUI task on the runtime's OS port.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "host_fs.h"
#include "lv_test_support.h"
#include "lv_themes.h"
#include "lvgl.h"
#include "menu.h"

namespace {

constexpr int kRuns = 1001;
constexpr const char* kIcon = "/ext/icons/row.bin";
constexpr const char* kRows[][2] = {{"Wi-Fi", "Home"},  {"Sound", "On"},    {"Timer", "25 m"},
                                    {"Light", nullptr}, {"Clock", nullptr}, {"About", nullptr}};

std::vector<uint8_t> icon_bin() {
    std::vector<uint8_t> bin = {LV_IMAGE_HEADER_MAGIC, LV_COLOR_FORMAT_ARGB8888, 0, 0, 7, 0, 7, 0, 0, 0, 0, 0};
    for(int y = 0; y < 7; y++)
        for(int x = 0; x < 7; x++)
            bin.insert(bin.end(), {0x20, 0x80, 0xF0, uint8_t(std::abs(x - 3) + std::abs(y - 3) <= 3 ? 255 : 0)});
    return bin;
}

// The back display's main root: 148 x 80, the status bar keeps the last columns.
lv_obj_t* main_root(lv_display_t* d) {
    lv_obj_t* root = lv_obj_create(lv_display_get_screen_active(d));
    lv_obj_set_size(root, 148, 80);
    lv_obj_remove_flag(root, LV_OBJ_FLAG_SCROLLABLE);
    return root;
}

void widget_scene(lv_obj_t* root) {
    Menu* menu = menu_alloc(reinterpret_cast<Widget*>(root));
    for(uint32_t i = 0; i < std::size(kRows); i++)
        menu_add_item(menu, kRows[i][0], kRows[i][1], kIcon, i, nullptr, nullptr);
    menu_set_selected_item_index(menu, 1);
}

lv_obj_t* plain_label(lv_obj_t* parent, const char* text) {
    lv_obj_t* l = lv_label_create(parent);
    lv_label_set_text(l, text);
    return l;
}

// The same picture from plain objects: what the back theme gives the menu's classes, set as
// local styles.
void direct_scene(lv_obj_t* root) {
    lv_obj_t* list = lv_obj_create(root);
    lv_obj_set_size(list, LV_PCT(100), LV_PCT(100));
    lv_obj_set_scrollbar_mode(list, LV_SCROLLBAR_MODE_OFF);
    lv_obj_set_layout(list, LV_LAYOUT_FLEX);
    lv_obj_set_flex_flow(list, LV_FLEX_FLOW_COLUMN);
    lv_obj_set_style_pad_left(list, 2, 0);
    lv_obj_set_style_pad_top(list, 2, 0);
    lv_obj_set_style_pad_right(list, 8, 0);
    lv_obj_set_style_pad_row(list, 2, 0);
    for(uint32_t i = 0; i < std::size(kRows); i++) {
        const bool focused = i == 1;
        lv_obj_t* row = lv_obj_create(list);
        lv_obj_set_size(row, LV_PCT(100), LV_SIZE_CONTENT);
        lv_obj_remove_flag(row, LV_OBJ_FLAG_SCROLLABLE);
        lv_obj_set_layout(row, LV_LAYOUT_FLEX);
        lv_obj_set_flex_flow(row, LV_FLEX_FLOW_ROW);
        lv_obj_set_style_flex_cross_place(row, LV_FLEX_ALIGN_CENTER, 0);
        lv_obj_set_style_pad_left(row, 3, 0);
        lv_obj_set_style_pad_right(row, 3, 0);
        lv_obj_set_style_pad_top(row, 2, 0);
        lv_obj_set_style_pad_bottom(row, 1, 0);
        lv_obj_set_style_radius(row, 4, 0);
        lv_obj_set_style_text_font(row, &lv_font_ark_regular_10, 0);
        lv_obj_set_style_text_color(row, lv_color_hex(focused ? 0x000000 : 0xAAAAAA), 0);
        if(focused) {
            lv_obj_set_style_bg_opa(row, LV_OPA_COVER, 0);
            lv_obj_set_style_bg_color(row, lv_color_white(), 0);
        }
        lv_obj_t* icon = lv_image_create(row);
        lv_image_set_src(icon, kIcon);
        lv_obj_set_style_margin_right(icon, 6, 0);
        lv_obj_set_style_image_recolor(icon, lv_color_hex(focused ? 0x000000 : 0xAAAAAA), 0);
        lv_obj_set_style_image_recolor_opa(icon, LV_OPA_COVER, 0);
        lv_obj_set_flex_grow(plain_label(row, kRows[i][0]), 1);
        lv_obj_t* sub = plain_label(row, kRows[i][1] ? kRows[i][1] : "");
        lv_label_set_long_mode(sub, LV_LABEL_LONG_MODE_CLIP);
        lv_obj_t* arrow = plain_label(row, kRows[i][1] ? ">" : "");
        lv_obj_set_style_pad_top(arrow, 1, 0);
        lv_obj_set_style_pad_left(arrow, 1, 0);
        lv_obj_set_style_text_font(arrow, &lv_font_tiny5_8, 0);
        if(!focused) {
            lv_obj_set_style_text_opa(sub, LV_OPA_TRANSP, 0);
            lv_obj_set_style_text_opa(arrow, LV_OPA_TRANSP, 0);
        }
    }
    // The menu scrolls to the row it is told to select.
    lv_obj_update_layout(list);
    lv_obj_scroll_to_y(list, lv_obj_get_y(lv_obj_get_child(list, 1)), LV_ANIM_OFF);
}

struct Figures {
    double redraw_us;
    double build_us;
};

Figures measure(lv_display_t* d, void (*scene)(lv_obj_t*), std::vector<uint8_t>* frame) {
    lv_obj_t* root = main_root(d);
    scene(root);
    lv_display_refr_now(d);
    lv_draw_buf_t* buf = lv_display_get_buf_active(d);
    frame->assign(buf->data, buf->data + buf->data_size);
    Figures f;
    f.redraw_us = lv_test::median_us(kRuns, [&](int) {
        lv_display_invalidate_area(d, nullptr);
        lv_display_refr_now(d);
    });
    lv_obj_delete(root);
    f.build_us = lv_test::median_us(kRuns, [&](int) {
        lv_obj_t* r = main_root(d);
        scene(r);
        lv_display_refr_now(d);
        lv_obj_delete(r);
    });
    return f;
}

void bench() {
    lv_init();
    HostFs fs;
    fs.write(kIcon, icon_bin());
    static uint8_t back_buf[160 * 80];
    lv_display_t* back = lv_display_create(160, 80);
    lv_display_set_color_format(back, LV_COLOR_FORMAT_L8);
    lv_display_set_buffers(back, back_buf, nullptr, sizeof back_buf, LV_DISPLAY_RENDER_MODE_DIRECT);
    lv_display_set_theme(back, lv_theme_back_alloc(back));

    std::vector<uint8_t> widget_frame, direct_frame;
    const Figures w = measure(back, widget_scene, &widget_frame);
    const Figures p = measure(back, direct_scene, &direct_frame);
    size_t differ = 0;
    for(size_t i = 0; i < widget_frame.size(); i++) differ += widget_frame[i] != direct_frame[i];
    if(const char* dump = std::getenv("LIST_BENCH_DUMP")) {
        FILE* f = std::fopen(dump, "wb");
        std::fwrite(widget_frame.data(), 1, widget_frame.size(), f);
        std::fwrite(direct_frame.data(), 1, direct_frame.size(), f);
        std::fclose(f);
    }
    std::printf("back menu screen (6 rows, 148 x 80): frames %s (%zu of %zu pixels differ)\n",
                differ ? "DIFFER" : "identical", differ, widget_frame.size());
    std::printf("full redraw        menu widget %8.2f us   library objects %8.2f us   ratio %.2f\n", w.redraw_us,
                p.redraw_us, w.redraw_us / p.redraw_us);
    std::printf("build + 1st frame  menu widget %8.2f us   library objects %8.2f us   ratio %.2f\n", w.build_us,
                p.build_us, w.build_us / p.build_us);
    lv_deinit();
}

}  // namespace

int main() {
    lv_test::run_on_gui_thread(bench);
    return 0;
}
