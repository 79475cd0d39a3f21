// The drawing widgets' golden scenes (drawing_scenes.h) drawn through the GUI service on its Main
// layer and read back from the panel models, decoded from what the display services sent: the
// front LED matrix must show the library's golden frame as it is, the back OLED the golden frame
// at its 4 bits a pixel. The QR code is read back from the OLED's picture by zbarimg, and the
// Lottie animation widget must show the Lottie service's own golden frames.
#include <gtest/gtest.h>
#include <lodepng.h>

#include <board/led_matrix.h>
#include <board/oled.h>
#include <lottie_service.h>
#include <storage.h>
#include <zelk/core/record.h>
#include <zelk/core/thread.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "drawing_scenes.h"
#include "gui_test_support.h"
#include "kernel_test_support.h"
#include "lottie_animation.h"
#include "lottie_fixtures.h"
#include "storage_test_support.h"
#include "zbar_read.h"

namespace {

Gui* s_gui = nullptr;

void locked(const std::function<void()>& body) { gui_test::locked(s_gui, body); }
Widget* root_of(GuiDisplayId display) { return gui_test::main_root(s_gui, display); }

std::string host_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The library's golden frame `name` as the panel shows it.
std::vector<uint8_t> library_golden(GuiDisplayId display, const std::string& name) {
    return gui_test::as_panel_shows(
        display, gui_test::read_panel_png(display, std::string(WIDGETS_GOLDEN_DIR) + "/" + name + ".png"));
}

// Holds every animation under `obj` at `ms` of its run: the value of that moment is applied and
// the animation then waits in a delay of days, so that the panels, which take frames on their
// own schedule, show that moment.
void hold_animations(lv_obj_t* obj, int32_t ms) {
    if(lv_anim_t* a = lv_anim_get(obj, nullptr)) {
        a->act_time = ms;
        const int32_t v = a->path_cb ? a->path_cb(a) : a->end_value;
        a->current_value = v;
        a->has_value = 1;
        if(a->exec_cb) a->exec_cb(a->var, v);
        a->act_time = INT32_MIN / 2;
    }
    for(uint32_t i = 0; i < lv_obj_get_child_count(obj); i++) hold_animations(lv_obj_get_child(obj, i), ms);
}

// Returns once the GUI thread finished a refresh of the display that began after this call, so
// that what was put on its layers is in its frame buffer.
void wait_refreshed(GuiDisplayId display) {
    static std::atomic<int> refreshes;
    auto counted = [](lv_event_t*) { refreshes++; };
    lv_display_t* disp = nullptr;
    int before = 0;
    locked([&] {
        disp = lv_obj_get_display(&root_of(display)->base);
        before = refreshes;
        lv_display_add_event_cb(disp, counted, LV_EVENT_REFR_READY, nullptr);
    });
    EXPECT_TRUE(gui_test::wait_until([&] { return refreshes > before; }));
    locked([&] { lv_display_remove_event_cb(disp, counted); });
}

struct PanelScene {
    const char* golden;  // the library's golden frame of the scene
    GuiDisplayId display;
    void (*build)(Widget* root);
    // Called once the scene was drawn, to add what copies the drawn frame; NULL for none.
    void (*after_drawn)(Widget* root);
    // The animation time its animations are held at: where the library test's 496 ms leave the
    // scrolling labels (their animation starts at the second 16 ms pass). -1: nothing is held.
    int32_t hold_ms;
    // Its texts follow the real-time clock and hold until its next second.
    bool clock;
};

// clang-format off
const PanelScene kScenes[] = {
    {"label_modes_fonts_back", GuiDisplayIdBack, label_modes_scene, nullptr, 480, false},
    {"label_font_sizes_front", GuiDisplayIdFront, label_sizes_scene, nullptr, -1, false},
    {"label_every_font_back", GuiDisplayIdBack, label_every_font_scene, nullptr, -1, false},
    {"image_bin_png_error_front", GuiDisplayIdFront, image_scene, nullptr, -1, false},
    {"image_bin_png_error_back", GuiDisplayIdBack, image_scene, nullptr, -1, false},
    {"countdown_formats_front", GuiDisplayIdFront, countdown_scene, nullptr, -1, true},
    {"countdown_formats_back", GuiDisplayIdBack, countdown_scene, nullptr, -1, true},
    {"canvas_nested_front", GuiDisplayIdFront, [](Widget* r) { canvas_front_scene(r); }, nullptr, -1, false},
    {"canvas_nested_back", GuiDisplayIdBack, [](Widget* r) { canvas_back_scene(r); }, nullptr, -1, false},
    {"progress_values_front", GuiDisplayIdFront, progress_scene, nullptr, -1, false},
    {"progress_values_back", GuiDisplayIdBack, progress_scene, nullptr, -1, false},
    {"qr_code_back", GuiDisplayIdBack, qr_scene, nullptr, -1, false},
    {"snap_blur_dim_front", GuiDisplayIdFront, snap_paint_scene,
     [](Widget* r) { snap_capture_scene(r, 127, 128); }, -1, false},
    {"snap_blur_front", GuiDisplayIdFront, snap_paint_scene, [](Widget* r) { snap_capture_scene(r, 200, 0); }, -1,
     false},
    {"snap_plain_back", GuiDisplayIdBack, snap_back_paint_scene, [](Widget* r) { snap_back_capture_scene(r); }, -1,
     false},
    {"title_card_front", GuiDisplayIdFront, [](Widget* r) { title_card_scene(r); }, nullptr, -1, false},
    {"title_card_back", GuiDisplayIdBack, [](Widget* r) { title_card_scene(r); }, nullptr, -1, false},
};
// clang-format on

class DrawingPanels : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::vector<std::pair<std::string, std::string>> files;
        for(const char* name : kSceneFixtures)
            files.emplace_back(widget_card_path(name), host_file(std::string(WIDGET_FIXTURES_DIR) + "/" + name));
        s_gui = gui_test::start_at_full_brightness(files);
        ASSERT_NE(s_gui, nullptr) << "the panels did not light, or the pictures are not on the card";
        kernel_test::run_in_task([] {
            Storage* storage = static_cast<Storage*>(zelk_record_open(RECORD_STORAGE));
            EXPECT_TRUE(lottie_fixtures::put_on_card(storage));
            zelk_record_close(RECORD_STORAGE);
            ZelkThread* lottie = zelk_thread_alloc_service("LottieSrv", 32768, lottie_srv, nullptr);
            zelk_thread_set_appid(lottie, "lottie");
            zelk_thread_start(lottie);
        });
    }
    void TearDown() override {
        for(GuiDisplayId display : {GuiDisplayIdFront, GuiDisplayIdBack}) gui_test::clear_main(s_gui, display);
    }
};

