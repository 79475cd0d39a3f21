// The canvas's placement and expiry rules, and the element copies the
// requests carry.
#include "canvas_app_i.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// The element owns nothing: canvas_element_init leaves its pointers NULL and no text is set here,
// so the tests can drop the returned value without canvas_element_clear.
CanvasElement text_at(int16_t x, int16_t y, Align align, GuiFont font) {
    CanvasElement element;
    canvas_element_init(&element);
    element.type = CanvasElementTypeText;
    element.x = x;
    element.y = y;
    element.align = align;
    element.text.font = font;
    return element;
}

// A position is the element's point less the anchor its alignment names on the root, plus the
// font's nudge. The nudge goes by font and vertical alignment together: the 7x10 font gets -2 at
// the top, 0 in the middle and 2 at the bottom.
TEST(CanvasPlacement, AnchorOfEachAlignmentAndTheTextNudge) {
    struct Case {
        Align align;
        GuiFont font;
        int16_t x, y;
        int32_t root_width, root_height;
        CanvasPosition expected;
    };
    // Worked through for the centred 4x5 text at (10, 10) on 147 x 81: the anchor is (73, 40) and
    // the nudge -1, which gives (-63, -31). A point before the anchor comes out negative, as in
    // the bottom-left row: 16 - 80 = -64.
    const Case cases[] = {
        // The glyphs of the big font sit 2 pixels above their box's top...
        {AlignTopLeft, GuiFontQf7x10, 0, 0, 72, 16, {0, -2}},
        {AlignDefault, GuiFontQf7x10, 0, 0, 72, 16, {0, -2}},
        // ...and their box's bottom 2 pixels below the corner.
        {AlignBottomRight, GuiFontQf7x10, 72, 16, 72, 16, {0, 2}},
        {AlignCenter, GuiFontQf7x10, 36, 8, 72, 16, {0, 0}},
        // Half of an odd size rounds towards zero.
        {AlignCenter, GuiFontQf4x5, 10, 10, 147, 81, {10 - 73, 10 - 40 - 1}},
        {AlignTopMid, GuiFontQf5x7, 36, 3, 72, 16, {0, 1}},
        {AlignTopRight, GuiFontQf5x7CondensedNumerals, 70, 0, 72, 16, {-2, -2}},
        {AlignBottomLeft, GuiFontQf4x5, 5, 16, 148, 80, {5, -64}},
        {AlignBottomMid, GuiFontQf4x5, 74, 80, 148, 80, {0, 0}},
        {AlignLeftMid, GuiFontQf5x7, -3, 8, 72, 16, {-3, -1}},
        {AlignRightMid, GuiFontQf7x10, 148, 40, 148, 80, {0, 0}},
    };
    for(const Case& c : cases) {
        CanvasElement element = text_at(c.x, c.y, c.align, c.font);
        const CanvasPosition got = canvas_element_position(&element, c.root_width, c.root_height);
        // One loop checks every row, so the message names the alignment and font of the row that
        // failed.
        EXPECT_EQ(got.x, c.expected.x) << "align " << c.align << " font " << c.font;
        EXPECT_EQ(got.y, c.expected.y) << "align " << c.align << " font " << c.font;
    }
}

// The same corner gives y = 2 for a 7x10 text above, but 0 here. Only texts have a font, and the
// other types use those bytes of the union for their own fields, so the placement must look at the
// type first.
TEST(CanvasPlacement, OnlyTextsAreNudged) {
    for(CanvasElementType type : {CanvasElementTypeImage, CanvasElementTypeCountdown}) {
        CanvasElement element;
        canvas_element_init(&element);
        element.type = type;
        element.x = 72;
        element.y = 16;
        element.align = AlignBottomRight;
        const CanvasPosition got = canvas_element_position(&element, 72, 16);
        EXPECT_EQ(got.x, 0);
        EXPECT_EQ(got.y, 0);
    }
}

// The current time is passed in, so the rows need no real clock.
TEST(CanvasTimeout, TimeoutDisplayUntilAndTheTimersRange) {
    struct Case {
        uint32_t timeout;
        int64_t display_until;
        int64_t now;
        uint32_t expected;
    };
    // With now at 1000, 1030 leaves 30 seconds, while 995 leaves -5 and is raised to 1, because 0
    // would mean no removal at all. The limit of 4294967 seconds is 4294967000 ms, which still
    // fits 32 bits; one second more would wrap round to 704 ms.
    const Case cases[] = {
        {0, 0, 1000, 0},
        {0, -5, 1000, 0},
        {10, 0, 1000, 10},
        {0, 1030, 1000, 30},
        {0, 995, 1000, 1},  // already past: goes a second later
        {0, 1000, 1000, 1},
        // Beyond what the 32-bit millisecond timer holds: about 49.7 days,
        // not a count that wraps round to a short one.
        {4294968, 0, 0, kCanvasTimeoutMaxSeconds},
        {UINT32_MAX, 0, 0, kCanvasTimeoutMaxSeconds},
        {0, INT64_MAX, 0, kCanvasTimeoutMaxSeconds},
    };
    for(const Case& c : cases) {
        EXPECT_EQ(canvas_effective_timeout(c.timeout, c.display_until, c.now), c.expected)
            << c.timeout << " " << c.display_until << " " << c.now;
    }
}

TEST(CanvasElements, CloneOwnsItsTextsAndClearFreesThem) {
    CanvasElementsArray_t array;
    canvas_elements_init(&array);
    for(int i = 0; i < 9; ++i) {  // past the first growth
        // The element is filled completely before the next push, which may move the storage and
        // leave this pointer dangling.
        CanvasElement* element = canvas_elements_push(&array);
        element->id = strdup(("e" + std::to_string(i)).c_str());
        // Odd elements are texts and even ones images, so both kinds of owned union member are
        // copied and freed.
        element->type = i % 2 ? CanvasElementTypeText : CanvasElementTypeImage;
        if(i % 2) {
            element->text.text_str = strdup("hello");
        } else {
            element->image.file_path = zelk_string_alloc_set_str("/ext/assets/a/p.png");
        }
    }
    // An assertion that ends the test, since the loops below read nine elements.
    ASSERT_EQ(array.size, 9u);
    // Left uninitialised on purpose: canvas_element_clone has to treat its target as raw memory
    // and must not free what it finds there.
    CanvasElement copies[9];
    for(int i = 0; i < 9; ++i) canvas_element_clone(&copies[i], &array.elements[i]);
    // The originals go before the copies are read, so a clone that merely shared a pointer would
    // now point at freed memory.
    canvas_elements_clear(&array);
    EXPECT_EQ(array.size, 0u);
    EXPECT_EQ(array.elements, nullptr);
    for(int i = 0; i < 9; ++i) {
        EXPECT_EQ(std::string(copies[i].id), "e" + std::to_string(i));
        if(i % 2) {
            EXPECT_STREQ(copies[i].text.text_str, "hello");
        } else {
            EXPECT_STREQ(zelk_string_get_cstr(copies[i].image.file_path), "/ext/assets/a/p.png");
        }
        // The copies sit in a plain array, so each must be cleared by itself.
        canvas_element_clear(&copies[i]);
        EXPECT_EQ(copies[i].id, nullptr);
    }
}

}  // namespace
