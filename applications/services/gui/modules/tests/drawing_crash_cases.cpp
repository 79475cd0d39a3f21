// Misuse of the drawing widgets that halts the device (run by drawing_crash_test.cpp in child
// processes).
#include "canvas.h"
#include "countdown.h"
#include "crash_cases.h"
#include "label.h"
#include "qr_code.h"
#include "snap_image.h"

namespace {

// A screen of a fresh library display of that size and colour format.
Widget* a_screen(int32_t w, int32_t h, lv_color_format_t cf) {
    // Sized for the largest screen asked for at three bytes a pixel, 160 * 80 * 3 = 38400 bytes.
    // The size given to LVGL below is computed from the arguments and not from this array, so a
    // larger screen needs a larger array.
    static uint8_t frame[160 * 80 * 3];
    lv_init();
    lv_display_t* d = lv_display_create(w, h);
    // The format goes in before the buffers, because LVGL lays the buffer out by the display's
    // current format.
    lv_display_set_color_format(d, cf);
    lv_display_set_buffers(d, frame, nullptr, uint32_t(w * h * lv_color_format_get_size(cf)),
                           LV_DISPLAY_RENDER_MODE_DIRECT);
    return reinterpret_cast<Widget*>(lv_display_get_screen_active(d));
}
Widget* front() { return a_screen(72, 16, LV_COLOR_FORMAT_RGB888); }

}  // namespace

CRASH_CASE(label_null, InTask) { label_set_text(nullptr, "x"); }
CRASH_CASE(label_null_text, InTask) { label_set_text(label_alloc(front()), nullptr); }
CRASH_CASE(label_align_above_right, InTask) { label_set_text_align(label_alloc(front()), TextAlignMax); }
CRASH_CASE(label_long_mode_above_clip, InTask) {
    label_set_long_content_mode(label_alloc(front()), LabelLongContentModeCount, 0);
}
// No enumerator lies past the large size, so the value 3 is made by a cast.
CRASH_CASE(label_font_size_above_large, InTask) { label_set_text_font_size(label_alloc(front()), LabelFontSize(3)); }
CRASH_CASE(label_font_above_table, InTask) { label_set_font(label_alloc(front()), GuiFontMax); }
// A duration worked out from a scroll rate has no finite value at a rate of 0.
CRASH_CASE(label_scroll_rate_zero, InTask) { label_calculate_scroll_duration(label_alloc(front()), 0); }

CRASH_CASE(countdown_direction_above_since, InTask) {
    countdown_begin(countdown_alloc(front()), 0, CountdownDirectionMAX, CountdownShowHourAlways);
}
CRASH_CASE(countdown_hours_above_when_non_zero, InTask) {
    countdown_begin(countdown_alloc(front()), 0, CountdownDirectionTimeLeft, CountdownShowHourMAX);
}

CRASH_CASE(canvas_width_zero, InTask) { canvas_alloc(front(), 0, 4); }
CRASH_CASE(canvas_height_zero, InTask) { canvas_alloc(front(), 4, 0); }
// The canvas is valid and the rectangle fits in its 8 x 8, but no canvas_draw_begin() came first.
CRASH_CASE(canvas_rect_outside_drawing, InTask) { canvas_draw_rect(canvas_alloc(front(), 8, 8), 0, 0, 4, 4, true); }
// The begin and end are balanced, so drawing is closed again when the rectangle comes; having
// drawn once must not leave the canvas open.
CRASH_CASE(canvas_rect_after_drawing_ended, InTask) {
    Canvas* c = canvas_alloc(front(), 8, 8);
    canvas_draw_begin(c);
    canvas_draw_end(c);
    canvas_draw_rect(c, 0, 0, 4, 4, false);
}
CRASH_CASE(canvas_end_without_begin, InTask) { canvas_draw_end(canvas_alloc(front(), 8, 8)); }

CRASH_CASE(qr_code_null_data, InTask) { qr_code_set_data(qr_code_alloc(front()), nullptr); }

CRASH_CASE(snap_effect_above_dim, InTask) { snap_image_set_effect(snap_image_alloc(front()), SnapImageEffectMax, 1); }
// The effect value itself is valid and setting it is expected to pass. The halt belongs to the
// capture, which is where the effect meets the one-byte grey format of the display.
CRASH_CASE(snap_effect_on_grey_display, InTask) {
    SnapImage* s = snap_image_alloc(a_screen(160, 80, LV_COLOR_FORMAT_L8));
    snap_image_set_effect(s, SnapImageEffectDim, 10);
    snap_image_capture_display(s);
}
