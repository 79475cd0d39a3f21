// The theme picker with the storage service running: Up and Down through the list with their
// wrap and the callback, which keys it leaves, the picture by background type, the arrows by
// the display's font, lists that are empty, of one theme or replaced, an index outside the
// list, and how it looks on both displays (golden frames).
#include "widgets/theme_picker.h"

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "drawing_test_env.h"

namespace {

std::string host_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

KivoTheme* theme(const char* name, const std::string& bg_path, KivoThemeFileType type) {
    KivoTheme* t = kivo_theme_alloc();
    zelk_string_set_str(t->name, name);
    zelk_string_set_str(t->bg_path, bg_path.c_str());
    t->bg_type = type;
    return t;
}

class ThemePickerTest : public DrawingTest {
protected:
    void SetUp() override {
        DrawingTest::SetUp();
        image_path = on_card("icon_12x12.bin");
        anim_path = "/ext/widgets/bars_72x16.anim";
        EXPECT_TRUE(storage_test::write_file(g_storage, anim_path, host_file(KIVO_TEST_ANIM_DIR "/bars_72x16.anim")));
        model = theme_picker_model_alloc();
        for(KivoTheme* t :
            {theme("still", image_path, KivoThemeFileTypeImage), theme("moving", anim_path, KivoThemeFileTypeAnimImage),
             theme("lottie", "/ext/widgets/none.json", KivoThemeFileTypeLottieAnim)}) {
            theme_picker_model_add_item(model, t);
            kivo_theme_free(t);
        }
        picker = theme_picker_alloc(front_main);
        theme_picker_set_callback(
            picker,
            [](uint32_t index, void* context) { static_cast<std::vector<uint32_t>*>(context)->push_back(index); },
            &picked);
    }
    void TearDown() override {
        theme_picker_free(picker);
        if(back_picker) theme_picker_free(back_picker);
        theme_picker_model_free(model);
        DrawingTest::TearDown();
    }
    bool press(InputKey key, InputType type = InputTypeShort) {
        InputEvent event = {};
        event.key = key;
        event.type = type;
        return widget_input(theme_picker_get_base(picker), &event);
    }
    static lv_obj_t* part(ThemePicker* p, int32_t i) { return lv_obj_get_child(&theme_picker_get_base(p)->base, i); }
    bool image_shown() { return !lv_obj_has_flag(part(picker, 0), LV_OBJ_FLAG_HIDDEN); }
    bool anim_shown() { return !lv_obj_has_flag(part(picker, 1), LV_OBJ_FLAG_HIDDEN); }
    // The arrow label's text of the left (0) or right (1) edge.
    static std::string arrow(ThemePicker* p, int32_t side) {
        lv_obj_t* label = lv_obj_get_child(part(p, 2 + side), 1);
        return lv_label_get_text(lv_obj_get_child(label, 0));
    }
    // The animation's canvas pixels, to tell whether it moves.
    std::string anim_frame() {
        const lv_draw_buf_t* b = lv_canvas_get_draw_buf(lv_obj_get_child(part(picker, 1), 0));
        return b ? std::string(reinterpret_cast<const char*>(b->data), b->header.stride * b->header.h) : "";
    }

