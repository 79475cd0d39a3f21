// The transition overlay with the storage service running: the old picture frozen while the
// next screen is built, the colour fade and the mask that reveal the new one, the press of the
// old picture and its widget, and how the fade looks halfway (golden frame).
#include "widgets/transition_overlay.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "drawing_test_env.h"

namespace {

constexpr uint32_t kYellow = 0xFFC800;
constexpr uint32_t kGreen = 0x00FF00;

class TransitionOverlayTest : public DrawingTest {
protected:
    void SetUp() override {
        DrawingTest::SetUp();
        std::ifstream in(KIVO_TEST_MASK_FILE, std::ios::binary);
        std::stringstream mask;
        mask << in.rdbuf();
        storage_simply_mkdir(g_storage, "/ext/kivo_test");
        mask_path = "/ext/kivo_test/mask_8x4.anim";
        EXPECT_TRUE(storage_test::write_file(g_storage, mask_path, mask.str()));

        // The old screen: a yellow bar on black.
        lv_obj_set_style_bg_color(&front_main->base, lv_color_black(), LV_PART_MAIN);
        lv_obj_set_style_bg_opa(&front_main->base, LV_OPA_COVER, LV_PART_MAIN);
        bar = lv_obj_create(&front_main->base);
        lv_obj_set_pos(bar, 20, 4);
        lv_obj_set_size(bar, 30, 8);
        lv_obj_set_style_border_width(bar, 0, LV_PART_MAIN);
        lv_obj_set_style_radius(bar, 0, LV_PART_MAIN);
        lv_obj_set_style_bg_opa(bar, LV_OPA_COVER, LV_PART_MAIN);
        paint_bar(kYellow);
        refresh();
        overlay = transition_overlay_alloc(front_main);
        base = lv_obj_get_child(&front_main->base, 1);
    }
    void TearDown() override {
        transition_overlay_free(overlay);
        DrawingTest::TearDown();
    }
    void paint_bar(uint32_t rgb) {
        lv_obj_set_style_bg_color(bar, lv_color_make(rgb >> 16, (rgb >> 8) & 0xFF, rgb & 0xFF), LV_PART_MAIN);
    }
    // The next screen, built under the frozen picture.
    void build_next_screen() { paint_bar(kGreen); }
    uint32_t shown() {
        refresh();
        return front_rgb(30, 8);
    }
    lv_obj_t* snap() { return lv_obj_get_child(base, 0); }
    static bool hidden(lv_obj_t* obj) { return lv_obj_has_flag(obj, LV_OBJ_FLAG_HIDDEN); }

