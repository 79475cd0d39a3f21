// The label widget: its own copy of the text, how its text box follows the widget, the long
// modes and font sizes on both displays, and the scroll duration a circular scroll really takes.
#include <cstring>

#include "drawing_test_env.h"
#include "label.h"

namespace {

class LabelTest : public DrawingTest {
protected:
    static lv_obj_t* inner(Label* l) { return lv_obj_get_child(&label_get_base(l)->base, 0); }
};

TEST_F(LabelTest, ShowsItsOwnCopyOfTheText) {
    Label* l = label_alloc(front_main);
    char text[16];
    std::strcpy(text, "Focus");
    label_set_text(l, text);
    std::strcpy(text, "XXXXX");
    EXPECT_STREQ(lv_label_get_text(inner(l)), "Focus");
    label_set_text_fmt(l, "%d:%02d", 7, 5);
    EXPECT_STREQ(lv_label_get_text(inner(l)), "7:05");
    lv_obj_update_layout(&label_get_base(l)->base);
    EXPECT_FALSE(lv_obj_has_flag(&label_get_base(l)->base, LV_OBJ_FLAG_SCROLLABLE));
}

TEST_F(LabelTest, TextBoxFollowsTheTextOrFillsAGivenSize) {
    Label* l = label_alloc(back_main);
    label_set_text(l, "a text that is longer than forty pixels");
    lv_obj_update_layout(&back_main->base);
    const int32_t one_line = lv_obj_get_height(inner(l));
    EXPECT_GT(widget_get_width(label_get_base(l)), 40);
    EXPECT_EQ(lv_obj_get_width(inner(l)), widget_get_width(label_get_base(l)));

    // A fixed width: the text box takes it and wraps; the height still follows the text.
    widget_set_width(label_get_base(l), 40);
    lv_obj_update_layout(&back_main->base);
    EXPECT_EQ(lv_obj_get_width(inner(l)), 40);
    EXPECT_GT(lv_obj_get_height(inner(l)), 2 * one_line - 1);
    EXPECT_EQ(widget_get_height(label_get_base(l)), lv_obj_get_height(inner(l)));

    // And a fixed height is filled too.
    widget_set_height(label_get_base(l), 12);
    lv_obj_update_layout(&back_main->base);
    EXPECT_EQ(lv_obj_get_height(inner(l)), 12);
}

// The long modes and font sizes (drawing_scenes.h), the scrolling labels a quarter of their way.
TEST_F(LabelTest, LongModesAndFontsOnBothDisplays) {
    label_modes_scene(back_main);
    label_sizes_scene(front_main);
    run_for(kLabelScrollShownAtMs);
    // One label per long mode shows the same long text: the clipped and the scrolling ones show
    // it in part on purpose.
    EXPECT_EQ(golden("label_modes_fonts_back", back, {kLongModeText}), "");
    EXPECT_EQ(golden("label_font_sizes_front", front), "");
}

TEST_F(LabelTest, EveryFontOnTheBackDisplay) {
    label_every_font_scene(back_main);
    refresh();
    EXPECT_EQ(golden("label_every_font_back", back), "");
}

TEST_F(LabelTest, ScrollDurationIsTheTimeOfOneCircularRun) {
    Label* l = label_alloc(front_main);
    label_set_font(l, GuiFontTiny5_8);
    label_set_text(l, "Deep work until noon");
    lv_obj_set_style_text_letter_space(&label_get_base(l)->base, 1, LV_PART_MAIN);
    widget_set_width(label_get_base(l), 40);
    // 60000 pixels a minute is one a millisecond: the run lasts as many ms as it moves pixels.
    const uint32_t one_px_a_ms = label_calculate_scroll_duration(l, 60000);
    const uint32_t at_1200 = label_calculate_scroll_duration(l, 1200);
    EXPECT_EQ(at_1200, one_px_a_ms * 50);

    label_set_long_content_mode(l, LabelLongContentModeScrollCircular, one_px_a_ms);
    const int32_t start = lv_label_get_scroll_offset(inner(l));
    run_for(one_px_a_ms / 2 / 8 * 8);
    // Half way in time is half way round: the text and its gap of three spaces.
    EXPECT_NEAR(lv_label_get_scroll_offset(inner(l)) - start, -int32_t(one_px_a_ms / 2), 8);
    EXPECT_GT(one_px_a_ms, 40u);
}

}  // namespace
