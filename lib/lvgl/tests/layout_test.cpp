// Geometry and flex: alignment in the content box, percentages, content size, min/max, hidden
// objects, grow, main/cross placement and negative margins.
#include <algorithm>
#include <functional>
#include <random>

#include "lv_test_env.h"
#include "src/lv_private.h"

namespace {

// Checks layout results as exact pixels: a test builds a small tree on one of the displays, runs
// the layout and compares coordinates or sizes. Areas are inclusive, so x2 is x1 + width - 1. The
// first tests compare with numbers worked out by hand. The later ones compare a pass after a
// change with from_scratch(), which marks a whole tree dirty and lays it out again, and they also
// bound the number of objects measured or compare the drawn frames.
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
    // Counted from the outer corner of the box, so the padding of 5 and 3 is part of these values.
    int32_t ex, ey;  // expected position relative to the box
};

// The free space is 88 - 20 = 68 across and 36 - 10 = 26 down. Start alignments use none of it,
// middle ones half (34 and 13), end ones all of it, and the offset is added last: TOP_RIGHT with
// -1 gives 5 + 68 - 1 = 72.
TEST_F(LayoutTest, AlignmentPointLiesInTheParentsContentBox) {
    // Child 20 x 10 in the content box 88 x 36 at (5, 3).
    // clang-format off
    const AlignCase cases[] = {
        {LV_ALIGN_DEFAULT, 0, 0, 5, 3},         {LV_ALIGN_TOP_LEFT, 2, 1, 7, 4},
        {LV_ALIGN_TOP_MID, 0, 0, 5 + 34, 3},    {LV_ALIGN_TOP_RIGHT, -1, 0, 5 + 68 - 1, 3},
        {LV_ALIGN_BOTTOM_LEFT, 0, 0, 5, 3 + 26}, {LV_ALIGN_BOTTOM_MID, 0, -2, 5 + 34, 3 + 24},
        {LV_ALIGN_BOTTOM_RIGHT, 0, 0, 73, 29},  {LV_ALIGN_LEFT_MID, 0, 0, 5, 3 + 13},
        {LV_ALIGN_RIGHT_MID, 0, 0, 73, 16},     {LV_ALIGN_CENTER, 3, 3, 5 + 34 + 3, 3 + 13 + 3},
    };
    // clang-format on
    lv_obj_t* box = padded_box();
    lv_obj_t* child = lv_obj_create(box);
    lv_obj_set_size(child, 20, 10);
    // One child is reused for all rows, so each alignment must fully replace the one before,
    // offsets included.
    for (const AlignCase& c : cases) {
        lv_obj_align(child, c.align, c.x, c.y);
        lv_obj_update_layout(child);
        EXPECT_EQ(child->coords.x1 - box->coords.x1, c.ex) << "align " << int(c.align);
        EXPECT_EQ(child->coords.y1 - box->coords.y1, c.ey) << "align " << int(c.align);
        EXPECT_EQ(lv_obj_get_width(child), 20);
    }
    // Aligning the child must leave the parent alone: 100 x 40 at (10, 20) ends at 109 and 59.
    EXPECT_EQ(box->coords, area(10, 20, 109, 59));
}

// Percentages are taken of 88 x 36, not of the outer 100 x 40: 25 % of 36 is 9, and 150 % of 88 is
// 132, which is not cut down to the parent.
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
    // A position in percent also refers to the content width, 50 % of 88 = 44. lv_obj_get_x()
    // leaves out the parent's left padding, so the 5 does not show up in the result.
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
    // A width of 148 covers columns 0 to 147, and a height of 80 rows 0 to 79.
    EXPECT_EQ(filler->coords, area(0, 0, 147, 79));
}

