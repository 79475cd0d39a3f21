// The transition overlay on the front display over a stand-in application
// (four coloured bars on the active screen): the cover fading in, the mask
// frames of each direction multiplied over the application, the mask hiding
// itself when its frames have played, and the None type.
#include "anim_test_env.h"
#include "desktop_overlay.h"
#include "golden.h"

#include <array>
#include <cstring>

namespace {

class DesktopOverlayTest : public AnimTest {
protected:
    void SetUp() override {
        AnimTest::SetUp();
        put(DESKTOP_OVERLAY_MASK_PATH, host_file(DESKTOP_MASK_FILE));
        const std::array<uint32_t, 4> colours = {0xff4020, 0x30e040, 0x2060ff, 0xffffff};
        for(size_t i = 0; i < colours.size(); ++i) {
            lv_obj_t* bar = lv_obj_create(lv_display_get_screen_active(front));
            lv_obj_set_pos(bar, int32_t(i * 18), 0);
            lv_obj_set_size(bar, 18, 16);
            lv_obj_set_style_bg_color(bar, lv_color_hex(colours[i]), 0);
            lv_obj_set_style_bg_opa(bar, LV_OPA_COVER, 0);
            lv_obj_set_style_border_width(bar, 0, 0);
            lv_obj_set_style_radius(bar, 0, 0);
        }
        run_for(32);
        std::memcpy(app_frame.data(), front_buf, sizeof front_buf);
        overlay = desktop_overlay_alloc_on(reinterpret_cast<Widget*>(lv_display_get_layer_sys(front)),
                                           {[](void*) { lv_lock(); }, [](void*) { lv_unlock(); }, nullptr});
    }
    void TearDown() override {
        desktop_overlay_free(overlay);
        AnimTest::TearDown();
    }
    bool shows_app() const { return std::memcmp(app_frame.data(), front_buf, sizeof front_buf) == 0; }
    bool all_black() const {
        for(uint8_t b : front_buf)
            if(b != 0) return false;
        return true;
    }
    std::string golden(const char* name) { return golden_check_in(DESKTOP_GOLDEN_DIR, name, front); }

    std::array<uint8_t, sizeof front_buf> app_frame{};
    DesktopOverlay* overlay = nullptr;
};

TEST_F(DesktopOverlayTest, IsHiddenWhileIdle) {
    EXPECT_FALSE(desktop_overlay_show_requested(overlay));
    run_for(64);
    EXPECT_TRUE(shows_app());
    // The golden picture of what lies below.
    EXPECT_EQ(golden("desktop_app_front"), "");
}

TEST_F(DesktopOverlayTest, TheCoverFadesInOverAHundredMilliseconds) {
    desktop_overlay_show(overlay, DesktopOverlayTransitionTypeUp);
    EXPECT_TRUE(desktop_overlay_show_requested(overlay));
    run_for(48);
    EXPECT_FALSE(shows_app());
    EXPECT_FALSE(all_black());
    EXPECT_EQ(golden("desktop_fade_in_front"), "");
    run_for(64);
    EXPECT_TRUE(all_black());
}

TEST_F(DesktopOverlayTest, HidingPlaysTheMaskOfTheDirectionOnceThenShowsTheApplication) {
    struct Case {
        DesktopOverlayTransitionType type;
        const char* golden;
    };
    const Case cases[] = {
        {DesktopOverlayTransitionTypeUp, "desktop_mask_up_front"},
        {DesktopOverlayTransitionTypeDown, "desktop_mask_down_front"},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.golden);
        desktop_overlay_show(overlay, c.type);
        run_for(120);
        ASSERT_TRUE(all_black());
        desktop_overlay_hide(overlay, c.type);
        EXPECT_FALSE(desktop_overlay_show_requested(overlay));
        // The mask's frames come at 60 per second: the fourth of ten.
        run_for(56);
        EXPECT_EQ(golden(c.golden), "");
        // Once its ten frames have played the mask hides itself.
        run_for(200);
        EXPECT_TRUE(shows_app());
    }
}

TEST_F(DesktopOverlayTest, TheNoneTypeNeitherCoversNorMasks) {
    desktop_overlay_show(overlay, DesktopOverlayTransitionTypeNone);
    EXPECT_TRUE(desktop_overlay_show_requested(overlay));
    run_for(120);
    EXPECT_TRUE(shows_app());

    // A cover shown for a move hides without the mask when the type is None.
    desktop_overlay_show(overlay, DesktopOverlayTransitionTypeDown);
    run_for(120);
    ASSERT_TRUE(all_black());
    desktop_overlay_hide(overlay, DesktopOverlayTransitionTypeNone);
    EXPECT_FALSE(desktop_overlay_show_requested(overlay));
    run_for(16);
    EXPECT_TRUE(shows_app());
}

}  // namespace
