// Styles: property storage, local and shared styles on objects, resolution by part and state,
// inheritance, defaults, and the themes that add styles at creation.
#include "lv_private.h"

using namespace lvx;

namespace {

// One entry of a style's property array. Entries stay in the order they were first set, and a
// property appears at most once because lv_style_set_prop overwrites an existing entry.
struct PropValue {
    lv_style_prop_t prop;
    lv_style_value_t value;
};

PropValue* props_of(const lv_style_t* s) { return static_cast<PropValue*>(s->values_and_props); }

// A style's bit for a property: a lookup of a property whose bit is clear misses without a scan.
uint64_t prop_bit(lv_style_prop_t prop) { return uint64_t(1) << (prop % 64); }

// The property list is expanded once per table, keeping a single column each time. The leading 0
// fills index 0, so the first property of the list lands at index 1. Lookups index these tables by
// property id, so the ids must follow the list order, starting from 1.
#define LV_STYLE_PROP_INHERIT(name, NAME, type, kind, inh, lay) inh,
constexpr uint8_t kInherit[] = {0, LV_STYLE_PROP_LIST(LV_STYLE_PROP_INHERIT)};
#undef LV_STYLE_PROP_INHERIT
#define LV_STYLE_PROP_LAYOUT(name, NAME, type, kind, inh, lay) lay,
constexpr uint8_t kLayout[] = {0, LV_STYLE_PROP_LIST(LV_STYLE_PROP_LAYOUT)};
#undef LV_STYLE_PROP_LAYOUT

// What a change can reach beyond the object's own drawing: its layout, and (for the inherited
// text metrics) the layout of every descendant.
struct Reach {
    bool layout = false;
    // Set only together with layout: an inherited property that changes just the drawing needs no
    // walk over the descendants.
    bool subtree = false;
    void add(lv_style_prop_t prop) {
        if (prop == LV_STYLE_PROP_ANY) {
            // The property is unknown here, so assume the widest effect.
            layout = subtree = true;
        } else if (prop < LV_STYLE_LAST_BUILT_IN_PROP && kLayout[prop]) {
            layout = true;
            // From the table: text_font (inherit 1, layout 1) sets both flags, pad_top (0, 1) sets
            // only layout, and text_color (1, 0) never gets here and sets neither.
            subtree |= kInherit[prop] != 0;
        }
    }
};

// Merges the reach of the properties the style holds at this moment. An empty style reaches
// nothing beyond a redraw.
Reach style_reach(const lv_style_t* style) {
    Reach r;
    const PropValue* p = static_cast<const PropValue*>(style->values_and_props);
    for (uint16_t i = 0; i < style->prop_cnt; i++) r.add(p[i].prop);
    return r;
}

// A selector carries the part in bits 16 to 23 and the state in the low 16 bits. The part is not
// shifted down, so it compares directly with the LV_PART_ values: 0x020001 splits into part
// 0x020000 and state 0x0001.
lv_part_t selector_part(lv_style_selector_t sel) { return sel & 0xFF0000; }
lv_state_t selector_state(lv_style_selector_t sel) { return lv_state_t(sel & 0xFFFF); }

// Walks from the class towards its bases and takes the first non-zero default, so 0 means "not set
// here". A class with 0 whose base has 100 yields 100; if the whole chain has 0, the object sizes
// to its content.
int32_t class_size_def(const lv_obj_class_t* c, bool width) {
    for (; c; c = c->base_class) {
        int32_t v = width ? c->width_def : c->height_def;
        if (v != 0) return v;
    }
    return LV_SIZE_CONTENT;
}

lv_style_value_t num(int32_t v) {
    lv_style_value_t r{};
    r.num = v;
    return r;
}

// The default of a property when no style of the object (or, for the text properties, of an
// ancestor) sets it. Width and height fall back to the class's default size.
lv_style_value_t prop_default(const lv_obj_t* obj, lv_part_t part, lv_style_prop_t prop) {
    lv_style_value_t v{};
    switch (prop) {
        case LV_STYLE_WIDTH:
        case LV_STYLE_HEIGHT:
            // Only the MAIN part takes its size from the class; on other parts an unset width or
            // height is 0.
            if (!obj || part != LV_PART_MAIN) return num(0);
            return num(class_size_def(obj->class_p, prop == LV_STYLE_WIDTH));
        default:
            return lv_style_prop_get_default(prop);
    }
    return v;
}

// Drops entry i and keeps the order of the rest, which lookup relies on to let later styles win. A
// local style belongs to the object, so its property array and then the struct are freed; a shared
// style merely loses this reference. The caller does any refresh.
void obj_styles_remove_at(lv_obj_t* obj, uint32_t i) {
    lv_obj_style_t& os = obj->styles[i];
    if (os.is_local) {
        lv_style_t* local = const_cast<lv_style_t*>(os.style);
        lv_style_reset(local);
        lv_free(local);
    }
    // With 4 entries and i = 1, this moves the 2 entries behind it down. From here on os refers to
    // whatever slid into the slot.
    std::memmove(obj->styles + i, obj->styles + i + 1, (obj->style_cnt - i - 1) * sizeof(lv_obj_style_t));
    obj->style_cnt--;
}

// Stores the style pointer without copying the style. The array may move, so references into
// obj->styles taken earlier must not be used after this call.
void obj_styles_append(lv_obj_t* obj, const lv_style_t* style, lv_style_selector_t selector, bool local) {
    obj->styles = static_cast<lv_obj_style_t*>(lv_realloc(obj->styles, (obj->style_cnt + 1) * sizeof(lv_obj_style_t)));
    lv_obj_style_t& os = obj->styles[obj->style_cnt++];
    os.style = style;
    os.selector = selector;
    os.is_local = local;
    os.is_theme = 0;
}

template <typename F>
void for_each_obj(F&& f) {
    // The display list is not touched before the library is initialised.
    if (!g().inited) return;
    for (lv_display_t* d : *g().displays)
        for (lv_obj_t* root : d->screens) obj_walk(root, f);
}

// Conversions between the typed setters and the stored value.
struct KindNUM {
    template <typename T>
    static lv_style_value_t to(T v) {
        return num(int32_t(v));
    }
    template <typename T>
    static T from(lv_style_value_t v) {
        return T(v.num);
    }
};
struct KindCOLOR {
    static lv_style_value_t to(lv_color_t c) {
        lv_style_value_t r{};
        r.color = c;
        return r;
    }
    // T is not needed for a colour, but the generated getters call from<type> on every kind alike.
    template <typename T>
    static T from(lv_style_value_t v) {
        return v.color;
    }
};
struct KindPTR {
    template <typename T>
    static lv_style_value_t to(T p) {
        lv_style_value_t r{};
        r.ptr = p;
        return r;
    }
    template <typename T>
    static T from(lv_style_value_t v) {
        return static_cast<T>(v.ptr);
    }
};

}  // namespace

