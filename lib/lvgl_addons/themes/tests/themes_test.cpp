// The two themes: the style each class resolves to on its display, in each state that the table
// names, and what that looks like on the back OLED.
#include <deque>
#include <set>
#include <string>

#include "golden.h"
#include "lv_test_env.h"
#include "lv_themes.h"

namespace {

// LvTest brings up the two displays; this adds their themes and a way to make objects of a class
// known only by its name. The themes are set before a test makes anything, because the library
// styles an object at its creation, and one made earlier would keep its unthemed look.
class Themes : public LvTest {
protected:
    void SetUp() override {
        LvTest::SetUp();
        // The theme record outlives a test, so from the second test on this returns the one made
        // before. It still has to be asked for with this test's display, since the record's disp
        // must point at the display in use.
        lv_display_set_theme(back, lv_theme_back_alloc(back));
        lv_display_set_theme(front, lv_theme_front_alloc(front));
    }
    // An object of the system class `name` (derived from the base object, as the widget classes
    // are) on the display's active screen, or under `parent`.
    lv_obj_t* make(const char* name, lv_obj_t* parent, const lv_obj_class_t* base = &lv_obj_class) {
        // The zeros have a meaning for the library: a zero default width, height or instance size
        // is taken from the base class, and zero in the last field leaves the class not
        // theme-inheritable. So the object is a full base object, yet gets only the styles that
        // its own name brings.
        classes.push_back(lv_obj_class_t{base, nullptr, nullptr, nullptr, name, 0, 0, 0, 0, 0, 0});
        lv_obj_t* o = lv_obj_class_create_obj(&classes.back(), parent);
        lv_obj_class_init_obj(o);
        return o;
    }
    // A deque, since push_back leaves its existing elements where they are. A vector would move
    // them when it grows, and objects still alive, or a class that has an earlier one as its base,
    // would point at freed memory.
    std::deque<lv_obj_class_t> classes;  // records the objects point at
};

// Packs the three channels as 0xRRGGBB, so a result reads like the literals in the tables: red
// 0x16, green 0xA3 and blue 0x4A give 0x16A34A.
uint32_t hex(lv_color_t c) { return uint32_t(c.red) << 16 | uint32_t(c.green) << 8 | c.blue; }

// One resolved property of an object of a class, in a state (and part).
struct Row {
    const char* cls;
    lv_state_t state;
    lv_part_t part;
    const char* prop;
    int64_t expected;
};

// Asks the library's getters, not the theme's styles, so a value is what drawing would use: the
// best matching style of the object, else, for inherited properties such as text colour and font,
// the parent's, else the library default.
int64_t prop_of(lv_obj_t* o, lv_part_t part, const std::string& p) {
    if (p == "text") return hex(lv_obj_get_style_text_color(o, part));
    if (p == "text_opa") return lv_obj_get_style_text_opa(o, part);
    if (p == "bg") return hex(lv_obj_get_style_bg_color(o, part));
    if (p == "bg_opa") return lv_obj_get_style_bg_opa(o, part);
    if (p == "grad") return hex(lv_obj_get_style_bg_grad_color(o, part));
    if (p == "grad_dir") return lv_obj_get_style_bg_grad_dir(o, part);
    if (p == "font") return reinterpret_cast<intptr_t>(lv_obj_get_style_text_font(o, part));
    if (p == "recolor") return hex(lv_obj_get_style_image_recolor(o, part));
    if (p == "recolor_opa") return lv_obj_get_style_image_recolor_opa(o, part);
    if (p == "image_opa") return lv_obj_get_style_image_opa(o, part);
    // The getter returns the style value as set, not pixels, so a percentage has to be compared
    // with LV_PCT(...) and a content size with LV_SIZE_CONTENT.
    if (p == "width") return lv_obj_get_style_width(o, part);
    if (p == "max_width") return lv_obj_get_style_max_width(o, part);
    if (p == "radius") return lv_obj_get_style_radius(o, part);
    if (p == "pad_l") return lv_obj_get_style_pad_left(o, part);
    if (p == "pad_r") return lv_obj_get_style_pad_right(o, part);
    if (p == "pad_t") return lv_obj_get_style_pad_top(o, part);
    if (p == "pad_b") return lv_obj_get_style_pad_bottom(o, part);
    if (p == "pad_row") return lv_obj_get_style_pad_row(o, part);
    if (p == "pad_col") return lv_obj_get_style_pad_column(o, part);
    if (p == "m_l") return lv_obj_get_style_margin_left(o, part);
    if (p == "m_r") return lv_obj_get_style_margin_right(o, part);
    if (p == "m_t") return lv_obj_get_style_margin_top(o, part);
    if (p == "m_b") return lv_obj_get_style_margin_bottom(o, part);
    if (p == "grow") return lv_obj_get_style_flex_grow(o, part);
    if (p == "layout") return lv_obj_get_style_layout(o, part);
    if (p == "flow") return lv_obj_get_style_flex_flow(o, part);
    if (p == "main") return lv_obj_get_style_flex_main_place(o, part);
    if (p == "cross") return lv_obj_get_style_flex_cross_place(o, part);
    if (p == "align") return lv_obj_get_style_align(o, part);
    if (p == "x") return lv_obj_get_style_x(o, part);
    if (p == "y") return lv_obj_get_style_y(o, part);
    if (p == "translate_y") return lv_obj_get_style_translate_y(o, part);
    // Snapping is an attribute of the object itself, not a style, so part and state play no role
    // here and the theme has to set it on the object.
    if (p == "snap_y") return lv_obj_get_scroll_snap_y(o);
    // A misspelt property has to fail by itself: the 0 returned next would satisfy rows that
    // expect 0, such as those for transparent backgrounds.
    ADD_FAILURE() << "no property " << p;
    return 0;
}

constexpr lv_state_t D = LV_STATE_DEFAULT, F = LV_STATE_FOCUSED, E = LV_STATE_EDITED, X = LV_STATE_DISABLED;
constexpr lv_part_t M = LV_PART_MAIN, SB = LV_PART_SCROLLBAR, IND = LV_PART_INDICATOR;
int64_t font(const lv_font_t* f) { return reinterpret_cast<intptr_t>(f); }

// clang-format off
const Row kBack[] = {
    {"widget", D, M, "text", 0xAAAAAA},          {"widget", D, M, "font", font(&lv_font_ark_regular_10)},
    {"widget", D, SB, "width", 3},               {"widget", D, SB, "bg", 0xFFFFFF},
    {"widget-label", D, M, "text", 0xFFFFFF},    {"widget-label", D, SB, "width", 3},
    {"widget-menu", D, M, "pad_l", 2},           {"widget-menu", D, M, "pad_r", 8},
    {"widget-menu", D, M, "pad_row", 2},         {"menu-item", D, M, "bg_opa", 0},
    {"menu-item", D, M, "text", 0xAAAAAA},       {"menu-item", F, M, "bg", 0xFFFFFF},
    {"menu-item", F, M, "bg_opa", 255},          {"menu-item", F, M, "text", 0x000000},
    {"menu-item", D, M, "pad_l", 3},             {"menu-item", D, M, "pad_b", 1},
    {"menu-item", D, M, "radius", 4},            {"menu-item", D, M, "cross", LV_FLEX_ALIGN_CENTER},
    {"menu-icon", D, M, "recolor", 0xAAAAAA},    {"menu-icon", D, M, "recolor_opa", 255},
    {"menu-icon", F, M, "recolor", 0x000000},    {"menu-icon", D, M, "m_r", 6},
    {"menu-sublabel", D, M, "text_opa", 0},      {"menu-sublabel", F, M, "text_opa", 255},
    {"menu-sublabel", F, M, "text", 0x000000},   {"menu-arrow", D, M, "font", font(&lv_font_tiny5_8)},
    {"menu-arrow", D, M, "text_opa", 0},         {"menu-arrow", F, M, "text", 0x000000},
    {"submenu-item", F, M, "bg", 0xFFFFFF},      {"submenu-item", D, M, "pad_col", 3},
    {"submenu-cursor", D, M, "width", 0},        {"submenu-cursor", D, M, "m_r", -3},
    {"var-item", D, M, "bg_opa", 0},             {"var-item", F, M, "bg_opa", 255},
    {"var-item-editor", D, M, "bg_opa", 0},      {"var-item-editor", E, M, "bg", 0xFFFFFF},
    {"var-item-editor", E, M, "text", 0x000000}, {"var-item-editor", D, M, "pad_col", 4},
    {"var-item-editor", D, M, "m_l", -3},        {"var-item-editor", D, M, "m_t", -2},
    {"var-item-editor", D, M, "m_b", -1},        {"var-item-cursor", D, M, "m_r", -3},
    {"var-item-arrow", D, M, "font", font(&lv_font_tiny5_8)},
    {"var-item-arrow", X, M, "font", font(&lv_font_tiny5_8)},  // menu_arrow, added after normal
    {"var-item-arrow", X, M, "text", 0xAAAAAA},  {"widget-dialog", D, M, "layout", LV_LAYOUT_FLEX},
    {"widget-dialog", D, M, "flow", LV_FLEX_FLOW_COLUMN},      {"widget-dialog", D, M, "pad_t", 2},
    {"widget-dialog", D, M, "pad_b", 0},         {"dialog-text", D, M, "text", 0xFFFFFF},
    {"dialog-text", D, M, "grow", 1},            {"dialog-text-sub", D, M, "max_width", LV_PCT(60)},
    {"dialog-text-sub", D, M, "text", 0xAAAAAA}, {"dialog-option", D, M, "width", LV_PCT(100)},
    {"dialog-option", F, M, "bg", 0xFFFFFF},     {"dialog-cursor", D, M, "width", 0},
    {"dialog-cursor", F, M, "width", LV_SIZE_CONTENT},         {"dialog-cursor", F, M, "m_r", 0},
    {"widget-title-card", D, M, "font", font(&lv_font_ark_regular_20)},
    {"widget-title-card", D, M, "pad_col", 6},   {"title-card-label", D, M, "translate_y", 2},
    {"widget-anim-title-card", D, M, "font", font(LV_FONT_DEFAULT)},  // no style on the back
    {"widget-qr_code", D, M, "pad_l", 4},        {"widget-qr_code", D, M, "bg", 0xFFFFFF},
    {"widget-qr_code", D, M, "radius", 4},       {"widget-progress-bar", D, M, "bg_opa", 51},
    {"widget-progress-bar", D, M, "radius", 3},  {"widget-progress-bar-fill", D, M, "bg", 0xFFFFFF},
    {"widget-status-view", D, M, "text", 0xAAAAAA},
    {"status-view-icon", D, M, "align", LV_ALIGN_CENTER},      {"status-view-icon", D, M, "y", -15},
    {"status-view-header", D, M, "y", 2},        {"status-view-header", D, M, "text", 0xFFFFFF},
    {"status-view-additional-text", D, M, "y", 15},
    {"status-view-additional-text", D, M, "text", 0xAAAAAA},
    {"menu-item-of-my-own", D, M, "pad_l", 0},   // a class not in the table gets nothing
};
// clang-format on

// clang-format off
const Row kFront[] = {
    {"widget", D, M, "text", 0x666666},          {"widget", D, M, "font", font(&lv_font_tiny5_8)},
    {"widget", D, SB, "width", 0},               {"widget-label", D, M, "text", 0xFFFFFF},
    {"widget-menu", D, M, "snap_y", LV_SCROLL_SNAP_CENTER},    {"widget-menu", D, M, "pad_l", 0},
    {"menu-item", D, M, "pad_t", 0},             {"menu-item", D, M, "text", 0x666666},
    {"menu-item", F, M, "text", 0xFFFFFF},       {"menu-icon", D, M, "image_opa", 0},
    {"menu-icon", F, M, "image_opa", 255},       {"menu-icon", D, M, "m_r", 2},
    {"menu-icon", F, M, "m_r", 2},               {"menu-sublabel", D, M, "max_width", 26},
    {"menu-sublabel", D, M, "text_opa", 0},      {"menu-sublabel", F, M, "text", 0xFFFFFF},
    {"menu-sublabel", F, M, "text_opa", 255},    {"menu-arrow", D, M, "pad_l", 1},
    {"menu-arrow", F, M, "text_opa", 255},       {"widget-submenu", D, M, "snap_y", LV_SCROLL_SNAP_CENTER},
    {"widget-submenu", D, M, "pad_row", 1},      {"widget-submenu", D, SB, "width", 0},
    {"submenu-item", F, M, "text", 0xFFFFFF},    {"submenu-cursor", D, M, "text_opa", 0},
    {"submenu-cursor", F, M, "text_opa", 255},   {"submenu-cursor", D, M, "pad_l", 2},
    {"submenu-cursor", D, M, "pad_r", 1},        {"widget-var-item-list", D, M, "snap_y", LV_SCROLL_SNAP_CENTER},
    {"var-item", F, M, "text", 0xFFFFFF},        {"var-item-editor", E, M, "text", 0xFFFFFF},
    {"var-item-editor", D, M, "pad_col", 1},     {"var-item-editor", D, M, "m_l", 2},
    {"var-item-cursor", D, M, "text_opa", 0},
    {"var-item-cursor", E, M, "text_opa", 255},  {"var-item-cursor", E, M, "text", 0x666666},
    {"var-item-cursor", F, M, "text", 0xFFFFFF}, {"var-item-arrow", X, M, "text", 0x666666},
    {"widget-dialog", D, M, "main", LV_FLEX_ALIGN_SPACE_BETWEEN},
    {"widget-dialog", D, M, "flow", LV_FLEX_FLOW_ROW},         {"widget-dialog", D, M, "cross", LV_FLEX_ALIGN_CENTER},
    {"dialog-text", D, M, "width", LV_PCT(60)},  {"dialog-text", D, M, "text", 0xFFFFFF},
    {"dialog-text-sub", D, M, "text", 0x666666}, {"dialog-option", F, M, "text", 0xFFFFFF},
    {"dialog-cursor", D, M, "text_opa", 0},      {"widget-title-card", D, M, "font", font(&lv_font_ark_regular_10)},
    {"widget-anim-title-card", D, M, "pad_col", 2},
    {"title-card-label", D, M, "translate_y", 0},  // no style on the front
    {"widget-qr_code", D, M, "bg_opa", 0},       {"widget-progress-bar", D, M, "bg", 0x333333},
    {"widget-progress-bar-fill", D, M, "bg", 0x104224},        {"widget-progress-bar-fill", D, M, "grad", 0x16A34A},
    {"widget-progress-bar-fill", D, M, "grad_dir", LV_GRAD_DIR_HOR},
    {"status-view-icon", D, M, "align", LV_ALIGN_LEFT_MID},    {"status-view-header", D, M, "x", 10},
    {"status-view-additional-text", D, M, "text", 0x666666},
};
// clang-format on

TEST_F(Themes, EveryClassResolvesItsRowOnItsDisplay) {
    const struct {
        lv_display_t* disp;
        const Row* rows;
        size_t n;
        const char* name;
    } displays[] = {{back, kBack, std::size(kBack), "back"}, {front, kFront, std::size(kFront), "front"}};
    for (const auto& d : displays) {
        for (size_t i = 0; i < d.n; i++) {
            const Row& r = d.rows[i];
            // A new object for each row, right under the screen. The screen brings no font of its
            // own, so a font that the class does not set falls through to the library's default;
            // the "widget-anim-title-card" row of the back table expects LV_FONT_DEFAULT for that
            // reason.
            lv_obj_t* o = make(r.cls, lv_display_get_screen_active(d.disp));
            // The styles are on the object by now, and the state decides which of them count. A
            // style for a state that is set wins over the default one: "menu-item" on the back has
            // background opacity 0 by default and 255 once focused.
            lv_obj_add_state(o, r.state);
            EXPECT_EQ(prop_of(o, r.part, r.prop), r.expected)
                << d.name << " " << r.cls << " state " << r.state << " part " << r.part << " " << r.prop;
            lv_obj_delete(o);
        }
    }
}

TEST_F(Themes, LibraryClassesScreensAndFonts) {
    lv_obj_t* bscr = lv_display_get_screen_active(back);
    lv_obj_t* fscr = lv_display_get_screen_active(front);
    for (lv_obj_t* scr : {bscr, fscr}) {
        EXPECT_EQ(hex(lv_obj_get_style_bg_color(scr, LV_PART_MAIN)), 0u);
        EXPECT_EQ(lv_obj_get_style_bg_opa(scr, LV_PART_MAIN), 255);
        EXPECT_EQ(hex(lv_obj_get_style_bg_color(scr, LV_PART_SCROLLBAR)), 0xFFFFFFu);
    }
    // Both scrollbars are white, but a width of 0 keeps the front's from being drawn at all.
    EXPECT_EQ(lv_obj_get_style_width(bscr, LV_PART_SCROLLBAR), 3);
    EXPECT_EQ(lv_obj_get_style_width(fscr, LV_PART_SCROLLBAR), 0);
    // The system and top layers are drawn over the active screen and have no parent either, which
    // is how apply_rules() recognises a screen. Were they given the opaque screen style, they
    // would hide what lies below them.
    for (lv_obj_t* layer : {lv_display_get_layer_sys(back), lv_display_get_layer_top(front)})
        EXPECT_EQ(lv_obj_get_style_bg_opa(layer, LV_PART_MAIN), 0) << "the layers stay transparent";
    lv_obj_t* plain = lv_obj_create(bscr);
    EXPECT_EQ(hex(lv_obj_get_style_text_color(plain, LV_PART_MAIN)), 0xAAAAAAu);
    EXPECT_EQ(lv_obj_get_style_width(plain, LV_PART_SCROLLBAR), 3);
    lv_obj_t* bar = lv_bar_create(fscr);
    EXPECT_EQ(hex(lv_obj_get_style_text_color(bar, LV_PART_MAIN)), 0x666666u);
    EXPECT_EQ(hex(lv_obj_get_style_text_color(bar, LV_PART_INDICATOR)), 0xFFFFFFu);
    // The label has to sit right under the screen for this: the font is an inherited property, so
    // under a "widget" the label would report that object's font instead of the default.
    lv_obj_t* label = lv_label_create(bscr);
    EXPECT_EQ(lv_obj_get_style_text_font(label, LV_PART_MAIN), LV_FONT_DEFAULT)
        << "the library's label gets no theme style";
    EXPECT_EQ(lv_obj_get_style_text_opa(label, LV_PART_MAIN), 255);
    // This widget is also the parent of the derived object. The name "my-widget" matches no rule,
    // though its base is the "widget" class, so the font it reports comes down from the parent.
    lv_obj_t* widget = make("widget", fscr);
    lv_obj_t* derived = make("my-widget", widget, &classes.back());
    EXPECT_EQ(lv_obj_get_style_text_font(derived, LV_PART_MAIN), &lv_font_tiny5_8) << "a derived class only inherits";
    // Asking again must hand back the record that SetUp() set on the display, with its disp
    // pointing there; the last check in the loop fails if a call made a second theme.
    const struct {
        lv_theme_t* th;
        const lv_font_t *s, *n, *l;
        lv_display_t* disp;
    } fonts[] = {
        {lv_theme_back_alloc(back), &lv_font_tiny5_8, &lv_font_ark_regular_10, &lv_font_ark_regular_10, back},
        {lv_theme_front_alloc(front), &lv_font_tiny_6, &lv_font_tiny5_8, &lv_font_ark_numerals_regular_10, front}};
    for (const auto& f : fonts) {
        EXPECT_EQ(f.th->font_small, f.s);
        EXPECT_EQ(f.th->font_normal, f.n);
        EXPECT_EQ(f.th->font_large, f.l);
        EXPECT_EQ(f.th->disp, f.disp);
        EXPECT_EQ(lv_display_get_theme(f.disp), f.th);
    }
}

// On the back OLED: a "widget-label" draws white text, a plain "widget" row grey 0xAA. (The
// lists' rows are drawn by the list widgets' own tests.)
TEST_F(Themes, BackRowsAndLabelsAsTheOledShowsThem) {
    lv_obj_t* scr = lv_display_get_screen_active(back);
    // Puts a library label inside an object of the class. The label gets no theme style, so it
    // inherits colour and font from the holder, and its pixels show what the class gives.
    auto text_in = [this](lv_obj_t* parent, const char* cls, const char* t) {
        lv_obj_t* holder = make(cls, parent);
        lv_obj_t* l = lv_label_create(holder);
        lv_label_set_text(l, t);
        return holder;
    };
    lv_obj_t* header = text_in(scr, "widget-label", "Sound");
    lv_obj_t* row = text_in(scr, "widget", "Volume");
    // Twelve pixels down, clear of the first text. Were the two areas to overlap there, lit()
    // would find 0xAA in the header or 0xFF in the row.
    lv_obj_set_pos(row, 0, 12);
    // Lays out and draws right here instead of waiting for the refresh timer; lit() needs both the
    // final coordinates and the filled buffer.
    lv_display_refr_now(back);

    // Black counts as a level too, so the expected sets have two members. Area bounds are
    // inclusive, hence the <= in both loops. The buffer has one byte per pixel and 160 to a row: x
    // 5, y 12 is byte 12 * 160 + 5 = 1925.
    auto lit = [this](lv_obj_t* o) {  // the grey levels drawn inside the object, background aside
        std::set<uint8_t> v;
        lv_area_t a;
        lv_obj_get_coords(o, &a);
        for (int y = a.y1; y <= a.y2; y++)
            for (int x = a.x1; x <= a.x2; x++) v.insert(back_buf[y * 160 + x]);
        return v;
    };
    // The sets are exact: a single blended edge pixel between black and the text colour would add
    // a level and fail.
    EXPECT_EQ(lit(header), (std::set<uint8_t>{0x00, 0xFF}));
    EXPECT_EQ(lit(row), (std::set<uint8_t>{0x00, 0xAA}));
    // The sets say nothing about where the pixels lie, which is left to the golden check; an empty
    // string is its passing result.
    EXPECT_EQ(golden_check_in(THEMES_GOLDEN_DIR, "back_theme_labels", back), "");
}

}  // namespace