// The content size is the furthest edge on each axis, which may come from different children: a
// reaches 3 + 10 = 13 across, b reaches 20 + 3 = 23 down with its bottom margin. Padding of 2 on
// both sides makes 17 x 27.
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
    // A child sized by its parent cannot size the parent as well, or the two would depend on each
    // other. It is resolved afterwards: 100 % of 13 is 13, and 50 % of 23 is 11.5, cut to 11.
    lv_obj_set_size(pct, LV_PCT(100), LV_PCT(50));
    lv_obj_update_layout(box);
    EXPECT_EQ(lv_obj_get_width(box), 2 + 13 + 2);
    EXPECT_EQ(lv_obj_get_height(box), 2 + 23 + 2);
    EXPECT_EQ(lv_obj_get_width(pct), 13);  // then it takes its share of the final content box
    EXPECT_EQ(lv_obj_get_height(pct), 11);

    // Once shown, the 100-px child is the furthest one: 2 + 100 + 2 = 104.
    lv_obj_remove_flag(hidden, LV_OBJ_FLAG_HIDDEN);
    lv_obj_update_layout(box);
    EXPECT_EQ(lv_obj_get_width(box), 104);
    // Deleting a child must make the parent measure itself again, back to 17.
    lv_obj_delete(hidden);
    lv_obj_update_layout(box);
    EXPECT_EQ(lv_obj_get_width(box), 17);
}

// The maximum is applied first and the minimum after it, so the minimum wins when they conflict:
// 50 is cut to 20 and then raised to 30. A limit in percent is resolved against the parent, here
// 60 % of 100.
TEST_F(LayoutTest, MinAndMaxClampLast) {
    lv_obj_t* parent = lv_obj_create(lv_display_get_screen_active(back));
    lv_obj_set_size(parent, 100, 50);
    lv_obj_t* obj = lv_obj_create(parent);
    // clang-format off
    struct {
        int32_t w, min_w, max_w, expected;
    } rows[] = {
        {40, 0, 26, 26},                       // max_width 26
        {LV_PCT(100), 0, LV_PCT(60), 60},      // max LV_PCT(60) of the parent
        {10, 30, LV_COORD_MAX, 30},            // min
        {50, 30, 20, 30},                      // min beats max
        {LV_SIZE_CONTENT, 0, 26, 26},          // content 40 (child below) clamped
    };
    // clang-format on
    lv_obj_t* content = lv_obj_create(obj);
    lv_obj_set_size(content, 40, 1);
    // Each row sets the width and both limits, so nothing carries over from the row before.
    for (const auto& r : rows) {
        lv_obj_set_width(obj, r.w);
        lv_obj_set_style_min_width(obj, r.min_w, 0);
        lv_obj_set_style_max_width(obj, r.max_w, 0);
        lv_obj_update_layout(obj);
        EXPECT_EQ(lv_obj_get_width(obj), r.expected) << "w " << r.w;
    }
    // The same clamp on the other axis: a content height of 30 is cut to 8.
    lv_obj_set_style_max_height(obj, 8, 0);  // one line of a font
    lv_obj_set_height(obj, LV_SIZE_CONTENT);
    lv_obj_set_height(content, 30);
    lv_obj_update_layout(obj);
    EXPECT_EQ(lv_obj_get_height(obj), 8);
}

struct FlexItem {
    int32_t size;  // main-axis size
    uint8_t grow;
    // m1 lies before the item and m2 after it: left and right in a row, top and bottom in a
    // column.
    int32_t m1, m2;  // main-axis margins
};

struct FlexCase {
    const char* name;
    lv_flex_flow_t flow;
    lv_flex_align_t main_place;
    int32_t gap;
    std::vector<FlexItem> items;
    // pos and size need one entry per item, because the check indexes them with the item's number.
    std::vector<int32_t> pos;   // expected main start of each item, relative to the content box
    std::vector<int32_t> size;  // expected main size
};

