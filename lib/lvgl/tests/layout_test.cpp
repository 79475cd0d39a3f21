// Geometry and flex: alignment in the content box, percentages, content size, min/max, hidden
// objects, grow, main/cross placement and negative margins.
#include "lv_test_env.h"

namespace {

class LayoutTest : public LvTest {
protected:
    // A 100 x 40 box with padding 5/7/3/1 (left/right/top/bottom): content box 88 x 36 at (5, 3).
    lv_obj_t* padded_box() {
        lv_obj_t* box = lv_obj_create(lv_display_get_screen_active(back));
        lv_obj_set_size(box, 100, 40);
        lv_obj_set_pos(box, 10, 20);
        lv_obj_set_style_pad_left(box, 5, 0);
        lv_obj_set_style_pad_right(box, 7, 0);
        lv_obj_set_style_pad_top(box, 3, 0);
        lv_obj_set_style_pad_bottom(box, 1, 0);
        return box;
    }
};

struct AlignCase {
    lv_align_t align;
    int32_t x, y;    // offsets
    int32_t ex, ey;  // expected position relative to the box
};

TEST_F(LayoutTest, AlignmentPointLiesInTheParentsContentBox) {
    // Child 20 x 10 in the content box 88 x 36 at (5, 3).
    const AlignCase cases[] = {
        {LV_ALIGN_DEFAULT, 0, 0, 5, 3},         {LV_ALIGN_TOP_LEFT, 2, 1, 7, 4},
        {LV_ALIGN_TOP_MID, 0, 0, 5 + 34, 3},    {LV_ALIGN_TOP_RIGHT, -1, 0, 5 + 68 - 1, 3},
        {LV_ALIGN_BOTTOM_LEFT, 0, 0, 5, 3 + 26}, {LV_ALIGN_BOTTOM_MID, 0, -2, 5 + 34, 3 + 24},
        {LV_ALIGN_BOTTOM_RIGHT, 0, 0, 73, 29},  {LV_ALIGN_LEFT_MID, 0, 0, 5, 3 + 13},
        {LV_ALIGN_RIGHT_MID, 0, 0, 73, 16},     {LV_ALIGN_CENTER, 3, 3, 5 + 34 + 3, 3 + 13 + 3},
    };
    lv_obj_t* box = padded_box();
    lv_obj_t* child = lv_obj_create(box);
    lv_obj_set_size(child, 20, 10);
    for (const AlignCase& c : cases) {
        lv_obj_align(child, c.align, c.x, c.y);
        lv_obj_update_layout(child);
        EXPECT_EQ(child->coords.x1 - box->coords.x1, c.ex) << "align " << int(c.align);
        EXPECT_EQ(child->coords.y1 - box->coords.y1, c.ey) << "align " << int(c.align);
        EXPECT_EQ(lv_obj_get_width(child), 20);
    }
    EXPECT_EQ(box->coords, area(10, 20, 109, 59));
}

TEST_F(LayoutTest, PercentagesAreOfTheContentBoxAndMayExceedIt) {
    lv_obj_t* box = padded_box();
    lv_obj_t* child = lv_obj_create(box);
    struct {
        int32_t w, h;
        int32_t ew, eh;
    } rows[] = {
        {LV_PCT(100), LV_PCT(100), 88, 36},
        {LV_PCT(50), LV_PCT(25), 44, 9},
        {LV_PCT(150), LV_PCT(10), 132, 3},  // 3.6 truncates
        {LV_PCT(0), 7, 0, 7},
    };
    for (const auto& r : rows) {
        lv_obj_set_size(child, r.w, r.h);
        lv_obj_update_layout(child);
        EXPECT_EQ(lv_obj_get_width(child), r.ew);
        EXPECT_EQ(lv_obj_get_height(child), r.eh);
    }
    lv_obj_set_pos(child, LV_PCT(50), 0);
    lv_obj_update_layout(child);
    EXPECT_EQ(lv_obj_get_x(child), 44);
}

TEST_F(LayoutTest, BackMainRootAtFullWidthStopsAtColumn148) {
    lv_obj_t* main_root = lv_obj_create(lv_display_get_screen_active(back));
    lv_obj_set_size(main_root, 148, 80);
    lv_obj_t* filler = lv_obj_create(main_root);
    lv_obj_set_size(filler, LV_PCT(100), LV_PCT(100));
    lv_obj_update_layout(filler);
    EXPECT_EQ(filler->coords, area(0, 0, 147, 79));
}

TEST_F(LayoutTest, ContentSizeFollowsTheFurthestVisibleChildPlusPadding) {
    lv_obj_t* box = lv_obj_create(lv_display_get_screen_active(back));  // follows its content
    lv_obj_set_style_pad_all(box, 2, 0);
    lv_obj_t* a = lv_obj_create(box);
    lv_obj_set_size(a, 10, 5);
    lv_obj_set_pos(a, 3, 4);
    lv_obj_t* b = lv_obj_create(box);
    lv_obj_set_size(b, 6, 20);
    lv_obj_set_style_margin_bottom(b, 3, 0);
    lv_obj_t* hidden = lv_obj_create(box);
    lv_obj_set_size(hidden, 100, 100);
    lv_obj_add_flag(hidden, LV_OBJ_FLAG_HIDDEN);
    lv_obj_t* pct = lv_obj_create(box);  // sized by the box: does not size it
    lv_obj_set_size(pct, LV_PCT(100), LV_PCT(50));
    lv_obj_update_layout(box);
    EXPECT_EQ(lv_obj_get_width(box), 2 + 13 + 2);
    EXPECT_EQ(lv_obj_get_height(box), 2 + 23 + 2);
    EXPECT_EQ(lv_obj_get_width(pct), 13);  // then it takes its share of the final content box
    EXPECT_EQ(lv_obj_get_height(pct), 11);

    lv_obj_remove_flag(hidden, LV_OBJ_FLAG_HIDDEN);
    lv_obj_update_layout(box);
    EXPECT_EQ(lv_obj_get_width(box), 104);
    lv_obj_delete(hidden);
    lv_obj_update_layout(box);
    EXPECT_EQ(lv_obj_get_width(box), 17);
}

TEST_F(LayoutTest, MinAndMaxClampLast) {
    lv_obj_t* parent = lv_obj_create(lv_display_get_screen_active(back));
    lv_obj_set_size(parent, 100, 50);
    lv_obj_t* obj = lv_obj_create(parent);
    struct {
        int32_t w, min_w, max_w, expected;
    } rows[] = {
        {40, 0, 26, 26},                       // max_width 26
        {LV_PCT(100), 0, LV_PCT(60), 60},      // max LV_PCT(60) of the parent
        {10, 30, LV_COORD_MAX, 30},            // min
        {50, 30, 20, 30},                      // min beats max
        {LV_SIZE_CONTENT, 0, 26, 26},          // content 40 (child below) clamped
    };
    lv_obj_t* content = lv_obj_create(obj);
    lv_obj_set_size(content, 40, 1);
    for (const auto& r : rows) {
        lv_obj_set_width(obj, r.w);
        lv_obj_set_style_min_width(obj, r.min_w, 0);
        lv_obj_set_style_max_width(obj, r.max_w, 0);
        lv_obj_update_layout(obj);
        EXPECT_EQ(lv_obj_get_width(obj), r.expected) << "w " << r.w;
    }
    lv_obj_set_style_max_height(obj, 8, 0);  // one line of a font
    lv_obj_set_height(obj, LV_SIZE_CONTENT);
    lv_obj_set_height(content, 30);
    lv_obj_update_layout(obj);
    EXPECT_EQ(lv_obj_get_height(obj), 8);
}

struct FlexItem {
    int32_t size;  // main-axis size
    uint8_t grow;
    int32_t m1, m2;  // main-axis margins
};

struct FlexCase {
    const char* name;
    lv_flex_flow_t flow;
    lv_flex_align_t main_place;
    int32_t gap;
    std::vector<FlexItem> items;
    std::vector<int32_t> pos;   // expected main start of each item, relative to the content box
    std::vector<int32_t> size;  // expected main size
};

TEST_F(LayoutTest, FlexPlacesItemsOnTheMainAxis) {
    // Container content main size 100 (row: 100 x 20; column: 20 x 100), no padding.
    const FlexCase cases[] = {
        {"start with gap", LV_FLEX_FLOW_ROW, LV_FLEX_ALIGN_START, 2, {{10, 0, 0, 0}, {20, 0, 0, 0}}, {0, 12}, {10, 20}},
        {"end", LV_FLEX_FLOW_ROW, LV_FLEX_ALIGN_END, 0, {{10, 0, 0, 0}, {20, 0, 0, 0}}, {70, 80}, {10, 20}},
        {"center", LV_FLEX_FLOW_ROW, LV_FLEX_ALIGN_CENTER, 0, {{10, 0, 0, 0}, {25, 0, 0, 0}}, {32, 42}, {10, 25}},
        {"center overflowing goes negative", LV_FLEX_FLOW_ROW, LV_FLEX_ALIGN_CENTER, 0, {{130, 0, 0, 0}}, {-15}, {130}},
        {"space between", LV_FLEX_FLOW_ROW, LV_FLEX_ALIGN_SPACE_BETWEEN, 0,
         {{10, 0, 0, 0}, {10, 0, 0, 0}, {10, 0, 0, 0}}, {0, 45, 90}, {10, 10, 10}},
        {"space between with one item is start", LV_FLEX_FLOW_ROW, LV_FLEX_ALIGN_SPACE_BETWEEN, 0, {{10, 0, 0, 0}}, {0}, {10}},
        {"space evenly", LV_FLEX_FLOW_ROW, LV_FLEX_ALIGN_SPACE_EVENLY, 0, {{20, 0, 0, 0}, {20, 0, 0, 0}}, {20, 60}, {20, 20}},
        {"space around", LV_FLEX_FLOW_ROW, LV_FLEX_ALIGN_SPACE_AROUND, 0, {{20, 0, 0, 0}, {20, 0, 0, 0}}, {15, 65}, {20, 20}},
        {"grow takes the free space", LV_FLEX_FLOW_ROW, LV_FLEX_ALIGN_START, 4, {{10, 0, 0, 0}, {5, 1, 0, 0}, {10, 0, 0, 0}},
         {0, 14, 90}, {10, 72, 10}},
        {"grow shares, the last takes the remainder", LV_FLEX_FLOW_ROW, LV_FLEX_ALIGN_START, 0,
         {{0, 1, 0, 0}, {0, 1, 0, 0}, {0, 1, 0, 0}}, {0, 33, 66}, {33, 33, 34}},
        {"grow by weight", LV_FLEX_FLOW_COLUMN, LV_FLEX_ALIGN_START, 0, {{0, 1, 0, 0}, {0, 3, 0, 0}}, {0, 25}, {25, 75}},
        {"grow without room is zero", LV_FLEX_FLOW_ROW, LV_FLEX_ALIGN_START, 0, {{120, 0, 0, 0}, {10, 1, 0, 0}}, {0, 120}, {120, 0}},
        {"margins count in the outer size", LV_FLEX_FLOW_ROW, LV_FLEX_ALIGN_START, 1, {{10, 0, 2, 3}, {10, 0, 4, 0}},
         {2, 2 + 10 + 3 + 1 + 4}, {10, 10}},
        {"negative margins pull items together", LV_FLEX_FLOW_ROW, LV_FLEX_ALIGN_START, 2,
         {{10, 0, 0, 0}, {10, 0, -3, 0}, {10, 0, 0, -3}, {10, 0, 0, 0}}, {0, 9, 21, 30}, {10, 10, 10, 10}},
        {"negative margin at the end of a right-placed row", LV_FLEX_FLOW_ROW, LV_FLEX_ALIGN_END, 0,
         {{10, 0, 0, 0}, {10, 0, 0, -3}}, {83, 93}, {10, 10}},
        {"column", LV_FLEX_FLOW_COLUMN, LV_FLEX_ALIGN_CENTER, 10, {{10, 0, 0, 0}, {10, 0, 0, 0}}, {35, 55}, {10, 10}},
    };
    for (const FlexCase& c : cases) {
        SCOPED_TRACE(c.name);
        bool col = c.flow == LV_FLEX_FLOW_COLUMN;
        lv_obj_t* cont = lv_obj_create(lv_display_get_screen_active(back));
        lv_obj_set_size(cont, col ? 20 : 100, col ? 100 : 20);
        lv_obj_set_layout(cont, LV_LAYOUT_FLEX);
        lv_obj_set_flex_flow(cont, c.flow);
        lv_obj_set_flex_align(cont, c.main_place, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_START);
        lv_obj_set_style_pad_gap(cont, c.gap, 0);
        std::vector<lv_obj_t*> objs;
        for (const FlexItem& it : c.items) {
            lv_obj_t* o = lv_obj_create(cont);
            lv_obj_set_size(o, col ? 5 : it.size, col ? it.size : 5);
            lv_obj_set_flex_grow(o, it.grow);
            if (col) {
                lv_obj_set_style_margin_top(o, it.m1, 0);
                lv_obj_set_style_margin_bottom(o, it.m2, 0);
            } else {
                lv_obj_set_style_margin_left(o, it.m1, 0);
                lv_obj_set_style_margin_right(o, it.m2, 0);
            }
            objs.push_back(o);
        }
        lv_obj_update_layout(cont);
        for (size_t i = 0; i < objs.size(); i++) {
            const lv_area_t& a = objs[i]->coords;
            EXPECT_EQ(col ? a.y1 - cont->coords.y1 : a.x1 - cont->coords.x1, c.pos[i]) << "item " << i;
            EXPECT_EQ(col ? lv_obj_get_height(objs[i]) : lv_obj_get_width(objs[i]), c.size[i]) << "item " << i;
        }
        lv_obj_delete(cont);
    }
}

TEST_F(LayoutTest, FlexCrossPlaceUsesTheWholeContentCrossSize) {
    struct {
        lv_flex_align_t cross;
        int32_t margin_top;
        int32_t expected_y;
    } rows[] = {
        {LV_FLEX_ALIGN_START, 0, 1},  {LV_FLEX_ALIGN_END, 0, 1 + 14 - 6}, {LV_FLEX_ALIGN_CENTER, 0, 1 + 4},
        {LV_FLEX_ALIGN_CENTER, 2, 1 + 3 + 2},  // outer height 8 centred in 14, then the margin
    };
    for (const auto& r : rows) {
        // A fixed-height nav bar: 16 high with padding 1 gives a 14-px track for every item.
        lv_obj_t* bar = lv_obj_create(lv_display_get_screen_active(front));
        lv_obj_set_size(bar, 72, 16);
        lv_obj_set_style_pad_ver(bar, 1, 0);
        lv_obj_set_layout(bar, LV_LAYOUT_FLEX);
        lv_obj_set_flex_flow(bar, LV_FLEX_FLOW_ROW);
        lv_obj_set_flex_align(bar, LV_FLEX_ALIGN_START, r.cross, LV_FLEX_ALIGN_START);
        lv_obj_t* item = lv_obj_create(bar);
        lv_obj_set_size(item, 10, 6);
        lv_obj_set_style_margin_top(item, r.margin_top, 0);
        lv_obj_t* tall = lv_obj_create(bar);
        lv_obj_set_size(tall, 10, 3);
        lv_obj_update_layout(bar);
        EXPECT_EQ(item->coords.y1, r.expected_y) << "cross " << int(r.cross);
        lv_obj_delete(bar);
    }
}

TEST_F(LayoutTest, FlexContainerFollowingContentSumsItemsAndSkipsHiddenAndIgnored) {
    lv_obj_t* cont = lv_obj_create(lv_display_get_screen_active(back));
    lv_obj_set_layout(cont, LV_LAYOUT_FLEX);
    lv_obj_set_flex_flow(cont, LV_FLEX_FLOW_COLUMN);
    lv_obj_set_style_pad_all(cont, 1, 0);
    lv_obj_set_style_pad_row(cont, 2, 0);
    lv_obj_t* a = lv_obj_create(cont);
    lv_obj_set_size(a, 10, 5);
    lv_obj_t* hidden = lv_obj_create(cont);
    lv_obj_set_size(hidden, 50, 50);
    lv_obj_add_flag(hidden, LV_OBJ_FLAG_HIDDEN);
    lv_obj_t* ignored = lv_obj_create(cont);
    lv_obj_set_size(ignored, 4, 4);
    lv_obj_add_flag(ignored, LV_OBJ_FLAG_IGNORE_LAYOUT);
    lv_obj_align(ignored, LV_ALIGN_BOTTOM_RIGHT, 0, 0);
    lv_obj_t* b = lv_obj_create(cont);
    lv_obj_set_size(b, 20, 7);
    lv_obj_set_style_margin_top(b, -3, 0);
    lv_obj_update_layout(cont);
    EXPECT_EQ(lv_obj_get_height(cont), 1 + 5 + 2 - 3 + 7 + 1);
    EXPECT_EQ(lv_obj_get_width(cont), 1 + 20 + 1);
    EXPECT_EQ(b->coords.y1 - cont->coords.y1, 1 + 5 + 2 - 3);
    // The ignored child is aligned as if there were no layout.
    EXPECT_EQ(ignored->coords.x2, cont->coords.x2 - 1);
    EXPECT_EQ(ignored->coords.y2, cont->coords.y2 - 1);
}

TEST_F(LayoutTest, SizeChangedIsSentAfterTheLayoutAndMayRestyle) {
    lv_obj_t* outer = lv_obj_create(lv_display_get_screen_active(front));
    lv_obj_set_size(outer, 30, 10);
    lv_obj_t* inner = lv_obj_create(outer);
    lv_obj_set_size(inner, 5, 5);
    // Like the label widget: when the outer size changes, the inner one follows a rule of its own.
    lv_obj_add_event_cb(
        outer,
        [](lv_event_t* e) {
            lv_obj_t* o = lv_event_get_current_target_obj(e);
            lv_obj_set_width(lv_obj_get_child(o, 0), lv_obj_get_width(o) > 40 ? LV_PCT(100) : 5);
        },
        LV_EVENT_SIZE_CHANGED, nullptr);
    lv_obj_update_layout(outer);
    EXPECT_EQ(lv_obj_get_width(inner), 5);
    lv_obj_set_width(outer, 60);
    lv_obj_update_layout(outer);
    EXPECT_EQ(lv_obj_get_width(inner), 60);
}

}  // namespace