TEST_F(DrawingPanels, PanelsShowTheLibraryGoldenFrames) {
    for(const PanelScene& scene : kScenes) {
        SCOPED_TRACE(scene.golden);
        const std::vector<uint8_t> want = library_golden(scene.display, scene.golden);
        ASSERT_FALSE(want.empty()) << scene.golden;
        // A clock-bound scene is made again when its second passed before the panel showed it.
        std::string shown = "not drawn";
        for(int attempt = 0; attempt < (scene.clock ? 20 : 1) && !shown.empty(); attempt++) {
            gui_test::clear_main(s_gui, scene.display);
            locked([&] {
                Widget* root = root_of(scene.display);
                scene.build(root);
                if(scene.hold_ms >= 0) {
                    lv_obj_update_layout(&root->base);
                    hold_animations(&root->base, scene.hold_ms);
                }
            });
            if(scene.after_drawn) {
                wait_refreshed(scene.display);
                locked([&] { scene.after_drawn(root_of(scene.display)); });
            }
            shown = gui_test::check_panel_shows(scene.display, want, scene.golden, scene.clock ? 900 : 20000);
        }
        EXPECT_EQ(shown, "");
        TearDown();
    }
}

// What zbarimg reads from the back OLED's picture.
std::string zbar_read_oled() {
    const std::string png = testing::TempDir() + std::to_string(getpid()) + "_qr_code_oled.png";
    if(!board_oled_write_png(png)) return "cannot write " + png;
    return zbar_read_png(png);
}

