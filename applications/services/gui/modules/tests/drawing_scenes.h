// The drawing widgets' golden scenes, each built on one display's root: drawn by the library alone
// in the widgets' own tests, and through the GUI service onto the panel models
// (drawing_panels_test.cpp), both against the same golden frames. The pictures are the fixtures
// of gen_widget_fixtures.py, which each test puts under /ext/widgets on its card.
#pragma once

#include <zelk_hal_rtc.h>

#include <ctime>
#include <functional>
#include <string>

#include "canvas.h"
#include "countdown.h"
#include "image.h"
#include "label.h"
#include "progress_bar.h"
#include "qr_code.h"
#include "snap_image.h"
#include "title_card.h"

inline Color rgb(uint32_t hex) { return Color{uint8_t(hex), uint8_t(hex >> 8), uint8_t(hex >> 16), 0xFF}; }

inline std::string widget_card_path(const char* name) { return std::string("/ext/widgets/") + name; }
// The fixtures the scenes show.
inline const char* const kSceneFixtures[] = {"icon_12x12.bin", "icon_12x12.png"};

// Back: one label per long mode, 80 px wide and one line high, and the theme's three font sizes
// beside a font set by name. Its scrolling labels are shown a quarter of their way (496 ms).
constexpr const char* kLongModeText = "Take a short break now";
inline void label_modes_scene(Widget* root) {
    const LabelLongContentMode modes[] = {LabelLongContentModeDots, LabelLongContentModeScroll,
                                          LabelLongContentModeScrollCircular, LabelLongContentModeClip,
                                          LabelLongContentModeWrap};
    for(int i = 0; i < 5; i++) {
        Label* l = label_alloc(root);
        label_set_text(l, kLongModeText);
        label_set_text_color(l, rgb(0xFFFFFF));
        widget_set_pos(label_get_base(l), 2, 1 + 13 * i);
        widget_set_width(label_get_base(l), 80);
        if(modes[i] != LabelLongContentModeWrap) widget_set_height(label_get_base(l), 12);
        label_set_long_content_mode(l, modes[i], 2000);
    }
    const LabelFontSize sizes[] = {LabelFontSizeSmall, LabelFontSizeNormal, LabelFontSizeLarge};
    for(int i = 0; i < 3; i++) {
        Label* l = label_alloc(root);
        label_set_text(l, "Ab12");
        label_set_text_font_size(l, sizes[i]);
        widget_set_pos(label_get_base(l), 100, 1 + 13 * i);
    }
    Label* named = label_alloc(root);
    label_set_text(named, "Ab12");
    label_set_font(named, GuiFontQf7x10);
    label_set_text_align(named, TextAlignRight);
    widget_set_width(label_get_base(named), 46);
    widget_set_pos(label_get_base(named), 100, 45);
}
constexpr uint32_t kLabelScrollShownAtMs = 496;

// Front: the theme's three font sizes in three colours.
inline void label_sizes_scene(Widget* root) {
    const LabelFontSize sizes[] = {LabelFontSizeSmall, LabelFontSizeNormal, LabelFontSizeLarge};
    for(int i = 0; i < 3; i++) {
        Label* l = label_alloc(root);
        label_set_text(l, i == 2 ? "25" : "Ab");
        label_set_text_font_size(l, sizes[i]);
        label_set_text_color(l, rgb(i == 0 ? 0xFF4040 : i == 1 ? 0x40FF40 : 0x4080FF));
        widget_set_pos(label_get_base(l), 20 * i, 2);
    }
}

// Back: every font of the GUI's list, one label each in two columns, with characters it has (the
// numeral fonts have digits and a few signs only).
inline void label_every_font_scene(Widget* root) {
    // clang-format off
    const struct {
        GuiFont font;
        const char* text;
    } lines[] = {
        {GuiFontArkRegular20, "Ab12:"},           {GuiFontArkRegular10, "Ab12: ok"},
        {GuiFontQf7x10, "Ab12: ok"},               {GuiFontCubic12, "Ab12: ok"},
        {GuiFontQf5x7, "Ab12: ok"},                {GuiFontQf5x7CondensedNumerals, "Ab12:45"},
        {GuiFontQf4x5, "Ab12: ok"},                {GuiFontTiny5_8, "Ab12: ok"},
        {GuiFontTiny6, "Ab12: ok"},                {GuiFontArkNumeralsRegular10, "1h25m"},
        {GuiFontArkNumeralsCondensed10, "-1.5/12:45"}, {GuiFontArkNumeralsSmall10, "12:45"},
        {GuiFontSomybmp7, "12/45"},
    };
    // clang-format on
    int32_t y = 0;
    for(size_t i = 0; i < sizeof lines / sizeof lines[0]; i++) {
        if(i == 5) y = 0;  // the second column
        Label* l = label_alloc(root);
        label_set_font(l, lines[i].font);
        label_set_text(l, lines[i].text);
        label_set_text_color(l, rgb(0xFFFFFF));
        widget_set_pos(label_get_base(l), i < 5 ? 2 : 76, y);
        y += gui_font_to_lvgl(lines[i].font)->line_height + 2;
    }
}

