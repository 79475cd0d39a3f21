// The timer indicator with the storage and Lottie services running: the layers of each preset,
// the progress reaching the Lottie animation's offset slot (and ignored without one), the
// transition's width slide and the preset it ends on, and how it looks (golden frame).
#include "widgets/timer_indicator.h"

#include <zelk/core/kernel.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "drawing_test_env.h"
#include "lottie_fixtures.h"

namespace {

std::string host_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class TimerIndicatorTest : public DrawingTest {
protected:
    void SetUp() override {
        DrawingTest::SetUp();
        lv_lock();
        anim_path = put("/ext/kivo_test/bg_72x16.anim", host_file(KIVO_TEST_ANIM_FILE));
        image_path = on_card("icon_12x12.bin");
        // The progress animation: the Lottie fixture whose moving square's position is the
        // slot the indicator overrides.
        std::string doc = lottie_fixtures::host_bytes("slots_72x16.json");
        for(size_t at = doc.find("\"offset\""); at != std::string::npos; at = doc.find("\"offset\"", at + 12)) {
            doc.replace(at, 8, "\"hor_offset\"");
        }
        lottie_path = put("/ext/kivo_test/progress.json", doc);
        indicator = timer_indicator_alloc(front_main);
    }
    void TearDown() override {
        if(indicator) timer_indicator_free(indicator);
        lv_unlock();
        DrawingTest::TearDown();
    }
    static std::string put(const std::string& path, const std::string& bytes) {
        storage_simply_mkdir(g_storage, "/ext/kivo_test");
        EXPECT_FALSE(bytes.empty()) << path;
        EXPECT_TRUE(storage_test::write_file(g_storage, path, bytes)) << path;
        return path;
    }
    lv_obj_t* obj() { return &timer_indicator_get_base(indicator)->base; }
    std::vector<std::string> layers() {
        std::vector<std::string> names;
        for(uint32_t i = 0; i < lv_obj_get_child_count(obj()); i++) {
            names.emplace_back(lv_obj_get_class(lv_obj_get_child(obj(), int32_t(i)))->name);
        }
        return names;
    }
    int32_t width() {
        lv_obj_update_layout(obj());
        return lv_obj_get_width(obj());
    }
    // The leftmost column of the Lottie layer's picture with anything drawn, -1 for none.
    int32_t lottie_left_edge() {
        lv_obj_t* lottie = nullptr;
        for(uint32_t i = 0; i < lv_obj_get_child_count(obj()); i++) {
            lv_obj_t* child = lv_obj_get_child(obj(), int32_t(i));
            if(std::string(lv_obj_get_class(child)->name) == "widget-lottie-animation") lottie = child;
        }
        if(!lottie) return -1;
        const lv_draw_buf_t* b = lv_canvas_get_draw_buf(lv_obj_get_child(lottie, 0));
        if(!b) return -1;
        for(uint32_t x = 0; x < b->header.w; x++) {
            for(uint32_t y = 0; y < b->header.h; y++) {
                if(b->data[y * b->header.stride + x * 4 + 3] != 0) return int32_t(x);
            }
        }
        return -1;
    }
    // The library's timers run for `ms`; their handler takes the GUI lock itself.
    static void run_unlocked(uint32_t ms) {
        lv_unlock();
        run_for(ms);
        lv_lock();
    }
    // Lets the Lottie thread draw until `done` holds (20 s at most: a loaded host draws slowly).
    template <typename F>
    bool lottie_until(F done) {
        for(uint32_t start = zelk_get_tick(); zelk_get_tick() - start < 20000;) {
            lv_unlock();
            zelk_delay_ms(2);
            lv_lock();
            if(done()) return true;
        }
        return false;
    }

    std::string anim_path, image_path, lottie_path;
    TimerIndicator* indicator = nullptr;
};

TEST_F(TimerIndicatorTest, APresetBuildsTheLayersItNamesInOrder) {
    const char* bg = anim_path.c_str();
    const char* lottie = lottie_path.c_str();
    const char* fg = image_path.c_str();
    struct Case {
        TimerIndicatorPreset preset;
        std::vector<std::string> layers;
    };
    const Case cases[] = {
        {{{bg}, {lottie, TimerIndicatorProgressDirectionHorizontal, 0, 38}, {fg}},
         {"widget-anim-image", "widget-lottie-animation", "widget-image"}},
        {{{bg}, {nullptr, TimerIndicatorProgressDirectionHorizontal, 0, 0}, {nullptr}}, {"widget-anim-image"}},
        {{{nullptr}, {lottie, TimerIndicatorProgressDirectionVertical, 0, 22}, {fg}},
         {"widget-lottie-animation", "widget-image"}},
        {{{nullptr}, {nullptr, TimerIndicatorProgressDirectionHorizontal, 0, 0}, {nullptr}}, {}},
    };
    // Each preset replaces the layers of the one before.
    for(size_t i = 0; i < std::size(cases); i++) {
        timer_indicator_set_preset(indicator, &cases[i].preset, nullptr);
        EXPECT_EQ(layers(), cases[i].layers) << i;
        timer_indicator_set_progress(indicator, 0.5f);  // with or without a progress layer
    }
    EXPECT_EQ(width(), 0);
    timer_indicator_set_preset(indicator, &cases[1].preset, nullptr);
    EXPECT_EQ(width(), 72);  // as wide as the background animation
}

TEST_F(TimerIndicatorTest, ProgressMovesTheLottieOffsetSlot) {
    const TimerIndicatorPreset preset = {
        {nullptr}, {lottie_path.c_str(), TimerIndicatorProgressDirectionHorizontal, 0, 38}, {nullptr}};
    timer_indicator_set_preset(indicator, &preset, nullptr);
    ASSERT_EQ(layers(), std::vector<std::string>{"widget-lottie-animation"});

    // At progress 0 the square stands still at the slot's offset 0.
    timer_indicator_set_progress(indicator, 0.0f);
    int32_t at_start = -1;
    ASSERT_TRUE(lottie_until([&] {
        const int32_t edge = lottie_left_edge();
        const bool still = edge >= 0 && edge == at_start;
        at_start = edge;
        return still;
    }));
    // At the end it stands 38 px further right; NaN and values beyond the ends are the ends.
    for(float progress : {1.0f, 7.0f}) {
        timer_indicator_set_progress(indicator, progress);
        EXPECT_TRUE(lottie_until([&] { return lottie_left_edge() == at_start + 38; })) << progress;
    }
    timer_indicator_set_progress(indicator, __builtin_nanf(""));
    EXPECT_TRUE(lottie_until([&] { return lottie_left_edge() == at_start; }));
    timer_indicator_set_progress(indicator, 0.5f);
    EXPECT_TRUE(lottie_until([&] { return lottie_left_edge() == at_start + 19; }));
}

TEST_F(TimerIndicatorTest, ATransitionSlidesTheWidthThenShowsThePreset) {
    const TimerIndicatorPreset work = {
        {nullptr}, {lottie_path.c_str(), TimerIndicatorProgressDirectionHorizontal, 0, 38}, {image_path.c_str()}};
    const TimerIndicatorTransition transition = {anim_path.c_str(), 666, 70, 39};
    timer_indicator_set_preset(indicator, &work, &transition);
    // Only the transition's animation while the width moves from 70 towards 39.
    EXPECT_EQ(layers(), std::vector<std::string>{"widget-anim-image"});
    run_unlocked(8);
    EXPECT_LE(width(), 70);
    EXPECT_GT(width(), 60);
    // Progress has no layer to move yet.
    timer_indicator_set_progress(indicator, 0.5f);
    run_unlocked(320);
    const int32_t midway = width();
    EXPECT_LT(midway, 65);
    EXPECT_GT(midway, 39);
    run_unlocked(400);
    EXPECT_EQ(layers(), (std::vector<std::string>{"widget-lottie-animation", "widget-image"}));
    // Back to the width of its content: the Lottie picture, 72 px.
    EXPECT_TRUE(lottie_until([&] { return width() == 72; }));
    timer_indicator_set_progress(indicator, 1.0f);

    // A preset set during a transition ends it at once.
    timer_indicator_set_preset(indicator, &work, &transition);
    const TimerIndicatorPreset empty = {
        {nullptr}, {nullptr, TimerIndicatorProgressDirectionHorizontal, 0, 0}, {nullptr}};
    timer_indicator_set_preset(indicator, &empty, nullptr);
    run_unlocked(800);
    EXPECT_EQ(layers(), std::vector<std::string>{});
    EXPECT_EQ(width(), 0);
}

// The background animation's first frame under the foreground image, at the left of the
// front display.
TEST_F(TimerIndicatorTest, GoldenFrame) {
    const TimerIndicatorPreset preset = {
        {anim_path.c_str()}, {nullptr, TimerIndicatorProgressDirectionHorizontal, 0, 0}, {image_path.c_str()}};
    timer_indicator_set_preset(indicator, &preset, nullptr);
    refresh();
    EXPECT_EQ(golden("kivo_timer_indicator_bg_fg", front), "");
}

}  // namespace
