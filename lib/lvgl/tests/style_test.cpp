// Style resolution: state weight, local over shared, later over earlier, inheritance, defaults,
// themes by exact class.
#include <functional>
#include <map>

#include "lv_test_env.h"

namespace {

// Adds nothing to LvTest but a suite name of its own; each test body builds the objects and styles
// it needs.
class StyleTest : public LvTest {};

// One way of setting pad_top on the object under test. The selector joins part and state bits;
// LV_PART_MAIN and LV_STATE_DEFAULT are both zero, so a bare LV_STATE_DEFAULT means the main part
// in the default state.
struct Candidate {
    bool local;
    lv_style_selector_t selector;
    int32_t value;
};

// One row of the table: the candidates, the state the object is put in, the part that is asked,
// and the pad_top that must win. Each candidate of a row has a different value, so the number read
// back tells which one won.
struct PrecedenceCase {
    const char* name;
    std::vector<Candidate> styles;  // in add order
    lv_state_t state;
    lv_part_t part;
    int32_t expected;
};

// Runs each row on a fresh object. A candidate takes part only if its part matches and all its
// state bits are set on the object; among those the highest state value wins, then local over
// shared, then the latest added. With focused and edited both set, the combined selector (10)
// beats edited alone (8) although it was added first.
TEST_F(StyleTest, ResolvesByStateWeightThenLocalThenLatest) {
    // clang-format off
    const PrecedenceCase cases[] = {
        {"nothing set gives the default", {}, LV_STATE_DEFAULT, LV_PART_MAIN, 0},
        {"a focused style is ignored while not focused",
         {{false, LV_STATE_DEFAULT, 1}, {false, LV_STATE_FOCUSED, 2}}, LV_STATE_DEFAULT, LV_PART_MAIN, 1},
        {"a focused style wins while focused", {{false, LV_STATE_FOCUSED, 2}, {false, LV_STATE_DEFAULT, 1}},
         LV_STATE_FOCUSED, LV_PART_MAIN, 2},
        {"edited outweighs focused", {{false, LV_STATE_EDITED, 8}, {false, LV_STATE_FOCUSED, 2}},
         LV_STATE_FOCUSED | LV_STATE_EDITED, LV_PART_MAIN, 8},
        {"disabled outweighs edited", {{false, LV_STATE_DISABLED, 80}, {false, LV_STATE_EDITED, 8}},
         LV_STATE_DISABLED | LV_STATE_EDITED, LV_PART_MAIN, 80},
        {"combined states add up", {{false, LV_STATE_FOCUSED | LV_STATE_EDITED, 10}, {false, LV_STATE_EDITED, 8}},
         LV_STATE_FOCUSED | LV_STATE_EDITED, LV_PART_MAIN, 10},
        {"a combined selector needs every bit", {{false, LV_STATE_FOCUSED | LV_STATE_EDITED, 10}, {false, LV_STATE_DEFAULT, 1}},
         LV_STATE_FOCUSED, LV_PART_MAIN, 1},
        {"local beats shared at equal weight, whatever the order",
         {{true, LV_STATE_DEFAULT, 5}, {false, LV_STATE_DEFAULT, 6}}, LV_STATE_DEFAULT, LV_PART_MAIN, 5},
        {"a shared style of higher weight beats a local one", {{true, LV_STATE_DEFAULT, 5}, {false, LV_STATE_FOCUSED, 6}},
         LV_STATE_FOCUSED, LV_PART_MAIN, 6},
        {"the later shared style wins a tie", {{false, LV_STATE_DEFAULT, 1}, {false, LV_STATE_DEFAULT, 2}},
         LV_STATE_DEFAULT, LV_PART_MAIN, 2},
        {"styles of another part do not count", {{false, LV_PART_SCROLLBAR, 3}}, LV_STATE_DEFAULT, LV_PART_MAIN, 0},
        {"the part's own style counts", {{false, LV_PART_SCROLLBAR, 3}, {false, LV_PART_MAIN, 4}},
         LV_STATE_DEFAULT, LV_PART_SCROLLBAR, 3},
        {"part and state together", {{false, LV_PART_INDICATOR | LV_STATE_FOCUSED, 7}, {false, LV_PART_INDICATOR, 6}},
         LV_STATE_FOCUSED, LV_PART_INDICATOR, 7},
    };
    // clang-format on
    for (const PrecedenceCase& c : cases) {
        SCOPED_TRACE(c.name);
        lv_obj_t* obj = lv_obj_create(lv_screen_active());
        // Sized once, before the loop, because the object keeps pointers to these elements:
        // growing the vector later would move them. There is one slot per candidate, so the index
        // matches c.styles; the slots of local candidates stay zeroed and unused.
        std::vector<lv_style_t> shared(c.styles.size());
        for (size_t i = 0; i < c.styles.size(); i++) {
            const Candidate& s = c.styles[i];
            if (s.local) {
                // A local value is stored with the object itself, so it needs no lv_style_t and
                // goes away when the object is deleted.
                lv_obj_set_style_pad_top(obj, s.value, s.selector);
            } else {
                lv_style_init(&shared[i]);
                lv_style_set_pad_top(&shared[i], s.value);
                lv_obj_add_style(obj, &shared[i], s.selector);
            }
        }
        // The state comes after all the styles are in place, and the winner is looked up for the
        // state at the time of the read. LV_STATE_DEFAULT has no bits, so for those rows this
        // changes nothing.
        lv_obj_add_state(obj, c.state);
        EXPECT_EQ(lv_obj_get_style_pad_top(obj, c.part), c.expected);
        // The object goes before the reset, since it still refers to the shared styles. Deleting
        // it here also keeps one row's object out of the next row.
        lv_obj_delete(obj);
        for (lv_style_t& s : shared) lv_style_reset(&s);
    }
}

// Follows one property through a focus change and back. No style is added or removed on the way:
// the state alone decides which of the two attached styles is used.
TEST_F(StyleTest, IconVisibleOnlyWhileFocused) {
    // Theme rows: transparent (image_opa 0) by default, opaque while focused.
    lv_style_t transparent, focused;
    lv_style_init(&transparent);
    lv_style_set_image_opa(&transparent, LV_OPA_TRANSP);
    lv_style_init(&focused);
    lv_style_set_image_opa(&focused, LV_OPA_COVER);
    lv_obj_t* icon = lv_obj_create(lv_screen_active());
    // Added before the transparent style on purpose: if order alone decided, the later style would
    // hide the icon even while focused. The opaque value must win by the weight of its state.
    lv_obj_add_style(icon, &focused, LV_STATE_FOCUSED);
    lv_obj_add_style(icon, &transparent, LV_STATE_DEFAULT);
    EXPECT_EQ(lv_obj_get_style_image_opa(icon, LV_PART_MAIN), LV_OPA_TRANSP);
    lv_obj_add_state(icon, LV_STATE_FOCUSED);
    EXPECT_EQ(lv_obj_get_style_image_opa(icon, LV_PART_MAIN), LV_OPA_COVER);
    lv_obj_remove_state(icon, LV_STATE_FOCUSED);
    EXPECT_EQ(lv_obj_get_style_image_opa(icon, LV_PART_MAIN), LV_OPA_TRANSP);
    lv_style_reset(&transparent);
    lv_style_reset(&focused);
}

// Builds box > mid > leaf and sets values on box only, so a read on leaf has to climb two levels.
// Each setter on box covers one condition of inheritance: the right part, an inheritable property,
// and a selector that matches the ancestor's own state.
TEST_F(StyleTest, TextPropertiesInheritFromTheParentsMainPart) {
    lv_obj_t* box = lv_obj_create(lv_screen_active());
    lv_obj_t* mid = lv_obj_create(box);
    lv_obj_t* leaf = lv_obj_create(mid);
    lv_obj_set_style_text_color(box, lv_color_hex(0x123456), LV_PART_MAIN);
    lv_obj_set_style_text_letter_space(box, 9, LV_PART_SCROLLBAR);  // not MAIN: never inherited
    lv_obj_set_style_bg_opa(box, LV_OPA_COVER, LV_PART_MAIN);       // not inheritable
    lv_obj_set_style_text_opa(box, 100, LV_STATE_FOCUSED);          // box not focused: no candidate

    // Neither leaf nor mid has a text colour yet, so this is box's 0x123456, checked channel by
    // channel: red 0x12, green 0x34, blue 0x56.
    lv_color_t c = lv_obj_get_style_text_color(leaf, LV_PART_MAIN);
    EXPECT_EQ(c.red, 0x12);
    EXPECT_EQ(c.green, 0x34);
    EXPECT_EQ(c.blue, 0x56);
    EXPECT_EQ(lv_obj_get_style_text_letter_space(leaf, LV_PART_MAIN), 0);
    EXPECT_EQ(lv_obj_get_style_bg_opa(leaf, LV_PART_MAIN), LV_OPA_TRANSP);
    EXPECT_EQ(lv_obj_get_style_text_opa(leaf, LV_PART_MAIN), LV_OPA_COVER);
    lv_obj_add_state(box, LV_STATE_FOCUSED);  // the parent's state counts in its own resolution
    EXPECT_EQ(lv_obj_get_style_text_opa(leaf, LV_PART_MAIN), 100);
    // A nearer ancestor's value wins; the child's other parts inherit from the parent's MAIN.
    lv_obj_set_style_text_color(mid, lv_color_hex(0x00FF00), LV_PART_MAIN);
    // The green channel tells the two ancestors apart: mid's 0x00FF00 gives 0xFF, box's 0x123456
    // would give 0x34. Asking for the indicator part shows that the climb goes to the parent's
    // MAIN part, not to the same part.
    EXPECT_EQ(lv_obj_get_style_text_color(leaf, LV_PART_INDICATOR).green, 0xFF);
}

// Reads an object on which the test sets nothing, so each value is what a lookup gives when no
// style answers. A change to a default in the library has to be matched here.
TEST_F(StyleTest, DefaultsAreTheLibrarys) {
    lv_obj_t* obj = lv_obj_create(lv_screen_active());
    lv_color_t bg = lv_obj_get_style_bg_color(obj, LV_PART_MAIN);
    // Packs the three channels into one 0xRRGGBB number, so a mismatch shows up as a single
    // colour.
    EXPECT_EQ((bg.red << 16) | (bg.green << 8) | bg.blue, 0xFFFFFF);
    lv_color_t text = lv_obj_get_style_text_color(obj, LV_PART_MAIN);
    EXPECT_EQ((text.red << 16) | (text.green << 8) | text.blue, 0x000000);
    struct {
        const char* name;
        // The got values are read while the table is being built, before the first comparison.
        // Only properties that fit a number are listed; the colours and the font pointer are
        // compared outside the table.
        int32_t got, expected;
    } rows[] = {
        {"bg_opa", lv_obj_get_style_bg_opa(obj, LV_PART_MAIN), 0},
        {"border_width", lv_obj_get_style_border_width(obj, LV_PART_MAIN), 0},
        {"radius", lv_obj_get_style_radius(obj, LV_PART_MAIN), 0},
        {"pad_left", lv_obj_get_style_pad_left(obj, LV_PART_MAIN), 0},
        {"margin_top", lv_obj_get_style_margin_top(obj, LV_PART_MAIN), 0},
        {"text_opa", lv_obj_get_style_text_opa(obj, LV_PART_MAIN), 255},
        {"image_opa", lv_obj_get_style_image_opa(obj, LV_PART_MAIN), 255},
        {"image_recolor_opa", lv_obj_get_style_image_recolor_opa(obj, LV_PART_MAIN), 0},
        {"opa", lv_obj_get_style_opa(obj, LV_PART_MAIN), 255},
        {"blend_mode", lv_obj_get_style_blend_mode(obj, LV_PART_MAIN), LV_BLEND_MODE_NORMAL},
        {"bg_main_stop", lv_obj_get_style_bg_main_stop(obj, LV_PART_MAIN), 0},
        {"bg_grad_stop", lv_obj_get_style_bg_grad_stop(obj, LV_PART_MAIN), 255},
        {"max_width", lv_obj_get_style_max_width(obj, LV_PART_MAIN), LV_COORD_MAX},
        {"max_height", lv_obj_get_style_max_height(obj, LV_PART_MAIN), LV_COORD_MAX},
        {"border_side", lv_obj_get_style_border_side(obj, LV_PART_MAIN), LV_BORDER_SIDE_FULL},
        {"layout", lv_obj_get_style_layout(obj, LV_PART_MAIN), LV_LAYOUT_NONE},
        {"width follows content", lv_obj_get_style_width(obj, LV_PART_MAIN), LV_SIZE_CONTENT},
        {"scrollbar width", lv_obj_get_style_width(obj, LV_PART_SCROLLBAR), 0},
    };
    for (const auto& r : rows) EXPECT_EQ(r.got, r.expected) << r.name;
    // Compares the pointer: the default must be the very font object, not one that looks the same.
    EXPECT_EQ(lv_obj_get_style_text_font(obj, LV_PART_MAIN), LV_FONT_DEFAULT);
}

// Lookups skip a style by the bits of the properties it holds: those must follow every set,
// removal and reset, checked here for each property against what was stored.
TEST_F(StyleTest, AStyleFindsExactlyThePropertiesItHolds) {
    lv_style_t s;
    lv_style_init(&s);
    // The model the style is compared with: each property that should be present, with its number.
    // Every change to s below is repeated here before the next check.
    std::map<lv_style_prop_t, int32_t> held;
    // Asks the style for each built-in property and compares both presence and value with held, so
    // a property found without having been set fails just like one that got lost. The ASSERT
    // leaves only this lambda; the steps after the call still run.
    auto check = [&](const char* step) {
        for (int p = 1; p < LV_STYLE_LAST_BUILT_IN_PROP; p++) {
            lv_style_value_t v{};
            const bool found = lv_style_get_prop(&s, lv_style_prop_t(p), &v) == LV_STYLE_RES_FOUND;
            // Uses find, not the index operator, which would insert a missing property and so
            // change the model during the check.
            auto it = held.find(lv_style_prop_t(p));
            ASSERT_EQ(found, it != held.end()) << step << ", property " << p;
            if (found) {
                EXPECT_EQ(v.num, it->second) << step << ", property " << p;
            }
        }
    };
    check("empty");
    // Sets the odd ids only, so each property held has neighbours that are not and a mix-up
    // between adjacent ids shows. The value is three times the id (5 holds 15), so a value
    // returned for the wrong property shows too.
    for (int p = 1; p < LV_STYLE_LAST_BUILT_IN_PROP; p += 2) {
        lv_style_value_t v{};
        v.num = p * 3;
        lv_style_set_prop(&s, lv_style_prop_t(p), v);
        held[lv_style_prop_t(p)] = p * 3;
    }
    check("after the sets");
    // Steps by six from 1 (1, 7, 13 and so on), which stays on odd ids: each one was set above, so
    // each removal must report true. Every third property held goes; the others must keep their
    // values.
    for (int p = 1; p < LV_STYLE_LAST_BUILT_IN_PROP; p += 6) {
        EXPECT_TRUE(lv_style_remove_prop(&s, lv_style_prop_t(p)));
        held.erase(lv_style_prop_t(p));
    }
    // Id 2 is even and was never set, so the removal must report false and leave the rest as it
    // was.
    EXPECT_FALSE(lv_style_remove_prop(&s, lv_style_prop_t(2)));
    check("after the removals");
    lv_style_reset(&s);
    held.clear();
    check("after the reset");
    // Uses the style again straight after the reset, without lv_style_init. The check then expects
    // the width alone, so nothing from before the reset may come back.
    lv_style_set_width(&s, 7);
    held[LV_STYLE_WIDTH] = 7;
    check("set again");
    lv_style_reset(&s);
}

// Changes a style that is already attached to an object. The setter gets only the style, not the
// objects that use it, so the report must come between the new value and the layout update.
TEST_F(StyleTest, SharedStyleChangesReachTheObjectsOnReport) {
    lv_style_t s;
    lv_style_init(&s);
    lv_style_set_width(&s, 10);
    lv_obj_t* obj = lv_obj_create(lv_screen_active());
    lv_obj_add_style(obj, &s, 0);
    lv_obj_update_layout(obj);
    EXPECT_EQ(lv_obj_get_width(obj), 10);
    lv_style_set_width(&s, 20);
    lv_obj_report_style_change(&s);
    lv_obj_update_layout(obj);
    EXPECT_EQ(lv_obj_get_width(obj), 20);
    // The selector matches all parts and states, so the style is detached wherever it was added.
    // This has to come before the reset below, while the object still refers to s.
    lv_obj_remove_style(obj, &s, LV_PART_ANY | LV_STATE_ANY);
    lv_obj_update_layout(obj);
    EXPECT_EQ(lv_obj_get_width(obj), 0);  // back to following its (empty) content
    lv_style_reset(&s);
}

// A theme that records what it styled and adds one style per exact class.
struct ThemeFixture {
    // Zeroed, so the fields the test does not fill in are null; it sets only the callback and the
    // display.
    lv_theme_t theme{};
    // Left uninitialised by the struct: the test must call lv_style_init on all three before the
    // theme is set, since setting it already applies the screen style.
    lv_style_t screen, plain, derived;
    // Objects in the order the callback got them. Its size shows both that the theme ran and that
    // it did not run for other objects.
    std::vector<const lv_obj_t*> applied;
};
// Gives apply_by_class its fixture, as a plain function pointer cannot capture one. It must be set
// before lv_display_set_theme, which calls the callback at once for the active screen.
ThemeFixture* tf;

// Differs from the base object in little but its identity: no callbacks and the same instance
// size. So a different style on such an object can only come from the class check in the theme.
const lv_obj_class_t derived_class = {&lv_obj_class, nullptr, nullptr, nullptr, "derived", 0, 0, 0, 0, sizeof(lv_obj_t), 0};

// Tests for a missing parent first, because a screen can itself be a plain base object and would
// otherwise get the plain style. The type checks compare the exact class, so a derived object does
// not stop at the base class branch.
void apply_by_class(lv_theme_t*, lv_obj_t* obj) {
    tf->applied.push_back(obj);
    if (lv_obj_get_parent(obj) == nullptr) {
        lv_obj_add_style(obj, &tf->screen, 0);
    } else if (lv_obj_check_type(obj, &lv_obj_class)) {
        lv_obj_add_style(obj, &tf->plain, 0);
    } else if (lv_obj_check_type(obj, &derived_class)) {
        lv_obj_add_style(obj, &tf->derived, 0);
    }
}

// Sets a theme on the front display between two creations: the object made earlier must stay
// unstyled, those made later get the style of their exact class. The back display, without a
// theme, serves as the control.
TEST_F(StyleTest, ThemeAppliesByExactClassAtCreationOnly) {
    ThemeFixture fix;
    tf = &fix;
    lv_style_init(&fix.screen);
    lv_style_set_bg_opa(&fix.screen, LV_OPA_COVER);
    lv_style_init(&fix.plain);
    lv_style_set_pad_top(&fix.plain, 1);
    lv_style_init(&fix.derived);
    lv_style_set_pad_top(&fix.derived, 2);
    fix.theme.apply_cb = apply_by_class;
    fix.theme.disp = front;

    lv_obj_t* before = lv_obj_create(lv_display_get_screen_active(front));
    lv_obj_set_style_pad_left(lv_display_get_screen_active(front), 4, 0);  // dropped by the theme
    lv_display_set_theme(front, &fix.theme);
    // Setting the theme styles the active screen once; earlier objects and the layers stay as they were.
    ASSERT_EQ(fix.applied.size(), 1u);
    EXPECT_EQ(fix.applied[0], lv_display_get_screen_active(front));
    EXPECT_EQ(lv_obj_get_style_bg_opa(lv_display_get_screen_active(front), 0), LV_OPA_COVER);
    EXPECT_EQ(lv_obj_get_style_pad_left(lv_display_get_screen_active(front), 0), 0);
    EXPECT_EQ(lv_obj_get_style_pad_top(before, 0), 0);
    for (lv_obj_t* layer : {lv_display_get_layer_sys(front), lv_display_get_layer_top(front), lv_display_get_layer_bottom(front)})
        EXPECT_EQ(lv_obj_get_style_bg_opa(layer, 0), LV_OPA_TRANSP);

    // Placed on the top layer, which the theme left unstyled: the layer is skipped, but objects
    // created on it later are themed all the same.
    lv_obj_t* plain = lv_obj_create(lv_display_get_layer_top(front));
    // Creating and initialising are two separate calls for a class without a create function of
    // its own. The theme is applied in the second, so the padding can be read only after it.
    lv_obj_t* derived = lv_obj_class_create_obj(&derived_class, lv_display_get_screen_active(front));
    lv_obj_class_init_obj(derived);
    EXPECT_EQ(lv_obj_get_style_pad_top(plain, 0), 1);
    EXPECT_EQ(lv_obj_get_style_pad_top(derived, 0), 2);  // not the base object's style
    EXPECT_TRUE(lv_obj_has_class(derived, &lv_obj_class));
    EXPECT_FALSE(lv_obj_check_type(derived, &lv_obj_class));

    // The other display has no theme.
    lv_obj_t* on_back = lv_obj_create(lv_display_get_screen_active(back));
    EXPECT_EQ(lv_obj_get_style_pad_top(on_back, 0), 0);
    EXPECT_EQ(lv_theme_get_from_obj(on_back), nullptr);
    EXPECT_EQ(lv_theme_get_from_obj(plain), &fix.theme);
    // The screen, plain and derived make three; the object created before the theme and the one on
    // the back display never reached the callback.
    EXPECT_EQ(fix.applied.size(), 3u);
    // The screen outlives this body: it lets go of the theme and its styles
    // before they go with the fixture, and the styled objects go first.
    lv_obj_delete(plain);
    lv_obj_delete(derived);
    lv_display_set_theme(front, nullptr);
    // A null style with the widest selector removes everything from the screen, whatever part or
    // state it was added for.
    lv_obj_remove_style(lv_display_get_screen_active(front), nullptr, LV_PART_ANY | LV_STATE_ANY);
    for (lv_style_t* s : {&fix.screen, &fix.plain, &fix.derived}) lv_style_reset(s);
}

// theme_inheritable (LVGL 9): a class marked so gets its base class's theme first, as if the object
// were of the base class, then its own; base classes marked so pass it on further. The library's
// own classes are not marked, so a label never gets what a theme gives base objects.
struct ClassTrace {
    std::vector<std::string> seen;  // class names as each apply call saw them
    lv_style_t base_style, own_style;
} * ct;

// The first link of the chain: its base, lv_obj_class, is themed first, then the class itself.
const lv_obj_class_t inheriting_class = {
    &lv_obj_class, nullptr, nullptr, nullptr, "inheriting", 0, 0, 0, 0, sizeof(lv_obj_t), LV_OBJ_CLASS_THEME_INHERITABLE_TRUE};
// Two marked levels above the base object, to show that the pass climbs the whole chain and not
// just one step.
const lv_obj_class_t grandchild_class = {
    &inheriting_class, nullptr, nullptr, nullptr, "grandchild", 0, 0, 0, 0, sizeof(lv_obj_t), LV_OBJ_CLASS_THEME_INHERITABLE_TRUE};
// Has the same marked base as grandchild_class but is not marked itself. The object's own class
// decides whether the climb starts at all, so the flag on its base has no effect here.
const lv_obj_class_t sealed_class = {
    &inheriting_class, nullptr, nullptr, nullptr, "sealed", 0, 0, 0, 0, sizeof(lv_obj_t), LV_OBJ_CLASS_THEME_INHERITABLE_FALSE};

// Records the class the object shows at the time of the call, which during a base class pass is
// the base and not the object's real class. Screens are left out, so setting the theme adds no
// entry. The two type checks exclude each other, so one call adds at most one style.
void apply_tracing(lv_theme_t*, lv_obj_t* obj) {
    if (!lv_obj_get_parent(obj)) return;
    ct->seen.push_back(lv_obj_get_class(obj)->name);
    if (lv_obj_check_type(obj, &lv_obj_class)) lv_obj_add_style(obj, &ct->base_style, 0);
    if (lv_obj_check_type(obj, &inheriting_class)) lv_obj_add_style(obj, &ct->own_style, 0);
}

// Creates one object per kind of class and compares the recorded names, which give both the number
// and the order of the passes. The list is cleared before each new kind, so each comparison sees
// only its own objects.
TEST_F(StyleTest, ThemeInheritableClassesGetTheirBaseClassThemeFirst) {
    ClassTrace trace;
    ct = &trace;
    lv_style_init(&trace.base_style);
    lv_style_set_pad_top(&trace.base_style, 1);
    lv_style_set_pad_left(&trace.base_style, 5);
    lv_style_init(&trace.own_style);
    lv_style_set_pad_top(&trace.own_style, 2);
    lv_theme_t theme{};
    theme.apply_cb = apply_tracing;
    lv_display_set_theme(front, &theme);
    lv_obj_t* scr = lv_display_get_screen_active(front);
    auto make = [scr](const lv_obj_class_t* c) {
        lv_obj_t* o = lv_obj_class_create_obj(c, scr);
        lv_obj_class_init_obj(o);
        return o;
    };
    lv_obj_t* inheriting = make(&inheriting_class);
    EXPECT_EQ(trace.seen, (std::vector<std::string>{"lv_obj", "inheriting"}));
    EXPECT_EQ(lv_obj_get_class(inheriting), &inheriting_class) << "the class is the object's own again";
    // Both styles set pad_top for the default state, 1 from the base pass and 2 from the class's
    // own, so order alone decides. Were the passes swapped, this would read 1. The left padding of
    // 5 comes from the base style only.
    EXPECT_EQ(lv_obj_get_style_pad_top(inheriting, 0), 2) << "its own style, added later, wins";
    EXPECT_EQ(lv_obj_get_style_pad_left(inheriting, 0), 5) << "and the base class's stays";
    trace.seen.clear();
    make(&grandchild_class);
    EXPECT_EQ(trace.seen, (std::vector<std::string>{"lv_obj", "inheriting", "grandchild"}));
    trace.seen.clear();
    lv_obj_t* sealed = make(&sealed_class);
    EXPECT_EQ(trace.seen, (std::vector<std::string>{"sealed"}));
    EXPECT_EQ(lv_obj_get_style_pad_left(sealed, 0), 0);
    trace.seen.clear();
    const lv_obj_class_t* library[] = {&lv_label_class, &lv_image_class, &lv_bar_class, &lv_canvas_class, &lv_qrcode_class};
    for (const lv_obj_class_t* c : library) {
        lv_obj_t* o = make(c);
        EXPECT_EQ(lv_obj_get_style_pad_left(o, 0), 0) << c->name;
    }
    EXPECT_EQ(trace.seen, (std::vector<std::string>{"lv_label", "lv_image", "lv_bar", "lv_canvas", "lv_qrcode"}));
    // Deletes the objects made above before the styles they refer to are reset.
    lv_obj_clean(scr);
    lv_style_reset(&trace.base_style);
    lv_style_reset(&trace.own_style);
}

// STYLE_CHANGED (as in LVGL 9): an object hears of a change of a property of its layout, and
// every descendant of one of an inherited text metric; a change that only alters the drawing is
// just redrawn.
struct Heard {
    // STYLE_CHANGED events received per object. Reading an object that has no entry yet gives 0,
    // so one that heard nothing needs no special case.
    std::map<const lv_obj_t*, int> count;
} * heard;

// Puts the same counting handler on three nested objects, runs one change at a time and compares
// how often each was told. The counts are exact, so a second notification for the same change
// fails as well.
TEST_F(StyleTest, StyleChangedIsSentForTheLayoutAndInheritedTextMetrics) {
    Heard h;
    heard = &h;
    lv_obj_t* box = lv_obj_create(lv_screen_active());
    lv_obj_t* child = lv_obj_create(box);
    lv_obj_t* grandchild = lv_label_create(child);
    for (lv_obj_t* o : {box, child, grandchild})
        lv_obj_add_event_cb(
            o, [](lv_event_t* e) { heard->count[lv_event_get_current_target_obj(e)]++; }, LV_EVENT_STYLE_CHANGED, nullptr);
    lv_style_t padding, colour;
    lv_style_init(&padding);
    lv_style_set_pad_left(&padding, 3);
    lv_style_init(&colour);
    lv_style_set_bg_color(&colour, lv_color_white());
    // clang-format off
    struct {
        const char* name;
        // Runs later, from the loop, and captures by reference. The rows share their objects and
        // build on one another: removing the padding works only because an earlier row added it,
        // so the order matters.
        std::function<void()> change;
        int box, child, grandchild;
    } cases[] = {
        {"a padding", [&] { lv_obj_set_style_pad_top(box, 1, 0); }, 1, 0, 0},
        {"a colour", [&] { lv_obj_set_style_bg_color(box, lv_color_black(), 0); }, 0, 0, 0},
        {"an inherited colour", [&] { lv_obj_set_style_text_color(box, lv_color_white(), 0); }, 0, 0, 0},
        {"an inherited font", [&] { lv_obj_set_style_text_font(box, &lv_font_qf_7x10, 0); }, 1, 1, 1},
        {"a shared style of the layout", [&] { lv_obj_add_style(box, &padding, 0); }, 1, 0, 0},
        {"a shared style of colours", [&] { lv_obj_add_style(box, &colour, 0); }, 0, 0, 0},
        {"its removal", [&] { lv_obj_remove_style(box, &padding, 0); }, 1, 0, 0},
        {"a focused state styled with a padding", [&] {
             // Attaching a style may send events too, so the counts are cleared after it and only
             // the state change is measured. Box hears nothing, since padding is not inherited and
             // the state is the child's.
             lv_obj_add_style(child, &padding, LV_STATE_FOCUSED);
             h.count.clear();
             lv_obj_add_state(child, LV_STATE_FOCUSED);
         }, 0, 1, 0},
        {"a state nothing styles", [&] { lv_obj_add_state(box, LV_STATE_CHECKED); }, 0, 0, 0},
        {"a refresh of any property", [&] { lv_obj_refresh_style(box, LV_PART_ANY, LV_STYLE_PROP_ANY); }, 1, 1, 1},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the counts of the previous row, and in the first round any events from the setup.
        h.count.clear();
        c.change();
        EXPECT_EQ(h.count[box], c.box);
        EXPECT_EQ(h.count[child], c.child);
        EXPECT_EQ(h.count[grandchild], c.grandchild);
    }
    // Takes child and grandchild with it. Box still holds the colour style and child the padding,
    // so the deletion must come before the resets.
    lv_obj_delete(box);
    lv_style_reset(&padding);
    lv_style_reset(&colour);
}

}  // namespace