namespace lvx {

// Removes from the end so that no entries have to be shifted. It leaves a null array with count 0,
// to which styles can be appended again, and it triggers no refresh.
void obj_styles_free(lv_obj_t* obj) {
    while (obj->style_cnt) obj_styles_remove_at(obj, obj->style_cnt - 1);
    lv_free(obj->styles);
    obj->styles = nullptr;
}

// A counter instead of a flag, so that suppressed sections can nest; lv_theme_apply raises it as
// well.
int style_refresh_off;  // > 0 while an object is being initialised

// The object's drawn area before a change (its translation may be about to change); the area after
// it is queued by the refresh.
void style_change_begin(lv_obj_t* obj) {
    if (!style_refresh_off) lv_obj_invalidate(obj);
}

}  // namespace lvx

namespace {

// Sends STYLE_CHANGED down the subtree and lays every descendant out again: an inherited text
// metric changed above them. False when a handler deleted the object.
bool refresh_descendants(lv_obj_t* obj) {
    // Event handlers may add or remove children, so the count and the array are read again on each
    // pass.
    for (uint32_t i = 0; i < obj->child_cnt; i++) {
        lv_obj_t* c = obj->children[i];
        lv_obj_mark_layout_as_dirty(c);
        if (lv_obj_send_event(c, LV_EVENT_STYLE_CHANGED, nullptr) != LV_RESULT_OK) return false;
        // Go into the child only if it still sits in its slot after its handler ran. The pointer
        // is just compared here, since the child may no longer exist. A false result unwinds the
        // entire walk.
        if (i < obj->child_cnt && obj->children[i] == c && !refresh_descendants(c)) return false;
    }
    return true;
}

// Does the least work the change requires: always a redraw, then a relayout of the object with its
// event, then the descendants. It must run after the styles were changed, because it reads the
// resolved width and height.
void style_refresh(lv_obj_t* obj, lv_part_t part, Reach reach) {
    if (style_refresh_off) return;
    // The object's area covers its descendants' drawing, so one invalidation also covers the
    // inherited properties of the drawing.
    lv_obj_invalidate(obj);
    if (!reach.layout) return;
    // A part other than MAIN matters to layout only when the object is sized by its content; with
    // both dimensions fixed, its own layout is left alone.
    bool main = part == LV_PART_ANY || part == LV_PART_MAIN || lv_obj_get_style_width(obj, LV_PART_MAIN) == LV_SIZE_CONTENT ||
                lv_obj_get_style_height(obj, LV_PART_MAIN) == LV_SIZE_CONTENT;
    if (main) {
        lv_obj_mark_layout_as_dirty(obj);
        // After a result other than OK the object may be gone, so it must not be touched again.
        if (lv_obj_send_event(obj, LV_EVENT_STYLE_CHANGED, nullptr) != LV_RESULT_OK) return;
    }
    // Children inherit from MAIN only, so a scrollbar style cannot alter their text metrics.
    if (reach.subtree && part != LV_PART_SCROLLBAR) refresh_descendants(obj);
}

}  // namespace

