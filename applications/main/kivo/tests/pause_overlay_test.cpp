// The pause overlay with the storage service running: hidden at first, the frozen and dimmed
// picture with the row sliding in and the mark blinking on show, the fade on hide, and how it
// looks (golden frame).
#include "widgets/pause_overlay.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "drawing_test_env.h"

namespace {

class PauseOverlayTest : public DrawingTest {
protected:
    void SetUp() override {
        DrawingTest::SetUp();
        // The card's mark and mask: stand-ins of the right kinds from the test pictures (the mask
        // an 8 x 4 animation that adds little at the top left).
        storage_simply_mkdir(g_storage, "/ext/apps_assets");
        storage_simply_mkdir(g_storage, "/ext/apps_assets/kivo");
        storage_simply_mkdir(g_storage, "/ext/apps_assets/kivo/images");
        storage_simply_mkdir(g_storage, "/ext/apps_assets/kivo/animations");
        EXPECT_TRUE(storage_test::write_file(g_storage, PAUSE_OVERLAY_ICON_PATH, fixture("icon_12x12.bin")));
        std::ifstream in(KIVO_TEST_MASK_FILE, std::ios::binary);
        std::stringstream mask;
        mask << in.rdbuf();
        EXPECT_TRUE(storage_test::write_file(g_storage, PAUSE_OVERLAY_MASK_PATH, mask.str()));

        // A lit scene under the overlay: a bright bar on dark blue.
        lv_obj_set_style_bg_color(&front_main->base, lv_color_make(20, 20, 90), LV_PART_MAIN);
        lv_obj_set_style_bg_opa(&front_main->base, LV_OPA_COVER, LV_PART_MAIN);
        bar = lv_obj_create(&front_main->base);
        lv_obj_set_pos(bar, 4, 4);
        lv_obj_set_size(bar, 30, 8);
        lv_obj_set_style_bg_color(bar, lv_color_make(255, 200, 0), LV_PART_MAIN);
        lv_obj_set_style_bg_opa(bar, LV_OPA_COVER, LV_PART_MAIN);
        lv_obj_set_style_border_width(bar, 0, LV_PART_MAIN);
        lv_obj_set_style_radius(bar, 0, LV_PART_MAIN);
        refresh();
        overlay = pause_overlay_alloc(front_main);
        base = lv_obj_get_child(&front_main->base, 1);
    }
    void TearDown() override {
        pause_overlay_free(overlay);
        DrawingTest::TearDown();
    }
    // The overlay's parts, by their place: snapshot, row (mark, text), mask.
    lv_obj_t* row() { return lv_obj_get_child(base, 1); }
    lv_obj_t* mark() { return lv_obj_get_child(row(), 0); }
    static int32_t opa(lv_obj_t* obj) { return lv_obj_get_style_prop(obj, LV_PART_MAIN, LV_STYLE_OPA).num; }
    static bool hidden(lv_obj_t* obj) { return lv_obj_has_flag(obj, LV_OBJ_FLAG_HIDDEN); }
    int32_t row_y() {
        lv_obj_update_layout(row());
        return lv_obj_get_y(row());
    }

    lv_obj_t* bar = nullptr;
    lv_obj_t* base = nullptr;
    PauseOverlay* overlay = nullptr;
};

TEST_F(PauseOverlayTest, ShowFreezesThePictureSlidesTheRowInAndBlinksTheMarkHideFadesOut) {
    EXPECT_TRUE(hidden(base));
    const uint32_t lit = front_rgb(6, 6);

    pause_overlay_show(overlay, true);
    EXPECT_FALSE(hidden(base));
    EXPECT_TRUE(hidden(row()));  // until its slide starts
    // The scene changes under the overlay; the frozen picture does not.
    lv_obj_set_style_bg_color(bar, lv_color_make(0, 255, 0), LV_PART_MAIN);
    run_for(104);
    EXPECT_FALSE(hidden(row()));
    const int32_t sliding_from = row_y();
    run_for(400);
    EXPECT_GT(row_y(), sliding_from);
    refresh();
    const uint32_t frozen = front_rgb(6, 6);
    EXPECT_NE(frozen, lit);                              // dimmed
    EXPECT_EQ(frozen & 0xFF, 0u) << std::hex << frozen;  // yellow dimmed, not the new green
    EXPECT_GT(frozen >> 16, 0u) << std::hex << frozen;

    // The mark blinks for as long as it is shown.
    int32_t lowest = 255;
    for(uint32_t t = 0; t < 1500; t += 8) {
        tick();
        lowest = std::min(lowest, opa(mark()));
    }
    EXPECT_LT(lowest, 32);

    pause_overlay_show(overlay, false);
    run_for(104);
    const int32_t fading = opa(base);
    EXPECT_GT(fading, 0);
    EXPECT_LT(fading, 255);
    run_for(120);
    EXPECT_TRUE(hidden(base));

    // Shown again: at full opacity, over the scene as it is now.
    pause_overlay_show(overlay, true);
    EXPECT_EQ(opa(base), LV_OPA_COVER);
    refresh();
    const uint32_t now = front_rgb(6, 6);
    EXPECT_GT((now >> 8) & 0xFF, 0u) << std::hex << now;  // green, dimmed
    EXPECT_EQ(now >> 16, 0u) << std::hex << now;
}

// Paused over the lit scene, the row in place and the mask at its last frame.
TEST_F(PauseOverlayTest, GoldenFrame) {
    pause_overlay_show(overlay, true);
    run_for(1000);
    refresh();
    EXPECT_EQ(golden("kivo_pause_overlay", front), "");
}

}  // namespace