// The free space is what sizes, margins and gaps leave of 100. With two items of 20 it is 60:
// SPACE_EVENLY makes three gaps of 20 (starts 20 and 60), SPACE_AROUND gives each item 15 on both
// sides (starts 15 and 65). With three items of 10, SPACE_BETWEEN splits 70 into two gaps of 35.
// CENTER takes half even when the free space is negative, so an item of 130 starts at -15.
TEST_F(LayoutTest, FlexPlacesItemsOnTheMainAxis) {
    // Container content main size 100 (row: 100 x 20; column: 20 x 100), no padding.
    // clang-format off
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
    // clang-format on
    for (const FlexCase& c : cases) {
        // Puts the case's name into the message of a failure inside the loop.
        SCOPED_TRACE(c.name);
        bool col = c.flow == LV_FLEX_FLOW_COLUMN;
        lv_obj_t* cont = lv_obj_create(lv_display_get_screen_active(back));
        lv_obj_set_size(cont, col ? 20 : 100, col ? 100 : 20);
        lv_obj_set_layout(cont, LV_LAYOUT_FLEX);
        lv_obj_set_flex_flow(cont, c.flow);
        lv_obj_set_flex_align(cont, c.main_place, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_START);
        // Sets the row gap and the column gap together, so one line serves both flow directions.
        lv_obj_set_style_pad_gap(cont, c.gap, 0);
        std::vector<lv_obj_t*> objs;
        for (const FlexItem& it : c.items) {
            lv_obj_t* o = lv_obj_create(cont);
            lv_obj_set_size(o, col ? 5 : it.size, col ? it.size : 5);
            // An item that grows gives up its own main size: in the case with gap 4, the item of 5
            // gets 100 - 10 - 10 - 2 * 4 = 72. Three equal shares of 100 are 33 each, and the last
            // item takes the pixel left over. When a fixed item of 120 already exceeds the
            // container, the growing one ends at 0, not at a negative size.
            lv_obj_set_flex_grow(o, it.grow);
            if (col) {
                lv_obj_set_style_margin_top(o, it.m1, 0);
                lv_obj_set_style_margin_bottom(o, it.m2, 0);
            } else {
                // Margins simply add to the running position, negative ones too. In the case with
                // gap 2 the second item starts at 10 + 2 - 3 = 9, the third at 9 + 10 + 2 = 21,
                // and the fourth at 21 + 10 - 3 + 2 = 30.
                lv_obj_set_style_margin_left(o, it.m1, 0);
                lv_obj_set_style_margin_right(o, it.m2, 0);
            }
            objs.push_back(o);
        }
        lv_obj_update_layout(cont);
        for (size_t i = 0; i < objs.size(); i++) {
            const lv_area_t& a = objs[i]->coords;
            // The container has no padding, so its outer edge is also the start of its content
            // box.
            EXPECT_EQ(col ? a.y1 - cont->coords.y1 : a.x1 - cont->coords.x1, c.pos[i]) << "item " << i;
            EXPECT_EQ(col ? lv_obj_get_height(objs[i]) : lv_obj_get_width(objs[i]), c.size[i]) << "item " << i;
        }
        // Leaves the screen as the next case expects it, without an earlier container.
        lv_obj_delete(cont);
    }
}

// END puts the item of 6 at 1 + 14 - 6 = 9 and CENTER at 1 + (14 - 6) / 2 = 5. If the track were
// only as high as its highest item, both would give 1. With a top margin of 2 the outer height is
// 8, so the item lands at 1 + 3 + 2 = 6.
TEST_F(LayoutTest, FlexCrossPlaceUsesTheWholeContentCrossSize) {
    // clang-format off
    struct {
        lv_flex_align_t cross;
        int32_t margin_top;
        int32_t expected_y;
    } rows[] = {
        {LV_FLEX_ALIGN_START, 0, 1},  {LV_FLEX_ALIGN_END, 0, 1 + 14 - 6}, {LV_FLEX_ALIGN_CENTER, 0, 1 + 4},
        {LV_FLEX_ALIGN_CENTER, 2, 1 + 3 + 2},  // outer height 8 centred in 14, then the margin
    };
    // clang-format on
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
        // The bar sits at the top of the screen, so the absolute coordinate can be compared
        // directly.
        EXPECT_EQ(item->coords.y1, r.expected_y) << "cross " << int(r.cross);
        lv_obj_delete(bar);
    }
}

// Only a and b count, with a single gap between them: a hidden or ignored child adds neither its
// size nor a gap. The height is therefore 13, and the width is that of the wider item plus
// padding, 22.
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
    // Pulls b up over the gap: it starts 5 px below the container's top, on the last row of a.
    lv_obj_set_style_margin_top(b, -3, 0);
    lv_obj_update_layout(cont);
    EXPECT_EQ(lv_obj_get_height(cont), 1 + 5 + 2 - 3 + 7 + 1);
    EXPECT_EQ(lv_obj_get_width(cont), 1 + 20 + 1);
    EXPECT_EQ(b->coords.y1 - cont->coords.y1, 1 + 5 + 2 - 3);
    // The ignored child is aligned as if there were no layout.
    EXPECT_EQ(ignored->coords.x2, cont->coords.x2 - 1);
    // Bottom right of the content box, which ends one pixel of padding before the container's own
    // edge.
    EXPECT_EQ(ignored->coords.y2, cont->coords.y2 - 1);
}