// A ".bin" picture, a PNG and a file that is not there (the load-error picture), in a row.
inline void image_scene(Widget* root) {
    const int step = lv_display_get_vertical_resolution(lv_obj_get_display(&root->base)) == 16 ? 20 : 30;
    const std::string sources[] = {widget_card_path("icon_12x12.bin"), widget_card_path("icon_12x12.png"),
                                   widget_card_path("none.png")};
    for(int i = 0; i < 3; i++) {
        Image* image = image_alloc(root);
        image_set_source(image, sources[i].c_str());
        widget_set_pos(image_get_base(image), 2 + i * step, 2);
    }
}

// Countdowns begun against one second of the clock (a begin that straddles a second is made
// again); the texts hold until the clock's next second. Front: 90 s left with and without hours;
// back: the same with hours, three days since and 300 hours left.
inline void countdown_scene(Widget* root) {
    const bool front = lv_display_get_vertical_resolution(lv_obj_get_display(&root->base)) == 16;
    struct Begin {
        int64_t offset;
        CountdownDirection direction;
        CountdownShowHour hours;
        uint32_t colour;  // 0: the theme's
        int32_t y;
    };
    const Begin front_begins[] = {
        {90, CountdownDirectionTimeLeft, CountdownShowHourWhenNonZero, 0xFFFFFF, 0},
        {90, CountdownDirectionTimeLeft, CountdownShowHourAlways, 0xFF8000, 8},
    };
    const Begin back_begins[] = {
        {90, CountdownDirectionTimeLeft, CountdownShowHourAlways, 0xFFFFFF, 0},
        {-3 * 86400, CountdownDirectionTimeSince, CountdownShowHourWhenNonZero, 0, 20},
        {300 * 3600, CountdownDirectionTimeLeft, CountdownShowHourWhenNonZero, 0, 40},
    };
    const Begin* begins = front ? front_begins : back_begins;
    const int count = front ? 2 : 3;
    Countdown* shown[3];
    for(int i = 0; i < count; i++) {
        shown[i] = countdown_alloc(root);
        if(begins[i].colour) countdown_set_text_color(shown[i], rgb(begins[i].colour));
        if(begins[i].y) widget_set_pos(countdown_get_base(shown[i]), 0, begins[i].y);
    }
    for(;;) {
        const time_t at = zelk_hal_rtc_get_timestamp();
        for(int i = 0; i < count; i++)
            countdown_begin(shown[i], time_t(at + begins[i].offset), begins[i].direction, begins[i].hours);
        if(zelk_hal_rtc_get_timestamp() == at) break;
    }
}

// Front: a 30 x 12 canvas at (20, 2) with a filled rectangle, in a nested layer an outlined one,
// and a yellow two-pixel outline; rendered at the outermost end. `after_inner_end` runs between
// the inner and the outer end.
inline Canvas* canvas_front_scene(Widget* root, const std::function<void(Canvas*)>& after_inner_end = {}) {
    Canvas* c = canvas_alloc(root, 30, 12);
    widget_set_pos(canvas_get_base(c), 20, 2);
    canvas_set_line_color(c, rgb(0xFF0000));
    canvas_set_fill_color(c, rgb(0x0000FF));
    canvas_set_line_width(c, 1);
    canvas_draw_begin(c);
    canvas_draw_rect(c, 1, 1, 10, 8, true);
    canvas_draw_begin(c);
    canvas_draw_rect(c, 14, 2, 6, 6, false);
    canvas_draw_end(c);
    if(after_inner_end) after_inner_end(c);
    canvas_set_line_width(c, 2);
    canvas_set_line_color(c, rgb(0xFFFF00));
    canvas_draw_rect(c, 22, 1, 7, 10, false);
    canvas_draw_end(c);
    return c;
}

