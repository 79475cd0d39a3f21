// Scrolling: the range, bounded steps, snap to the centre without bounds, scroll to view,
// scroll on focus and the animated scroll with its SCROLL_BEGIN hook; the scrollbar's geometry.
#include "lv_test_env.h"

namespace {

// A front list: 72 x 16, a column of 8-px rows. Ten rows give 80 px of content.
class ScrollTest : public LvTest {
protected:
    void SetUp() override {
        LvTest::SetUp();
        list = lv_obj_create(lv_display_get_screen_active(front));
        lv_obj_set_size(list, 72, 16);
        lv_obj_set_layout(list, LV_LAYOUT_FLEX);
        lv_obj_set_flex_flow(list, LV_FLEX_FLOW_COLUMN);
        for (int i = 0; i < 10; i++) {
            lv_obj_t* row = lv_obj_create(list);
            lv_obj_set_size(row, LV_PCT(100), 8);
            lv_obj_remove_flag(row, LV_OBJ_FLAG_SCROLLABLE);
            rows.push_back(row);
        }
        lv_obj_update_layout(list);
    }
    int32_t row_top(int i) const { return rows[size_t(i)]->coords.y1 - list->coords.y1; }

    lv_obj_t* list = nullptr;
    std::vector<lv_obj_t*> rows;
};

TEST_F(ScrollTest, RangeEndsAtTheLowestChildWithItsMarginAndThePadding) {
    EXPECT_EQ(lv_obj_get_scroll_bottom(list), 80 - 16);
    lv_obj_set_style_pad_bottom(list, 2, 0);
    lv_obj_set_style_margin_bottom(rows.back(), 3, 0);
    lv_obj_update_layout(list);
    EXPECT_EQ(lv_obj_get_scroll_bottom(list), 80 + 3 + 2 - 16);
    // Content shorter than the object: nothing to scroll.
    lv_obj_t* small = lv_obj_create(lv_display_get_screen_active(front));
    lv_obj_set_size(small, 20, 16);
    lv_obj_t* c = lv_obj_create(small);
    lv_obj_set_size(c, 5, 5);
    lv_obj_update_layout(small);
    EXPECT_EQ(lv_obj_get_scroll_bottom(small), 0);
    lv_obj_scroll_by_bounded(small, 0, -2, LV_ANIM_OFF);
    EXPECT_EQ(lv_obj_get_scroll_y(small), 0);
}

TEST_F(ScrollTest, BoundedStepsMoveTowardsTheEndAndStopAtTheEdges) {
    // The widget's Up key scrolls by -step, Down by +step; the content moves, the scroll is bounded.
    struct {
        int32_t dy;
        int32_t scroll_y;
    } steps[] = {{-10, 10}, {-10, 20}, {-50, 64}, {-10, 64}, {2, 62}, {100, 0}, {2, 0}};
    for (const auto& s : steps) {
        lv_obj_scroll_by_bounded(list, 0, s.dy, LV_ANIM_OFF);
        EXPECT_EQ(lv_obj_get_scroll_y(list), s.scroll_y) << "dy " << s.dy;
        EXPECT_EQ(row_top(0), -s.scroll_y);   // children move at once
        EXPECT_EQ(lv_obj_get_y(rows[0]), 0);  // the position in the content is unchanged
    }
    lv_obj_scroll_to_y(list, 1000, LV_ANIM_OFF);
    EXPECT_EQ(lv_obj_get_scroll_y(list), 64);
    lv_obj_scroll_to_y(list, -5, LV_ANIM_OFF);
    EXPECT_EQ(lv_obj_get_scroll_y(list), 0);
}

TEST_F(ScrollTest, ScrollToViewMovesTheLeastAmountWithoutSnap) {
    struct {
        int row;
        int32_t scroll_y;
    } cases[] = {
        {0, 0},   // already shown
        {1, 0},   // rows 0 and 1 fill the 16 px
        {2, 8},   // bottom edge to the view's bottom
        {9, 64},  // the last row, bounded
        {5, 40},  // back up: top edge to the top
        {6, 40},  // shown
    };
    for (const auto& c : cases) {
        lv_obj_scroll_to_view(rows[size_t(c.row)], LV_ANIM_OFF);
        EXPECT_EQ(lv_obj_get_scroll_y(list), c.scroll_y) << "row " << c.row;
    }
    // A child taller than the view shows its top.
    lv_obj_set_height(rows[3], 30);
    lv_obj_update_layout(list);
    lv_obj_scroll_to_y(list, 0, LV_ANIM_OFF);
    lv_obj_scroll_to_view(rows[3], LV_ANIM_OFF);
    EXPECT_EQ(lv_obj_get_scroll_y(list), 24);
}

TEST_F(ScrollTest, SnapCentresAnyRowEvenTheFirstAndTheLast) {
    lv_obj_set_scroll_snap_y(list, LV_SCROLL_SNAP_CENTER);
    // Row i spans 8i..8i+7; its centre (8i + 3) goes to the list's centre (7): scroll 8i - 4.
    for (int i : {0, 9, 1, 5}) {  // up and down: rows above the view have negative coordinates
        lv_obj_scroll_to_view(rows[size_t(i)], LV_ANIM_OFF);
        EXPECT_EQ(lv_obj_get_scroll_y(list), 8 * i - 4) << "row " << i;
        EXPECT_EQ(row_top(i), 4);
    }
    lv_obj_set_scroll_snap_y(list, LV_SCROLL_SNAP_START);
    lv_obj_scroll_to_view(rows[9], LV_ANIM_OFF);
    EXPECT_EQ(lv_obj_get_scroll_y(list), 72);  // beyond the bounded range
    lv_obj_set_scroll_snap_y(list, LV_SCROLL_SNAP_END);
    lv_obj_scroll_to_view(rows[0], LV_ANIM_OFF);
    EXPECT_EQ(lv_obj_get_scroll_y(list), -8);
    EXPECT_EQ(lv_obj_get_scroll_snap_y(list), LV_SCROLL_SNAP_END);
}

TEST_F(ScrollTest, RecursiveScrollBringsTheObjectIntoEveryScrollableAncestor) {
    // An inner list of four rows sits 40 px down in a 16-px-high outer container.
    lv_obj_t* outer = lv_obj_create(lv_display_get_screen_active(back));
    lv_obj_set_size(outer, 72, 16);
    lv_obj_set_layout(outer, LV_LAYOUT_FLEX);
    lv_obj_set_flex_flow(outer, LV_FLEX_FLOW_COLUMN);
    lv_obj_t* spacer = lv_obj_create(outer);
    lv_obj_set_size(spacer, 72, 40);
    lv_obj_t* inner = lv_obj_create(outer);
    lv_obj_set_size(inner, 72, 16);
    lv_obj_set_layout(inner, LV_LAYOUT_FLEX);
    lv_obj_set_flex_flow(inner, LV_FLEX_FLOW_COLUMN);
    lv_obj_t* last = nullptr;
    for (int i = 0; i < 4; i++) {
        last = lv_obj_create(inner);
        lv_obj_set_size(last, 72, 8);
    }
    lv_obj_scroll_to_view_recursive(last, LV_ANIM_OFF);
    EXPECT_EQ(lv_obj_get_scroll_y(inner), 16);
    EXPECT_EQ(lv_obj_get_scroll_y(outer), 40);
    EXPECT_EQ(last->coords.y1 - outer->coords.y1, 8);  // the row is now on screen
}

TEST_F(ScrollTest, ScrollToViewIgnoresANonScrollableParent) {
    lv_obj_remove_flag(list, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_scroll_to_view(rows[5], LV_ANIM_OFF);
    EXPECT_EQ(lv_obj_get_scroll_y(list), 0);
}

TEST_F(ScrollTest, FocusScrollsAnimatedUnlessScrollBeginSetsNoDuration) {
    lv_obj_set_scroll_snap_y(list, LV_SCROLL_SNAP_CENTER);
    lv_group_t* grp = lv_group_create();
    lv_group_set_wrap(grp, false);
    for (lv_obj_t* r : rows) {
        lv_obj_add_flag(r, LV_OBJ_FLAG_SCROLL_ON_FOCUS);
        lv_group_add_obj(grp, r);
    }
    // The first row got focus when added: an animated scroll to -4 is running.
    ASSERT_NE(lv_anim_get(list, nullptr), nullptr);
    run_for(400);
    EXPECT_EQ(lv_obj_get_scroll_y(list), -4);

    lv_group_focus_next(grp);
    run_for(48);
    int32_t mid = lv_obj_get_scroll_y(list);
    EXPECT_GT(mid, -4);
    EXPECT_LT(mid, 4);
    run_for(400);
    EXPECT_EQ(lv_obj_get_scroll_y(list), 4);

    // Lists set the duration to 0 from SCROLL_BEGIN: the row is centred at once.
    lv_obj_add_event_cb(
        list,
        [](lv_event_t* e) {
            if (lv_anim_t* a = lv_event_get_scroll_anim(e)) a->duration = 0;
        },
        LV_EVENT_SCROLL_BEGIN, nullptr);
    lv_group_focus_next(grp);
    EXPECT_EQ(lv_obj_get_scroll_y(list), 12);
    EXPECT_EQ(lv_anim_get(list, nullptr), nullptr);
    lv_group_delete(grp);
}

TEST_F(ScrollTest, ScrollBeginHandlerCanDelayTheAnimation) {
    lv_obj_add_event_cb(
        list,
        [](lv_event_t* e) {
            lv_anim_t* a = lv_event_get_scroll_anim(e);
            ASSERT_NE(a, nullptr);
            EXPECT_EQ(a->start_value, 0);
            EXPECT_EQ(a->end_value, 64);
            EXPECT_GE(a->duration, 200);
            EXPECT_LE(a->duration, 400);
            lv_anim_set_delay(a, 600);
        },
        LV_EVENT_SCROLL_BEGIN, nullptr);
    lv_obj_scroll_to_view(rows[9], LV_ANIM_ON);
    run_for(592);
    EXPECT_EQ(lv_obj_get_scroll_y(list), 0);
    run_for(600);
    EXPECT_EQ(lv_obj_get_scroll_y(list), 64);
}

TEST_F(ScrollTest, AnimatedScrollEasesOutOverADistanceDependentTime) {
    // 64 px on a 16-px display: 4000 ms, clamped to 400; ease out runs ahead of linear.
    lv_obj_scroll_to_y(list, 64, LV_ANIM_ON);
    lv_anim_t* a = lv_anim_get(list, nullptr);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->duration, 400);
    EXPECT_EQ(a->path_cb, &lv_anim_path_ease_out);
    run_for(200);
    EXPECT_GT(lv_obj_get_scroll_y(list), 32);
    run_for(208);
    EXPECT_EQ(lv_obj_get_scroll_y(list), 64);
    // A short distance is clamped to the 200 ms floor.
    lv_obj_scroll_to_y(list, 63, LV_ANIM_ON);
    EXPECT_EQ(lv_anim_get(list, nullptr)->duration, 200);
}

TEST_F(ScrollTest, ScrollbarThumbFollowsTheScroll) {
    lv_obj_set_style_width(list, 3, LV_PART_SCROLLBAR);
    lv_area_t hor, ver;
    // clang-format off
    struct {
        lv_scrollbar_mode_t mode;
        int32_t scroll_y;
        bool shown;
        int32_t y1;
    } rows_[] = {
        {LV_SCROLLBAR_MODE_OFF, 0, false, 0},     {LV_SCROLLBAR_MODE_ACTIVE, 0, false, 0},
        {LV_SCROLLBAR_MODE_AUTO, 0, true, 0},     {LV_SCROLLBAR_MODE_ON, 64, true, 12},
        {LV_SCROLLBAR_MODE_AUTO, 32, true, 6},
    };
    // clang-format on
    for (const auto& r : rows_) {
        lv_obj_set_scrollbar_mode(list, r.mode);
        lv_obj_scroll_to_y(list, r.scroll_y, LV_ANIM_OFF);
        lv_obj_get_scrollbar_area(list, &hor, &ver);
        EXPECT_LT(hor.x2, hor.x1);
        if (!r.shown) {
            EXPECT_LT(ver.x2, ver.x1) << "mode " << int(r.mode);
            continue;
        }
        // Thumb 16 * 16 / 80 = 3, below the 4-px floor; 3 px wide at the right edge.
        EXPECT_EQ(ver, area(69, r.y1, 71, r.y1 + 3)) << "mode " << int(r.mode);
    }
    lv_obj_set_style_width(list, 0, LV_PART_SCROLLBAR);  // the front theme hides it this way
    lv_obj_get_scrollbar_area(list, &hor, &ver);
    EXPECT_LT(ver.x2, ver.x1);
}

// As in LVGL 9, an object that cannot scroll shows no scrollbar however tall its content.
TEST_F(ScrollTest, NoScrollbarWithoutTheScrollableFlag) {
    lv_obj_set_style_width(list, 3, LV_PART_SCROLLBAR);
    lv_obj_set_style_bg_opa(list, LV_OPA_COVER, LV_PART_SCROLLBAR);
    lv_obj_set_style_bg_color(list, lv_color_white(), LV_PART_SCROLLBAR);
    lv_obj_set_scrollbar_mode(list, LV_SCROLLBAR_MODE_ON);
    lv_area_t hor, ver;
    lv_obj_get_scrollbar_area(list, &hor, &ver);
    ASSERT_FALSE(ver.x2 < ver.x1) << "shown while scrollable";
    lv_obj_remove_flag(list, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_get_scrollbar_area(list, &hor, &ver);
    EXPECT_LT(ver.x2, ver.x1);
    lv_display_refr_now(front);
    for (int y = 0; y < 16; y++)
        for (int x = 69; x < 72; x++) EXPECT_EQ(front_buf[(y * 72 + x) * 3], 0) << x << "," << y;
}

}  // namespace