// The handler changes a child while a layout is being brought up to date, and one
// lv_obj_update_layout() call must still end with the child at its new size.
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
            // Reads the new width of the object, so the event has to come after that width is set.
            // At 30 the child stays at 5; at 60 it becomes 100 %.
            lv_obj_set_width(lv_obj_get_child(o, 0), lv_obj_get_width(o) > 40 ? LV_PCT(100) : 5);
        },
        LV_EVENT_SIZE_CHANGED, nullptr);
    lv_obj_update_layout(outer);
    EXPECT_EQ(lv_obj_get_width(inner), 5);
    lv_obj_set_width(outer, 60);
    lv_obj_update_layout(outer);
    EXPECT_EQ(lv_obj_get_width(inner), 60);
}

// ---------------------------------------------------------------- passes that redo only what changed

// The benchmark's screen: a list (100 % x 100 %, a column) of 20 rows that follow their content,
// each a row of 9 cells, the last one growing.
struct Grid {
    lv_obj_t* list;
    // Cells are stored row after row, nine to a row: cells[43] is the eighth cell of rows[4], and
    // cells[44] the growing one at its end.
    std::vector<lv_obj_t*> rows, cells;
};

Grid grid_on(lv_obj_t* scr) {
    Grid g;
    g.list = lv_obj_create(scr);
    // The list's size comes from the screen, not from its rows, so a change in a row has no reason
    // to spread above the list.
    lv_obj_set_size(g.list, LV_PCT(100), LV_PCT(100));
    lv_obj_set_layout(g.list, LV_LAYOUT_FLEX);
    lv_obj_set_flex_flow(g.list, LV_FLEX_FLOW_COLUMN);
    lv_obj_set_style_pad_row(g.list, 1, 0);
    for (int r = 0; r < 20; r++) {
        lv_obj_t* row = lv_obj_create(g.list);
        // The height follows the cells, so a higher cell changes its row and moves the rows below.
        lv_obj_set_size(row, LV_PCT(100), LV_SIZE_CONTENT);
        lv_obj_set_layout(row, LV_LAYOUT_FLEX);
        lv_obj_set_flex_flow(row, LV_FLEX_FLOW_ROW);
        lv_obj_set_flex_align(row, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_START);
        g.rows.push_back(row);
        for (int c = 0; c < 9; c++) {
            lv_obj_t* cell = lv_obj_create(row);
            // Heights repeat 6, 7, 8, which makes a fresh row 8 high and gives the centring across
            // the row something to do.
            lv_obj_set_size(cell, 12, 6 + c % 3);
            lv_obj_set_style_margin_left(cell, 1, 0);
            if (c == 8) lv_obj_set_flex_grow(cell, 1);
            g.cells.push_back(cell);
        }
    }
    return g;
}

// Lists a parent before its children, in child order. Two lists can only be compared when the tree
// had the same objects both times.
std::vector<lv_area_t> coords_of(lv_obj_t* root) {
    std::vector<lv_area_t> v;
    std::function<void(lv_obj_t*)> walk = [&](lv_obj_t* o) {
        v.push_back(o->coords);
        for (uint32_t i = 0; i < lv_obj_get_child_count(o); i++) walk(lv_obj_get_child(o, int32_t(i)));
    };
    walk(root);
    return v;
}

// What a pass from scratch gives: every object laid out again.
std::vector<lv_area_t> from_scratch(lv_obj_t* root) {
    // Marks each object itself and does not count on a mark travelling through the tree, since
    // that is part of what the callers check.
    std::function<void(lv_obj_t*)> mark = [&](lv_obj_t* o) {
        lv_obj_mark_layout_as_dirty(o);
        for (uint32_t i = 0; i < lv_obj_get_child_count(o); i++) mark(lv_obj_get_child(o, int32_t(i)));
    };
    mark(root);
    // This really lays the tree out again and so replaces the coordinates under test: a caller has
    // to save its own with coords_of() first.
    lv_obj_update_layout(root);
    return coords_of(root);
}

