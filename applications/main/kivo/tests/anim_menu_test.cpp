// The animated start menu with the storage service running: item 0's idle
// loop, the transition played once on Up or Down and the other item's idle
// loop queued after it, the keys it takes and leaves, a file that does not
// load, and how it looks (golden frame).
#include "widgets/anim_menu.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "anim_writer.h"
#include "drawing_test_env.h"

namespace {

constexpr uint32_t kIdle = 4;
constexpr uint32_t kTransition = 3;
constexpr uint32_t kSpan = kIdle + kTransition;
constexpr char kPath[] = "/ext/widgets/menu_31x16.anim";

// Item 0 is a red block on the left and item 1 a green one on the right;
// the transitions slide the block between them. 0 fps: a frame every GUI tick.
std::string menu_file() {
    return anim_file_bytes(31, 16, 2 * kSpan, 0, [](uint32_t f, uint32_t x, uint32_t y) {
        const uint32_t item = f / kSpan, step = f % kSpan;
        uint32_t left = item == 0 ? 2 : 19;
        if(step >= kIdle) {
            const int32_t moved = int32_t(step - kIdle + 1) * 17 / int32_t(kTransition + 1);
            left = item == 0 ? 2 + moved : 19 - moved;
        }
        const bool inside = x >= left && x < left + 10 && y >= 3 && y < 13;
        if(!inside) return AnimRgb{0, 0, 20};
        return item == 0 ? AnimRgb{230, 30, 40} : AnimRgb{20, 220, 90};
    });
}

InputEvent key(InputKey k, InputType type = InputTypeShort) { return InputEvent{k, type, 0, 0}; }

class AnimMenuTest : public DrawingTest {
protected:
    void SetUp() override {
        DrawingTest::SetUp();
        storage_simply_mkdir(g_storage, "/ext/widgets");
        ASSERT_TRUE(storage_test::write_file(g_storage, kPath, menu_file()));
        menu = anim_menu_alloc(front_main);
        anim_menu_set_callback(
            menu, [](uint32_t index, void* context) { static_cast<std::vector<uint32_t>*>(context)->push_back(index); },
            &chosen);
    }
    void TearDown() override {
        anim_menu_free(menu);
        DrawingTest::TearDown();
    }
    bool feed(const InputEvent& event) { return widget_input(anim_menu_get_base(menu), &event); }
    lv_obj_t* canvas() { return lv_obj_get_child(lv_obj_get_child(&anim_menu_get_base(menu)->base, 0), 0); }
    int shown() { return lv_canvas_get_draw_buf(canvas())->data[0]; }
    // The frames shown over `ticks` GUI ticks, in order.
    std::vector<int> play(uint32_t ticks) {
        std::vector<int> seen;
        for(uint32_t i = 0; i < ticks; i++) {
            tick();
            seen.push_back(shown());
        }
        return seen;
    }
    // The frame shown now, then those of `ticks` GUI ticks.
    std::vector<int> shown_then(uint32_t ticks) {
        std::vector<int> seen{shown()};
        for(int f : play(ticks)) seen.push_back(f);
        return seen;
    }
    static std::set<int> distinct(const std::vector<int>& frames) { return {frames.begin(), frames.end()}; }
    static std::set<int> range(uint32_t begin, uint32_t count) {
        std::set<int> s;
        for(uint32_t i = 0; i < count; i++) s.insert(int(begin + i));
        return s;
    }

