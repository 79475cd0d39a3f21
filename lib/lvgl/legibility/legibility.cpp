#include "legibility.h"

#include <cstdarg>
#include <cstdio>

#include "src/lv_draw_private.h"

using namespace lvx;

namespace {

constexpr size_t kLineMax = 320;
constexpr lv_area_t kEverywhere = {-(1 << 20), -(1 << 20), 1 << 20, 1 << 20};
// A background at least this opaque (90 %) lets a tenth of what lies beneath it through, too
// faint to compete with a text drawn over it: a warning that dims the screen under it hides the
// texts there as an opaque card does.
constexpr lv_opa_t kHidesBeneath = 229;

bool contains(const lv_area_t& outer, const lv_area_t& inner) {
    return inner.x1 >= outer.x1 && inner.y1 >= outer.y1 && inner.x2 <= outer.x2 && inner.y2 <= outer.y2;
}

lv_area_t moved(lv_area_t a, int32_t dx, int32_t dy) { return {a.x1 + dx, a.y1 + dy, a.x2 + dx, a.y2 + dy}; }

void grow(lv_area_t* acc, const lv_area_t& a) {
    if (lvx::empty(*acc)) {
        *acc = a;
        return;
    }
    acc->x1 = a.x1 < acc->x1 ? a.x1 : acc->x1;
    acc->y1 = a.y1 < acc->y1 ? a.y1 : acc->y1;
    acc->x2 = a.x2 > acc->x2 ? a.x2 : acc->x2;
    acc->y2 = a.y2 > acc->y2 ? a.y2 : acc->y2;
}

int32_t translate_x(lv_obj_t* obj) { return lv_obj_get_style_translate_x(obj, LV_PART_MAIN); }
int32_t translate_y(lv_obj_t* obj) { return lv_obj_get_style_translate_y(obj, LV_PART_MAIN); }

bool is_label(const lv_obj_t* obj) { return lv_obj_has_class(obj, &lv_label_class); }

// A list of rows that scroll into view when focused (the menus and lists of both displays).
bool has_focus_rows(const lv_obj_t* obj) {
    for (uint32_t i = 0; i < obj->child_cnt; i++)
        if (lv_obj_has_flag(obj->children[i], LV_OBJ_FLAG_SCROLL_ON_FOCUS)) return true;
    return false;
}

// A container that scrolls on purpose: a list whose rows scroll into view when focused, one that
// snaps, one scrolled away from its start, or one that shows its scrollbar. Its edge may cut what
// it holds.
bool scrolls(lv_obj_t* obj) {
    if (!lv_obj_has_flag(obj, LV_OBJ_FLAG_SCROLLABLE)) return false;
    if (obj->scroll_x || obj->scroll_y) return true;
    if (lv_obj_get_scroll_snap_y(obj) != LV_SCROLL_SNAP_NONE || lv_obj_get_scroll_snap_x(obj) != LV_SCROLL_SNAP_NONE) return true;
    if (has_focus_rows(obj)) return true;
    lv_area_t hor, ver;
    lv_obj_get_scrollbar_area(obj, &hor, &ver);
    return !lvx::empty(ver);
}

// The glyphs a label draws with ink (blank ones left out), at their places on the display once
// the translation (ox, oy) of it and its ancestors is applied; its content box moves with them.
bool label_glyphs(lv_obj_t* obj, int32_t ox, int32_t oy, LabelDraw& ld, Vec<PlacedGlyph>& out) {
    if (!label_draw_prepare(obj, ld)) return false;
    ld.box = moved(ld.box, ox, oy);
    auto add = [&out](const PlacedGlyph& p) {
        if (p.g.box_w && p.g.box_h) out.push_back(p);
    };
    text_glyphs(&ld.dsc, ld.box, ld.text, ld.lines.begin(), ld.lines.size(), nullptr, add);
    if (ld.second_copy) {
        ld.dsc.ofs_x += ld.second_dx;
        text_glyphs(&ld.dsc, ld.box, ld.text, ld.lines.begin(), ld.lines.size(), nullptr, add);
        ld.dsc.ofs_x -= ld.second_dx;
    }
    return true;
}

// The first text of an object's subtree, to name an object that has none of its own.
const char* text_in(lv_obj_t* obj) {
    if (is_label(obj)) return lv_label_get_text(obj);
    for (uint32_t i = 0; i < obj->child_cnt; i++)
        if (const char* t = text_in(obj->children[i])) return t;
    return nullptr;
}

// The area where an object and its subtree draw something (a background, a border, an image,
// text), within `clip` and the boxes of the subtree's own objects.
void ink_extent(lv_obj_t* obj, const lv_area_t& clip, int32_t ox, int32_t oy, lv_area_t* acc) {
    if (lv_obj_has_flag(obj, LV_OBJ_FLAG_HIDDEN)) return;
    ox += translate_x(obj);
    oy += translate_y(obj);
    const lv_area_t box = moved(obj->coords, ox, oy);
    lv_area_t vis;
    if (!lv_area_intersect(&vis, &clip, &box)) return;
    if (lv_obj_get_style_opa_recursive(obj, LV_PART_MAIN) == 0) return;
    const bool bg = lv_obj_get_style_bg_opa(obj, LV_PART_MAIN) > 0;
    const bool border = lv_obj_get_style_border_width(obj, LV_PART_MAIN) > 0 && lv_obj_get_style_border_opa(obj, LV_PART_MAIN) > 0;
    const bool image = lv_obj_has_class(obj, &lv_image_class) && lv_image_get_src(obj) && lv_obj_get_style_image_opa(obj, LV_PART_MAIN) > 0;
    if (bg || border || image) grow(acc, vis);
    if (is_label(obj)) {
        LabelDraw ld;
        Vec<PlacedGlyph> glyphs;
        if (label_glyphs(obj, ox, oy, ld, glyphs) && ld.dsc.opa) {
            for (const PlacedGlyph& p : glyphs) {
                lv_area_t gb = p.box(), in_box, shown;
                if (lv_area_intersect(&in_box, &gb, &ld.box) && lv_area_intersect(&shown, &in_box, &vis)) grow(acc, shown);
            }
        }
    }
    for (uint32_t i = 0; i < obj->child_cnt; i++) ink_extent(obj->children[i], vis, ox, oy, acc);
}

struct Ancestor {
    lv_obj_t* obj;
    lv_area_t box;
    bool scrolls;
};

class Walk {
public:
    Walk(lv_display_t* disp, const char* const* on_purpose, uint32_t on_purpose_count, LegibilityReport report, void* context)
            : disp_(disp), purpose_(on_purpose), purpose_count_(on_purpose_count), report_(report), context_(context) {
        screen_ = {0, 0, lv_display_get_horizontal_resolution(disp) - 1, lv_display_get_vertical_resolution(disp) - 1};
        const uint32_t pixels = uint32_t(w(screen_) * h(screen_));
        for (uint32_t i = 0; i < pixels; i++) owner_.push_back(0);
        for (uint32_t i = 0; i < on_purpose_count; i++) excused_.push_back(0);
    }

