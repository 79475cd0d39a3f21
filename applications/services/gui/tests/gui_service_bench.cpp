// The GUI thread's time per refresh of both displays, for a static screen and for one with a
// running animation, beside the same scene rendered by the graphics library alone in the same
// run. Times are CPU time from the kernel's run-time counters: the GUI thread and the renderer's
// "swdraw" worker, which paints while a refresh waits. The display services' own time (the
// front frame's encoding, the back frame's packing happens on the GUI thread) is printed beside.
//
// The library alone runs first, in a task of the GUI's priority, with the GUI's two displays
// (direct mode, one frame buffer each, the themes) and a flush that only reports done, driven by
// the GUI's 8 ms step; then it is shut down and the GUI service starts it again on its own thread
// with the display services and panel models behind it, and the scene is built under the GUI lock.
// Host tool: it waits with the host clock.
//
//   gui_service_bench [SECONDS]   (device seconds per GUI scenario, 4 by default)
#include "gui_test_support.h"

#include <lv_themes.h>
#include <widget.h>

#include <zelk/core/kernel.h>

#include "kernel_test_support.h"
#include "runtime_test_support.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

constexpr uint32_t kAloneRefreshes = 500;

std::atomic<uint32_t> s_refreshes{0};

void count_refresh(lv_event_t* e) {
    (void)e;
    s_refreshes++;
}

// A timer screen on the front (a progress bar and the time) and a menu on the back; with
// `animate`, a block runs across the front for ever, as a transition or a progress effect does.
void build_scene(lv_obj_t* front, lv_obj_t* back, bool animate) {
    lv_obj_t* bar = lv_obj_create(front);
    lv_obj_set_size(bar, 40, 4);
    lv_obj_set_pos(bar, 2, 11);
    lv_obj_set_style_bg_opa(bar, 255, LV_PART_MAIN);
    lv_obj_set_style_bg_color(bar, lv_color_hex(0xFF4000), LV_PART_MAIN);
    lv_obj_t* time = lv_label_create(front);
    lv_label_set_text(time, "24:59");
    lv_obj_set_pos(time, 44, 2);
    static const char* const items[] = {"Focus 25 min", "Short break 5 min", "Long break 15 min", "Settings"};
    for(uint32_t i = 0; i < 4; i++) {
        lv_obj_t* item = lv_label_create(back);
        lv_label_set_text(item, items[i]);
        lv_obj_set_pos(item, 4, int32_t(4 + i * 18));
    }
    if(!animate) return;
    lv_obj_t* block = lv_obj_create(front);
    lv_obj_set_size(block, 8, 8);
    lv_obj_set_style_bg_opa(block, 255, LV_PART_MAIN);
    lv_obj_set_style_bg_color(block, lv_color_hex(0x00A0FF), LV_PART_MAIN);
    lv_anim_t a;
    lv_anim_init(&a);
    lv_anim_set_var(&a, block);
    lv_anim_set_exec_cb(&a, [](void* obj, int32_t x) { lv_obj_set_x(static_cast<lv_obj_t*>(obj), x); });
    lv_anim_set_values(&a, 0, 64);
    lv_anim_set_duration(&a, 1000);
    lv_anim_set_repeat_count(&a, LV_ANIM_REPEAT_INFINITE);
    lv_anim_start(&a);
}

struct Figures {
    double gui_us;      // the GUI thread (or the library alone's task) and "swdraw", per refresh
    double drivers_us;  // the display services, per refresh
    uint32_t refreshes;
};

uint64_t runtime_us(const char* a, const char* b = nullptr) {
    return kernel_test::task_runtime_us(a) + (b ? kernel_test::task_runtime_us(b) : 0);
}

uint8_t s_front[GUI_FRONT_FRAME_SIZE];
uint8_t s_back[GUI_BACK_FRAME_SIZE];

void alone_flush(lv_display_t* display, const lv_area_t* area, uint8_t* px_map) {
    (void)area;
    (void)px_map;
    lv_display_flush_ready(display);
}

