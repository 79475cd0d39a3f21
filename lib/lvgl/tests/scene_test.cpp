// Scenes the GUI composes from library objects: the front menu, the back var-item list while
// editing, the front-to-back mirror, and the flex rows of dialogs and the nav bar. Each scene is
// built the way the widgets and themes configure it (the theme styles below carry the values of
// the device's themes), checked on pixel facts worked out from those values, and against its
// golden frame.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "golden.h"
#include "lv_test_env.h"

namespace {

uint32_t hex_of(lv_color_t c) { return uint32_t(c.red) << 16 | uint32_t(c.green) << 8 | c.blue; }

// The theme styles the scenes use, with the themes' values; added in the themes' order.
struct FrontStyles {
    lv_style_t screen, normal, focused, transparent, menu_item, menu_icon, margin_right, dialog, dialog_text;
    FrontStyles() {
        lv_style_init(&screen);
        lv_style_set_bg_opa(&screen, 255);
        lv_style_set_bg_color(&screen, lv_color_black());
        lv_style_init(&normal);
        lv_style_set_text_opa(&normal, 255);
        lv_style_set_text_color(&normal, lv_color_hex(0x666666));
        lv_style_set_text_font(&normal, &lv_font_tiny5_8);
        lv_style_init(&focused);
        lv_style_set_text_opa(&focused, 255);
        lv_style_set_text_color(&focused, lv_color_white());
        lv_style_init(&transparent);
        lv_style_set_bg_opa(&transparent, 0);
        lv_style_set_text_opa(&transparent, 0);
        lv_style_set_image_opa(&transparent, 0);
        lv_style_init(&menu_item);
        lv_style_set_pad_all(&menu_item, 0);
        lv_style_init(&menu_icon);
        lv_style_set_image_opa(&menu_icon, 255);
        lv_style_init(&margin_right);
        lv_style_set_margin_right(&margin_right, 2);
        lv_style_init(&dialog);
        lv_style_set_layout(&dialog, LV_LAYOUT_FLEX);
        lv_style_set_flex_flow(&dialog, LV_FLEX_FLOW_ROW);
        lv_style_set_flex_main_place(&dialog, LV_FLEX_ALIGN_SPACE_BETWEEN);
        lv_style_set_flex_cross_place(&dialog, LV_FLEX_ALIGN_CENTER);
        lv_style_set_flex_track_place(&dialog, LV_FLEX_ALIGN_CENTER);
        lv_style_init(&dialog_text);
        lv_style_set_pad_top(&dialog_text, 0);
        lv_style_set_pad_bottom(&dialog_text, 0);
        lv_style_set_width(&dialog_text, LV_PCT(60));
    }
    ~FrontStyles() {
        for (lv_style_t* st : {&screen, &normal, &focused, &transparent, &menu_item, &menu_icon, &margin_right, &dialog, &dialog_text})
            lv_style_reset(st);
    }
};

struct BackStyles {
    lv_style_t screen, normal, inverted, menu, var_item, var_item_editor, menu_arrow, dialog, dialog_text_main, dialog_text_sub,
        dialog_option;
    BackStyles() {
        lv_style_init(&screen);
        lv_style_set_bg_opa(&screen, 255);
        lv_style_set_bg_color(&screen, lv_color_black());
        lv_style_init(&normal);
        lv_style_set_text_opa(&normal, 255);
        lv_style_set_text_color(&normal, lv_color_hex(0xAAAAAA));
        lv_style_set_text_font(&normal, &lv_font_ark_regular_10);
        lv_style_init(&inverted);
        lv_style_set_bg_opa(&inverted, 255);
        lv_style_set_bg_color(&inverted, lv_color_white());
        lv_style_set_text_opa(&inverted, 255);
        lv_style_set_text_color(&inverted, lv_color_black());
        lv_style_set_image_recolor(&inverted, lv_color_black());
        lv_style_init(&menu);
        lv_style_set_pad_left(&menu, 2);
        lv_style_set_pad_top(&menu, 2);
        lv_style_set_pad_right(&menu, 8);
        lv_style_set_pad_row(&menu, 2);
        lv_style_init(&var_item);
        lv_style_set_pad_hor(&var_item, 3);
        lv_style_set_pad_top(&var_item, 2);
        lv_style_set_pad_bottom(&var_item, 1);
        lv_style_set_pad_column(&var_item, 3);
        lv_style_set_radius(&var_item, 4);
        lv_style_init(&var_item_editor);
        lv_style_set_pad_column(&var_item_editor, 4);
        lv_style_set_margin_left(&var_item_editor, -3);
        lv_style_set_margin_right(&var_item_editor, -3);
        lv_style_set_margin_top(&var_item_editor, -2);
        lv_style_set_margin_bottom(&var_item_editor, -1);
        lv_style_init(&menu_arrow);
        lv_style_set_pad_top(&menu_arrow, 1);
        lv_style_set_pad_left(&menu_arrow, 1);
        lv_style_set_text_font(&menu_arrow, &lv_font_tiny5_8);
        lv_style_init(&dialog);
        lv_style_set_layout(&dialog, LV_LAYOUT_FLEX);
        lv_style_set_flex_flow(&dialog, LV_FLEX_FLOW_COLUMN);
        lv_style_set_flex_main_place(&dialog, LV_FLEX_ALIGN_START);
        lv_style_set_flex_cross_place(&dialog, LV_FLEX_ALIGN_START);
        lv_style_set_flex_track_place(&dialog, LV_FLEX_ALIGN_START);
        lv_style_set_pad_left(&dialog, 2);
        lv_style_set_pad_top(&dialog, 2);
        lv_style_set_pad_right(&dialog, 2);
        lv_style_set_pad_row(&dialog, 2);
        lv_style_init(&dialog_text_main);
        lv_style_set_flex_grow(&dialog_text_main, 1);
        lv_style_init(&dialog_text_sub);
        lv_style_set_flex_grow(&dialog_text_sub, 0);
        lv_style_set_max_width(&dialog_text_sub, LV_PCT(60));
        lv_style_init(&dialog_option);
        lv_style_set_width(&dialog_option, LV_PCT(100));
    }
    ~BackStyles() {
        for (lv_style_t* st : {&screen, &normal, &inverted, &menu, &var_item, &var_item_editor, &menu_arrow, &dialog, &dialog_text_main,
                               &dialog_text_sub, &dialog_option})
            lv_style_reset(st);
    }
};

class Scene : public LvTest {
protected:
    lv_color_t fpx(int x, int y) const {
        const uint8_t* p = front_buf + (y * 72 + x) * 3;
        return lv_color_t{p[0], p[1], p[2]};
    }
    uint32_t fhex(int x, int y) const { return hex_of(fpx(x, y)); }
    uint8_t bpx(int x, int y) const { return back_buf[y * 160 + x]; }