    uint32_t run() {
        lv_obj_t* roots[] = {lv_display_get_layer_bottom(disp_), lv_display_get_screen_active(disp_), lv_display_get_layer_top(disp_),
                             lv_display_get_layer_sys(disp_)};
        for (lv_obj_t* root : roots)
            if (root) visit(root, screen_, 0, 0);
        for (uint32_t i = 0; i < purpose_count_; i++) {
            if (!excused_[i])
                say(nullptr, purpose_[i],
                    "is said to be cut, scrolled or drawn with a missing glyph on purpose, but no label with this text is");
        }
        return count_;
    }

private:
    void visit(lv_obj_t* obj, const lv_area_t& clip, int32_t ox, int32_t oy) {
        if (lv_obj_has_flag(obj, LV_OBJ_FLAG_HIDDEN)) return;
        ox += translate_x(obj);
        oy += translate_y(obj);
        const lv_area_t box = moved(obj->coords, ox, oy);
        lv_area_t vis;
        const bool shown = lv_area_intersect(&vis, &clip, &box);
        if (shown) cover(obj, box, vis);
        if (shown && is_label(obj)) check_label(obj, vis, ox, oy);
        if (shown && (lv_obj_get_scroll_snap_y(obj) != LV_SCROLL_SNAP_NONE || lv_obj_get_scroll_snap_x(obj) != LV_SCROLL_SNAP_NONE ||
                      has_focus_rows(obj)))
            check_rows(obj, vis, ox, oy);
        stack_.push_back({obj, box, scrolls(obj)});
        for (uint32_t i = 0; i < obj->child_cnt; i++) visit(obj->children[i], shown ? vis : lv_area_t{0, 0, -1, -1}, ox, oy);
        stack_.erase(stack_.size() - 1);
    }