namespace lvx {

// Calls must come in pairs. Refreshes skipped in between are not replayed, so whoever ends the
// outermost section has to call obj_style_changed if the object needs updating, as lv_theme_apply
// does.
void obj_style_refresh_off(bool off) { style_refresh_off += off ? 1 : -1; }

void obj_style_changed(lv_obj_t* obj) { style_refresh(obj, LV_PART_ANY, Reach{true, true}); }

// Finds which attached styles start or stop applying between two states, without changing the
// object. It does not check whether their values would win the lookup, so it may report more than
// what visibly changes.
StyleDiff obj_state_style_diff(const lv_obj_t* obj, lv_state_t from, lv_state_t to) {
    StyleDiff d;
    for (uint32_t i = 0; i < obj->style_cnt; i++) {
        const lv_obj_style_t& os = obj->styles[i];
        lv_state_t st = selector_state(os.selector);
        // A style applies when none of its state bits is missing from the object's state. Going
        // from 0x0000 to 0x0020, a style for 0x0020 is counted, one for 0x0000 applies in both and
        // one for 0x0003 in neither.
        if (!(st & ~from) == !(st & ~to)) continue;  // applies in both states or in neither
        d.any = true;
        // Styles of other parts are recorded in d.any alone and ask for no layout.
        if (selector_part(os.selector) != LV_PART_MAIN) continue;
        Reach r = style_reach(os.style);
        d.layout |= r.layout;
        d.subtree |= r.subtree;
    }
    return d;
}

void obj_state_changed(lv_obj_t* obj, const StyleDiff& diff) { style_refresh(obj, LV_PART_MAIN, Reach{diff.layout, diff.subtree}); }

}  // namespace lvx

