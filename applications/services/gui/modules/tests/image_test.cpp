// The image widget and the title card: pictures from ".bin" and PNG files on the card, and the
// load-error picture for files that cannot be shown.
#include "drawing_test_env.h"
#include "image.h"
#include "load_error_image.h"
#include "title_card.h"

namespace {

class ImageTest : public DrawingTest {
protected:
    static lv_obj_t* inner(Image* i) { return lv_obj_get_child(&image_get_base(i)->base, 0); }
    static bool shows_error_picture(Image* i) {
        return lv_image_get_src(inner(i)) == static_cast<const void*>(widget_load_error_image());
    }
};

TEST_F(ImageTest, FilesThatCannotBeShownGiveTheLoadErrorPicture) {
    const std::string good = on_card("icon_12x12.bin");
    struct Case {
        std::string path;
        bool shown;
    } cases[] = {
        {good, true},
        {on_card("icon_12x12.png"), true},
        {"/ext/widgets/missing.bin", false},
        {on_card("bad_magic.bin"), false},
        {on_card("short.bin"), false},
        {on_card("huge.png"), false},
        {good.substr(0, good.size() - 4) + ".jpg", false},
    };
    for(const Case& c : cases) {
        Image* i = image_alloc(front_main);
        EXPECT_EQ(image_set_source(i, c.path.c_str()), c.shown) << c.path;
        EXPECT_EQ(shows_error_picture(i), !c.shown) << c.path;
        lv_obj_update_layout(&front_main->base);
        EXPECT_EQ(widget_get_width(image_get_base(i)), c.shown ? 12 : 9) << c.path;
        // A good file afterwards replaces the error picture.
        EXPECT_TRUE(image_set_source(i, good.c_str()));
        EXPECT_FALSE(shows_error_picture(i));
        image_free(i);
    }
}

TEST_F(ImageTest, BinPngAndErrorPictureOnBothDisplays) {
    for(const char* name : kSceneFixtures) on_card(name);
    image_scene(front_main);
    image_scene(back_main);
    refresh();
    // The PNG's transparent middle shows the black screen; the diamond's centre is white.
    EXPECT_EQ(front_rgb(2 + 5, 2 + 5), 0xFFFFFFu);
    EXPECT_EQ(front_rgb(22 + 6, 2 + 6), 0x000000u);
    EXPECT_EQ(front_rgb(22, 2 + 6), 0x28E650u);
    EXPECT_EQ(golden("image_bin_png_error_front", front), "");
    EXPECT_EQ(golden("image_bin_png_error_back", back), "");
}

TEST_F(ImageTest, TitleCardCentresIconAndTitle) {
    on_card("icon_12x12.bin");
    TitleCard* f = title_card_scene(front_main);
    title_card_scene(back_main);
    refresh();
    lv_obj_t* icon = lv_obj_get_child(&title_card_get_base(f)->base, 0);
    lv_obj_t* title = lv_obj_get_child(&title_card_get_base(f)->base, 1);
    // A row centred on both axes: as much room left of the icon as right of the title.
    lv_area_t ic, tc;
    lv_obj_get_coords(icon, &ic);
    lv_obj_get_coords(title, &tc);
    EXPECT_NEAR(ic.x1, 71 - tc.x2, 1);
    EXPECT_NEAR(ic.y1, 15 - ic.y2, 1);
    EXPECT_LT(ic.x2, tc.x1);
    EXPECT_EQ(golden("title_card_front", front), "");
    EXPECT_EQ(golden("title_card_back", back), "");
}

}  // namespace