    // The bounding box of the back pixels equal to v in the region (empty when none).
    lv_area_t back_extent(uint8_t v, lv_area_t r = {0, 0, 159, 79}) const {
        lv_area_t e = {9999, 9999, -1, -1};
        for (int y = r.y1; y <= r.y2; y++)
            for (int x = r.x1; x <= r.x2; x++)
                if (bpx(x, y) == v) e = {std::min(e.x1, x), std::min(e.y1, y), std::max(e.x2, x), std::max(e.y2, y)};
        return e;
    }
    lv_area_t front_extent(uint32_t rgb) const {
        lv_area_t e = {9999, 9999, -1, -1};
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 72; x++)
                if (fhex(x, y) == rgb) e = {std::min(e.x1, x), std::min(e.y1, y), std::max(e.x2, x), std::max(e.y2, y)};
        return e;
    }
    static lv_obj_t* plain(lv_obj_t* parent) {
        lv_obj_t* o = lv_obj_create(parent);
        lv_obj_remove_flag(o, LV_OBJ_FLAG_SCROLLABLE);
        return o;
    }
    static void flex(lv_obj_t* o, lv_flex_flow_t flow, lv_flex_align_t main, lv_flex_align_t cross) {
        lv_obj_set_layout(o, LV_LAYOUT_FLEX);
        lv_obj_set_flex_flow(o, flow);
        lv_obj_set_flex_align(o, main, cross, cross);
    }
    static lv_obj_t* text(lv_obj_t* parent, const char* s) {
        lv_obj_t* l = lv_label_create(parent);
        lv_label_set_text(l, s);
        return l;
    }
    // The back Main root: a plain object 148 x 80 at (0, 0); the status bar owns columns 148-159.
    lv_obj_t* back_main_root() {
        lv_obj_t* scr = lv_display_get_screen_active(back);
        lv_obj_add_style(scr, &bs.screen, 0);
        lv_obj_t* root = plain(scr);
        lv_obj_set_size(root, 148, 80);
        lv_obj_add_style(root, &bs.normal, 0);
        return root;
    }

