// What the two themes share: matching an object's exact class, and a rule table that adds styles
// to the objects of one class.
#pragma once

#include <lvgl.h>

#include <cstring>
#include <new>

namespace lv_themes {

// The object's own class (not a base) is the library record or carries the name.
inline bool is_class(const lv_obj_t* obj, const char* name) {
    const char* own = lv_obj_get_class(obj)->name;
    return own && std::strcmp(own, name) == 0;
}

// One row of a theme's class table: the class by name (or, for the library's own classes, by
// record) and what the objects of that class get.
template <typename Styles>
struct Rule {
    const char* name;
    const lv_obj_class_t* library_class;
    void (*apply)(Styles& s, lv_obj_t* obj);
};

// Applies the first rule whose class is the object's exact class; screens and layers (no parent)
// get `screen` in their main part and `scrollbar` in their scrollbar part.
template <typename Styles, size_t N>
void apply_rules(Styles& s, const Rule<Styles> (&rules)[N], lv_obj_t* obj) {
    if (!lv_obj_get_parent(obj)) {
        lv_obj_add_style(obj, &s.screen, LV_PART_MAIN);
        lv_obj_add_style(obj, &s.scrollbar, LV_PART_SCROLLBAR);
        return;
    }
    for (const Rule<Styles>& r : rules) {
        bool match = r.library_class ? lv_obj_check_type(obj, r.library_class) : is_class(obj, r.name);
        if (match) {
            r.apply(s, obj);
            return;
        }
    }
}

// A theme record: the library's header, then the display's styles. Made at the first call, kept
// for good and handed back (for the display it is asked for) ever after.
template <typename Styles>
struct Theme {
    lv_theme_t theme;
    Styles styles;
};

template <typename Styles>
lv_theme_t* theme_once(Theme<Styles>*& slot, lv_display_t* disp, lv_theme_apply_cb_t apply, const lv_font_t* small,
                       const lv_font_t* normal, const lv_font_t* large, void (*init)(Styles&, const lv_theme_t&)) {
    if (!slot) {
        slot = new (lv_malloc_zeroed(sizeof(Theme<Styles>))) Theme<Styles>{};
        slot->theme.apply_cb = apply;
        slot->theme.font_small = small;
        slot->theme.font_normal = normal;
        slot->theme.font_large = large;
        init(slot->styles, slot->theme);
    }
    slot->theme.disp = disp;
    return &slot->theme;
}

template <typename Styles>
Styles& styles_of(lv_theme_t* th) {
    return reinterpret_cast<Theme<Styles>*>(th)->styles;
}

constexpr lv_style_selector_t kMain = LV_PART_MAIN | LV_STATE_DEFAULT;
constexpr lv_style_selector_t kFocused = LV_PART_MAIN | LV_STATE_FOCUSED;
constexpr lv_style_selector_t kEdited = LV_PART_MAIN | LV_STATE_EDITED;
constexpr lv_style_selector_t kDisabled = LV_PART_MAIN | LV_STATE_DISABLED;
constexpr lv_style_selector_t kScrollbar = LV_PART_SCROLLBAR | LV_STATE_DEFAULT;
constexpr lv_style_selector_t kIndicator = LV_PART_INDICATOR | LV_STATE_DEFAULT;

}  // namespace lv_themes