extern "C" {

// Overwrites the struct without freeing anything, so it is meant for a style that holds no
// properties yet; lv_style_reset is the one that releases the array.
void lv_style_init(lv_style_t* style) {
    LV_ASSERT_NULL(style);
    *style = lv_style_t{};
}

// Leaves an empty style that can be filled again. Objects it is attached to keep pointing at it
// and are not refreshed.
void lv_style_reset(lv_style_t* style) {
    lv_free(style->values_and_props);
    *style = lv_style_t{};
}

// Changes only the style itself. Objects that already use it are updated through
// lv_obj_report_style_change.
void lv_style_set_prop(lv_style_t* style, lv_style_prop_t prop, lv_style_value_t value) {
    LV_ASSERT_NULL(style);
    PropValue* p = props_of(style);
    for (uint16_t i = 0; i < style->prop_cnt; i++) {
        if (p[i].prop == prop) {
            p[i].value = value;
            return;
        }
    }
    if (style->prop_cnt == style->prop_cap) {
        // Capacity runs 4, 8, 16 and so on: adding a fifth property grows the array from 4 to 8
        // entries.
        style->prop_cap = uint16_t(style->prop_cap ? style->prop_cap * 2 : 4);
        style->values_and_props = lv_realloc(style->values_and_props, style->prop_cap * sizeof(PropValue));
        // The array may have moved, so the old pointer is no longer valid.
        p = props_of(style);
    }
    p[style->prop_cnt++] = {prop, value};
    style->prop_bits |= prop_bit(prop);
}

lv_style_res_t lv_style_get_prop(const lv_style_t* style, lv_style_prop_t prop, lv_style_value_t* value) {
    // A set bit only means "maybe", because ids 64 apart share one: 3 and 67 both use bit 3. The
    // scan below decides, and *value stays untouched when nothing is found.
    if (!(style->prop_bits & prop_bit(prop))) return LV_STYLE_RES_NOT_FOUND;
    const PropValue* p = props_of(style);
    for (uint16_t i = 0; i < style->prop_cnt; i++) {
        if (p[i].prop == prop) {
            *value = p[i].value;
            return LV_STYLE_RES_FOUND;
        }
    }
    return LV_STYLE_RES_NOT_FOUND;
}

bool lv_style_remove_prop(lv_style_t* style, lv_style_prop_t prop) {
    PropValue* p = props_of(style);
    for (uint16_t i = 0; i < style->prop_cnt; i++) {
        if (p[i].prop == prop) {
            std::memmove(p + i, p + i + 1, (style->prop_cnt - i - 1) * sizeof(PropValue));
            style->prop_cnt--;
            // Rebuilt from the remaining entries instead of clearing one bit, since another
            // property may share it and would then become impossible to find.
            style->prop_bits = 0;
            for (uint16_t k = 0; k < style->prop_cnt; k++) style->prop_bits |= prop_bit(p[k].prop);
            return true;
        }
    }
    return false;
}

// Knows no object, so width and height are content-sized here; prop_default handles those two
// itself to bring in the class's size.
lv_style_value_t lv_style_prop_get_default(lv_style_prop_t prop) {
    lv_style_value_t v{};
    switch (prop) {
        case LV_STYLE_BG_COLOR:
            v.color = lv_color_white();
            break;
        case LV_STYLE_BG_GRAD_COLOR:
        case LV_STYLE_BORDER_COLOR:
        case LV_STYLE_TEXT_COLOR:
        case LV_STYLE_IMAGE_RECOLOR:
            v.color = lv_color_black();
            break;
        case LV_STYLE_BG_GRAD_STOP:
        case LV_STYLE_BORDER_OPA:
        case LV_STYLE_TEXT_OPA:
        case LV_STYLE_IMAGE_OPA:
        case LV_STYLE_OPA:
            v.num = 255;
            break;
        case LV_STYLE_BORDER_SIDE:
            v.num = LV_BORDER_SIDE_FULL;
            break;
        case LV_STYLE_MAX_WIDTH:
        case LV_STYLE_MAX_HEIGHT:
            v.num = LV_COORD_MAX;
            break;
        case LV_STYLE_WIDTH:
        case LV_STYLE_HEIGHT:
            v.num = LV_SIZE_CONTENT;
            break;
        case LV_STYLE_TEXT_FONT:
            v.ptr = LV_FONT_DEFAULT;
            break;
        default:
            v.num = 0;  // everything else (padding, margins, bg_opa, radius, ...) is 0 / NONE / START
            break;
    }
    return v;
}

bool lv_style_prop_has_flag(lv_style_prop_t prop, uint8_t flag) {
    if (prop == LV_STYLE_PROP_ANY) return true;
    if (prop == LV_STYLE_PROP_INV || prop >= LV_STYLE_LAST_BUILT_IN_PROP) return false;
    // flag may combine both bits, and one matching column is enough.
    return ((flag & LV_STYLE_PROP_FLAG_INHERITABLE) && kInherit[prop]) || ((flag & LV_STYLE_PROP_FLAG_LAYOUT_UPDATE) && kLayout[prop]);
}

// The object keeps the pointer, so the style must outlive its use here. Adding the same style
// twice makes two entries.
void lv_obj_add_style(lv_obj_t* obj, const lv_style_t* style, lv_style_selector_t selector) {
    LV_ASSERT_OBJ(obj, &lv_obj_class);
    LV_ASSERT_NULL(style);
    style_change_begin(obj);
    obj_styles_append(obj, style, selector, false);
    style_refresh(obj, selector_part(selector), style_reach(style));
}

// A null style matches every style, local ones included, and LV_PART_ANY and LV_STATE_ANY act as
// wildcards. All matches are removed first, then a single refresh covers their combined reach.
void lv_obj_remove_style(lv_obj_t* obj, const lv_style_t* style, lv_style_selector_t selector) {
    LV_ASSERT_OBJ(obj, &lv_obj_class);
    lv_part_t part = selector_part(selector);
    lv_state_t state = selector_state(selector);
    bool changed = false;
    Reach reach;
    lv_part_t removed_part = LV_PART_ANY;
    for (uint32_t i = 0; i < obj->style_cnt;) {
        const lv_obj_style_t& os = obj->styles[i];
        bool match = (style == nullptr || os.style == style) && (part == LV_PART_ANY || selector_part(os.selector) == part) &&
                     (state == LV_STATE_ANY || selector_state(os.selector) == state);
        if (match) {
            if (!changed) style_change_begin(obj);
            // The reach and the part must be read before the removal, which frees a local style
            // and overwrites the slot os refers to.
            Reach r = style_reach(os.style);
            reach.layout |= r.layout;
            reach.subtree |= r.subtree;
            lv_part_t p = selector_part(os.selector);
            // Stays exact while all removed styles share one part. MAIN followed by SCROLLBAR
            // turns into ANY, which then sticks.
            removed_part = changed && removed_part != p ? lv_part_t(LV_PART_ANY) : p;
            // i is not advanced, because the next entry has moved into this slot.
            obj_styles_remove_at(obj, i);
            changed = true;
        } else {
            i++;
        }
    }
    if (changed) style_refresh(obj, removed_part, reach);
}

void lv_obj_remove_style_all(lv_obj_t* obj) { lv_obj_remove_style(obj, nullptr, LV_PART_ANY | LV_STATE_ANY); }

// The object owns at most one local style per exact selector, created here on first use and freed
// by obj_styles_remove_at. Setting a property again overwrites it, and the refresh runs even if
// the value is the same.
void lv_obj_set_local_style_prop(lv_obj_t* obj, lv_style_prop_t prop, lv_style_value_t value, lv_style_selector_t selector) {
    LV_ASSERT_OBJ(obj, &lv_obj_class);
    lv_style_t* local = nullptr;
    for (uint32_t i = 0; i < obj->style_cnt; i++) {
        if (obj->styles[i].is_local && obj->styles[i].selector == selector) {
            local = const_cast<lv_style_t*>(obj->styles[i].style);
            break;
        }
    }
    style_change_begin(obj);
    if (!local) {
        local = static_cast<lv_style_t*>(lv_malloc_zeroed(sizeof(lv_style_t)));
        lv_style_init(local);
        obj_styles_append(obj, local, selector, true);
    }
    lv_style_set_prop(local, prop, value);
    Reach reach;
    reach.add(prop);
    style_refresh(obj, selector_part(selector), reach);
}

// For each property and part: the candidates are the styles whose part matches and whose state
// bits are all in the object's state. The highest state value wins; at equal weight a local style
// beats a shared one and a later-added style beats an earlier one. With no candidate the text
// properties take the parent's MAIN value, the others their default.
lv_style_value_t lv_obj_get_style_prop(const lv_obj_t* obj, lv_part_t part, lv_style_prop_t prop) {
    const lv_obj_t* o = obj;
    while (o) {
        // Below every state value, so that a style for the default state 0 still beats having no
        // match.
        int32_t best_weight = -1;
        bool best_local = false;
        lv_style_value_t best{};
        for (uint32_t i = 0; i < o->style_cnt; i++) {
            const lv_obj_style_t& os = o->styles[i];
            if (selector_part(os.selector) != part) continue;
            lv_state_t st = selector_state(os.selector);
            // Inside the loop this is the state of the object being searched, so an ancestor's
            // styles are matched against the ancestor's own state.
            if (st & ~o->state) continue;
            lv_style_value_t v;
            if (lv_style_get_prop(os.style, prop, &v) != LV_STYLE_RES_FOUND) continue;
            bool local = os.is_local;
            // In state 0x0003, a shared style for 0x0002 beats a local one for 0x0001. At equal
            // state, local >= best_local lets a later style of the same kind or a local one take
            // over, but not a shared one that follows a local one.
            if (int32_t(st) > best_weight || (int32_t(st) == best_weight && local >= best_local)) {
                best_weight = st;
                best_local = local;
                best = v;
            }
        }
        if (best_weight >= 0) return best;
        if (!lv_style_prop_has_flag(prop, LV_STYLE_PROP_FLAG_INHERITABLE) || !o->parent) break;
        o = o->parent;
        // For another part, the search goes straight to the parent's MAIN; the object's own MAIN
        // is not tried.
        part = LV_PART_MAIN;
    }
    // Uses the object asked about, not the ancestor reached. part may have become MAIN by now, but
    // only for inherited properties, and width and height are not among them.
    return prop_default(obj, part, prop);
}

// A null style refreshes every object that has at least one style. What changed in the style is
// unknown, so the full refresh is used.
void lv_obj_report_style_change(lv_style_t* style) {
    for_each_obj([style](lv_obj_t* obj) {
        for (uint32_t i = 0; i < obj->style_cnt; i++) {
            if (style == nullptr || obj->styles[i].style == style) {
                obj_style_changed(obj);
                // Leaves only the lambda: an object that uses the style several times is refreshed
                // once.
                return;
            }
        }
    });
}

void lv_obj_refresh_style(lv_obj_t* obj, lv_style_selector_t selector, lv_style_prop_t prop) {
    LV_ASSERT_OBJ(obj, &lv_obj_class);
    Reach reach;
    reach.add(prop);
    style_refresh(obj, selector_part(selector), reach);
}

// clang-format off
#define LV_STYLE_PROP_DEF(name, NAME, type, kind, inh, lay)                                             \
    void lv_style_set_##name(lv_style_t* style, type value) {                                      \
        lv_style_set_prop(style, LV_STYLE_##NAME, Kind##kind::to(value));                          \
    }                                                                                              \
    void lv_obj_set_style_##name(lv_obj_t* obj, type value, lv_style_selector_t selector) {        \
        lv_obj_set_local_style_prop(obj, LV_STYLE_##NAME, Kind##kind::to(value), selector);        \
    }                                                                                              \
    type lv_obj_get_style_##name(const lv_obj_t* obj, lv_part_t part) {                            \
        return Kind##kind::from<type>(lv_obj_get_style_prop(obj, part, LV_STYLE_##NAME));          \
    }