    // A back var item: a name that grows and an editor with arrows round its value. The theme's
    // styles go on first, in its order; the widget's own settings (flex, grow, the edit look) are
    // local.
    struct VarItem {
        lv_obj_t *row, *name, *editor, *left, *value, *right;
    };
    VarItem var_item(lv_obj_t* parent, const char* name, const char* value) {
        VarItem v{};
        v.row = plain(parent);
        lv_obj_add_style(v.row, &bs.normal, 0);
        lv_obj_add_style(v.row, &bs.inverted, LV_STATE_FOCUSED);
        lv_obj_add_style(v.row, &bs.var_item, 0);
        lv_obj_set_width(v.row, LV_PCT(100));
        flex(v.row, LV_FLEX_FLOW_ROW, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER);
        // While its value is edited the row keeps Focused but looks unfocused again: the Edited
        // state outweighs the theme's inverted-when-Focused.
        lv_obj_set_style_bg_opa(v.row, 0, LV_STATE_EDITED);
        lv_obj_set_style_text_color(v.row, lv_color_hex(0xAAAAAA), LV_STATE_EDITED);
        v.name = text(v.row, name);
        lv_obj_set_flex_grow(v.name, 1);
        v.editor = plain(v.row);
        lv_obj_add_style(v.editor, &bs.var_item, 0);
        lv_obj_add_style(v.editor, &bs.var_item_editor, 0);
        lv_obj_add_style(v.editor, &bs.inverted, LV_STATE_EDITED);
        flex(v.editor, LV_FLEX_FLOW_ROW, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER);
        v.left = text(v.editor, "\xE2\x97\x83");  // U+25C3
        v.value = text(v.editor, value);
        v.right = text(v.editor, "\xE2\x96\xB9");  // U+25B9
        for (lv_obj_t* a : {v.left, v.right}) lv_obj_add_style(a, &bs.menu_arrow, 0);
        return v;
    }
    static void set_edited(const VarItem& v, bool on) {
        lv_obj_set_state(v.row, LV_STATE_EDITED, on);
        lv_obj_set_state(v.editor, LV_STATE_EDITED, on);
    }
    // The editor's width worked out from the theme values: padding 3 + 3, gaps of 4 (the editor
    // style, added after var_item's 3), the arrows with their left padding of 1.
    static int32_t editor_width(const char* value) {
        int32_t arrow_l = 1 + lv_font_get_glyph_width(&lv_font_tiny5_8, 0x25C3, 0);
        int32_t arrow_r = 1 + lv_font_get_glyph_width(&lv_font_tiny5_8, 0x25B9, 0);
        int32_t val = lv_text_get_width(value, uint32_t(std::strlen(value)), &lv_font_ark_regular_10, 0);
        return 3 + arrow_l + 4 + val + 4 + arrow_r + 3;
    }

    FrontStyles fs;
    BackStyles bs;
};

// ---------------------------------------------------------------- front menu

// A 10 x 10 icon: a blue frame round a black middle.
constexpr uint32_t kIconBlue = 0x3399FF;
const lv_image_dsc_t* menu_icon_image() {
    static uint8_t px[10 * 10 * 3];
    static lv_image_dsc_t dsc;
    for (int y = 0; y < 10; y++)
        for (int x = 0; x < 10; x++) {
            bool frame = x < 2 || x > 7 || y < 2 || y > 7;
            uint8_t* p = px + (y * 10 + x) * 3;
            p[0] = frame ? 0xFF : 0, p[1] = frame ? 0x99 : 0, p[2] = frame ? 0x33 : 0;
        }
    image_dsc_set(&dsc, LV_COLOR_FORMAT_RGB888, 10, 10, 30, px, sizeof px);
    return &dsc;
}

