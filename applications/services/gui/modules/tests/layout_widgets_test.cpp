// The navigation bar and the two flex containers.
#include "flex_box.h"
#include "flex_layout.h"
#include "list_test_env.h"
#include "nav_bar.h"

namespace {

lv_obj_t* obj_of(Widget* w) { return &w->base; }

// One bar is carried through push, pop, reset and the two header setters, so every expectation
// builds on the state the calls above it left. The parts are reached by child index: 0 the image,
// 1 the header text, 2 the trail.
TEST_F(ListTest, BreadcrumbsFollowTheLocationsWithTheCurrentOneInWhite) {
    NavBar* bar = nav_bar_alloc(back_root());
    lv_obj_t* obj = obj_of(nav_bar_get_base(bar));
    lv_obj_t* image = lv_obj_get_child(obj, 0);
    lv_obj_t* header = lv_obj_get_child(obj, 1);
    lv_obj_t* crumbs = lv_obj_get_child(obj, 2);
    for(lv_obj_t* part : {image, header, crumbs}) EXPECT_TRUE(lv_obj_has_flag(part, LV_OBJ_FLAG_HIDDEN));
    for(lv_obj_t* label : {header, crumbs}) {
        EXPECT_EQ(lv_obj_get_style_text_font(label, LV_PART_MAIN), &lv_font_tiny5_8) << "the back's small font";
        const lv_color_t c = lv_obj_get_style_text_color(label, LV_PART_MAIN);
        // This grey is the label's own text colour. The white of the current location comes from
        // the #FFFFFF markup inside the trail's text, so the style colour stays the same whichever
        // location is last.
        EXPECT_EQ((std::vector<int>{c.red, c.green, c.blue}), (std::vector<int>{0x77, 0x77, 0x77}));
    }
    EXPECT_EQ(lv_obj_get_style_text_align(header, LV_PART_MAIN), LV_TEXT_ALIGN_CENTER);

    // A writable array, so that the test can change the text after it was pushed.
    char settings[] = "Settings";
    nav_bar_push_location(bar, settings);
    EXPECT_EQ(text_of(crumbs), ">  #FFFFFF Settings #");
    EXPECT_FALSE(lv_obj_has_flag(crumbs, LV_OBJ_FLAG_HIDDEN));
    nav_bar_push_location(bar, "Sound");
    EXPECT_EQ(text_of(crumbs), ">  Settings  >  #FFFFFF Sound #");
    nav_bar_push_location(bar, "Volume");
    nav_bar_push_location(bar, "Beep");
    nav_bar_push_location(bar, "Test");
    EXPECT_EQ(text_of(crumbs), ">  Settings  >  Sound  >  Volume  >  Beep  >  #FFFFFF Test #");
    // Popping drops "Test" and moves the white markup back to "Beep", now the last location.
    nav_bar_pop_location(bar);
    EXPECT_EQ(text_of(crumbs), ">  Settings  >  Sound  >  Volume  >  #FFFFFF Beep #");
    settings[0] = 'Z';  // the bar keeps the caller's text, not a copy
    // This push rebuilds the whole trail and reads the first location again through its pointer,
    // which brings out the changed letter. A caller's string therefore has to stay valid for as
    // long as its location is in the bar.
    nav_bar_push_location(bar, "Tone");
    EXPECT_EQ(text_of(crumbs), ">  Zettings  >  Sound  >  Volume  >  Beep  >  #FFFFFF Tone #");
    nav_bar_reset_location(bar);
    EXPECT_TRUE(lv_obj_has_flag(crumbs, LV_OBJ_FLAG_HIDDEN));
    nav_bar_reset_location(bar);
    EXPECT_TRUE(lv_obj_has_flag(crumbs, LV_OBJ_FLAG_HIDDEN)) << "resetting an empty bar only hides";

    nav_bar_set_header_text(bar, "Timer");
    EXPECT_EQ(text_of(header), "Timer");
    EXPECT_FALSE(lv_obj_has_flag(header, LV_OBJ_FLAG_HIDDEN));
    // A null text empties the label as well as hiding it, so no old header text is left behind; a
    // null image below clears its source in the same way.
    nav_bar_set_header_text(bar, nullptr);
    EXPECT_EQ(text_of(header), "");
    EXPECT_TRUE(lv_obj_has_flag(header, LV_OBJ_FLAG_HIDDEN));
    nav_bar_set_header_image(bar, kIconA);
    EXPECT_NE(lv_image_get_src(image), nullptr);
    EXPECT_FALSE(lv_obj_has_flag(image, LV_OBJ_FLAG_HIDDEN));
    nav_bar_set_header_image(bar, nullptr);
    EXPECT_EQ(lv_image_get_src(image), nullptr);
    EXPECT_TRUE(lv_obj_has_flag(image, LV_OBJ_FLAG_HIDDEN));
}

// In a 16-pixel-high bar the parts sit 3 pixels apart, centred across it.
TEST_F(ListTest, NavBarPartsAreCentredInARow) {
    NavBar* bar = nav_bar_alloc(back_root());
    lv_obj_t* obj = obj_of(nav_bar_get_base(bar));
    lv_obj_set_height(obj, 16);
    nav_bar_set_header_image(bar, kIconA);
    nav_bar_set_header_text(bar, "Apps");
    nav_bar_push_location(bar, "Clock");
    lv_obj_update_layout(obj);
    lv_area_t image, header, crumbs;
    lv_obj_get_coords(lv_obj_get_child(obj, 0), &image);
    lv_obj_get_coords(lv_obj_get_child(obj, 1), &header);
    lv_obj_get_coords(lv_obj_get_child(obj, 2), &crumbs);
    // The icon is 7 x 7, so in 16 rows it starts at (16 - 7) / 2 = 4 and ends at row 10. LVGL
    // areas include their last pixel.
    EXPECT_EQ(image, area(0, 4, 6, 10));
    // With inclusive ends, x2 + 4 leaves three free columns: the image ends at 6, columns 7 to 9
    // are the gap, and the header starts at 10.
    EXPECT_EQ(header.x1, image.x2 + 4);
    EXPECT_EQ(crumbs.x1, header.x2 + 4);
    EXPECT_EQ(header.y1, (16 - lv_area_get_height(&header)) / 2);
    // The bar spans the full 148 columns of its root, however little its parts take up.
    EXPECT_EQ(lv_obj_get_width(obj), 148);
}

// Both containers take a single spacing and must put it only in the gap that lies along their
// flow: the column gap in a row, the row gap in a column. The other gap has to stay 0.
TEST_F(ListTest, FlexSpacingIsTheGapAlongTheFlow) {
    struct Case {
        FlexBoxFlow flow;
        int32_t row_gap, column_gap;
    };
    for(const Case& c : {Case{FlexBoxFlowRow, 0, 5}, Case{FlexBoxFlowColumn, 5, 0}}) {
        FlexBox* box = flex_box_alloc(back_root());
        flex_box_set_flow(box, c.flow);
        flex_box_set_spacing(box, 5);
        lv_obj_t* obj = obj_of(flex_box_get_base(box));
        EXPECT_EQ(lv_obj_get_style_pad_row(obj, LV_PART_MAIN), c.row_gap);
        EXPECT_EQ(lv_obj_get_style_pad_column(obj, LV_PART_MAIN), c.column_gap);
        // The layout gets its direction when it is allocated, while the box above is given its
        // flow by a separate call.
        FlexLayout* layout =
            flex_layout_alloc(back_root(), c.flow == FlexBoxFlowRow ? FlexLayoutTypeRow : FlexLayoutTypeColumn);
        flex_layout_set_spacing(layout, 5);
        lv_obj_t* l = obj_of(flex_layout_get_base(layout));
        EXPECT_EQ(lv_obj_get_style_pad_row(l, LV_PART_MAIN), c.row_gap);
        EXPECT_EQ(lv_obj_get_style_pad_column(l, LV_PART_MAIN), c.column_gap);
    }
}

// A box follows its content and places its items as asked; it is a flex container only once its
// flow is set.
TEST_F(ListTest, FlexBoxSizesToItsItemsAndAlignsThem) {
    FlexBox* box = flex_box_alloc(back_root());
    lv_obj_t* obj = obj_of(flex_box_get_base(box));
    EXPECT_EQ(lv_obj_get_style_layout(obj, LV_PART_MAIN), LV_LAYOUT_NONE);
    flex_box_set_flow(box, FlexBoxFlowColumn);
    lv_obj_t* a = lv_obj_create(obj);
    lv_obj_set_size(a, 10, 4);
    lv_obj_t* b = lv_obj_create(obj);
    lv_obj_set_size(b, 20, 6);
    flex_box_set_spacing(box, 2);
    flex_box_set_align(box, FlexBoxAlignStart, FlexBoxAlignCenter);
    lv_obj_update_layout(obj);
    // The box is as wide as its wider item, 20, and as high as both items with the gap: 4 + 2 + 6
    // = 12.
    EXPECT_EQ(lv_obj_get_width(obj), 20);
    EXPECT_EQ(lv_obj_get_height(obj), 12);
    // The second alignment works across the flow: a is centred at (20 - 10) / 2 = 5. Along the
    // flow b follows a and the gap, at 4 + 2 = 6.
    EXPECT_EQ(lv_obj_get_x(a), 5);
    EXPECT_EQ(lv_obj_get_y(b), 6);
    flex_box_set_align(box, FlexBoxAlignEnd, FlexBoxAlignEnd);
    // A box that fits its content has no spare room along the flow, so End could not be told from
    // Start. At 20 high there are 8 spare rows: b moves to 20 - 6 = 14, and a to 20 - 10 = 10
    // across.
    lv_obj_set_height(obj, 20);
    lv_obj_update_layout(obj);
    EXPECT_EQ(lv_obj_get_x(a), 10);
    EXPECT_EQ(lv_obj_get_y(b), 14);
}

TEST_F(ListTest, FlexLayoutStretchesItsChildrenAcrossTheFlowAndGrowsOnlyItsOwn) {
    FlexLayout* column = flex_layout_alloc(back_root(), FlexLayoutTypeColumn);
    Widget* top = widget_alloc(flex_layout_get_base(column));
    widget_set_height(top, 10);
    Widget* rest = widget_alloc(flex_layout_get_base(column));
    // The height of 1 makes sure that the 70 rows found below can only come from growing.
    widget_set_height(rest, 1);
    Widget* inner = widget_alloc(rest);
    flex_layout_set_child_widget_grow(column, rest, 1);
    // inner is a grandchild of the column, so this call must leave its grow factor alone.
    flex_layout_set_child_widget_grow(column, inner, 1);
    lv_obj_update_layout(obj_of(flex_layout_get_base(column)));
    EXPECT_EQ(widget_get_width(top), 148);
    // The root is 80 high and top keeps its 10, which leaves 70 for the one child that grows.
    EXPECT_EQ(widget_get_height(rest), 70);
    EXPECT_EQ(lv_obj_get_style_flex_grow(obj_of(inner), LV_PART_MAIN), 0) << "not a direct child";

    FlexLayout* row = flex_layout_alloc(front_root(), FlexLayoutTypeRow);
    Widget* cell = widget_alloc(flex_layout_get_base(row));
    widget_set_width(cell, 30);
    // A bare LVGL object, not made by widget_alloc, to show that the stretching does not depend on
    // the child being a widget.
    lv_obj_t* plain = lv_obj_create(obj_of(flex_layout_get_base(row)));
    lv_obj_update_layout(obj_of(flex_layout_get_base(row)));
    // The height was never set and comes from the 16 rows of the front display; the width along
    // the flow stays as asked.
    EXPECT_EQ(widget_get_height(cell), 16);
    EXPECT_EQ(widget_get_width(cell), 30);
    EXPECT_EQ(lv_obj_get_height(plain), 16) << "every child, widget or not";
}

}  // namespace