    std::string mask_path;
    lv_obj_t* bar = nullptr;
    lv_obj_t* base = nullptr;
    TransitionOverlay* overlay = nullptr;
};

TransitionOverlayPreset color_preset(uint32_t in_ms, uint32_t out_ms, TransitionOverlayEffect effect) {
    TransitionOverlayPreset preset{};
    preset.type = TransitionOverlayTypeColor;
    preset.blend_mode = TransitionOverlayBlendModeNormal;
    preset.timings = {in_ms, out_ms};
    preset.effect = effect;
    preset.mask.color = rgb(0x000000);
    return preset;
}

TEST_F(TransitionOverlayTest, TheColourFadesOverTheOldPictureAndOutOverTheNewOne) {
    const TransitionOverlayPreset preset = color_preset(200, 300, TransitionOverlayEffectNone);
    transition_overlay_set_preset(overlay, &preset);
    // Started while hidden: nothing.
    transition_overlay_start(overlay);
    EXPECT_TRUE(hidden(base));

    transition_overlay_show(overlay);
    EXPECT_FALSE(hidden(base));
    build_next_screen();
    EXPECT_EQ(shown(), kYellow);  // the old picture stays
    transition_overlay_start(overlay);
    run_for(104);
    const uint32_t fading_in = shown();
    EXPECT_LT(fading_in >> 16, 0xF0u) << std::hex << fading_in;
    EXPECT_GT(fading_in >> 16, 0x10u) << std::hex << fading_in;
    EXPECT_EQ((fading_in >> 8) & 0xFF, (fading_in >> 16) * 0xC8 / 0xFF) << "still the old yellow";
    run_for(112);
    EXPECT_TRUE(hidden(snap()));  // at the top the frozen picture goes
    run_for(144);
    const uint32_t fading_out = shown();
    EXPECT_EQ(fading_out >> 16, 0u) << std::hex << fading_out;  // the new green, half dark
    EXPECT_GT((fading_out >> 8) & 0xFF, 0x10u) << std::hex << fading_out;
    run_for(200);
    EXPECT_TRUE(hidden(base));
    EXPECT_FALSE(hidden(snap()));  // ready for the next time
    EXPECT_EQ(shown(), kGreen);

    // The next change freezes the picture as it is now.
    transition_overlay_show(overlay);
    paint_bar(kYellow);
    EXPECT_EQ(shown(), kGreen);
}

TEST_F(TransitionOverlayTest, APressMovesTheOldPictureAndItsWidgetDownAndBack) {
    Widget* pressed = widget_alloc(front_main);
    widget_set_size(pressed, 10, 10);
    const TransitionOverlayPreset preset = color_preset(200, 200, TransitionOverlayEffectPress);
    transition_overlay_set_preset(overlay, &preset);
    transition_overlay_set_pressed_widget(overlay, pressed);
    transition_overlay_show(overlay);
    transition_overlay_start(overlay);
    auto moved = [](lv_obj_t* obj) { return lv_obj_get_style_prop(obj, LV_PART_MAIN, LV_STYLE_TRANSLATE_Y).num; };
    int32_t deepest = 0;
    for(uint32_t t = 0; t < 320; t += 8) {
        tick();
        EXPECT_EQ(moved(snap()), moved(&pressed->base));
        deepest = std::max(deepest, int32_t(moved(snap())));
    }
    EXPECT_EQ(deepest, 3);
    run_for(160);
    EXPECT_EQ(moved(&pressed->base), 0);
    // Shown again: both back in place.
    lv_obj_set_pos(&pressed->base, 5, 5);
    transition_overlay_show(overlay);
    EXPECT_EQ(lv_obj_get_x(&pressed->base), 0);
    EXPECT_EQ(moved(snap()), 0);
    widget_free(pressed);
}

TEST_F(TransitionOverlayTest, AMaskHidesTheOldPictureAtItsTopAndTheOverlayAtItsEnd) {
    for(TransitionOverlayBlendMode blend : {TransitionOverlayBlendModeMultiply, TransitionOverlayBlendModeAdd}) {
        TransitionOverlayPreset preset{};
        preset.type = TransitionOverlayTypeMask;
        preset.blend_mode = blend;
        preset.timings = {160, 160};
        preset.mask.file_path = mask_path.c_str();
        transition_overlay_set_preset(overlay, &preset);
        transition_overlay_show(overlay);
        lv_obj_t* mask = lv_obj_get_child(base, 2);
        EXPECT_TRUE(hidden(mask)) << blend;
        build_next_screen();
        EXPECT_EQ(shown(), kYellow) << blend;
        transition_overlay_start(overlay);
        EXPECT_FALSE(hidden(mask)) << blend;
        run_for(80);
        EXPECT_FALSE(hidden(snap())) << blend;
        run_for(96);
        EXPECT_TRUE(hidden(snap())) << blend;
        EXPECT_EQ(shown(), kGreen) << blend;
        run_for(200);
        EXPECT_TRUE(hidden(base)) << blend;
        paint_bar(kYellow);  // the old screen of the next round, on the display
        refresh();
    }
}

// Halfway into a fade to dark blue over the old picture.
TEST_F(TransitionOverlayTest, GoldenFrame) {
    TransitionOverlayPreset preset = color_preset(400, 400, TransitionOverlayEffectNone);
    preset.mask.color = rgb(0x2040C0);
    transition_overlay_set_preset(overlay, &preset);
    transition_overlay_show(overlay);
    build_next_screen();
    transition_overlay_start(overlay);
    run_for(200);
    refresh();
    EXPECT_EQ(golden("kivo_transition_overlay_color_half", front), "");
}

}  // namespace