// The front menu: a column with snap to the centre, rows that scroll on focus and copy their
// Focused state onto icon and label, and a SCROLL_BEGIN hook that makes every scroll instant.
// Rows are 10 px (the icon) with a 6 px gap, one row per 16 px page, so a centred row leaves its
// neighbours off the matrix and centring it needs a scroll beyond the range at both ends.
//
// Catches: a bounded snap (the first and last rows would sit 3 px off centre), a focus that does
// not scroll (the row would stay where it was) and a SCROLL_BEGIN duration of 0 that still
// animates (one refresh after the key the row would be on its way).
TEST_F(Scene, FrontMenuShowsOnlyTheFocusedRowCentred) {
    lv_obj_t* scr = lv_display_get_screen_active(front);
    lv_obj_add_style(scr, &fs.screen, 0);
    lv_obj_t* menu = lv_obj_create(scr);
    lv_obj_set_size(menu, 72, 16);
    lv_obj_set_scrollbar_mode(menu, LV_SCROLLBAR_MODE_OFF);
    lv_obj_set_scroll_snap_y(menu, LV_SCROLL_SNAP_CENTER);
    flex(menu, LV_FLEX_FLOW_COLUMN, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_START);
    lv_obj_set_style_pad_row(menu, 6, 0);
    lv_obj_add_event_cb(
        menu,
        [](lv_event_t* e) {
            if (lv_anim_t* a = lv_event_get_scroll_anim(e)) lv_anim_set_duration(a, 0);
        },
        LV_EVENT_SCROLL_BEGIN, nullptr);
    const char* names[] = {"Timer", "Sound", "Wi-Fi", "About"};
    std::vector<lv_obj_t*> rows;
    lv_group_t* grp = lv_group_create();
    lv_group_set_wrap(grp, false);
    for (const char* name : names) {
        lv_obj_t* row = plain(menu);
        lv_obj_add_style(row, &fs.normal, 0);
        lv_obj_add_style(row, &fs.menu_item, 0);
        lv_obj_add_style(row, &fs.focused, LV_STATE_FOCUSED);
        lv_obj_set_width(row, LV_PCT(100));
        flex(row, LV_FLEX_FLOW_ROW, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER);
        lv_obj_add_flag(row, LV_OBJ_FLAG_SCROLL_ON_FOCUS);
        lv_obj_t* icon = lv_image_create(row);
        lv_image_set_src(icon, menu_icon_image());
        lv_obj_add_style(icon, &fs.menu_icon, LV_STATE_FOCUSED);
        lv_obj_add_style(icon, &fs.transparent, 0);
        lv_obj_add_style(icon, &fs.margin_right, 0);
        lv_obj_add_style(icon, &fs.margin_right, LV_STATE_FOCUSED);
        text(row, name);
        lv_obj_add_event_cb(
            row,
            [](lv_event_t* e) {
                lv_event_code_t code = lv_event_get_code(e);
                if (code != LV_EVENT_FOCUSED && code != LV_EVENT_DEFOCUSED) return;
                lv_obj_t* r = lv_event_get_current_target_obj(e);
                bool on = code == LV_EVENT_FOCUSED;
                for (uint32_t i = 0; i < lv_obj_get_child_count(r); i++)
                    lv_obj_set_state(lv_obj_get_child(r, int32_t(i)), LV_STATE_FOCUSED, on);
            },
            LV_EVENT_ALL, nullptr);
        rows.push_back(row);
        lv_group_add_obj(grp, row);  // the first one added takes the focus
    }
    const int32_t kIconLeft = 0, kLabelLeft = 12;  // icon 10 + margin 2
    for (size_t k = 0; k < rows.size(); k++) {
        if (k) lv_group_focus_next(grp);  // a short Up
        run_for(16);                      // exactly one refresh after the key
        SCOPED_TRACE(names[k]);
        EXPECT_EQ(lv_group_get_focused(grp), rows[k]);
        // The icon, shown only while focused, spans rows 3-12: 3 px above and below.
        lv_area_t icon = front_extent(kIconBlue);
        EXPECT_EQ(icon.x1, kIconLeft);
        EXPECT_EQ(icon.x2, 9);
        EXPECT_EQ(icon.y1, 3);
        EXPECT_EQ(icon.y2, 12);
        int lit_outside = 0, grey = 0, white = 0, white_x2 = -1;
        for (int y = 0; y < 16; y++) {
            for (int x = 0; x < 72; x++) {
                uint32_t c = fhex(x, y);
                if (c == 0) continue;
                lit_outside += y < 3 || y > 12;
                grey += c == 0x666666;
                if (c == 0xFFFFFF) white++, white_x2 = std::max(white_x2, x);
            }
        }
        EXPECT_EQ(lit_outside, 0) << "nothing of the neighbouring rows shows";
        EXPECT_EQ(grey, 0) << "no unfocused (0x666666) text on the matrix";
        EXPECT_GT(white, 0) << "the focused row's text is white";
        int32_t tw = lv_text_get_width(names[k], uint32_t(std::strlen(names[k])), &lv_font_tiny5_8, 0);
        EXPECT_LE(white_x2, kLabelLeft + tw - 1) << "the text is this row's";
        EXPECT_GE(white_x2, kLabelLeft + tw - 3);
        if (k == 0) {
            EXPECT_EQ(golden_check("front_menu_first_row", front), "");
        }
        if (k + 1 == rows.size()) {
            EXPECT_EQ(golden_check("front_menu_last_row", front), "");
        }
    }
    // At the end with wrap off another Up changes nothing.
    lv_group_focus_next(grp);
    run_for(16);
    EXPECT_EQ(lv_group_get_focused(grp), rows.back());
    EXPECT_EQ(front_extent(kIconBlue).y1, 3);
    lv_group_delete(grp);
}