    // An opaque object (or one that dims what is beneath it to a tenth) hides the text drawn
    // before it where it covers it.
    void cover(lv_obj_t* obj, const lv_area_t& box, const lv_area_t& vis) {
        if (lv_obj_get_style_opa_recursive(obj, LV_PART_MAIN) != LV_OPA_COVER) return;
        if (lv_obj_get_style_blend_mode(obj, LV_PART_MAIN) != LV_BLEND_MODE_NORMAL) return;
        for (const Ancestor& a : stack_)
            if (lv_obj_get_style_blend_mode(a.obj, LV_PART_MAIN) != LV_BLEND_MODE_NORMAL) return;
        lv_area_t covered = {0, 0, -1, -1};
        if (lv_obj_get_style_bg_opa(obj, LV_PART_MAIN) >= kHidesBeneath) {
            const int32_t r = lv_obj_get_style_radius(obj, LV_PART_MAIN);
            const lv_area_t inner = {box.x1 + r, box.y1 + r, box.x2 - r, box.y2 - r};
            lv_area_intersect(&covered, &inner, &vis);
        } else if (lv_obj_has_class(obj, &lv_canvas_class) && lv_obj_get_style_image_opa(obj, LV_PART_MAIN) == LV_OPA_COVER) {
            const lv_draw_buf_t* buf = lv_canvas_get_draw_buf(obj);
            const lv_color_format_t cf = buf ? lv_color_format_t(buf->header.cf) : LV_COLOR_FORMAT_UNKNOWN;
            if (cf == LV_COLOR_FORMAT_RGB888 || cf == LV_COLOR_FORMAT_L8 || cf == LV_COLOR_FORMAT_XRGB8888) covered = vis;
        }
        for (int32_t y = covered.y1; y <= covered.y2; y++)
            for (int32_t x = covered.x1; x <= covered.x2; x++) owner_[uint32_t((y - screen_.y1) * w(screen_) + x - screen_.x1)] = 0;
    }

    bool declared(const char* text) {
        for (uint32_t i = 0; i < purpose_count_; i++) {
            if (std::strcmp(purpose_[i], text) == 0) {
                excused_[i] = 1;
                return true;
            }
        }
        return false;
    }

    void check_label(lv_obj_t* obj, const lv_area_t& vis, int32_t ox, int32_t oy) {
        LabelDraw ld;
        Vec<PlacedGlyph> glyphs;
        if (!label_glyphs(obj, ox, oy, ld, glyphs) || !ld.dsc.opa) return;
        const lv_area_t& own = ld.box;
        lv_area_t drawable;
        if (!lv_area_intersect(&drawable, &own, &vis)) return;
        const char* text = lv_label_get_text(obj);

        // A marquee scrolls whether or not its box shows glyphs at this moment (it may show
        // the gap between the text's two copies).
        const lv_label_long_mode_t mode = lv_label_get_long_mode(obj);
        int32_t text_w = 0;
        for (const TextLine& t : ld.lines) text_w = t.width > text_w ? t.width : text_w;
        const bool scroll_mode = mode == LV_LABEL_LONG_MODE_SCROLL || mode == LV_LABEL_LONG_MODE_SCROLL_CIRCULAR;
        const bool scrolling = scroll_mode && text_w > w(own);
        if (scrolling && !declared(text)) {
            say(obj, text, "scrolls: its text is %d px wide in a box of %d px (a scene that scrolls it on purpose says so)", int(text_w),
                int(w(own)));
        }

        bool shows = false;
        for (const PlacedGlyph& p : glyphs) {
            lv_area_t gb = p.box(), part;
            shows = shows || lv_area_intersect(&part, &gb, &drawable);
        }
        if (!shows) return;

        for (uint32_t i = 0; i < glyphs.size(); i++) {
            const PlacedGlyph& p = glyphs[i];
            bool first = true;
            for (uint32_t k = 0; k < i; k++) first = first && !(glyphs[k].g.is_placeholder && glyphs[k].cp == p.cp);
            if (p.g.is_placeholder && first && !declared(text)) {
                say(obj, text, "has no glyph for U+%04X in font %s", unsigned(p.cp), ld.font->name ? ld.font->name : "?");
            }
        }

        bool fits = true;
        for (const PlacedGlyph& p : glyphs) fits = fits && contains(own, p.box());
        if (!scrolling && !fits && !declared(text)) {
            const lv_area_t ext = extent(glyphs);
            say(obj, text, "does not fit its box: the text takes %d x %d px at (%d, %d), the box %d x %d at (%d, %d)", int(w(ext)),
                int(h(ext)), int(ext.x1), int(ext.y1), int(w(own)), int(h(own)), int(own.x1), int(own.y1));
        }

        if (mode == LV_LABEL_LONG_MODE_WRAP || mode == LV_LABEL_LONG_MODE_DOTS) {
            for (uint32_t li = 1; li < ld.lines.size(); li++) {
                const TextLine& prev = ld.lines[li - 1];
                const TextLine& cur = ld.lines[li];
                if (cur.start == 0 || prev.end != cur.start || ld.text[cur.start - 1] == '\n' ||
                    text_breaks_after(uint8_t(ld.text[cur.start - 1])))
                    continue;
                say(obj, text, "breaks a word across lines (\"%.*s\" / \"%.*s\")", int(prev.end - prev.start), ld.text + prev.start,
                    int(cur.end - cur.start), ld.text + cur.start);
                break;
            }
        }

        check_cut(obj, text, glyphs, own);
        check_overlap(obj, text, glyphs, drawable);
    }