// clang-format on
LV_STYLE_PROP_LIST(LV_STYLE_PROP_DEF)
#undef LV_STYLE_PROP_DEF

void lv_style_set_pad_all(lv_style_t* s, int32_t v) {
    lv_style_set_pad_hor(s, v);
    lv_style_set_pad_ver(s, v);
}
void lv_style_set_pad_hor(lv_style_t* s, int32_t v) {
    lv_style_set_pad_left(s, v);
    lv_style_set_pad_right(s, v);
}
void lv_style_set_pad_ver(lv_style_t* s, int32_t v) {
    lv_style_set_pad_top(s, v);
    lv_style_set_pad_bottom(s, v);
}
void lv_style_set_pad_gap(lv_style_t* s, int32_t v) {
    lv_style_set_pad_row(s, v);
    lv_style_set_pad_column(s, v);
}
void lv_style_set_size(lv_style_t* s, int32_t w, int32_t h) {
    lv_style_set_width(s, w);
    lv_style_set_height(s, h);
}
// Ends in four separate local setters, each with its own refresh. The other combined object
// setters below work the same way.
void lv_obj_set_style_pad_all(lv_obj_t* o, int32_t v, lv_style_selector_t sel) {
    lv_obj_set_style_pad_hor(o, v, sel);
    lv_obj_set_style_pad_ver(o, v, sel);
}
void lv_obj_set_style_pad_hor(lv_obj_t* o, int32_t v, lv_style_selector_t sel) {
    lv_obj_set_style_pad_left(o, v, sel);
    lv_obj_set_style_pad_right(o, v, sel);
}
void lv_obj_set_style_pad_ver(lv_obj_t* o, int32_t v, lv_style_selector_t sel) {
    lv_obj_set_style_pad_top(o, v, sel);
    lv_obj_set_style_pad_bottom(o, v, sel);
}
void lv_obj_set_style_pad_gap(lv_obj_t* o, int32_t v, lv_style_selector_t sel) {
    lv_obj_set_style_pad_row(o, v, sel);
    lv_obj_set_style_pad_column(o, v, sel);
}
// The width is applied and refreshed first, so a STYLE_CHANGED handler can run while the old
// height is still in place.
void lv_obj_set_style_size(lv_obj_t* o, int32_t w, int32_t h, lv_style_selector_t sel) {
    lv_obj_set_style_width(o, w, sel);
    lv_obj_set_style_height(o, h, sel);
}

