// The legibility check over small scenes of the library's own objects, one fault each: what it
// finds, that it names the object and its text, and what it lets pass.
#include <functional>
#include <string>
#include <vector>

#include "legibility.h"
#include "lv_test_env.h"

namespace {

// Builds small scenes of labels and boxes on the 72x16 display and compares what legibility_check
// reports with what each scene expects. The scenes sit in one table; a single test builds them in
// turn on the same screen, refreshes the display, runs the check, matches the findings in order
// and empties the screen for the next. The two helpers set the common look, so a scene spells out
// only the width, long mode, flag or opacity that matters to it. Several scenes come in pairs,
// where one changed setting decides between a finding and none.
lv_obj_t* text(lv_obj_t* parent, const char* t, int32_t x, int32_t y) {
    lv_obj_t* l = lv_label_create(parent);
    lv_obj_set_style_text_font(l, &lv_font_tiny5_8, 0);
    lv_obj_set_style_text_color(l, lv_color_white(), 0);
    lv_label_set_text(l, t);
    lv_obj_set_pos(l, x, y);
    return l;
}

// Takes away the scrollable flag, so a box acts as a fixed card; the list scenes add the flag
// back. A box at y 0 with height 12 covers rows 0 to 11, and the findings print such inclusive
// corners.
lv_obj_t* box(lv_obj_t* parent, int32_t x, int32_t y, int32_t w, int32_t h) {
    lv_obj_t* b = lv_obj_create(parent);
    lv_obj_set_pos(b, x, y);
    lv_obj_set_size(b, w, h);
    lv_obj_remove_flag(b, LV_OBJ_FLAG_SCROLLABLE);
    return b;
}

struct Case {
    const char* name;
    std::function<void(lv_obj_t* screen)> build;
    // Texts whose clipping, scrolling or missing glyph is accepted. An entry that excuses nothing
    // becomes a finding of its own.
    std::vector<const char*> on_purpose;
    std::vector<std::string> want;  // each finding holds its string, in order; none when empty
};

const Case kCases[] = {
    {"two texts side by side", [](lv_obj_t* s) { text(s, "Work", 0, 0), text(s, "Rest", 36, 0); }, {}, {}},
    {"a character the font lacks",
     [](lv_obj_t* s) { text(s, "Caf\xC3\xA9", 0, 0); },
     {},
     {"lv_label \"Caf\xC3\xA9\": has no glyph for U+00E9 in font tiny5_8"}},
    {"a character the font lacks, shown as its box on purpose", [](lv_obj_t* s) { text(s, "Caf\xC3\xA9", 0, 0); }, {"Caf\xC3\xA9"}, {}},
    {"a clipped text",
     [](lv_obj_t* s) {
         lv_obj_t* l = text(s, "Interval", 0, 0);
         lv_obj_set_width(l, 26);
         lv_label_set_long_mode(l, LV_LABEL_LONG_MODE_CLIP);
     },
     {},
     {"\"Interval\": does not fit its box"}},
    {"a clipped text the scene cuts on purpose",
     [](lv_obj_t* s) {
         // The same label as in the scene before; only the "Interval" entry in the list differs,
         // and it removes the finding.
         lv_obj_t* l = text(s, "Interval", 0, 0);
         lv_obj_set_width(l, 26);
         lv_label_set_long_mode(l, LV_LABEL_LONG_MODE_CLIP);
     },
     {"Interval"},
     {}},
    {"a marquee nobody asked for",
     [](lv_obj_t* s) {
         lv_obj_t* l = text(s, "Autostart", 0, 0);
         lv_obj_set_width(l, 30);
         lv_label_set_long_mode(l, LV_LABEL_LONG_MODE_SCROLL_CIRCULAR);
     },
     {},
     {"\"Autostart\": scrolls: its text is"}},
    {"a marquee said to scroll, and a stale word",
     [](lv_obj_t* s) {
         lv_obj_t* l = text(s, "Autostart", 0, 0);
         lv_obj_set_width(l, 30);
         lv_label_set_long_mode(l, LV_LABEL_LONG_MODE_SCROLL_CIRCULAR);
         // This label fits and stands still, so its entry excuses nothing and is reported, while
         // "Autostart" earns its entry by scrolling.
         text(s, "Mode", 0, 8);
     },
     {"Autostart", "Mode"},
     {"\"Mode\": is said to be cut, scrolled or drawn with a missing glyph on purpose, but no label with this text is"}},
    {"a marquee said to scroll, at a moment its box shows only the gap between its copies",
     [](lv_obj_t* s) {
         lv_obj_t* l = text(s, "Mode", 0, 0);
         lv_obj_set_width(l, 4);
         lv_obj_set_style_anim_duration(l, 1000, 0);
         lv_label_set_long_mode(l, LV_LABEL_LONG_MODE_SCROLL_CIRCULAR);
         // Makes 92 passes of 8 ms, 736 ms in all, to reach the moment when the 4-pixel box shows
         // neither copy. The label must still count as scrolling then, or its entry would be
         // reported as stale.
         for (int ms = 0; ms < 730; ms += 8) lv_tick_inc(8), lv_timer_handler();
     },
     {"Mode"},
     {}},
    {"a word wrapped inside",
     [](lv_obj_t* s) {
         lv_obj_t* l = text(s, "Mode", 0, 0);
         // Leaves room for "Mo" but not for "Mode", and with no space to break at, the label
         // splits the word itself.
         lv_obj_set_width(l, 14);
     },
     {},
     {"\"Mode\": breaks a word across lines (\"Mo\" / \"de\")"}},
    {"words wrapped between", [](lv_obj_t* s) { lv_obj_set_width(text(s, "Demo mode", 0, 0), 30); }, {}, {}},
    {"a path wrapped between its folders",
     [](lv_obj_t* s) {
         // The width is that of the first 13 bytes: "/ext/sounds/" and one letter more. The file
         // name cannot fit behind the folders, so the text has to wrap, and a break after a slash
         // must not count as a broken word.
         lv_obj_set_width(text(s, "/ext/sounds/ok.snd", 0, 0), lv_text_get_width("/ext/sounds/o", 13, &lv_font_tiny5_8, 0));
     },
     {},
     {}},
    {"a row cut at its foot by its card",
     [](lv_obj_t* s) { text(box(s, 0, 0, 72, 12), "00:03 LEFT", 0, 7); },
     {},
     {"lv_label in lv_obj \"00:03 LEFT\": is cut off by lv_obj: its text spans (1, 7)-(48, 12), that box (0, 0)-(71, 11)"}},
    {"a list whose rows scroll into view, cutting its last row",
     [](lv_obj_t* s) {
         lv_obj_t* list = box(s, 0, 0, 72, 12);
         lv_obj_add_flag(list, LV_OBJ_FLAG_SCROLLABLE);
         for (int i = 0; i < 2; i++) {
             // Rows start at 0 and 7, so the second covers 7 to 13 while the list ends at 11. The
             // wanted finding names this row, not the label inside it.
             lv_obj_t* row = box(list, 0, 7 * i, 72, 7);
             lv_obj_add_flag(row, LV_OBJ_FLAG_SCROLL_ON_FOCUS);
             text(row, i ? "Rest" : "Work", 0, 0);
         }
     },
     {},
     {"lv_obj in lv_obj \"Rest\": shows partly"}},
    {"a list whose rows scroll into view, with the row it cuts left undrawn",
     [](lv_obj_t* s) {
         lv_obj_t* list = box(s, 0, 0, 72, 12);
         lv_obj_add_flag(list, LV_OBJ_FLAG_SCROLLABLE);
         for (int i = 0; i < 2; i++) {
             lv_obj_t* row = box(list, 0, 7 * i, 72, 7);
             lv_obj_add_flag(row, LV_OBJ_FLAG_SCROLL_ON_FOCUS);
             text(row, i ? "Rest" : "Work", 0, 0);
             // The row keeps its place in the list but paints nothing, so no half-shown text
             // reaches the display.
             if (i) lv_obj_set_style_opa(row, LV_OPA_TRANSP, 0);
         }
     },
     {},
     {}},
    {"a text off the display's edge",
     [](lv_obj_t* s) { text(s, "Cycles", 50, 0); },
     {},
     {"lv_label \"Cycles\": leaves the display: its text spans (70, 2)-(78, 5)"}},
    {"two texts on one place",
     [](lv_obj_t* s) { text(s, "Work", 0, 0), text(s, "Rest", 2, 0); },
     {},
     {"lv_label \"Rest\": overlaps lv_label \"Work\" at"}},
    {"a text hidden under an opaque card",
     [](lv_obj_t* s) {
         text(s, "Work", 0, 0);
         lv_obj_t* cover = box(s, 0, 0, 72, 16);
         // The cover hides "Work" completely, so "Rest" is the only text to be seen there although
         // the two labels' areas cross.
         lv_obj_set_style_bg_opa(cover, LV_OPA_COVER, 0);
         text(cover, "Rest", 2, 0);
     },
     {},
     {}},
    {"a text under a card that dims it to a tenth, and one under a half-transparent card",
     [](lv_obj_t* s) {
         text(s, "Work", 0, 0);
         text(s, "Rest", 36, 0);
         lv_obj_t* dim = box(s, 0, 0, 36, 16);
         // 0xE5 is 229 of 255, so about a tenth of "Work" shows through, too little to count as an
         // overlap with "Warn". The veil at LV_OPA_50 leaves about half of "Rest", which is
         // reported.
         lv_obj_set_style_bg_opa(dim, 0xE5, 0);
         text(dim, "Warn", 2, 0);
         lv_obj_t* veil = box(s, 36, 0, 36, 16);
         lv_obj_set_style_bg_opa(veil, LV_OPA_50, 0);
         text(veil, "Low", 2, 0);
     },
     {},
     {"lv_label in lv_obj \"Low\": overlaps lv_label \"Rest\" at"}},
    {"a list that shows whole rows, with its neighbours peeking",
     [](lv_obj_t* s) {
         lv_obj_t* list = box(s, 0, 0, 72, 16);
         lv_obj_add_flag(list, LV_OBJ_FLAG_SCROLLABLE);
         lv_obj_set_scroll_snap_y(list, LV_SCROLL_SNAP_CENTER);
         const char* names[] = {"Timer", "Theme"};
         // The rows cover 5 to 11 and 13 to 19 in a list that ends at 15. Of "Theme" only 13, 14
         // and 15 are seen, the 3 rows the finding counts.
         for (int i = 0; i < 2; i++) text(box(list, 0, 5 + 8 * i, 72, 7), names[i], 0, 0);
     },
     {},
     {"lv_obj in lv_obj \"Theme\": shows partly: 3 of its 6 rows of pixels"}},
};

class Legibility : public LvTest {};

TEST_F(Legibility, FindsEachFaultAndNamesItsObjectAndText) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        lv_obj_t* screen = lv_display_get_screen_active(front);
        c.build(screen);
        // The check judges a laid-out scene, so layout and drawing have to be done first.
        lv_display_refr_now(front);
        std::vector<std::string> found;
        // The lambda captures nothing, so it converts to a plain function pointer; the vector it
        // fills travels through the user pointer.
        const uint32_t n = legibility_check(
            front, c.on_purpose.data(), uint32_t(c.on_purpose.size()),
            [](const char* finding, void* out) { static_cast<std::vector<std::string>*>(out)->push_back(finding); }, &found);
        EXPECT_EQ(n, found.size());
        // Must stop the test on a mismatch, because the loop below indexes want by the number of
        // findings. The remaining scenes are then not run.
        ASSERT_EQ(found.size(), c.want.size()) << (found.empty() ? "" : found[0]);
        for (size_t i = 0; i < found.size(); i++) EXPECT_NE(found[i].find(c.want[i]), std::string::npos) << found[i];
        // The next scene uses the same screen, and labels left on it would add findings of their
        // own.
        lv_obj_clean(screen);
    }
}

}  // namespace