    std::string image_path, anim_path;
    ThemePickerModel* model = nullptr;
    ThemePicker* picker = nullptr;
    ThemePicker* back_picker = nullptr;
    std::vector<uint32_t> picked;
};

TEST_F(ThemePickerTest, UpAndDownStepThroughTheListWrappingAndReportTheIndex) {
    theme_picker_set_model(picker, model);
    struct Step {
        InputKey key;
        InputType type;
        bool consumed;
        std::vector<uint32_t> picked;  // every index reported so far
    };
    const Step steps[] = {
        {InputKeyUp, InputTypeShort, true, {1}},
        {InputKeyUp, InputTypeShort, true, {1, 2}},
        {InputKeyUp, InputTypeShort, true, {1, 2, 0}},
        {InputKeyDown, InputTypeShort, true, {1, 2, 0, 2}},
        {InputKeyDown, InputTypeShort, true, {1, 2, 0, 2, 1}},
        // Only short presses of Up and Down count; the rest is left to others.
        {InputKeyUp, InputTypePress, false, {1, 2, 0, 2, 1}},
        {InputKeyUp, InputTypeLong, false, {1, 2, 0, 2, 1}},
        {InputKeyDown, InputTypeRepeat, false, {1, 2, 0, 2, 1}},
        {InputKeyOk, InputTypeShort, false, {1, 2, 0, 2, 1}},
        {InputKeyStart, InputTypeShort, false, {1, 2, 0, 2, 1}},
        {InputKeyBack, InputTypeShort, false, {1, 2, 0, 2, 1}},
        {InputKeyDown, InputTypeShort, true, {1, 2, 0, 2, 1, 0}},
    };
    for(size_t i = 0; i < std::size(steps); i++) {
        EXPECT_EQ(press(steps[i].key, steps[i].type), steps[i].consumed) << i;
        EXPECT_EQ(picked, steps[i].picked) << i;
    }
}

// A still image shows alone; an animation shows alone and plays; a Lottie background leaves the
// picture as it was.
TEST_F(ThemePickerTest, TheCurrentThemeIsShownByItsBackgroundType) {
    EXPECT_FALSE(image_shown());
    EXPECT_FALSE(anim_shown());
    theme_picker_set_model(picker, model);
    EXPECT_TRUE(image_shown());
    EXPECT_FALSE(anim_shown());

    theme_picker_set_current_item(picker, 1);
    EXPECT_FALSE(image_shown());
    EXPECT_TRUE(anim_shown());
    const std::string first = anim_frame();
    bool moved = false;
    for(int i = 0; i < 20 && !moved; i++) {
        tick();
        moved = anim_frame() != first;
    }
    EXPECT_TRUE(moved);

    theme_picker_set_current_item(picker, 2);
    EXPECT_TRUE(anim_shown());
    EXPECT_FALSE(image_shown());

    theme_picker_set_current_item(picker, 0);
    EXPECT_TRUE(image_shown());
    EXPECT_FALSE(anim_shown());
    const std::string stopped = anim_frame();
    run_for(200);
    EXPECT_EQ(anim_frame(), stopped);  // stopped, not only hidden
}

// The arrows' lit pixels (no picture under them) on the rows of one display, each side's as
// "y:x,x;" with x counted from that side's outer edge: level and mirrored, both sides are equal.
TEST_F(ThemePickerTest, TheArrowsAreTrianglesOnlyWhereTheDisplaysFontHasThemLevelAndMirrored) {
    back_picker = theme_picker_alloc(back_main);
    EXPECT_EQ(arrow(picker, 0), "\u25C3");
    EXPECT_EQ(arrow(picker, 1), "\u25B9");
    EXPECT_EQ(arrow(back_picker, 0), "<");
    EXPECT_EQ(arrow(back_picker, 1), ">");
    refresh();
    struct Display {
        const char* name;
        int32_t width, height;
        std::function<bool(int32_t, int32_t)> lit;
    };
    const Display displays[] = {
        {"front", 72, 16, [this](int32_t x, int32_t y) { return front_rgb(x, y) != 0; }},
        {"back", 148, 80, [this](int32_t x, int32_t y) { return back_grey(x, y) != 0; }},
    };
    for(const Display& d : displays) {
        std::string sides[2];
        for(int32_t y = 0; y < d.height; y++) {
            for(int32_t side = 0; side < 2; side++) {
                std::string row;
                for(int32_t from_edge = 0; from_edge < 10; from_edge++) {
                    const int32_t x = side ? d.width - 1 - from_edge : from_edge;
                    if(d.lit(x, y)) row += std::to_string(from_edge) + ",";
                }
                if(!row.empty()) sides[side] += std::to_string(y) + ":" + row + ";";
            }
        }
        EXPECT_FALSE(sides[0].empty()) << d.name;
        EXPECT_EQ(sides[0], sides[1]) << d.name;
    }
}

// No list, an empty one or one of a single theme: Up and Down are taken and change nothing.
// An index outside the list is ignored; a shorter list makes the first theme current.
TEST_F(ThemePickerTest, ShortListsAndIndexesOutsideTheListChangeNothing) {
    ThemePickerModel* empty = theme_picker_model_alloc();
    ThemePickerModel* one = theme_picker_model_alloc();
    theme_picker_model_add_item(one, theme_picker_model_get_item(model, 1));
    for(const ThemePickerModel* list :
        {static_cast<const ThemePickerModel*>(nullptr), static_cast<const ThemePickerModel*>(empty),
         static_cast<const ThemePickerModel*>(one)}) {
        theme_picker_set_model(picker, list);
        EXPECT_TRUE(press(InputKeyUp));
        EXPECT_TRUE(press(InputKeyDown));
        theme_picker_set_current_item(picker, 1);
        theme_picker_set_current_item(picker, 0xFFFFFFFFu);
        EXPECT_TRUE(picked.empty());
        EXPECT_EQ(anim_shown(), list == one);
        EXPECT_FALSE(image_shown());
    }

    theme_picker_set_model(picker, model);
    theme_picker_set_current_item(picker, 2);
    theme_picker_set_current_item(picker, 3);
    EXPECT_TRUE(press(InputKeyUp));
    EXPECT_EQ(picked, std::vector<uint32_t>{0});
    theme_picker_set_current_item(picker, 2);
    theme_picker_set_model(picker, one);
    theme_picker_set_model(picker, model);
    EXPECT_TRUE(press(InputKeyDown));
    EXPECT_EQ(picked, (std::vector<uint32_t>{0, 2}));

    theme_picker_set_model(picker, nullptr);
    theme_picker_model_free(one);
    theme_picker_model_free(empty);
}

// The animated theme on the front (darkened at both edges, the triangles) and the still one
// on the back, centred (the angles).
TEST_F(ThemePickerTest, GoldenFrames) {
    theme_picker_set_model(picker, model);
    theme_picker_set_current_item(picker, 1);
    refresh();
    EXPECT_EQ(golden("kivo_theme_picker_front_anim", front), "");

    back_picker = theme_picker_alloc(back_main);
    theme_picker_set_model(back_picker, model);
    refresh();
    EXPECT_EQ(golden("kivo_theme_picker_back_image", back), "");
}

}  // namespace