// ---------------------------------------------------------------- themes

lv_theme_t* lv_theme_get_from_obj(lv_obj_t* obj) {
    // A null object means the default display. The result is null when there is no display or it
    // has no theme.
    lv_display_t* d = obj ? obj_display(obj) : lv_display_get_default();
    return d ? d->theme : nullptr;
}

// The parent theme goes first, so the styles of the derived theme are added later and win at equal
// weight. The parent links must not form a loop.
static void theme_apply_chain(lv_theme_t* th, lv_obj_t* obj) {
    if (th->parent) theme_apply_chain(th->parent, obj);
    if (th->apply_cb) th->apply_cb(th, obj);
}

// A theme_inheritable class gets its base class's theme first (and so on up while the base is
// inheritable too), with the object posing as the base class, as LVGL 9 does.
static void theme_apply_by_class(lv_theme_t* th, lv_obj_t* obj) {
    const lv_obj_class_t* own = obj->class_p;
    if (own->base_class && own->theme_inheritable == LV_OBJ_CLASS_THEME_INHERITABLE_TRUE) {
        // Callbacks see the base class in class_p until it is restored below. If A derives from B
        // and B from C, with A and B inheritable and C not, the order is C, B, A, which lets the
        // most specific class win.
        obj->class_p = own->base_class;
        theme_apply_by_class(th, obj);
        obj->class_p = own;
    }
    theme_apply_chain(th, obj);
}