TEST_F(LayoutTest, AStyleChangeLaysOutWhatItReachesAndNoMore) {
    lv_obj_t* scr = lv_display_get_screen_active(back);
    Grid g = grid_on(scr);
    // Settles the tree, so that the first case does not count the initial layout.
    lv_obj_update_layout(g.list);
    struct {
        const char* name;
        std::function<void()> change;
        uint32_t most;  // objects measured again, at most
    } cases[] = {
        {"a colour: nothing", [&] { lv_obj_set_style_bg_color(g.cells[40], lv_color_hex(0x123456), 0); }, 0},
        {"a state whose styles differ only in colour", [&] { lv_obj_add_state(g.cells[41], LV_STATE_FOCUSED); }, 0},
        {"a translation: nothing", [&] { lv_obj_set_style_translate_x(g.cells[42], 3, 0); }, 0},
        // The cell, its row (which follows its content), the list: their siblings keep their sizes.
        {"one cell's height", [&] { lv_obj_set_height(g.cells[43], 20); }, 3},
        {"the growing cell's margin", [&] { lv_obj_set_style_margin_top(g.cells[44], 2, 0); }, 3},
        {"a row hidden: the list", [&] { lv_obj_add_flag(g.rows[7], LV_OBJ_FLAG_HIDDEN); }, 1},
        {"and shown again: the list, the row and its cells", [&] { lv_obj_remove_flag(g.rows[7], LV_OBJ_FLAG_HIDDEN); }, 11},
        // The new cell takes room from the growing one.
        {"a new cell", [&] { lv_obj_set_size(lv_obj_create(g.rows[3]), 5, 9); }, 4},
        // The rows do not depend on the list's content height, so they are only moved.
        {"the list's padding", [&] { lv_obj_set_style_pad_top(g.list, 3, 0); }, 1},
    };
    // The changes pile up from case to case. The bounds follow from the tree: showing a row again
    // costs the list, the row and nine cells, 11 in all; a new cell costs the list, the row, the
    // cell itself and the growing neighbour, 4.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Read anew for each case, because from_scratch() at the end of the previous one also
        // measures objects.
        uint32_t before = lvx::layout_measured_objects();
        c.change();
        lv_obj_update_layout(g.list);
        EXPECT_LE(lvx::layout_measured_objects() - before, c.most);
        // Taken before from_scratch() runs, or the comparison would be of the full pass with
        // itself.
        std::vector<lv_area_t> got = coords_of(scr);
        EXPECT_EQ(got, from_scratch(scr)) << "the same geometry as a pass over everything";
    }
    // The row with the taller cell grew, and the rows below it moved down by as much.
    EXPECT_EQ(lv_obj_get_height(g.rows[4]), 20);
    // One pixel because y2 is inclusive, and one for the list's row gap.
    EXPECT_EQ(g.rows[5]->coords.y1, g.rows[4]->coords.y2 + 2);
}