    AnimMenu* menu = nullptr;
    std::vector<uint32_t> chosen;
};

TEST_F(AnimMenuTest, UpAndDownPlayTheTransitionOnceThenLoopTheOtherItemsIdleFrames) {
    ASSERT_TRUE(anim_menu_set_source(menu, kPath, kIdle, kTransition));
    EXPECT_EQ(distinct(play(3 * kIdle)), range(0, kIdle));

    EXPECT_TRUE(feed(key(InputKeyUp)));
    std::vector<int> frames = shown_then(kTransition + 3 * kIdle);
    // The transition leaving item 0, once and in order, then item 1's idle loop only.
    const std::vector<int> transition(frames.begin(), frames.begin() + kTransition);
    EXPECT_EQ(transition, (std::vector<int>{kIdle, kIdle + 1, kIdle + 2}));
    EXPECT_EQ(distinct({frames.begin() + kTransition, frames.end()}), range(kSpan, kIdle));

    // Up again at item 1 is taken and changes nothing.
    EXPECT_TRUE(feed(key(InputKeyUp)));
    EXPECT_EQ(distinct(play(3 * kIdle)), range(kSpan, kIdle));

    EXPECT_TRUE(feed(key(InputKeyDown)));
    frames = shown_then(kTransition + 3 * kIdle);
    const std::vector<int> back(frames.begin(), frames.begin() + kTransition);
    EXPECT_EQ(back, (std::vector<int>{kSpan + kIdle, kSpan + kIdle + 1, kSpan + kIdle + 2}));
    EXPECT_EQ(distinct({frames.begin() + kTransition, frames.end()}), range(0, kIdle));

    EXPECT_TRUE(feed(key(InputKeyDown)));
    EXPECT_EQ(distinct(play(3 * kIdle)), range(0, kIdle));
    EXPECT_TRUE(chosen.empty());
}

// Only short presses count: Ok and Start choose the current item, Up and
// Down move; anything else is left for the layer's callbacks.
TEST_F(AnimMenuTest, OkAndStartChooseTheCurrentItemOtherKeysAreLeft) {
    ASSERT_TRUE(anim_menu_set_source(menu, kPath, kIdle, kTransition));
    // clang-format off
    const InputEvent left_alone[] = {
        key(InputKeyUp, InputTypePress),  key(InputKeyUp, InputTypeRelease), key(InputKeyUp, InputTypeLong),
        key(InputKeyDown, InputTypeRepeat), key(InputKeyOk, InputTypePress), key(InputKeyStart, InputTypeLong),
        key(InputKeyBack),                key(InputKeyRight),
    };
    // clang-format on
    for(const InputEvent& event : left_alone) {
        EXPECT_FALSE(feed(event)) << int(event.key) << "/" << int(event.type);
    }
    EXPECT_EQ(distinct(play(3 * kIdle)), range(0, kIdle));  // no long Up moved it
    EXPECT_TRUE(chosen.empty());

    EXPECT_TRUE(feed(key(InputKeyOk)));
    EXPECT_TRUE(feed(key(InputKeyStart)));
    EXPECT_TRUE(feed(key(InputKeyUp)));
    EXPECT_TRUE(feed(key(InputKeyStart)));
    EXPECT_TRUE(feed(key(InputKeyOk)));
    EXPECT_TRUE(feed(key(InputKeyDown)));
    EXPECT_TRUE(feed(key(InputKeyOk)));
    EXPECT_EQ(chosen, (std::vector<uint32_t>{0, 0, 1, 1, 0}));
}

// A menu whose file did not load still moves and chooses.
TEST_F(AnimMenuTest, WithoutItsFileTheMenuStillMovesAndChooses) {
    EXPECT_FALSE(anim_menu_set_source(menu, "/ext/widgets/missing.anim", kIdle, kTransition));
    EXPECT_TRUE(feed(key(InputKeyUp)));
    EXPECT_TRUE(feed(key(InputKeyOk)));
    EXPECT_EQ(chosen, (std::vector<uint32_t>{1}));

    // Loading it later starts again from item 0.
    ASSERT_TRUE(anim_menu_set_source(menu, kPath, kIdle, kTransition));
    EXPECT_EQ(shown(), 0);
    EXPECT_TRUE(feed(key(InputKeyStart)));
    EXPECT_EQ(chosen, (std::vector<uint32_t>{1, 0}));
}

// Item 1 current, after its transition: the green block on the right.
TEST_F(AnimMenuTest, GoldenFrame) {
    ASSERT_TRUE(anim_menu_set_source(menu, kPath, kIdle, kTransition));
    widget_set_align(anim_menu_get_base(menu), AlignCenter);
    feed(key(InputKeyUp));
    play(kTransition);
    EXPECT_EQ(shown(), int(kSpan));
    refresh();
    EXPECT_EQ(golden("kivo_anim_menu_item1", front), "");
}

}  // namespace