// Without a theme the object keeps its styles. Otherwise all of them are dropped first, including
// local ones.
void lv_theme_apply(lv_obj_t* obj) {
    lv_theme_t* th = lv_theme_get_from_obj(obj);
    if (!th) return;
    // Has to come before refreshing is switched off, as it does nothing while the counter is above
    // 0.
    style_change_begin(obj);
    obj_style_refresh_off(true);
    lv_obj_remove_style_all(obj);
    theme_apply_by_class(th, obj);
    obj_style_refresh_off(false);
    // One full refresh replaces those suppressed while the styles were swapped; it has to follow
    // the switch back on.
    obj_style_changed(obj);
}

// Only the pointer is kept, so the parent must live as long as the theme. A null parent ends the
// chain.
void lv_theme_set_parent(lv_theme_t* new_theme, lv_theme_t* parent) { new_theme->parent = parent; }
void lv_theme_set_apply_cb(lv_theme_t* theme, lv_theme_apply_cb_t apply_cb) { theme->apply_cb = apply_cb; }

const lv_font_t* lv_theme_get_font_small(lv_obj_t* obj) {
    lv_theme_t* th = lv_theme_get_from_obj(obj);
    // The default font stands in only when there is no theme; a theme's own font pointer is
    // returned as it is. The other two sizes follow the same rule.
    return th ? th->font_small : LV_FONT_DEFAULT;
}
const lv_font_t* lv_theme_get_font_normal(lv_obj_t* obj) {
    lv_theme_t* th = lv_theme_get_from_obj(obj);
    return th ? th->font_normal : LV_FONT_DEFAULT;
}
const lv_font_t* lv_theme_get_font_large(lv_obj_t* obj) {
    lv_theme_t* th = lv_theme_get_from_obj(obj);
    return th ? th->font_large : LV_FONT_DEFAULT;
}

}  // extern "C"
