// The display mirror with the GUI service running: on the back Main layer it shows the front
// frame at twice its size, as the back OLED model receives it, fresh within two front
// refreshes, and it leaves the front's refresh events when freed.
#include <board/oled.h>
#include <gtest/gtest.h>
#include <lodepng.h>
#include <functional>
#include <string>
#include <vector>

#include "display_mirror.h"
#include "golden.h"
#include "gui_test_support.h"
#include "kernel_test_support.h"

namespace {

Gui* s_gui;

void locked(const std::function<void()>& body) { gui_test::locked(s_gui, body); }

using gui_test::wait_until;

// The back OLED model's picture, 160 x 80 grey bytes (its 4-bit levels times 17).
std::vector<uint8_t> oled_picture() { return gui_test::panel_picture(GuiDisplayIdBack); }

// The grey level the OLED shows for a colour of the front: luminance, top nibble.
uint8_t oled_level(uint32_t rgb) { return uint8_t((lv_color_luminance(lv_color_hex(rgb)) >> 4) * 17); }

class DisplayMirrorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_gui = gui_test::start().gui; }
    void TearDown() override {
        locked([this] {
            for(lv_obj_t* o : made) lv_obj_delete(o);
        });
        made.clear();
    }
    lv_obj_t* front_block(uint32_t colour, int32_t x) {
        lv_obj_t* b = lv_obj_create(&root(GuiDisplayIdFront)->base);
        lv_obj_set_pos(b, x, 3);
        lv_obj_set_size(b, 10, 10);
        lv_obj_set_style_bg_opa(b, LV_OPA_COVER, LV_PART_MAIN);
        lv_obj_set_style_bg_color(b, lv_color_hex(colour), LV_PART_MAIN);
        made.push_back(b);
        return b;
    }
    static Widget* root(GuiDisplayId display) {
        return gui_layer_get_root_widget(gui_get_layer(s_gui, GuiLayerIdMain), display);
    }
    // The mirrored front pixel (x, y) on the OLED: a 2 x 2 block at (2 + 2x, 24 + 2y).
    static bool oled_shows(const std::vector<uint8_t>& oled, int x, int y, uint8_t level) {
        for(int dy = 0; dy < 2; dy++)
            for(int dx = 0; dx < 2; dx++)
                if(oled[(24 + 2 * y + dy) * 160 + 2 + 2 * x + dx] != level) return false;
        return true;
    }
    std::vector<lv_obj_t*> made;
};

TEST_F(DisplayMirrorTest, BackPanelShowsTheFrontFrameDoubled) {
    DisplayMirror* m = nullptr;
    locked([&] {
        front_block(0xFF0000, 4);
        front_block(0x00FF00, 30);
        front_block(0xFFFFFF, 58);
        m = display_mirror_alloc(root(GuiDisplayIdBack));
    });
    std::vector<uint8_t> oled;
    ASSERT_TRUE(wait_until([&] {
        oled = oled_picture();
        return !oled.empty() && oled_shows(oled, 4, 3, oled_level(0xFF0000)) &&
               oled_shows(oled, 30, 3, oled_level(0x00FF00)) && oled_shows(oled, 67, 12, 0xFF);
    }));
    EXPECT_TRUE(oled_shows(oled, 3, 3, 0));
    EXPECT_TRUE(oled_shows(oled, 14, 12, 0));
    EXPECT_EQ(oled[30 * 160 + 1], 0);  // left of the 144 x 32 picture
    EXPECT_EQ(oled[30 * 160 + 146], 0);
    const std::string golden = std::string(WIDGETS_GOLDEN_DIR) + "/display_mirror_oled.png";
    if(getenv("LVGL_GOLDEN_UPDATE")) {
        ASSERT_TRUE(board_oled_write_png(golden));
    }
    std::vector<uint8_t> want;
    unsigned w = 0, h = 0;
    ASSERT_EQ(lodepng::decode(want, w, h, golden, LCT_GREY, 8), 0u) << golden;
    EXPECT_EQ(oled, want) << "the OLED differs from " << golden;
    locked([&] {
        EXPECT_EQ(
            golden_legibility(WIDGETS_GOLDEN_DIR, "display_mirror_oled", s_gui->displays[GuiDisplayIdBack].lv_display),
            "");
        display_mirror_free(m);
    });
}

TEST_F(DisplayMirrorTest, FrontChangesReachTheBackPanel) {
    DisplayMirror* m = nullptr;
    lv_obj_t* block = nullptr;
    locked([&] {
        block = front_block(0xFFFFFF, 20);
        m = display_mirror_alloc(root(GuiDisplayIdBack));
    });
    // Each change lands at whatever refresh parity the running displays are at.
    for(uint32_t colour : {0x000000u, 0xFFFFFFu, 0x0000FFu, 0xFFFF00u}) {
        locked([&] { lv_obj_set_style_bg_color(block, lv_color_hex(colour), LV_PART_MAIN); });
        EXPECT_TRUE(wait_until([&] {
            std::vector<uint8_t> oled = oled_picture();
            return !oled.empty() && oled_shows(oled, 25, 8, oled_level(colour));
        })) << std::hex
            << colour;
    }
    locked([&] { display_mirror_free(m); });
    // Freed: the front's refreshes and the back's frames go on without it.
    locked([&] { lv_obj_set_style_bg_color(block, lv_color_hex(0x00FF00), LV_PART_MAIN); });
    uint64_t frames = board_oled_view().frames;
    EXPECT_TRUE(wait_until([&] { return board_oled_view().frames > frames + 4; }));
}

}  // namespace