TEST_F(DrawingPanels, QrCodeReadsBackFromTheOledPicture) {
    locked([] { qr_scene(root_of(GuiDisplayIdBack)); });
    ASSERT_EQ(
        gui_test::check_panel_shows(GuiDisplayIdBack, library_golden(GuiDisplayIdBack, "qr_code_back"), "qr_code_back"),
        "");
    EXPECT_EQ(zbar_read_oled(), kQrSceneText);
}

// The Lottie service's golden frame `index` of `document` (straight RGBA) as the library draws
// it over the black Main layer: unpremultiplied, mixed with black by its alpha, on the back as
// luminance; `width` columns of the layer are shown, black beside them.
std::vector<uint8_t> lottie_frame_shown(GuiDisplayId display, const std::string& document, int index) {
    std::vector<uint8_t> rgba;
    unsigned w = 0, h = 0;
    const std::string path = std::string(LOTTIE_GOLDEN_DIR) + "/" + document + "_f" + std::to_string(index) + ".png";
    if(lodepng::decode(rgba, w, h, path, LCT_RGBA, 8) != 0) return {};
    const bool front = display == GuiDisplayIdFront;
    const unsigned width = front ? 72 : 160, height = front ? 16 : 80, shown = front ? 72 : 148;
    std::vector<uint8_t> frame(size_t(width) * height * (front ? 3 : 1), 0);
    for(unsigned y = 0; y < height && y < h; y++) {
        for(unsigned x = 0; x < shown && x < w; x++) {
            const uint8_t* p = &rgba[(y * w + x) * 4];
            const lv_color_t c = lv_color_mix(lv_color_make(p[0], p[1], p[2]), lv_color_black(), p[3]);
            if(front) {
                uint8_t* o = &frame[(y * width + x) * 3];
                o[0] = c.red, o[1] = c.green, o[2] = c.blue;
            } else {
                const uint8_t l = lv_color_luminance(lv_color_make(p[0], p[1], p[2]));
                frame[y * width + x] = lv_color_mix(lv_color_make(l, l, l), lv_color_black(), p[3]).red;
            }
        }
    }
    return gui_test::as_panel_shows(display, frame);
}

// The widget plays the 4 frames a second documents: every picture the panel shows once the
// first frame came is one of the service's golden frames, and several of them come.
TEST_F(DrawingPanels, LottieWidgetShowsTheServiceFrames) {
    const struct {
        GuiDisplayId display;
        const char* document;
        int frames;
    } cases[] = {{GuiDisplayIdFront, "steps_72x16", 8}, {GuiDisplayIdBack, "steps_160x80", 6}};
    for(const auto& c : cases) {
        SCOPED_TRACE(c.document);
        std::vector<std::vector<uint8_t>> frames;
        for(int i = 0; i < c.frames; i++) {
            frames.push_back(lottie_frame_shown(c.display, c.document, i));
            ASSERT_FALSE(frames.back().empty()) << i;
        }
        LottieAnimation* l = nullptr;
        locked([&] {
            l = lottie_animation_alloc(root_of(c.display));
            EXPECT_TRUE(
                lottie_animation_set_source(l, lottie_fixtures::card_path(std::string(c.document) + ".json").c_str()));
        });
        std::set<int> seen;
        std::vector<uint8_t> stray;
        gui_test::wait_until(
            [&] {
                const std::vector<uint8_t> shown = gui_test::panel_picture(c.display);
                for(int i = 0; i < c.frames; i++) {
                    if(shown == frames[size_t(i)]) {
                        if(seen.insert(i).second)
                            gui_test::keep_panel_picture(c.display, std::string(c.document) + "_f" + std::to_string(i));
                        return seen.size() >= 3;
                    }
                }
                if(!seen.empty() && stray.empty()) stray = shown;
                return false;
            },
            10000);
        EXPECT_GE(seen.size(), 3u);
        if(!stray.empty()) gui_test::keep_panel_picture(c.display, std::string(c.document) + "_stray");
        EXPECT_TRUE(stray.empty()) << "a picture that is none of the frames";
        locked([&] { lottie_animation_free(l); });
    }
}

}  // namespace