    static lv_area_t extent(const Vec<PlacedGlyph>& glyphs) {
        lv_area_t acc = {0, 0, -1, -1};
        for (const PlacedGlyph& p : glyphs) grow(&acc, p.box());
        return acc;
    }

    // The text the label can draw (inside its own box) must pass every ancestor and the display,
    // or be cut by one that scrolls.
    void check_cut(lv_obj_t* obj, const char* text, const Vec<PlacedGlyph>& glyphs, const lv_area_t& own) {
        lv_area_t cut = {0, 0, -1, -1};
        const Ancestor* by = nullptr;
        bool off_display = false;
        for (const PlacedGlyph& p : glyphs) {
            lv_area_t gb = p.box();
            if (!lv_area_intersect(&gb, &gb, &own)) continue;
            for (uint32_t i = stack_.size(); i-- > 0 && !lvx::empty(gb);) {
                const Ancestor& a = stack_[i];
                if (!a.obj->parent || contains(a.box, gb)) continue;  // a screen or layer: the display's edge
                if (a.scrolls) {
                    if (!lv_area_intersect(&gb, &gb, &a.box)) gb = {0, 0, -1, -1};
                    continue;
                }
                if (!by) by = &a;
                if (by == &a) grow(&cut, gb);
                gb = {0, 0, -1, -1};
            }
            if (!lvx::empty(gb) && !contains(screen_, gb)) {
                off_display = true;
                if (!by) grow(&cut, gb);
            }
        }
        if (by) {
            char name[96];
            describe(by->obj, name, sizeof name);
            say(obj, text, "is cut off by %s: its text spans (%d, %d)-(%d, %d), that box (%d, %d)-(%d, %d)", name, int(cut.x1), int(cut.y1),
                int(cut.x2), int(cut.y2), int(by->box.x1), int(by->box.y1), int(by->box.x2), int(by->box.y2));
        } else if (off_display) {
            say(obj, text, "leaves the display: its text spans (%d, %d)-(%d, %d)", int(cut.x1), int(cut.y1), int(cut.x2), int(cut.y2));
        }
    }

    void check_overlap(lv_obj_t* obj, const char* text, const Vec<PlacedGlyph>& glyphs, const lv_area_t& drawable) {
        labels_.push_back(obj);
        const uint16_t me = uint16_t(labels_.size());
        for (const PlacedGlyph& p : glyphs) {
            const lv_area_t gb = p.box();
            lv_area_t c;
            if (!lv_area_intersect(&c, &gb, &drawable)) continue;
            const uint8_t* bits = lv_font_get_glyph_bitmap(&p.g);
            const uint32_t row_bytes = (p.g.box_w + 7u) / 8u;
            for (int32_t y = c.y1; y <= c.y2; y++) {
                for (int32_t x = c.x1; x <= c.x2; x++) {
                    const uint32_t bx = uint32_t(x - gb.x1), by = uint32_t(y - gb.y1);
                    if (!glyph_bit(p.g, bits ? bits + by * row_bytes : nullptr, bx, by)) continue;
                    uint16_t& o = owner_[uint32_t((y - screen_.y1) * w(screen_) + x - screen_.x1)];
                    if (o && o != me) {
                        const uint32_t pair = uint32_t(o) << 16 | me;
                        if (overlaps_.index_of(pair) < 0) {
                            overlaps_.push_back(pair);
                            lv_obj_t* other = labels_[o - 1u];
                            char name[96];
                            describe(other, name, sizeof name);
                            say(obj, text, "overlaps %s \"%s\" at (%d, %d)", name, lv_label_get_text(other), int(x), int(y));
                        }
                    }
                    o = me;
                }
            }
        }
    }

