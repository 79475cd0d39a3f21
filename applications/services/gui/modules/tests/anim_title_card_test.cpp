// The animated title card: its parts, the wave that lifts the icon and the title (also when it is
// replayed without a restart) and the icon's one-off runs, on the front display with its theme.
#include <lv_themes.h>

#include <cstring>

#include "anim_test_env.h"
#include "anim_title_card.h"
#include "golden.h"

namespace {

class AnimTitleCardTest : public AnimTest {
protected:
    void SetUp() override {
        AnimTest::SetUp();
        lv_display_set_theme(front, lv_theme_front_alloc(front));
        wave = host_file(WAVE_FILE);
        put(ANIM_TITLE_CARD_WAVE_PATH, wave);
        icon = fixture("icon_12x12.anim");
        put("/ext/anim/icon.anim", icon);
    }
    static AnimImage* part(AnimTitleCard* card, int idx) {
        return reinterpret_cast<AnimImage*>(lv_obj_get_child(&anim_title_card_get_base(card)->base, idx));
    }
    // The frame of `file` the image shows; where frames look alike, the first at or after `from`.
    static int frame_shown(AnimImage* a, const std::string& file, int from) {
        const lv_draw_buf_t* buf = lv_canvas_get_draw_buf(canvas_of(a));
        const uint32_t w = uint32_t(uint8_t(file[16])) | uint32_t(uint8_t(file[17])) << 8;
        const uint32_t h = uint32_t(uint8_t(file[20])) | uint32_t(uint8_t(file[21])) << 8;
        const size_t frame = size_t(w) * h * 3, count = (file.size() - 28) / frame;
        int found = -1;
        for(size_t i = 0; i < count; i++) {
            if(std::memcmp(buf->data, file.data() + 28 + i * frame, frame) != 0) continue;
            if(int(i) >= from) return int(i);
            if(found < 0) found = int(i);
        }
        return found;
    }
    static int32_t lift(lv_obj_t* obj) { return lv_obj_get_style_translate_y(obj, LV_PART_MAIN); }
    std::string wave, icon;
};

// The lift of the icon and the title while frame `f` of the wave is shown.
int32_t expected_lift(int f) {
    if(f >= 30) return 0;
    if(f >= 24) return 1;
    if(f >= 12) return 0;
    if(f >= 8) return 1;
    if(f >= 6) return 2;
    if(f >= 2) return 1;
    return 0;
}

TEST_F(AnimTitleCardTest, IsARowOfIconAndTitleOverAHiddenAdditiveWave) {
    AnimTitleCard* card = anim_title_card_alloc(screen_front);
    lv_obj_t* obj = &anim_title_card_get_base(card)->base;
    EXPECT_STREQ(lv_obj_get_class(obj)->name, "widget-anim-title-card");
    ASSERT_EQ(lv_obj_get_child_count(obj), 3u);
    EXPECT_STREQ(lv_obj_get_class(lv_obj_get_child(obj, 0))->name, "widget-anim-image");
    lv_obj_t* title = lv_obj_get_child(obj, 1);
    EXPECT_STREQ(lv_obj_get_class(title)->name, "anim-title-card-label");
    EXPECT_TRUE(lv_obj_has_class(title, &lv_label_class));
    EXPECT_TRUE(lv_color_eq(lv_obj_get_style_text_color(title, LV_PART_MAIN), lv_color_white()));
    Widget* background = anim_image_get_base(part(card, 2));
    EXPECT_FALSE(widget_is_visible(background));
    EXPECT_TRUE(lv_obj_has_flag(&background->base, LV_OBJ_FLAG_IGNORE_LAYOUT));
    EXPECT_EQ(lv_obj_get_style_blend_mode(&background->base, LV_PART_MAIN), LV_BLEND_MODE_ADDITIVE);
    EXPECT_EQ(anim_image_get_frame_count(part(card, 2)), 36u);
    lv_obj_update_layout(obj);
    EXPECT_EQ(lv_obj_get_width(obj), 72);
    EXPECT_EQ(lv_obj_get_height(obj), 16);
    // The wave waits for its run: no frame moves.
    run_for(400);
    EXPECT_EQ(frame_shown(part(card, 2), wave, 0), 0);
    anim_title_card_free(card);
}

TEST_F(AnimTitleCardTest, TheWaveLiftsIconAndTitleOnItsScheduleEveryTimeItPlays) {
    AnimTitleCard* card = anim_title_card_alloc(screen_front);
    anim_title_card_set_icon(card, "/ext/anim/icon.anim");
    anim_title_card_set_title(card, "Apps");
    AnimImage* background = part(card, 2);
    lv_obj_t* icon_obj = &anim_image_get_base(part(card, 0))->base;
    lv_obj_t* title = lv_obj_get_child(&anim_title_card_get_base(card)->base, 1);

    // Three plays: a run, a replay through the image's own start (the wave's table starts over,
    // never reading past its six rows), and a second run.
    for(const char* how : {"run", "start", "run again"}) {
        SCOPED_TRACE(how);
        if(std::strcmp(how, "start") == 0) {
            widget_set_visible(anim_image_get_base(background), true);
            anim_image_start(background);
        } else {
            anim_title_card_run_background_anim(card);
        }
        EXPECT_TRUE(widget_is_visible(anim_image_get_base(background)));
        std::vector<int> frames;
        int last = -1;
        for(int t = 0; t < 300 && widget_is_visible(anim_image_get_base(background)); t++) {
            tick();
            const int f = frame_shown(background, wave, last < 0 ? 0 : last);
            if(f == last) continue;
            frames.push_back(last = f);
            EXPECT_EQ(lift(title), expected_lift(f)) << "frame " << f;
            EXPECT_EQ(lift(icon_obj), expected_lift(f)) << "frame " << f;
        }
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames.back(), 35);
        EXPECT_GE(frames.size(), 35u);  // every frame from 1 to 35 (0 may already be on screen)
        EXPECT_FALSE(widget_is_visible(anim_image_get_base(background))) << "the completion hook hides the wave";
    }
    anim_title_card_free(card);
}

TEST_F(AnimTitleCardTest, TheIconRestsOnItsFirstFrameAndRunsARangeOnce) {
    AnimTitleCard* card = anim_title_card_alloc(screen_front);
    anim_title_card_set_icon(card, "/ext/anim/icon.anim");
    AnimImage* icon_image = part(card, 0);
    run_for(1000);
    EXPECT_EQ(frame_shown(icon_image, icon, 0), 0);

    anim_title_card_run_icon_anim(card, 1, 3);
    EXPECT_EQ(frame_shown(icon_image, icon, 0), 1);
    std::vector<int> frames;
    for(int t = 0; t < 100; t++) {
        tick();
        int f = frame_shown(icon_image, icon, 0);
        if(frames.empty() ? f != 1 : f != frames.back()) frames.push_back(f);
    }
    EXPECT_EQ(frames, (std::vector<int>{2, 3}));

    // The card as the front shows it, halfway through its wave.
    anim_title_card_set_title(card, "Apps");
    anim_title_card_run_background_anim(card);
    while(frame_shown(part(card, 2), wave, 0) < 14) tick();
    run_for(16);
    EXPECT_EQ(golden_check_in(ANIM_GOLDEN_DIR, "anim_title_card_front", front), "");
    anim_title_card_free(card);
}

}  // namespace
