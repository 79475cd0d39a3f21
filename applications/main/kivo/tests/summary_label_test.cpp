// The Finish screen's summary label with the storage service running: the message alone at
// first, the count shown at once when set, the swap's slide and fade and its alternation (also
// when asked again mid-swap), and how both faces look (golden frames).
#include "widgets/summary_label.h"

#include <string>

#include "drawing_test_env.h"

namespace {

// A red tick of 6 x 5 as a ".bin" RGB888 picture (the card's one comes with the asset pack).
std::string tick_bin() {
    // clang-format off
    const char* rows[] = {
        ".....#",
        "....##",
        "#..##.",
        "####..",
        ".##...",
    };
    // clang-format on
    std::string bin = {0x19, 0x0F, 0, 0, 6, 0, 5, 0, 18, 0, 0, 0};
    for(const char* row : rows) {
        for(int x = 0; x < 6; x++) {
            const bool on = row[x] == '#';
            bin += {char(on ? 0x1D : 0), char(on ? 0x10 : 0), char(on ? 0xF0 : 0)};  // B, G, R
        }
    }
    return bin;
}

class SummaryLabelTest : public DrawingTest {
protected:
    void SetUp() override {
        DrawingTest::SetUp();
        storage_simply_mkdir(g_storage, "/ext/apps_assets");
        storage_simply_mkdir(g_storage, "/ext/apps_assets/kivo");
        storage_simply_mkdir(g_storage, "/ext/apps_assets/kivo/images");
        EXPECT_TRUE(storage_test::write_file(g_storage, SUMMARY_LABEL_TICK_PATH, tick_bin()));
        label = summary_label_alloc(front_main);
        widget_set_align(summary_label_get_base(label), AlignTopMid);
        widget_set_pos_y(summary_label_get_base(label), 5);
        lv_obj_t* obj = &summary_label_get_base(label)->base;
        row = lv_obj_get_child(obj, 0);
        message = lv_obj_get_child(obj, 1);
        count_text = lv_obj_get_child(lv_obj_get_child(row, 1), 0);
    }
    void TearDown() override {
        summary_label_free(label);
        DrawingTest::TearDown();
    }
    static int32_t opa(lv_obj_t* obj) { return lv_obj_get_style_prop(obj, LV_PART_MAIN, LV_STYLE_OPA).num; }
    static int32_t dy(lv_obj_t* obj) { return lv_obj_get_style_prop(obj, LV_PART_MAIN, LV_STYLE_TRANSLATE_Y).num; }
    // Which face is fully there: "count", "message", or "both"/"none" while swapping.
    std::string face() {
        const bool count_on = opa(row) == LV_OPA_COVER && dy(row) == 0 && opa(message) == LV_OPA_TRANSP;
        const bool message_on = opa(message) == LV_OPA_COVER && dy(message) == 0 && opa(row) == LV_OPA_TRANSP;
        return count_on ? "count" : message_on ? "message" : "swapping";
    }

    SummaryLabel* label = nullptr;
    lv_obj_t* row = nullptr;
    lv_obj_t* message = nullptr;
    lv_obj_t* count_text = nullptr;
};

TEST_F(SummaryLabelTest, TheMessageAloneUntilACountIsSetThenTheCountAtOnce) {
    EXPECT_EQ(face(), "message");
    EXPECT_STREQ(lv_label_get_text(lv_obj_get_child(message, 0)), "Well done!");

    for(uint32_t count : {4u, 0u, 35u, 4294967295u}) {
        summary_label_set_cycles_count(label, count);
        EXPECT_EQ(face(), "count") << count;
        EXPECT_EQ(std::string(lv_label_get_text(count_text)), std::to_string(count) + "/" + std::to_string(count));
    }
}

// Each swap fades the coming face in from 7 px above and the going one out 7 px up, in 250 ms;
// the faces alternate, and a count set mid-swap shows the count at once and for good.
TEST_F(SummaryLabelTest, SwitchingSlidesAndFadesTheFacesInTurn) {
    summary_label_set_cycles_count(label, 4);
    summary_label_switch_display(label);
    // The start, applied at once: the message transparent and 7 px up, the count still whole.
    EXPECT_EQ(opa(message), 0);
    EXPECT_EQ(dy(message), -7);
    EXPECT_EQ(opa(row), 255);
    EXPECT_EQ(dy(row), 0);

    run_for(128);
    EXPECT_EQ(face(), "swapping");
    const int32_t in = opa(message);
    EXPECT_GT(in, 64);
    EXPECT_LT(in, 192);
    EXPECT_EQ(opa(row), 255 - in);
    EXPECT_EQ(dy(message), (in - 255) / 32);
    EXPECT_EQ(dy(row), -(in / 32));
    run_for(136);
    EXPECT_EQ(face(), "message");
    EXPECT_EQ(dy(row), -7);

    for(const char* next : {"count", "message", "count"}) {
        summary_label_switch_display(label);
        run_for(264);
        EXPECT_EQ(face(), next);
    }

    summary_label_switch_display(label);
    run_for(64);
    summary_label_set_cycles_count(label, 5);
    EXPECT_EQ(face(), "count");
    run_for(264);
    EXPECT_EQ(face(), "count");
    EXPECT_STREQ(lv_label_get_text(count_text), "5/5");
}

// Asked again while a swap runs, the label ends that swap and starts the next from its end: two
// quick calls come back to the count, and the faces keep alternating after.
TEST_F(SummaryLabelTest, ASwitchMidSwapFinishesItFirst) {
    summary_label_set_cycles_count(label, 4);
    summary_label_switch_display(label);
    run_for(64);
    summary_label_switch_display(label);
    EXPECT_EQ(opa(row), 0);  // the next swap starts from the message's face
    EXPECT_EQ(opa(message), 255);
    run_for(264);
    EXPECT_EQ(face(), "count");
    summary_label_switch_display(label);
    run_for(264);
    EXPECT_EQ(face(), "message");
}

// As the Finish screen shows it (top-middle, y 5): the count, then the message after a swap.
TEST_F(SummaryLabelTest, GoldenFrames) {
    summary_label_set_cycles_count(label, 4);
    run_for(16);
    refresh();
    EXPECT_EQ(golden("kivo_summary_label_count", front), "");
    summary_label_switch_display(label);
    run_for(264);
    refresh();
    EXPECT_EQ(golden("kivo_summary_label_message", front), "");
}

}  // namespace