// Random changes of everything a layout reads, each followed by the library's pass: the geometry
// is always the one a pass over the whole tree gives, and the refresh of what the change
// invalidated draws the frame a redraw of the whole display draws. The tree mixes flex rows and
// columns that follow their content, labels, percentages, and aligned children of a box without
// layout.
TEST_F(LayoutTest, RandomChangesLayOutAsAPassOverEverything) {
    lv_obj_t* scr = lv_display_get_screen_active(back);
    Grid g = grid_on(scr);
    lv_obj_set_size(g.list, LV_PCT(60), LV_PCT(100));
    lv_obj_t* side = lv_obj_create(scr);
    lv_obj_set_size(side, LV_PCT(40), LV_SIZE_CONTENT);
    lv_obj_align(side, LV_ALIGN_TOP_RIGHT, 0, 0);
    std::vector<lv_obj_t*> all = g.cells;
    for (int i = 0; i < 6; i++) {
        // Odd numbers are labels, even ones plain boxes. Label 1 goes into the side box, labels 3
        // and 5 into the rows with those numbers, so text is laid out both with and without flex.
        lv_obj_t* o = i % 2 ? lv_label_create(i < 3 ? side : g.rows[size_t(i)]) : lv_obj_create(side);
        if (i % 2)
            lv_label_set_text(o, "Sound");
        else
            lv_obj_set_size(o, 10 + i, LV_SIZE_CONTENT);
        lv_obj_align(o, lv_align_t(LV_ALIGN_TOP_LEFT + i), i, -i);
        all.push_back(o);
    }
    for (size_t i = 0; i < all.size(); i++) {
        // Opaque backgrounds in different greys make an object that moved, or an old area that was
        // not redrawn, visible in the frame comparison.
        lv_obj_set_style_bg_opa(all[i], LV_OPA_COVER, 0);
        lv_obj_set_style_bg_color(all[i], lv_color_hex(0x202020u * uint32_t(1 + i % 7)), 0);
        lv_obj_set_style_text_color(all[i], lv_color_white(), 0);
    }
    std::vector<lv_obj_t*> boxes = g.rows;
    boxes.push_back(g.list);
    boxes.push_back(side);
    // Objects refer to this local style while it is added to them, which sets the order of the
    // clean-up at the end.
    lv_style_t wide;
    lv_style_init(&wide);
    lv_style_set_width(&wide, 17);
    lv_style_set_pad_left(&wide, 2);
    // A fixed seed repeats the same sequence on each run, so a reported step can be reached again.
    std::mt19937 rng(1234);
    auto pick = [&](const std::vector<lv_obj_t*>& v) { return v[rng() % v.size()]; };
    // Both ends are included: n(-2, 3) takes the remainder of 6, 0 to 5, and adds -2.
    auto n = [&](int lo, int hi) { return int32_t(lo + int(rng() % unsigned(hi - lo + 1))); };
    const lv_font_t* fonts[] = {&lv_font_tiny5_8, &lv_font_qf_7x10, &lv_font_tiny_6};
    const char* texts[] = {"", "Wi-Fi", "Connect to the network"};
    // Draws everything once, so that the refresh in each step only has the change of that step to
    // deal with.
    lv_display_refr_now(back);
    for (int step = 0; step < 600; step++) {
        int op = n(0, 15);
        lv_obj_t* o = pick(all);
        lv_obj_t* b = pick(boxes);
        // clang-format off
        switch (op) {
            // The two n(0, 3) are separate draws: one time in four the width follows the content,
            // three in sixteen it is a percentage, otherwise 0 to 30 px.
            case 0: lv_obj_set_width(o, n(0, 3) == 0 ? LV_SIZE_CONTENT : n(0, 3) == 1 ? LV_PCT(n(10, 100)) : n(0, 30)); break;
            case 1: lv_obj_set_height(o, n(0, 2) == 0 ? LV_SIZE_CONTENT : n(0, 12)); break;
            case 2: lv_obj_set_style_pad_top(b, n(0, 4), 0); lv_obj_set_style_pad_left(b, n(0, 4), 0); break;
            case 3: lv_obj_set_style_margin_left(o, n(-2, 3), 0); lv_obj_set_style_margin_bottom(o, n(-1, 2), 0); break;
            case 4: {
                lv_obj_t* t = n(0, 1) ? o : b;
                if (n(0, 2) == 0) lv_obj_add_flag(t, LV_OBJ_FLAG_HIDDEN);
                else lv_obj_remove_flag(t, LV_OBJ_FLAG_HIDDEN);
                break;
            }
            case 5: lv_obj_set_flex_grow(o, uint8_t(n(0, 2))); break;
            case 6: lv_obj_set_style_text_font(n(0, 1) ? b : o, fonts[n(0, 2)], 0); break;
            case 7:
                // The pool mixes labels with plain objects, and only a label takes a text.
                if (lv_obj_check_type(o, &lv_label_class)) lv_label_set_text(o, texts[n(0, 2)]);
                break;
            case 8: lv_obj_set_flex_flow(pick(g.rows), n(0, 1) ? LV_FLEX_FLOW_ROW : LV_FLEX_FLOW_COLUMN); break;
            case 9: lv_obj_set_style_pad_row(b, n(0, 3), 0); lv_obj_set_style_pad_column(b, n(0, 3), 0); break;
            case 10: lv_obj_set_state(o, LV_STATE_FOCUSED, n(0, 1)); break;
            case 11:
                // The style applies only in the FOCUSED state, which change 10 switches on and
                // off. That makes a mere change of state alter width and padding, and so the
                // layout.
                if (n(0, 1)) lv_obj_add_style(o, &wide, LV_STATE_FOCUSED);
                else lv_obj_remove_style(o, &wide, LV_STATE_FOCUSED);
                break;
            case 12: lv_obj_set_style_max_width(o, n(0, 1) ? LV_COORD_MAX : n(5, 40), 0); break;
            case 13: lv_obj_set_style_min_height(o, n(0, 8), 0); break;
            case 14: {  // a new child, or one fewer
                lv_obj_t* row = pick(g.rows);
                // The last child of a row is kept, so there is always something left to pick from.
                if (n(0, 1) && lv_obj_get_child_count(row) > 1) {
                    lv_obj_t* gone = lv_obj_get_child(row, 0);
                    // Dropped from the pool before the deletion, or a later step could pick a
                    // dangling pointer. The search always finds it, because each child put into a
                    // row is also in the pool.
                    all.erase(std::find(all.begin(), all.end(), gone));
                    lv_obj_delete(gone);
                } else {
                    lv_obj_t* c = lv_obj_create(row);
                    lv_obj_set_size(c, n(1, 9), n(1, 9));
                    lv_obj_set_style_bg_opa(c, LV_OPA_COVER, 0);
                    lv_obj_set_style_bg_color(c, lv_color_hex(0xF0F0F0), 0);
                    all.push_back(c);
                }
                break;
            }
            default: lv_obj_set_style_translate_x(o, n(-3, 3), 0); lv_obj_align(o, lv_align_t(n(0, 9)), n(-3, 3), n(-3, 3)); break;
        }
        // clang-format on
        lv_display_refr_now(back);  // lays out, then draws what was invalidated
        // Copied now, as the full redraw below writes into the same buffer.
        std::vector<uint8_t> drawn(back_buf, back_buf + sizeof back_buf);
        std::vector<lv_area_t> got = coords_of(scr);
        // Stops at the first difference: later steps build on this tree, so their results would
        // say little.
        ASSERT_EQ(got, from_scratch(scr)) << "step " << step << ", change " << op;
        // A null area means the whole display. The redraw shows what the frame should look like;
        // if the copy differs, the change did not invalidate all it touched.
        lv_display_invalidate_area(back, nullptr);
        lv_display_refr_now(back);
        ASSERT_EQ(drawn, std::vector<uint8_t>(back_buf, back_buf + sizeof back_buf))
            << "step " << step << ", change " << op << ": the refresh left a stale area";
    }
    // The objects go first, while the style they may still refer to is intact; only then is it
    // reset.
    lv_obj_clean(scr);
    lv_style_reset(&wide);
}

