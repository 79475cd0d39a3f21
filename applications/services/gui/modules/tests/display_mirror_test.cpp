// The display mirror on the back display: the front frame at twice its size, fresh within two
// front refreshes, and gone from the front's refresh events once freed.
#include "display_mirror.h"
#include "drawing_test_env.h"

namespace {

class DisplayMirrorTest : public DrawingTest {
protected:
    lv_obj_t* front_block(uint32_t colour, int32_t x) {
        lv_obj_t* b = lv_obj_create(&front_main->base);
        lv_obj_set_pos(b, x, 3);
        lv_obj_set_size(b, 10, 10);
        lv_obj_set_style_bg_opa(b, LV_OPA_COVER, LV_PART_MAIN);
        lv_obj_set_style_bg_color(b, lv_color_hex(colour), LV_PART_MAIN);
        return b;
    }
    // The mirrored front pixel (x, y) as the back shows it: 2 x 2 back pixels at (2, 24).
    uint8_t mirrored(int x, int y) const { return back_grey(2 + 2 * x + 1, 24 + 2 * y + 1); }
};

TEST_F(DisplayMirrorTest, ShowsTheFrontFrameDoubled) {
    front_block(0xFF0000, 4);
    front_block(0x00FF00, 30);
    front_block(0xFFFFFF, 58);
    DisplayMirror* m = display_mirror_alloc(back_main);
    run_for(48);
    // Each front pixel becomes a 2 x 2 grey block, centred in the 148 x 80 Main root.
    const uint8_t red = lv_color_luminance(lv_color_hex(0xFF0000));
    EXPECT_EQ(back_grey(2 + 8, 24 + 6), red);
    EXPECT_EQ(back_grey(2 + 9, 24 + 7), red);
    EXPECT_EQ(mirrored(30, 3), lv_color_luminance(lv_color_hex(0x00FF00)));
    EXPECT_EQ(mirrored(67, 12), 0xFF);
    EXPECT_EQ(back_grey(1, 30), 0);
    EXPECT_EQ(back_grey(2 + 143 + 1, 30), 0);
    EXPECT_EQ(golden("display_mirror_back", back), "");
    display_mirror_free(m);
}

TEST_F(DisplayMirrorTest, FrontChangesShowWithinTwoRefreshes) {
    DisplayMirror* m = display_mirror_alloc(back_main);
    run_for(48);
    lv_obj_t* block = front_block(0xFFFFFF, 20);
    // Change the front on each of several refresh parities: the back catches up every time.
    for(int round = 0; round < 4; round++) {
        const uint32_t colour = round % 2 ? 0x000000 : 0xFFFFFF;
        lv_obj_set_style_bg_color(block, lv_color_hex(colour), LV_PART_MAIN);
        run_for(8 * (round + 1) % 16);  // a different phase each round
        run_for(32);  // two refreshes
        EXPECT_EQ(mirrored(25, 8), lv_color_luminance(lv_color_hex(colour))) << round;
    }
    display_mirror_free(m);
    run_for(48);  // no refresh event reaches the freed mirror (AddressSanitizer builds see it)
}

}  // namespace