// ---------------------------------------------------------------- back var-item list

// The back var-item list with its second row being edited: the row keeps Focused and gains
// Edited, the editor gains Edited. The row's edit look is a local style at Edited; the theme's
// inverted look is shared, at Focused.
//
// Catches: Edited not outweighing Focused (the whole row would be inverted), shared styles
// resolved oldest first (var_item's column gap 3 winning over var_item_editor's 4, added after
// it, makes the editor 2 px narrower), and negative margins ignored in flex (the editor's white
// box would not reach the row's top, bottom and right edges).
TEST_F(Scene, BackVarItemEditorIsInvertedWhileItsRowIsNot) {
    lv_obj_t* root = back_main_root();
    lv_obj_t* list = plain(root);
    lv_obj_add_style(list, &bs.menu, 0);
    lv_obj_set_size(list, LV_PCT(100), LV_PCT(100));
    flex(list, LV_FLEX_FLOW_COLUMN, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_START);
    VarItem items[] = {var_item(list, "Brightness", "75%"), var_item(list, "Volume", "Off"), var_item(list, "Sleep", "5 min")};
    lv_group_t* grp = lv_group_create();
    for (const VarItem& v : items) lv_group_add_obj(grp, v.row);
    lv_group_focus_next(grp);
    lv_display_refr_now(back);

    // Geometry from the theme values: rows start at the list's padding (2, 2), are 138 wide
    // (148 - 2 - 8) and 13 high (pad 2 + 10 + 1), one row gap 2 apart.
    const lv_area_t row1 = {2, 2 + 13 + 2, 139, 2 + 13 + 2 + 12};
    // Focused, not edited: the whole row is inverted, with its radius 4 corners left black.
    EXPECT_EQ(bpx(row1.x1 + 1, row1.y1 + 6), 0xFF);
    EXPECT_EQ(bpx(row1.x1, row1.y1), 0x00);
    EXPECT_EQ(bpx(row1.x2, row1.y2), 0x00);

    set_edited(items[1], true);
    lv_display_refr_now(back);
    // The editor: a white box from the row's top to its bottom and out to its right edge, as
    // wide as its content worked out from the theme.
    lv_area_t box = back_extent(0xFF, {0, row1.y1, 147, row1.y2});
    EXPECT_EQ(box.y1, row1.y1);
    EXPECT_EQ(box.y2, row1.y2);
    EXPECT_EQ(box.x2, row1.x2);
    EXPECT_EQ(box.x2 - box.x1 + 1, editor_width("Off"));
    EXPECT_EQ(bpx(box.x2, box.y1), 0x00) << "the editor's rounded corner";
    EXPECT_EQ(bpx(box.x2 - 4, box.y1 + 6), 0xFF) << "inside the editor";
    // The row itself is not inverted: black at its padding, its name in nibble A.
    EXPECT_EQ(bpx(row1.x1 + 1, row1.y1 + 6), 0x00);
    int name_a = 0, name_other = 0, editor_black_text = 0;
    for (int y = row1.y1; y <= row1.y2; y++) {
        for (int x = row1.x1; x < box.x1; x++) {
            uint8_t v = bpx(x, y);
            if (v) (v >> 4) == 0xA ? name_a++ : name_other++;
        }
        for (int x = box.x1 + 3; x <= box.x2 - 3; x++) editor_black_text += bpx(x, y) == 0 && y > box.y1 + 1 && y < box.y2 - 1;
    }
    EXPECT_GT(name_a, 0);
    EXPECT_EQ(name_other, 0) << "the row's name is drawn in 0xAAAAAA only";
    EXPECT_GT(editor_black_text, 0) << "the editor's value and arrows are black on white";
    // The other rows: unfocused, no background, name and value in nibble A.
    int others_a = 0, others_other = 0;
    for (int y = 0; y < 80; y++) {
        if (y >= row1.y1 && y <= row1.y2) continue;
        for (int x = 0; x < 160; x++)
            if (uint8_t v = bpx(x, y)) (v >> 4) == 0xA ? others_a++ : others_other++;
    }
    EXPECT_GT(others_a, 0);
    EXPECT_EQ(others_other, 0);
    EXPECT_EQ(golden_check("back_var_item_editing", back), "");
    lv_group_delete(grp);
}

