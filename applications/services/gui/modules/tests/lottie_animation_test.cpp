// The Lottie animation widget with the Lottie service running: frames copied in under the GUI
// lock, dropped while another holder keeps the lock, and the task freed with the widget.
#include <zelk/core/kernel.h>

#include <cstring>
#include <vector>

#include "drawing_test_env.h"
#include "lottie_animation.h"
#include "lottie_fixtures.h"

namespace {

// The GUI lock held by the test, as any thread but the GUI's own holds it around widget calls.
class LottieAnimationTest : public DrawingTest {
protected:
    void SetUp() override {
        DrawingTest::SetUp();
        lv_lock();
    }
    void TearDown() override {
        lv_unlock();
        DrawingTest::TearDown();
    }
    static std::vector<uint8_t> pixels(LottieAnimation* l) {
        const lv_draw_buf_t* b = lv_canvas_get_draw_buf(lv_obj_get_child(&lottie_animation_get_base(l)->base, 0));
        if(!b) return {};
        return std::vector<uint8_t>(b->data, b->data + b->data_size);
    }
    // Lets the Lottie thread in until the widget's pixels differ from `from` (5 s at most).
    static bool frame_differs(LottieAnimation* l, const std::vector<uint8_t>& from) {
        for(uint32_t start = zelk_get_tick(); zelk_get_tick() - start < 5000;) {
            lv_unlock();
            zelk_delay_ms(2);
            lv_lock();
            if(pixels(l) != from) return true;
        }
        return false;
    }
};

TEST_F(LottieAnimationTest, PlaysFramesIntoItsPicture) {
    LottieAnimation* l = lottie_animation_alloc(front_main);
    ASSERT_TRUE(lottie_animation_set_source(l, lottie_fixtures::card_path("slots_72x16.json").c_str()));
    const lv_draw_buf_t* b = lv_canvas_get_draw_buf(lv_obj_get_child(&lottie_animation_get_base(l)->base, 0));
    EXPECT_EQ(b->header.w, 72u);
    EXPECT_EQ(b->header.h, 16u);
    EXPECT_EQ(b->header.cf, LV_COLOR_FORMAT_ARGB8888);
    EXPECT_TRUE(b->header.flags & LV_IMAGE_FLAGS_PREMULTIPLIED);
    ASSERT_TRUE(frame_differs(l, std::vector<uint8_t>(72 * 16 * 4, 0)));
    const std::vector<uint8_t> first = pixels(l);
    EXPECT_TRUE(frame_differs(l, first)) << "the square moves on";

    // The slot override moves the square and colours it: a different picture follows.
    EXPECT_TRUE(lottie_animation_override_slot(l, lottie_fixtures::host_bytes("slot_override.json").c_str()));
    EXPECT_FALSE(lottie_animation_override_slot(l, "{not json"));
    lottie_animation_free(l);
}

TEST_F(LottieAnimationTest, RefusedFilesGiveFalse) {
    LottieAnimation* l = lottie_animation_alloc(front_main);
    EXPECT_FALSE(lottie_animation_set_source(l, lottie_fixtures::card_path("not_lottie.json").c_str()));
    EXPECT_FALSE(lottie_animation_set_source(l, "/ext/lottie/missing.json"));
    // The widget goes on with a good file afterwards.
    EXPECT_TRUE(lottie_animation_set_source(l, lottie_fixtures::card_path("steps_72x16.json").c_str()));
    EXPECT_TRUE(frame_differs(l, std::vector<uint8_t>(72 * 16 * 4, 0)));
    lottie_animation_free(l);
}

TEST_F(LottieAnimationTest, FramesWhileTheLockIsHeldAreDropped) {
    LottieAnimation* l = lottie_animation_alloc(front_main);
    ASSERT_TRUE(lottie_animation_set_source(l, lottie_fixtures::card_path("slots_72x16.json").c_str()));
    ASSERT_TRUE(frame_differs(l, std::vector<uint8_t>(72 * 16 * 4, 0)));
    // Held for 300 ms, nine frames' time at 30 frames a second.
    const std::vector<uint8_t> held = pixels(l);
    const uint32_t start = zelk_get_tick();
    while(zelk_get_tick() - start < 300) zelk_delay_ms(10);
    EXPECT_EQ(pixels(l), held);
    // The Lottie thread was not stuck on the lock meanwhile: it answers a call at once.
    EXPECT_TRUE(lottie_animation_override_slot(l, lottie_fixtures::host_bytes("slot_override.json").c_str()));
    EXPECT_EQ(pixels(l), held);
    EXPECT_TRUE(frame_differs(l, held)) << "frames come again once the lock is free";
    // Freed while the lock is held and a frame may wait for it: the frame gives up, no frame
    // follows.
    lottie_animation_free(l);
}

}  // namespace