    // A list that snaps its focused row into place, or whose rows scroll into view when focused,
    // shows whole rows: each row whose drawn content it shows must show all of it.
    void check_rows(lv_obj_t* list, const lv_area_t& vis, int32_t ox, int32_t oy) {
        for (uint32_t i = 0; i < list->child_cnt; i++) {
            lv_obj_t* row = list->children[i];
            lv_area_t ink = {0, 0, -1, -1}, part;
            ink_extent(row, kEverywhere, ox, oy, &ink);
            if (lvx::empty(ink) || !lv_area_intersect(&part, &ink, &vis) || contains(vis, ink)) continue;
            const char* t = text_in(row);
            say(row, t ? t : "", "shows partly: %d of its %d rows of pixels, %d of its %d columns", int(h(part)), int(h(ink)), int(w(part)),
                int(w(ink)));
        }
    }

    // "<class> in <parent class> in <grandparent class>": the object and its nearest ancestors.
    static void describe(lv_obj_t* obj, char* out, size_t size) {
        size_t n = 0;
        int depth = 0;
        for (lv_obj_t* o = obj; o && o->parent && depth < 3 && n + 1 < size; o = o->parent, depth++) {
            const char* name = o->class_p && o->class_p->name ? o->class_p->name : "object";
            int k = std::snprintf(out + n, size - n, "%s%s", depth ? " in " : "", name);
            if (k < 0) break;
            n += size_t(k) < size - n ? size_t(k) : size - n - 1;
        }
        if (!n) std::snprintf(out, size, "%s", obj && obj->class_p && obj->class_p->name ? obj->class_p->name : "display");
    }

    __attribute__((format(printf, 4, 5))) void say(lv_obj_t* obj, const char* text, const char* fmt, ...) {
        char line[kLineMax];
        int n = 0;
        if (obj) {
            char name[96];
            describe(obj, name, sizeof name);
            n = std::snprintf(line, sizeof line, "%s \"%s\": ", name, text ? text : "");
        } else {
            n = std::snprintf(line, sizeof line, "\"%s\": ", text ? text : "");
        }
        if (n < 0) n = 0;
        if (size_t(n) >= sizeof line) n = int(sizeof line) - 1;
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(line + n, sizeof line - size_t(n), fmt, ap);
        va_end(ap);
        // One finding, one line: a text's line breaks are written as \n.
        char out[2 * kLineMax];
        size_t k = 0;
        for (const char* c = line; *c && k + 2 < sizeof out; c++) {
            if (*c == '\n') {
                out[k++] = '\\';
                out[k++] = 'n';
            } else {
                out[k++] = *c;
            }
        }
        out[k] = 0;
        count_++;
        if (report_) report_(out, context_);
    }

    lv_display_t* disp_;
    const char* const* purpose_;
    uint32_t purpose_count_;
    LegibilityReport report_;
    void* context_;
    lv_area_t screen_{};
    uint32_t count_ = 0;
    Vec<Ancestor> stack_;
    Vec<uint16_t> owner_;  // per display pixel: which label lit it last (index + 1), 0 for none
    Vec<lv_obj_t*> labels_;
    Vec<uint32_t> overlaps_;  // label pairs already reported
    Vec<uint8_t> excused_;    // per listed text: a label with it was excused
};

}  // namespace

uint32_t legibility_check(lv_display_t* disp, const char* const* on_purpose, uint32_t on_purpose_count, LegibilityReport report,
                          void* context) {
    LV_ASSERT_NULL(disp);
    Walk walk(disp, on_purpose, on_purpose_count, report, context);
    return walk.run();
}