// ---------------------------------------------------------------- mirror

// The back shows the front frame at 2x: an image of the front buffer, read live, that the mirror
// invalidates at every second front REFR_READY (about 31 Hz).
//
// Catches: REFR_READY sent only after a refresh that drew something (a change drawn by an odd
// refresh would leave the mirror stale for ever) and displays refreshed back before front within
// a pass (the mirror would lag one more refresh). Either shows as a change that is not on the
// back within two front refreshes.
class MirrorScene : public Scene {
protected:
    struct Mirror {
        lv_obj_t* image;
        int refreshes;
    };
    static void on_front_ready(lv_event_t* e) {
        auto* m = static_cast<Mirror*>(lv_event_get_user_data(e));
        if (++m->refreshes % 2 == 0) lv_obj_invalidate(m->image);
    }
    bool mirror_is_fresh() const {
        for (int y = 0; y < 32; y++)
            for (int x = 0; x < 144; x++) {
                const uint8_t* p = front_buf + ((y / 2) * 72 + x / 2) * 3;
                if (bpx(2 + x, 24 + y) != lv_color_luminance(lv_color_t{p[0], p[1], p[2]})) return false;
            }
        return true;
    }
    // Two GUI ticks: one run of the front's 16 ms refresh timer (and of the back's).
    void next_front_refresh() { run_for(16); }
    Mirror mirror{};
};

TEST_F(MirrorScene, FrontChangesReachTheBackWithinTwoRefreshesOnEitherParity) {
    lv_obj_t* fscr = lv_display_get_screen_active(front);
    lv_obj_add_style(fscr, &fs.screen, 0);
    lv_obj_t* swatch = plain(fscr);
    lv_obj_set_pos(swatch, 2, 2);
    lv_obj_set_size(swatch, 20, 12);
    lv_obj_set_style_bg_opa(swatch, 255, 0);
    lv_obj_t* label = text(fscr, "");
    lv_obj_add_style(label, &fs.focused, 0);
    lv_obj_set_pos(label, 26, 5);

    lv_obj_t* root = back_main_root();
    static lv_image_dsc_t frame;
    lv_draw_buf_t* fb = lv_display_get_buf_active(front);
    frame.header = fb->header;
    frame.data = fb->data;
    frame.data_size = fb->data_size;
    mirror.image = lv_image_create(root);
    lv_image_set_src(mirror.image, &frame);
    lv_image_set_scale(mirror.image, 512);
    lv_image_set_antialias(mirror.image, false);
    lv_obj_set_pos(mirror.image, 2, 24);
    lv_display_add_event_cb(front, on_front_ready, LV_EVENT_REFR_READY, &mirror);

    struct Change {
        uint32_t colour;
        const char* text;
    } changes[] = {{0xFF0000, "RED"}, {0x00FF00, "GREEN"}, {0x0000FF, "BLUE"}, {0xFFFF00, "AMBER"}};
    run_for(64);
    for (int i = 0; i < 4; i++) {
        // Alternate the parity of the refresh that draws the change.
        if (mirror.refreshes % 2 != i % 2) next_front_refresh();
        ASSERT_EQ(mirror.refreshes % 2, i % 2) << "REFR_READY follows every refresh, also one with nothing to draw";
        lv_obj_set_style_bg_color(swatch, lv_color_hex(changes[i].colour), 0);
        lv_label_set_text(label, changes[i].text);
        int drawn_by = mirror.refreshes + 1;
        next_front_refresh();
        ASSERT_EQ(fhex(3, 3), changes[i].colour) << "the front draws the change at the next refresh";
        int after = 1;
        while (!mirror_is_fresh() && after < 4) next_front_refresh(), after++;
        SCOPED_TRACE(std::string(changes[i].text) + (drawn_by % 2 ? ", drawn by an odd refresh" : ", drawn by an even refresh"));
        EXPECT_TRUE(mirror_is_fresh());
        EXPECT_EQ(after, drawn_by % 2 ? 2 : 1) << "front refreshes until the back showed it";
    }
    // The last change (yellow, luminance 226) doubled at (2, 24): the swatch's 20 x 12 become 40 x 24.
    lv_area_t sw = back_extent(lv_color_luminance(lv_color_hex(0xFFFF00)), {0, 0, 147, 79});
    EXPECT_EQ(sw.x1, 2 + 2 * 2);
    EXPECT_EQ(sw.y1, 24 + 2 * 2);
    EXPECT_EQ(sw.x2, 2 + 2 * 2 + 40 - 1);
    EXPECT_EQ(sw.y2, 24 + 2 * 2 + 24 - 1);
    EXPECT_EQ(golden_check("back_mirror_fresh", back), "");
}