// A change inside a hidden box takes effect when the box is shown; one of an inherited text metric
// (a font on a container) reaches the labels below it.
TEST_F(LayoutTest, ChangesInsideHiddenBoxesAndOfInheritedFontsAreLaidOut) {
    lv_obj_t* scr = lv_display_get_screen_active(back);
    lv_obj_t* box = lv_obj_create(scr);
    lv_obj_t* inner = lv_obj_create(box);
    lv_obj_t* label = lv_label_create(inner);
    lv_label_set_text(label, "Sound");
    lv_obj_update_layout(box);
    // The passes below run while the box is hidden. They may skip its contents, but must not lose
    // the fact that the label and the padding changed.
    lv_obj_add_flag(box, LV_OBJ_FLAG_HIDDEN);
    lv_obj_update_layout(box);
    lv_label_set_text(label, "Sound and light");
    lv_obj_set_style_pad_all(inner, 2, 0);
    lv_obj_update_layout(box);
    lv_obj_remove_flag(box, LV_OBJ_FLAG_HIDDEN);
    lv_obj_update_layout(box);
    const lv_font_t* f = LV_FONT_DEFAULT;
    // 15 is the length of the text in bytes.
    EXPECT_EQ(lv_obj_get_width(label), lv_text_get_width("Sound and light", 15, f, 0));
    // The box follows inner, which adds 2 px of padding on each side of the label.
    EXPECT_EQ(lv_obj_get_width(box), lv_obj_get_width(label) + 4);
    // Set two levels above the label. No style of the label itself changes, yet it has to be
    // measured again with the inherited font.
    lv_obj_set_style_text_font(box, &lv_font_ark_regular_20, 0);
    lv_obj_update_layout(box);
    EXPECT_EQ(lv_obj_get_width(label), lv_text_get_width("Sound and light", 15, &lv_font_ark_regular_20, 0));
    // The text has a single line, so the height is one line of the new font plus the padding of 2
    // above and below.
    EXPECT_EQ(lv_obj_get_height(box), lv_font_ark_regular_20.line_height + 4);
}

}  // namespace