Figures run_alone(bool animate) {
    lv_display_t* front = nullptr;
    kernel_test::run_in_task(
        [&] {
            lv_init();
            front = lv_display_create(GUI_FRONT_WIDTH, GUI_FRONT_HEIGHT);
            lv_display_set_color_format(front, LV_COLOR_FORMAT_RGB888);
            lv_display_set_buffers(front, s_front, nullptr, sizeof s_front, LV_DISPLAY_RENDER_MODE_DIRECT);
            lv_display_set_flush_cb(front, alone_flush);
            lv_display_set_theme(front, lv_theme_front_alloc(front));
            lv_display_t* back = lv_display_create(GUI_BACK_WIDTH, GUI_BACK_HEIGHT);
            lv_display_set_color_format(back, LV_COLOR_FORMAT_L8);
            lv_display_set_buffers(back, s_back, nullptr, sizeof s_back, LV_DISPLAY_RENDER_MODE_DIRECT);
            lv_display_set_flush_cb(back, alone_flush);
            lv_display_set_theme(back, lv_theme_back_alloc(back));
            lv_obj_t* main = lv_obj_create(lv_display_get_screen_active(back));
            lv_obj_set_size(main, GUI_BACK_WIDTH - GUI_BACK_STATUS_BAR_WIDTH, GUI_BACK_HEIGHT);
            build_scene(lv_display_get_screen_active(front), main, animate);
            lv_display_add_event_cb(front, count_refresh, LV_EVENT_REFR_READY, nullptr);
            // The first frame of the scene is drawn before the count starts, as on the device.
            for(int i = 0; i < 4; i++) {
                lv_tick_inc(8);
                lv_timer_handler();
            }
        },
        16, 2048, "LvAlone");
    s_refreshes = 0;
    uint64_t start = runtime_us("LvAlone", "swdraw");
    kernel_test::run_in_task(
        [&] {
            while(s_refreshes < kAloneRefreshes) {
                lv_tick_inc(8);
                lv_timer_handler();
            }
        },
        16, 2048, "LvAlone");
    Figures f{double(runtime_us("LvAlone", "swdraw") - start) / s_refreshes, 0, s_refreshes};
    kernel_test::run_in_task([] { lv_deinit(); }, 16, 2048, "LvAlone");
    return f;
}

Gui* s_gui = nullptr;

void start_gui() {
    s_gui = gui_test::start().gui;
    if(!s_gui) {
        fprintf(stderr, "the panels did not light\n");
        _exit(1);
    }
}

Figures run_gui(bool animate, double seconds, lv_obj_t** objects_out) {
    kernel_test::run_in_task([&] {
        gui_lock(s_gui);
        lv_obj_t* front = &gui_layer_get_root_widget(gui_get_layer(s_gui, GuiLayerIdMain), GuiDisplayIdFront)->base;
        lv_obj_t* back = &gui_layer_get_root_widget(gui_get_layer(s_gui, GuiLayerIdMain), GuiDisplayIdBack)->base;
        // Each scenario starts from empty Main roots.
        lv_obj_clean(front);
        lv_obj_clean(back);
        build_scene(front, back, animate);
        *objects_out = front;
        gui_unlock(s_gui);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    uint32_t refreshes = s_refreshes;
    uint64_t gui = runtime_us("Gui", "swdraw");
    uint64_t drivers = runtime_us("FrontDisplaySrv", "BackDisplaySrv");
    // Device time, so that a loaded host does not shorten the run.
    uint32_t start_tick = 0;
    kernel_test::run_in_task([&] { start_tick = zelk_get_tick(); });
    uint32_t ticks = uint32_t(seconds * zelk_kernel_get_tick_frequency());
    uint32_t now = start_tick;
    while(now - start_tick < ticks) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        kernel_test::run_in_task([&] { now = zelk_get_tick(); });
    }
    uint32_t n = s_refreshes - refreshes;
    return Figures{double(runtime_us("Gui", "swdraw") - gui) / n,
                   double(runtime_us("FrontDisplaySrv", "BackDisplaySrv") - drivers) / n, n};
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? atof(argv[1]) : 4.0;
    if(seconds <= 0) seconds = 4.0;
    runtime_test::start();
    Figures alone_static = run_alone(false);
    Figures alone_anim = run_alone(true);

    start_gui();
    kernel_test::run_in_task([] {
        gui_lock(s_gui);
        lv_display_add_event_cb(s_gui->displays[GuiDisplayIdFront].lv_display, count_refresh, LV_EVENT_REFR_READY,
                                nullptr);
        gui_unlock(s_gui);
    });
    lv_obj_t* front = nullptr;
    Figures gui_static = run_gui(false, seconds, &front);
    Figures gui_anim = run_gui(true, seconds, &front);

    printf("GUI refresh of both displays (CPU time per refresh: GUI thread or library task, with \"swdraw\")\n");
    printf("%-22s %12s %12s %8s %14s %10s\n", "screen", "GUI us", "alone us", "ratio", "services us", "refreshes");
    const struct {
        const char* name;
        const Figures& gui;
        const Figures& alone;
    } rows[] = {{"static", gui_static, alone_static}, {"one animation", gui_anim, alone_anim}};
    for(const auto& r : rows) {
        printf("%-22s %12.1f %12.1f %8.2f %14.1f %5u/%-4u\n", r.name, r.gui.gui_us, r.alone.gui_us,
               r.alone.gui_us > 0 ? r.gui.gui_us / r.alone.gui_us : 0.0, r.gui.drivers_us, r.gui.refreshes,
               r.alone.refreshes);
    }
    fflush(stdout);
    _exit(0);
}
