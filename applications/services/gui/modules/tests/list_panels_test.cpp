// The list widgets' golden scenes drawn through the GUI service on its Main layer and read back
// from the panel models: the front LED matrix at full brightness must show the library's golden
// frame (list_golden_test.cpp) as it is, the back OLED the golden frame at its 4 bits a pixel.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui_test_support.h"
#include "list_scenes.h"

namespace {

Gui* s_gui = nullptr;

class ListPanels : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const std::vector<uint8_t> a = diamond_icon(0xF08020), b = diamond_icon(0x20A0F0);
        s_gui = gui_test::start_at_full_brightness(
            {{kIconA, std::string(a.begin(), a.end())}, {kIconB, std::string(b.begin(), b.end())}});
        ASSERT_NE(s_gui, nullptr) << "the panels did not light, or the icons are not on the card";
    }
};

TEST_F(ListPanels, GoldenScenesReachBothPanels) {
    for(const ListScene& scene : kListScenes) {
        for(GuiDisplayId display : {GuiDisplayIdFront, GuiDisplayIdBack}) {
            const std::string name = std::string(display == GuiDisplayIdFront ? "front_" : "back_") + scene.name;
            SCOPED_TRACE(name);
            gui_test::locked(s_gui, [&] { scene.build(gui_test::main_root(s_gui, display)); });
            const std::vector<uint8_t> want = gui_test::as_panel_shows(
                display, gui_test::read_panel_png(display, std::string(LIST_GOLDEN_DIR) + "/" + name + ".png"));
            EXPECT_EQ(gui_test::check_panel_shows(display, want, name), "");
            gui_test::clear_main(s_gui, display);
        }
    }
}

}  // namespace
