// The invitation to press Start, with the storage service running: the wave
// every 3 s bouncing its target by the bounce table, the callback once in
// each 3 s, a held Start that keeps the target down and the wave still, the
// keys it leaves, and how it looks (golden frame).
#include "widgets/prompt_overlay.h"

#include <anim_image.h>
#include <label.h>

#include <string>
#include <vector>

#include "anim_writer.h"
#include "drawing_test_env.h"

namespace {

constexpr uint32_t kWaveFrames = 36;

// A soft blue band sweeping left to right, four pixels a frame; 0 fps: a
// frame every GUI tick.
std::string wave_file() {
    return anim_file_bytes(72, 16, kWaveFrames, 0, [](uint32_t f, uint32_t x, uint32_t) {
        const int32_t d = int32_t(x) - int32_t(4 * f);
        if(d < -3 || d > 3) return AnimRgb{0, 0, 0};
        const uint8_t v = uint8_t(120 - 30 * (d < 0 ? -d : d));
        return AnimRgb{0, uint8_t(v / 2), v};
    });
}

InputEvent key(InputKey k, InputType type) { return InputEvent{k, type, 0, 0}; }

class PromptOverlayTest : public DrawingTest {
protected:
    void SetUp() override {
        DrawingTest::SetUp();
        storage_simply_mkdir(g_storage, "/ext/apps_assets");
        storage_simply_mkdir(g_storage, "/ext/apps_assets/gui");
        storage_simply_mkdir(g_storage, "/ext/apps_assets/gui/animations");
        ASSERT_TRUE(storage_test::write_file(g_storage, PROMPT_OVERLAY_WAVE_PATH, wave_file()));
        target = label_alloc(front_main);
        label_set_text(target, "Start");
        widget_set_align(label_get_base(target), AlignCenter);
        overlay = prompt_overlay_alloc(front_main);
        prompt_overlay_set_animation_target(overlay, label_get_base(target));
        prompt_overlay_set_callback(
            overlay, [](void* context) { ++*static_cast<int*>(context); }, &calls);
    }
    void TearDown() override {
        prompt_overlay_free(overlay);
        label_free(target);
        DrawingTest::TearDown();
    }
    int32_t offset() {
        return lv_obj_get_style_prop(&label_get_base(target)->base, LV_PART_MAIN, LV_STYLE_TRANSLATE_Y).num;
    }
    lv_obj_t* wave_canvas() { return lv_obj_get_child(lv_obj_get_child(overlay_base(), 0), 0); }
    int wave_frame() { return lv_canvas_get_draw_buf(wave_canvas())->data[0]; }
    // The overlay is the screen's second child, after its target.
    lv_obj_t* overlay_base() { return lv_obj_get_child(&front_main->base, 1); }
    bool feed(const InputEvent& e) { return widget_input(reinterpret_cast<Widget*>(overlay_base()), &e); }

    Label* target = nullptr;
    PromptOverlay* overlay = nullptr;
    int calls = 0;
};

// The first wave at 2 s, the first callback at 3 s, then both every 3 s;
// each wave moves the target down 1, 2, 1, 0, 1 and 0 px as its frames pass.
TEST_F(PromptOverlayTest, EveryThreeSecondsTheWaveLiftsTheTargetAndTheCallbackRuns) {
    std::vector<uint32_t> call_times;
    std::vector<std::vector<int32_t>> bounces;  // the offsets each wave went through, down positive
    int32_t last_offset = 0;
    int last_frame = wave_frame();
    uint32_t now = 0;
    for(; now < 9600; now += 8) {
        tick();
        if(int(call_times.size()) < calls) call_times.push_back(now);
        if(wave_frame() < last_frame || (bounces.empty() && wave_frame() != last_frame)) bounces.emplace_back();
        last_frame = wave_frame();
        if(offset() != last_offset) {
            last_offset = offset();
            ASSERT_FALSE(bounces.empty()) << now;
            bounces.back().push_back(last_offset);
        }
    }
    ASSERT_EQ(call_times.size(), 3u);
    for(size_t i = 0; i < call_times.size(); i++) {
        EXPECT_GE(call_times[i], 3000 * (i + 1) - 16) << i;
        EXPECT_LE(call_times[i], 3000 * (i + 1) + 16) << i;
    }
    ASSERT_EQ(bounces.size(), 3u);  // at 2, 5 and 8 s
    for(const auto& wave : bounces) EXPECT_EQ(wave, (std::vector<int32_t>{1, 2, 1, 0, 1, 0}));
}

// A held Start: the target 2 px down and the wave on its first frame, no
// callback while held; released, the target comes back and the cycle starts
// over. Only Start's press and release are the overlay's.
TEST_F(PromptOverlayTest, HoldingStartKeepsTheTargetDownAndTheWaveStill) {
    run_for(2040);  // a wave under way
    ASSERT_GT(wave_frame(), 0);
    EXPECT_TRUE(feed(key(InputKeyStart, InputTypePress)));
    EXPECT_EQ(offset(), 2);
    for(uint32_t t = 0; t < 6000; t += 8) {
        tick();
        ASSERT_EQ(wave_frame(), 0) << t;
        ASSERT_EQ(offset(), 2) << t;
    }
    EXPECT_EQ(calls, 0);

    for(InputType type : {InputTypeShort, InputTypeLong, InputTypeRepeat}) {
        EXPECT_FALSE(feed(key(InputKeyStart, type))) << int(type);
    }
    for(InputKey k : {InputKeyOk, InputKeyBack, InputKeyUp}) {
        EXPECT_FALSE(feed(key(k, InputTypePress))) << int(k);
        EXPECT_FALSE(feed(key(k, InputTypeShort))) << int(k);
    }

    EXPECT_TRUE(feed(key(InputKeyStart, InputTypeRelease)));
    EXPECT_EQ(offset(), 0);
    run_for(2900);
    EXPECT_EQ(calls, 0);
    run_for(200);
    EXPECT_EQ(calls, 1);
}

// A card without the wave: the target stays put, the callback still comes.
TEST_F(PromptOverlayTest, WithoutTheWaveTheCallbackStillRuns) {
    prompt_overlay_free(overlay);
    ASSERT_TRUE(storage_simply_remove(g_storage, PROMPT_OVERLAY_WAVE_PATH));
    overlay = prompt_overlay_alloc(front_main);
    prompt_overlay_set_animation_target(overlay, label_get_base(target));
    prompt_overlay_set_callback(
        overlay, [](void* context) { ++*static_cast<int*>(context); }, &calls);
    EXPECT_TRUE(feed(key(InputKeyStart, InputTypePress)));
    EXPECT_TRUE(feed(key(InputKeyStart, InputTypeRelease)));
    for(uint32_t t = 0; t < 6100; t += 8) {
        tick();
        ASSERT_EQ(offset(), 0) << t;
    }
    EXPECT_EQ(calls, 2);
}

// The wave over the target, which it holds 2 px down as the band passes.
TEST_F(PromptOverlayTest, GoldenFrame) {
    run_for(2000);
    while(wave_frame() < 7) tick();
    EXPECT_EQ(offset(), 2);
    refresh();
    EXPECT_EQ(golden("kivo_prompt_overlay_wave", front), "");
}

}  // namespace
