// The widget layer's cost: a front screen with a scrolling label (circular scroll) above a
// progress bar, once made of the drawing widgets and once of the graphics library's own objects
// styled alike, rendered frame by frame in the same run, the two scenes taking turns. For each
// frame a GUI tick of 16 ms library time moves both scrolls; then each screen is redrawn whole
// and that refresh is timed (painted on the "swdraw" worker, hand-over included). The two
// scenes must give the same pixels every frame, or no figures are printed.
// Host tool: it times with the host clock.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "label.h"
#include "lv_test_support.h"
#include "lvgl.h"
#include "progress_bar.h"

namespace {

constexpr int kFrames = 4000;
constexpr const char* kText = "Deep work until noon, then a walk";
constexpr uint32_t kScrollMs = 3000;

struct Scene {
    lv_display_t* display;
    uint8_t frame[72 * 16 * 3];
};

void make_display(Scene& s) {
    s.display = lv_display_create(72, 16);
    lv_display_set_color_format(s.display, LV_COLOR_FORMAT_RGB888);
    lv_display_set_buffers(s.display, s.frame, nullptr, sizeof s.frame, LV_DISPLAY_RENDER_MODE_DIRECT);
    lv_obj_t* screen = lv_display_get_screen_active(s.display);
    lv_obj_set_style_bg_opa(screen, LV_OPA_COVER, 0);
    lv_obj_set_style_bg_color(screen, lv_color_black(), 0);
    lv_obj_remove_flag(screen, LV_OBJ_FLAG_SCROLLABLE);
}

void style_fill(lv_obj_t* fill) {
    lv_obj_set_style_bg_opa(fill, LV_OPA_COVER, 0);
    lv_obj_set_style_bg_color(fill, lv_color_hex(0x104224), 0);
    lv_obj_set_style_bg_grad_color(fill, lv_color_hex(0x16A34A), 0);
    lv_obj_set_style_bg_grad_dir(fill, LV_GRAD_DIR_HOR, 0);
}

void widget_scene(Scene& s) {
    make_display(s);
    auto* screen = reinterpret_cast<Widget*>(lv_display_get_screen_active(s.display));
    Label* label = label_alloc(screen);
    label_set_font(label, GuiFontTiny5_8);
    label_set_text(label, kText);
    label_set_text_color(label, Color{0xFF, 0xFF, 0xFF, 0xFF});
    widget_set_width(label_get_base(label), 72);
    label_set_long_content_mode(label, LabelLongContentModeScrollCircular, kScrollMs);
    Widget* box = widget_alloc(screen);
    widget_set_size(box, 72, 4);
    widget_set_pos(box, 0, 11);
    ProgressBar* bar = progress_bar_alloc(box);
    style_fill(lv_obj_get_child(&progress_bar_get_base(bar)->base, 0));
    progress_bar_set_value(bar, 60);
}

void library_scene(Scene& s) {
    make_display(s);
    lv_obj_t* screen = lv_display_get_screen_active(s.display);
    lv_obj_t* label = lv_label_create(screen);
    lv_obj_set_style_text_font(label, &lv_font_tiny5_8, 0);
    lv_label_set_text(label, kText);
    lv_obj_set_style_text_color(label, lv_color_white(), 0);
    lv_obj_set_width(label, 72);
    lv_obj_set_style_anim_duration(label, kScrollMs, 0);
    lv_label_set_long_mode(label, LV_LABEL_LONG_MODE_SCROLL_CIRCULAR);
    lv_obj_t* box = lv_obj_create(screen);
    lv_obj_set_size(box, 72, 4);
    lv_obj_set_pos(box, 0, 11);
    lv_obj_remove_flag(box, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_t* fill = lv_obj_create(box);
    lv_obj_set_size(fill, LV_PCT(60), LV_PCT(100));
    style_fill(fill);
}

// The median and the tenth percentile: on a loaded host the faster frames show the cost with
// the least waiting for the CPU in it.
double percentile(std::vector<double>& t, int p) {
    std::sort(t.begin(), t.end());
    return t[t.size() * size_t(p) / 100];
}

void bench() {
    lv_init();
    static Scene widgets, library;
    widget_scene(widgets);
    library_scene(library);
    // The scene timed first takes turns, so that neither always follows the other's work.
    std::vector<double> tw, tl;
    bool same = true;
    for(int i = 0; i < kFrames; i++) {
        lv_tick_inc(16);
        lv_timer_handler();  // moves both scrolls and refreshes both displays
        lv_obj_invalidate(lv_display_get_screen_active(widgets.display));
        lv_obj_invalidate(lv_display_get_screen_active(library.display));
        Scene* const order[2] = {i % 2 ? &widgets : &library, i % 2 ? &library : &widgets};
        for(Scene* s : order) {
            auto a = std::chrono::steady_clock::now();
            lv_display_refr_now(s->display);
            auto b = std::chrono::steady_clock::now();
            (s == &widgets ? tw : tl).push_back(std::chrono::duration<double, std::micro>(b - a).count());
        }
        same = same && std::memcmp(widgets.frame, library.frame, sizeof widgets.frame) == 0;
    }
    if(!same) {
        std::printf("the two scenes drew different pixels: no figures\n");
        lv_deinit();
        return;
    }
    std::printf("front, scrolling label and progress bar, %d frames, same pixels every frame\n", kFrames);
    std::printf("                    median        10th percentile (us a frame)\n");
    const double w50 = percentile(tw, 50), l50 = percentile(tl, 50), w10 = percentile(tw, 10), l10 = percentile(tl, 10);
    std::printf("  drawing widgets   %8.2f      %8.2f\n", w50, w10);
    std::printf("  library objects   %8.2f      %8.2f\n", l50, l10);
    std::printf("  widget layer cost %+8.2f      %+8.2f   (ratio %.2f / %.2f)\n", w50 - l50, w10 - l10, w50 / l50,
                w10 / l10);
    lv_deinit();
}

}  // namespace

int main() {
    lv_test::run_on_gui_thread([] { bench(); });
    return 0;
}