// ---------------------------------------------------------------- flex

// Flex as the GUI uses it. Back: the Main root is a column of a window that grows into what the
// 16 px nav bar leaves, the window a dialog (column, padding 2) with a growing main text, a sub
// text capped at 60 % and an option row at 100 % holding a var-item editor; the nav bar centres
// items of three heights. The status bar (System layer) owns columns 148-159. Front: the dialog
// row, space-between, centred across the 16 rows.
//
// Catches: the cross track taken as the largest item instead of the container (nav items would
// sit at the top), percentages of the parent's outer box or of the display (the option and the
// sub text would be wider, a 100 % child would reach x 148), a capped label that does not wrap,
// grow not filling, negative margins ignored, and space-between not putting the last item at the
// end.
TEST_F(Scene, FlexRowsColumnsGrowAndPercentagesOfTheContentBox) {
    // Distinct greys mark each box so that its extent can be read from the frame.
    constexpr uint8_t kWindow = 0x22, kMain = 0x44, kSub = 0x55, kNav = 0x33, kNavItem[3] = {0x77, 0x99, 0xBB}, kStatus = 0x88;
    auto fill = [](lv_obj_t* o, uint8_t grey) {
        lv_obj_set_style_bg_opa(o, 255, 0);
        lv_obj_set_style_bg_color(o, lv_color_make(grey, grey, grey), 0);
    };
    lv_obj_t* root = back_main_root();
    flex(root, LV_FLEX_FLOW_COLUMN, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_START);
    lv_obj_t* window = plain(root);
    lv_obj_set_width(window, LV_PCT(100));
    lv_obj_set_flex_grow(window, 1);
    lv_obj_add_style(window, &bs.dialog, 0);
    fill(window, kWindow);
    lv_obj_t* main_text = text(window, "Reset settings?");
    lv_obj_add_style(main_text, &bs.normal, 0);
    lv_obj_add_style(main_text, &bs.dialog_text_main, 0);
    fill(main_text, kMain);
    lv_obj_t* sub = text(window, "All values go back to their defaults");
    lv_obj_add_style(sub, &bs.normal, 0);
    lv_obj_add_style(sub, &bs.dialog_text_sub, 0);
    lv_obj_set_style_text_font(sub, &lv_font_tiny5_8, 0);
    fill(sub, kSub);
    lv_obj_t* option = plain(window);
    lv_obj_add_style(option, &bs.dialog_option, 0);
    VarItem v = var_item(option, "Keep Wi-Fi", "Yes");
    set_edited(v, true);
    lv_obj_t* nav = plain(root);
    lv_obj_set_size(nav, LV_PCT(100), 16);
    flex(nav, LV_FLEX_FLOW_ROW, LV_FLEX_ALIGN_SPACE_EVENLY, LV_FLEX_ALIGN_CENTER);
    fill(nav, kNav);
    const int32_t item_h[3] = {4, 10, 7};
    lv_obj_t* items[3];
    for (int i = 0; i < 3; i++) {
        items[i] = plain(nav);
        lv_obj_set_size(items[i], 20, item_h[i]);
        fill(items[i], kNavItem[i]);
    }
    lv_obj_t* status = plain(lv_display_get_layer_sys(back));
    lv_obj_set_pos(status, 148, 0);
    lv_obj_set_size(status, 12, 80);
    fill(status, kStatus);

    lv_obj_t* fscr = lv_display_get_screen_active(front);
    lv_obj_add_style(fscr, &fs.screen, 0);
    lv_obj_t* dialog = plain(fscr);
    lv_obj_set_size(dialog, 72, 16);
    lv_obj_add_style(dialog, &fs.normal, 0);
    lv_obj_add_style(dialog, &fs.dialog, 0);
    lv_obj_t* question = text(dialog, "Reset?");
    lv_obj_add_style(question, &fs.focused, 0);
    lv_obj_add_style(question, &fs.dialog_text, 0);
    lv_obj_set_style_bg_opa(question, 255, 0);
    lv_obj_set_style_bg_color(question, lv_color_hex(0x202040), 0);
    lv_obj_t* no = text(dialog, "No");
    lv_obj_t* yes = text(dialog, "Yes");
    lv_obj_add_style(yes, &fs.focused, 0);
    for (lv_obj_t* o : {no, yes}) {
        lv_obj_set_style_bg_opa(o, 255, 0);
        lv_obj_set_style_bg_color(o, lv_color_hex(o == no ? 0x402020 : 0x204020), 0);
    }

    lv_display_refr_now(back);
    lv_display_refr_now(front);

    // Nav bar: the last 16 rows, 148 wide; each item centred in them, spaced evenly.
    lv_area_t nav_a = back_extent(kNav);
    EXPECT_EQ(nav_a.x1, 0);
    EXPECT_EQ(nav_a.x2, 147);
    EXPECT_EQ(nav_a.y1, 64);
    EXPECT_EQ(nav_a.y2, 79);
    const int32_t gap = (148 - 3 * 20) / 4;
    for (int i = 0; i < 3; i++) {
        lv_area_t a = back_extent(kNavItem[i]);
        SCOPED_TRACE(i);
        EXPECT_EQ(a.y1, 64 + (16 - item_h[i]) / 2);
        EXPECT_EQ(a.y2 - a.y1 + 1, item_h[i]);
        EXPECT_EQ(a.x1, gap + i * (20 + gap));
    }
    // The window grows into the 64 rows above the bar.
    lv_area_t win = back_extent(kWindow);
    EXPECT_EQ(win.x1, 0);
    EXPECT_EQ(win.y1, 0);
    EXPECT_EQ(win.x2, 147);
    EXPECT_EQ(win.y2, 63);
    // Inside the window (content box x 2-145 from y 2): the sub text is capped at 60 % of 144 and,
    // as in LVGL 9, wraps there: "All values go" / "back to their" / "defaults", its width the
    // widest line. The option at 100 % is 144 wide with its editor's white box reaching its right
    // edge.
    lv_area_t sub_a = back_extent(kSub);
    EXPECT_EQ(sub_a.x1, 2);
    EXPECT_EQ(sub_a.x2 - sub_a.x1 + 1, lv_text_get_width("All values go", 13, &lv_font_tiny5_8, 0));
    EXPECT_LE(sub_a.x2 - sub_a.x1 + 1, 144 * 60 / 100);
    EXPECT_EQ(sub_a.y2 - sub_a.y1 + 1, 3 * lv_font_tiny5_8.line_height) << "a capped label wraps at its cap";
    lv_area_t ed = back_extent(0xFF, {0, 0, 147, 63});
    EXPECT_EQ(ed.x2, 145);
    EXPECT_EQ(ed.x2 - ed.x1 + 1, editor_width("Yes"));
    EXPECT_EQ(ed.y2, 63) << "the option row ends the window's content (no bottom padding)";
    EXPECT_EQ(ed.y2 - ed.y1 + 1, 13) << "the editor spans the option row's full height (2 + 10 + 1)";
    // The main text grows to fill the rest: from y 2 down to the sub text's row gap.
    lv_area_t main_a = back_extent(kMain);
    EXPECT_EQ(main_a.y1, 2);
    EXPECT_EQ(main_a.y2, sub_a.y1 - 2 - 1);
    EXPECT_EQ(sub_a.y2, ed.y1 - 2 - 1);
    // The status bar column is the System layer's alone.
    for (int y = 0; y < 80; y++)
        for (int x = 148; x < 160; x++)
            if (bpx(x, y) != kStatus) {
                ADD_FAILURE() << "status column overdrawn at " << x << "," << y;
                return;
            }
    EXPECT_EQ(golden_check("back_flex_dialog_nav", back), "");

    // Front dialog: the question 60 % of 72, the options spread with the last one at the end,
    // everything 7 px high centred in the 16 rows.
    int32_t w_no = lv_text_get_width("No", 2, &lv_font_tiny5_8, 0), w_yes = lv_text_get_width("Yes", 3, &lv_font_tiny5_8, 0);
    int32_t free_px = 72 - 43 - w_no - w_yes;
    lv_area_t q = front_extent(0x202040), n = front_extent(0x402020), y = front_extent(0x204020);
    EXPECT_EQ(q.x1, 0);
    EXPECT_EQ(q.x2, 42);
    EXPECT_EQ(n.x1, 43 + free_px / 2);
    EXPECT_EQ(y.x1, 43 + w_no + 2 * (free_px / 2));
    EXPECT_GE(y.x2, 70) << "space-between puts the last item at the end (less a rounding pixel)";
    for (const lv_area_t& a : {q, n, y}) {
        EXPECT_EQ(a.y1, 4);
        EXPECT_EQ(a.y2, 10);
    }
    EXPECT_EQ(golden_check("front_flex_dialog", front), "");
}

}  // namespace