// Back: a 60 x 40 canvas at (10, 10) filled dark grey, two rectangles in a layer, and a line
// drawn straight into its buffer.
inline Canvas* canvas_back_scene(Widget* root) {
    Canvas* c = canvas_alloc(root, 60, 40);
    widget_set_pos(canvas_get_base(c), 10, 10);
    canvas_set_fill_color(c, rgb(0x444444));
    canvas_fill(c);
    canvas_draw_begin(c);
    canvas_set_fill_color(c, rgb(0xAAAAAA));
    canvas_draw_rect(c, 5, 5, 30, 20, true);
    canvas_draw_rect(c, 20, 15, 30, 20, false);
    canvas_draw_end(c);
    canvas_draw_line(c, 0, 39, 59, 0);
    lv_obj_invalidate(&canvas_get_base(c)->base);
    return c;
}

// Bars at 0, 30, 75 and 100 %: 72 x 3 on the front, 120 x 12 on the back.
inline void progress_scene(Widget* root) {
    const bool front = lv_display_get_vertical_resolution(lv_obj_get_display(&root->base)) == 16;
    const int32_t values[] = {0, 30, 75, 100};
    for(int i = 0; i < 4; i++) {
        Widget* box = widget_alloc(root);
        widget_set_size(box, front ? 72 : 120, front ? 3 : 12);
        widget_set_pos(box, front ? 0 : 10, front ? 4 * i : 4 + 18 * i);
        progress_bar_set_value(progress_bar_alloc(box), values[i]);
    }
}

// Back: a 66 px symbol in the middle.
constexpr const char* kQrSceneText = "WIFI:S:kivo-desk;T:WPA;P:focus time;;";
inline void qr_scene(Widget* root) {
    QRCode* q = qr_code_alloc(root);
    widget_set_align(qr_code_get_base(q), AlignCenter);
    qr_code_set_size(q, 66);
    qr_code_set_data(q, kQrSceneText);
}

// Front, what the snapshots copy: a white screen with a red block.
inline void snap_paint_scene(Widget* root) {
    const struct {
        int32_t x, y, w, h;
        uint32_t colour;
    } blocks[] = {{0, 0, 72, 16, 0xFFFFFF}, {30, 4, 12, 8, 0xFF0000}};
    for(const auto& b : blocks) {
        lv_obj_t* block = lv_obj_create(&root->base);
        lv_obj_set_pos(block, b.x, b.y);
        lv_obj_set_size(block, b.w, b.h);
        lv_obj_set_style_bg_opa(block, LV_OPA_COVER, LV_PART_MAIN);
        lv_obj_set_style_bg_color(block, lv_color_hex(b.colour), LV_PART_MAIN);
    }
}
// Then, once that frame was drawn: its copy blurred (`blur`) and dimmed (`dim`) over it.
inline SnapImage* snap_capture_scene(Widget* root, uint8_t blur, uint8_t dim) {
    SnapImage* s = snap_image_alloc(root);
    if(blur) snap_image_set_effect(s, SnapImageEffectBlur, blur);
    if(dim) snap_image_set_effect(s, SnapImageEffectDim, dim);
    snap_image_capture_display(s);
    return s;
}

// Back, what its snapshot copies: a label.
inline void snap_back_paint_scene(Widget* root) {
    lv_obj_t* l = lv_label_create(&root->base);
    lv_label_set_text(l, "Snapshot");
}
// Then the copy of the grey frame as it is, 20 px lower.
inline SnapImage* snap_back_capture_scene(Widget* root) {
    SnapImage* s = snap_image_alloc(root);
    widget_set_pos(snap_image_get_base(s), 0, 20);
    snap_image_capture_display(s);
    return s;
}

// The ".bin" icon with a title, centred on the display.
inline TitleCard* title_card_scene(Widget* root) {
    const bool front = lv_display_get_vertical_resolution(lv_obj_get_display(&root->base)) == 16;
    TitleCard* card = title_card_alloc(root);
    title_card_set_icon(card, widget_card_path("icon_12x12.bin").c_str());
    title_card_set_title(card, front ? "Focus" : "Settings");
    return card;
}
