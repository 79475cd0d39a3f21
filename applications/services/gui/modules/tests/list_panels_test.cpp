// The list widgets' golden scenes drawn through the GUI service on its Main layer and read back
// from the panel models (the front LED matrix, the back OLED at 4 bits a pixel). The reference
// PNGs in golden/panels were made by this test (KIVO_UPDATE_GOLDEN=1) and looked at when made.
#include <gtest/gtest.h>
#include <lodepng.h>

#include <board/led_matrix.h>
#include <board/oled.h>
#include <storage.h>
#include <zelk/core/record.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "gui_test_support.h"
#include "kernel_test_support.h"
#include "list_scenes.h"
#include "storage_test_support.h"

namespace {

Gui* s_gui = nullptr;

using gui_test::wait_until;

void locked(const std::function<void()>& body) { gui_test::locked(s_gui, body); }

std::vector<uint8_t> decode_png(const std::string& path, LodePNGColorType type) {
    std::vector<uint8_t> pixels;
    unsigned w = 0, h = 0;
    if(lodepng::decode(pixels, w, h, path, type, 8) != 0) pixels.clear();
    return pixels;
}

class ListPanels : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_gui = gui_test::start().gui;
        ASSERT_NE(s_gui, nullptr) << "the panels did not light";
        kernel_test::run_in_task([] {
            Storage* storage = static_cast<Storage*>(zelk_record_open(RECORD_STORAGE));
            storage_simply_mkdir(storage, "/ext/icons");
            const std::vector<uint8_t> a = diamond_icon(0xF08020), b = diamond_icon(0x20A0F0);
            EXPECT_TRUE(storage_test::write_file(storage, kIconA, std::string(a.begin(), a.end())));
            EXPECT_TRUE(storage_test::write_file(storage, kIconB, std::string(b.begin(), b.end())));
            zelk_record_close(RECORD_STORAGE);
        });
    }
};

TEST_F(ListPanels, GoldenScenesReachBothPanels) {
    const struct {
        const char* prefix;
        GuiDisplayId display;
        std::function<bool(const std::string&)> write;
        LodePNGColorType type;
    } panels[] = {
        {"front_", GuiDisplayIdFront, [](const std::string& p) { return board_led_matrix_write_png(p); }, LCT_RGB},
        {"back_", GuiDisplayIdBack, [](const std::string& p) { return board_oled_write_png(p); }, LCT_GREY},
    };
    for(const ListScene& scene : kListScenes) {
        for(const auto& panel : panels) {
            const std::string name = std::string(panel.prefix) + scene.name + ".png";
            SCOPED_TRACE(name);
            Widget* root = nullptr;
            locked([&] {
                root = gui_layer_get_root_widget(gui_get_layer(s_gui, GuiLayerIdMain), panel.display);
                scene.build(root);
            });
            const std::string golden = std::string(LIST_PANELS_GOLDEN_DIR) + "/" + name;
            const std::string shot = testing::TempDir() + "list_panel_" + name;
            if(getenv("KIVO_UPDATE_GOLDEN")) {
                // A few more frames on each panel, so that the scene drawn above has been sent.
                board_led_matrix_wait_frame(board_led_matrix_wait_frame(board_led_matrix_view().frames, 500), 500);
                const uint64_t oled = board_oled_view().frames;
                ASSERT_TRUE(wait_until([&] { return board_oled_view().frames > oled + 2; }));
                ASSERT_TRUE(panel.write(golden));
            }
            const std::vector<uint8_t> want = decode_png(golden, panel.type);
            ASSERT_FALSE(want.empty()) << golden;
            // The panels take the frame on their own schedule.
            EXPECT_TRUE(wait_until([&] { return panel.write(shot) && decode_png(shot, panel.type) == want; }))
                << "the panel differs from " << golden << " (see " << shot << ")";
            locked([&] {
                for(int32_t i = int32_t(lv_obj_get_child_count(&root->base)) - 1; i >= 0; i--)
                    widget_delete_object(lv_obj_get_child(&root->base, i));
            });
        }
    }
}

}  // namespace
