// Geometry: sizes (pixels, percentages of the parent's content box, content size, min/max),
// alignment, the flex layout, and the invalidation of object areas.
//
// A layout pass works per display and runs in two steps per tree: measure (sizes, bottom-up where
// a size follows the content) and place (coordinates, top-down, with the flex rules). Geometry
// read back is that of the last pass; a pass runs before every refresh and on
// lv_obj_update_layout when something changed since the last one.
//
// A pass does only what changed. A change marks the object (layout_inv) and the path above it
// (child_layout_inv). Measuring skips an unmarked object given the same parent box and imposed
// sizes as last time, keeping its sizes; what it measures it marks for placing (place_inv), and
// placing goes down only into those and into objects whose size changed, since an object that
// merely moved has taken its subtree along.
#include "lv_private.h"

using namespace lvx;

namespace {

struct Pads {
    int32_t l, r, t, b;
};

Pads pads_of(const lv_obj_t* obj) {
    return {lv_obj_get_style_pad_left(obj, LV_PART_MAIN), lv_obj_get_style_pad_right(obj, LV_PART_MAIN),
            lv_obj_get_style_pad_top(obj, LV_PART_MAIN), lv_obj_get_style_pad_bottom(obj, LV_PART_MAIN)};
}

int32_t resolve(int32_t v, int32_t base) { return lv_pct_to_px(v, base); }

bool is_flex(const lv_obj_t* obj) { return lv_obj_get_style_layout(obj, LV_PART_MAIN) == LV_LAYOUT_FLEX; }

bool laid_out(const lv_obj_t* c) { return !(c->flags & (LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_FLOATING)); }

bool flex_item(const lv_obj_t* c) { return !(c->flags & (LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_FLOATING | LV_OBJ_FLAG_IGNORE_LAYOUT)); }

int32_t clamp_len(const lv_obj_t* obj, int32_t v, int32_t base, bool width) {
    int32_t mx = resolve(width ? lv_obj_get_style_max_width(obj, LV_PART_MAIN) : lv_obj_get_style_max_height(obj, LV_PART_MAIN), base);
    int32_t mn = resolve(width ? lv_obj_get_style_min_width(obj, LV_PART_MAIN) : lv_obj_get_style_min_height(obj, LV_PART_MAIN), base);
    if (v > mx) v = mx;
    if (v < mn) v = mn;  // min wins over max, as in CSS
    return v < 0 ? 0 : v;
}

bool depends_on_parent(const lv_obj_t* c, bool width) {
    int32_t s = width ? lv_obj_get_style_width(c, LV_PART_MAIN) : lv_obj_get_style_height(c, LV_PART_MAIN);
    int32_t mn = width ? lv_obj_get_style_min_width(c, LV_PART_MAIN) : lv_obj_get_style_min_height(c, LV_PART_MAIN);
    int32_t mx = width ? lv_obj_get_style_max_width(c, LV_PART_MAIN) : lv_obj_get_style_max_height(c, LV_PART_MAIN);
    return (LV_COORD_IS_PCT(s) && s != LV_SIZE_CONTENT) || LV_COORD_IS_PCT(mn) || (LV_COORD_IS_PCT(mx) && mx != LV_COORD_MAX);
}

// The extent of the children along one axis, measured from the content box's start, without the
// object's own padding. Children sized in percent of this very extent do not count.
int32_t children_extent(const lv_obj_t* obj, bool width) {
    int32_t ext = 0;
    if (is_flex(obj)) {
        bool col = lv_obj_get_style_flex_flow(obj, LV_PART_MAIN) & LV_FLEX_COLUMN;
        bool main_axis = width != col;
        int32_t gap = col ? lv_obj_get_style_pad_row(obj, LV_PART_MAIN) : lv_obj_get_style_pad_column(obj, LV_PART_MAIN);
        uint32_t n = 0;
        for (uint32_t i = 0; i < obj->child_cnt; i++) {
            const lv_obj_t* c = obj->children[i];
            if (!flex_item(c) || depends_on_parent(c, width)) continue;
            int32_t outer =
                width ? c->layout_w + lv_obj_get_style_margin_left(c, LV_PART_MAIN) + lv_obj_get_style_margin_right(c, LV_PART_MAIN)
                      : c->layout_h + lv_obj_get_style_margin_top(c, LV_PART_MAIN) + lv_obj_get_style_margin_bottom(c, LV_PART_MAIN);
            if (main_axis) {
                ext += outer + (n ? gap : 0);
            } else if (outer > ext) {
                ext = outer;
            }
            n++;
        }
        return ext;
    }
    for (uint32_t i = 0; i < obj->child_cnt; i++) {
        const lv_obj_t* c = obj->children[i];
        if (!laid_out(c) || depends_on_parent(c, width)) continue;
        lv_align_t al = lv_obj_get_style_align(c, LV_PART_MAIN);
        bool at_start = width ? (al == LV_ALIGN_DEFAULT || al == LV_ALIGN_TOP_LEFT || al == LV_ALIGN_LEFT_MID || al == LV_ALIGN_BOTTOM_LEFT)
                              : (al == LV_ALIGN_DEFAULT || al == LV_ALIGN_TOP_LEFT || al == LV_ALIGN_TOP_MID || al == LV_ALIGN_TOP_RIGHT);
        int32_t size = width ? c->layout_w : c->layout_h;
        int32_t m1 = width ? lv_obj_get_style_margin_left(c, LV_PART_MAIN) : lv_obj_get_style_margin_top(c, LV_PART_MAIN);
        int32_t m2 = width ? lv_obj_get_style_margin_right(c, LV_PART_MAIN) : lv_obj_get_style_margin_bottom(c, LV_PART_MAIN);
        int32_t far;
        if (at_start) {
            int32_t ofs = width ? lv_obj_get_style_x(c, LV_PART_MAIN) : lv_obj_get_style_y(c, LV_PART_MAIN);
            if (LV_COORD_IS_PCT(ofs) || ofs < 0) ofs = 0;
            far = ofs + size + m2;
        } else {
            far = m1 + size + m2;
        }
        if (far > ext) ext = far;
    }
    return ext;
}

uint32_t measure_count;  // objects measured so far (the benchmark's figure)

void measure(lv_obj_t* obj, int32_t pw, int32_t ph, int32_t force_w, int32_t force_h);

int32_t content_len(int32_t len, int32_t a, int32_t b) { return len - a - b > 0 ? len - a - b : 0; }

// Gives the grow items of a flex container of content box cw x ch their share of the free space
// on the main axis (the last one takes the remainder) and measures them at it. Returns the space
// left free after all items (negative when they overflow).
int32_t flex_grow(lv_obj_t* obj, int32_t cw, int32_t ch) {
    bool col = lv_obj_get_style_flex_flow(obj, LV_PART_MAIN) & LV_FLEX_COLUMN;
    int32_t gap = col ? lv_obj_get_style_pad_row(obj, LV_PART_MAIN) : lv_obj_get_style_pad_column(obj, LV_PART_MAIN);
    int32_t main_size = col ? ch : cw;
    auto margins = [col](const lv_obj_t* c) {
        return col ? lv_obj_get_style_margin_top(c, LV_PART_MAIN) + lv_obj_get_style_margin_bottom(c, LV_PART_MAIN)
                   : lv_obj_get_style_margin_left(c, LV_PART_MAIN) + lv_obj_get_style_margin_right(c, LV_PART_MAIN);
    };
    auto main_len = [col](const lv_obj_t* c) { return col ? c->layout_h : c->layout_w; };
    int32_t n = 0, fixed = 0;
    uint32_t total_grow = 0;
    lv_obj_t* last_grow = nullptr;
    for (uint32_t i = 0; i < obj->child_cnt; i++) {
        lv_obj_t* c = obj->children[i];
        if (!flex_item(c)) continue;
        uint8_t grow = lv_obj_get_style_flex_grow(c, LV_PART_MAIN);
        fixed += margins(c) + (grow ? 0 : main_len(c));
        total_grow += grow;
        if (grow) last_grow = c;
        n++;
    }
    if (n == 0) return main_size;
    int32_t free = main_size - fixed - gap * (n - 1);
    if (!total_grow) return free;
    int32_t share_left = free > 0 ? free : 0;
    int32_t used = 0;
    free = main_size - gap * (n - 1);
    for (uint32_t i = 0; i < obj->child_cnt; i++) {
        lv_obj_t* c = obj->children[i];
        if (!flex_item(c)) continue;
        uint8_t grow = lv_obj_get_style_flex_grow(c, LV_PART_MAIN);
        if (grow) {
            int32_t len = c == last_grow ? share_left - used : int32_t(int64_t(share_left) * grow / total_grow);
            used += len;
            len = clamp_len(c, len, main_size, !col);
            if (col) {
                measure(c, cw, ch, -1, len);
            } else {
                measure(c, cw, ch, len, -1);
            }
        }
        free -= margins(c) + main_len(c);
    }
    return free;
}

// Sizes obj (and its subtree) for a parent content box of pw x ph. force_w / force_h >= 0 give the
// size the flex layout decided (grow).
void measure(lv_obj_t* obj, int32_t pw, int32_t ph, int32_t force_w, int32_t force_h) {
    // Nothing of its own or below it changed, and it is given what it was given (a parent box that
    // differs only where the object does not depend on it counts as the same): its sizes stand.
    if (!obj->layout_inv && !obj->child_layout_inv && obj->measured_fw == force_w && obj->measured_fh == force_h &&
        (obj->measured_pw == pw || !depends_on_parent(obj, true)) && (obj->measured_ph == ph || !depends_on_parent(obj, false)))
        return;
    measure_count++;
    obj->measured_pw = pw;
    obj->measured_ph = ph;
    obj->measured_fw = force_w;
    obj->measured_fh = force_h;
    obj->w_layout = force_w >= 0;
    obj->h_layout = force_h >= 0;
    int32_t ws = force_w >= 0 ? force_w : lv_obj_get_style_width(obj, LV_PART_MAIN);
    int32_t hs = force_h >= 0 ? force_h : lv_obj_get_style_height(obj, LV_PART_MAIN);
    bool wc = force_w < 0 && ws == LV_SIZE_CONTENT;
    bool hc = force_h < 0 && hs == LV_SIZE_CONTENT;
    int32_t w = wc ? 0 : (force_w >= 0 ? force_w : clamp_len(obj, resolve(ws, pw), pw, true));
    int32_t h = hc ? 0 : (force_h >= 0 ? force_h : clamp_len(obj, resolve(hs, ph), ph, false));
    Pads p = pads_of(obj);
    auto content = content_len;
    // With its main size known, a flex container gives its grow items their sizes here, so that
    // what they become at it (a label wrapping at the width it grew to) counts in its own size.
    bool col = is_flex(obj) && (lv_obj_get_style_flex_flow(obj, LV_PART_MAIN) & LV_FLEX_COLUMN);
    bool grows_here = is_flex(obj) && !(col ? hc : wc);
    auto grown = [grows_here](const lv_obj_t* c) { return grows_here && flex_item(c) && lv_obj_get_style_flex_grow(c, LV_PART_MAIN); };
    for (uint32_t i = 0; i < obj->child_cnt; i++) {
        lv_obj_t* c = obj->children[i];
        if (!(c->flags & LV_OBJ_FLAG_HIDDEN) && !grown(c)) measure(c, content(w, p.l, p.r), content(h, p.t, p.b), -1, -1);
    }
    if (grows_here) flex_grow(obj, content(w, p.l, p.r), content(h, p.t, p.b));
    if (wc || hc) {
        // Widgets with a size of their own (label text, image pixels) report it here.
        // A widget that wraps (a label of fixed width) reads the width fixed so far.
        obj->layout_w = w;
        obj->layout_h = h;
        lv_point_t self{0, 0};
        lv_obj_send_event(obj, LV_EVENT_GET_SELF_SIZE, &self);
        if (wc) {
            int32_t ext = children_extent(obj, true);
            w = clamp_len(obj, (ext > self.x ? ext : self.x) + p.l + p.r, pw, true);
        }
        if (hc) {
            int32_t ext = children_extent(obj, false);
            h = clamp_len(obj, (ext > self.y ? ext : self.y) + p.t + p.b, ph, false);
        }
        for (uint32_t i = 0; i < obj->child_cnt; i++) {
            lv_obj_t* c = obj->children[i];
            if ((c->flags & LV_OBJ_FLAG_HIDDEN) || grown(c)) continue;
            if ((wc && depends_on_parent(c, true)) || (hc && depends_on_parent(c, false)))
                measure(c, content(w, p.l, p.r), content(h, p.t, p.b), -1, -1);
        }
        if (grows_here) flex_grow(obj, content(w, p.l, p.r), content(h, p.t, p.b));  // the cross size is known now
    }
    obj->layout_w = w;
    obj->layout_h = h;
    // Measured: another measure in this pass with the same givens stands, and the place step
    // comes down to it.
    obj->layout_inv = 0;
    obj->child_layout_inv = 0;
    obj->place_inv = 1;
}

struct SizeChange {
    lv_obj_t* obj;
    lv_area_t old;
};

struct Pass {
    Vec<SizeChange> size_changes;
};

// Queues where `area` (in the layout coordinates of obj's subtree) is drawn: moved by the
// translation of obj and of each ancestor, as the drawing moves it, and clipped by the drawn area
// of every ancestor (and of obj itself when clip_self).
void invalidate_drawn(const lv_obj_t* obj, lv_area_t area, bool clip_self) {
    lv_obj_t* root = obj_root(obj);
    lv_display_t* d = root ? root->disp : nullptr;
    if (!d) return;
    if (root != d->screen_active && root != d->bottom_layer && root != d->top_layer && root != d->sys_layer) return;
    int32_t tx = 0, ty = 0;
    for (const lv_obj_t* o = obj; o; o = o->parent) {
        if (o->flags & LV_OBJ_FLAG_HIDDEN) return;
        tx += lv_obj_get_style_translate_x(o, LV_PART_MAIN);
        ty += lv_obj_get_style_translate_y(o, LV_PART_MAIN);
    }
    area = {area.x1 + tx, area.y1 + ty, area.x2 + tx, area.y2 + ty};
    for (const lv_obj_t* o = obj; o; o = o->parent) {
        if (o != obj || clip_self) {
            lv_area_t drawn = {o->coords.x1 + tx, o->coords.y1 + ty, o->coords.x2 + tx, o->coords.y2 + ty};
            if (!lv_area_intersect(&area, &area, &drawn)) return;
        }
        tx -= lv_obj_get_style_translate_x(o, LV_PART_MAIN);
        ty -= lv_obj_get_style_translate_y(o, LV_PART_MAIN);
    }
    lv_display_invalidate_area(d, &area);
}

void set_coords(Pass& pass, lv_obj_t* obj, int32_t x, int32_t y) {
    lv_area_t next = {x, y, x + obj->layout_w - 1, y + obj->layout_h - 1};
    lv_area_t old = obj->coords;
    if (std::memcmp(&next, &old, sizeof next) == 0) return;
    invalidate_drawn(obj, old, false);
    // Moving an object moves its subtree; the children's own pass then corrects them.
    obj_move_children_by(obj, next.x1 - old.x1, next.y1 - old.y1);
    obj->coords = next;
    lv_obj_invalidate(obj);
    if (w(next) != w(old) || h(next) != h(old)) {
        pass.size_changes.push_back({obj, old});
        obj->place_inv = 1;  // its children are placed in a box of another size
    }
}

void place_children(Pass& pass, lv_obj_t* obj);

void flex_place(Pass& pass, lv_obj_t* obj, const Pads& p, int32_t cx, int32_t cy, int32_t cw, int32_t ch) {
    bool col = lv_obj_get_style_flex_flow(obj, LV_PART_MAIN) & LV_FLEX_COLUMN;
    int32_t gap = col ? lv_obj_get_style_pad_row(obj, LV_PART_MAIN) : lv_obj_get_style_pad_column(obj, LV_PART_MAIN);
    lv_flex_align_t main_place = lv_obj_get_style_flex_main_place(obj, LV_PART_MAIN);
    lv_flex_align_t cross_place = lv_obj_get_style_flex_cross_place(obj, LV_PART_MAIN);
    int32_t track = col ? cw : ch;
    (void)p;

    auto m_start = [col](const lv_obj_t* c) {
        return col ? lv_obj_get_style_margin_top(c, LV_PART_MAIN) : lv_obj_get_style_margin_left(c, LV_PART_MAIN);
    };
    auto m_end = [col](const lv_obj_t* c) {
        return col ? lv_obj_get_style_margin_bottom(c, LV_PART_MAIN) : lv_obj_get_style_margin_right(c, LV_PART_MAIN);
    };
    auto c_start = [col](const lv_obj_t* c) {
        return col ? lv_obj_get_style_margin_left(c, LV_PART_MAIN) : lv_obj_get_style_margin_top(c, LV_PART_MAIN);
    };
    auto c_end = [col](const lv_obj_t* c) {
        return col ? lv_obj_get_style_margin_right(c, LV_PART_MAIN) : lv_obj_get_style_margin_bottom(c, LV_PART_MAIN);
    };
    auto main_len = [col](const lv_obj_t* c) { return col ? c->layout_h : c->layout_w; };
    auto cross_len = [col](const lv_obj_t* c) { return col ? c->layout_w : c->layout_h; };

    int32_t n = 0;
    for (uint32_t i = 0; i < obj->child_cnt; i++) n += flex_item(obj->children[i]);
    if (n == 0) return;
    int32_t free = flex_grow(obj, cw, ch);  // the sizes were measured already: found again at once

    int32_t pos = 0, extra = 0;
    switch (main_place) {
        case LV_FLEX_ALIGN_END:
            pos = free;
            break;
        case LV_FLEX_ALIGN_CENTER:
            pos = free / 2;
            break;
        case LV_FLEX_ALIGN_SPACE_BETWEEN:
            // Without room to share (or with one item) this is START, as in CSS.
            if (n > 1 && free > 0) extra = free / (n - 1);
            break;
        case LV_FLEX_ALIGN_SPACE_EVENLY:
            if (free > 0) {
                extra = free / (n + 1);
                pos = extra;
            } else {
                pos = free / 2;
            }
            break;
        case LV_FLEX_ALIGN_SPACE_AROUND:
            if (free > 0) {
                extra = free / n;
                pos = extra / 2;
            } else {
                pos = free / 2;
            }
            break;
        default:
            break;
    }

    for (uint32_t i = 0; i < obj->child_cnt; i++) {
        lv_obj_t* c = obj->children[i];
        if (!flex_item(c)) continue;
        int32_t outer_cross = c_start(c) + cross_len(c) + c_end(c);
        int32_t cpos = 0;
        if (cross_place == LV_FLEX_ALIGN_END) cpos = track - outer_cross;
        if (cross_place == LV_FLEX_ALIGN_CENTER) cpos = (track - outer_cross) / 2;
        int32_t main_coord = pos + m_start(c);
        int32_t cross_coord = cpos + c_start(c);
        if (col) {
            set_coords(pass, c, cx + cross_coord, cy + main_coord);
        } else {
            set_coords(pass, c, cx + main_coord, cy + cross_coord);
        }
        pos += m_start(c) + main_len(c) + m_end(c) + gap + extra;
    }
}

void align_child(Pass& pass, lv_obj_t* c, int32_t cx, int32_t cy, int32_t cw, int32_t ch) {
    int32_t cwid = c->layout_w, chei = c->layout_h;
    int32_t bx = 0, by = 0;
    switch (lv_obj_get_style_align(c, LV_PART_MAIN)) {
        case LV_ALIGN_TOP_MID:
            bx = (cw - cwid) / 2;
            break;
        case LV_ALIGN_TOP_RIGHT:
            bx = cw - cwid;
            break;
        case LV_ALIGN_BOTTOM_LEFT:
            by = ch - chei;
            break;
        case LV_ALIGN_BOTTOM_MID:
            bx = (cw - cwid) / 2;
            by = ch - chei;
            break;
        case LV_ALIGN_BOTTOM_RIGHT:
            bx = cw - cwid;
            by = ch - chei;
            break;
        case LV_ALIGN_LEFT_MID:
            by = (ch - chei) / 2;
            break;
        case LV_ALIGN_RIGHT_MID:
            bx = cw - cwid;
            by = (ch - chei) / 2;
            break;
        case LV_ALIGN_CENTER:
            bx = (cw - cwid) / 2;
            by = (ch - chei) / 2;
            break;
        default:  // DEFAULT and TOP_LEFT
            break;
    }
    int32_t x = resolve(lv_obj_get_style_x(c, LV_PART_MAIN), cw);
    int32_t y = resolve(lv_obj_get_style_y(c, LV_PART_MAIN), ch);
    set_coords(pass, c, cx + bx + x, cy + by + y);
}

void place_children(Pass& pass, lv_obj_t* obj) {
    obj->place_inv = 0;
    if (obj->child_cnt == 0) return;
    Pads p = pads_of(obj);
    int32_t cw = w(obj->coords) - p.l - p.r;
    int32_t ch = h(obj->coords) - p.t - p.b;
    if (cw < 0) cw = 0;
    if (ch < 0) ch = 0;
    // Children sit in the content box, shifted by the scroll.
    int32_t cx = obj->coords.x1 + p.l - obj->scroll_x;
    int32_t cy = obj->coords.y1 + p.t - obj->scroll_y;
    bool flex = is_flex(obj);
    if (flex) flex_place(pass, obj, p, cx, cy, cw, ch);
    for (uint32_t i = 0; i < obj->child_cnt; i++) {
        lv_obj_t* c = obj->children[i];
        if (c->flags & LV_OBJ_FLAG_HIDDEN) continue;
        if (!flex || !flex_item(c)) align_child(pass, c, cx, cy, cw, ch);
    }
    for (uint32_t i = 0; i < obj->child_cnt; i++) {
        lv_obj_t* c = obj->children[i];
        if (!(c->flags & LV_OBJ_FLAG_HIDDEN) && c->place_inv) place_children(pass, c);
    }
}

void layout_root(Pass& pass, lv_obj_t* root, lv_display_t* d) {
    root->layout_inv = 0;
    root->child_layout_inv = 0;
    root->coords = {0, 0, d->hor_res - 1, d->ver_res - 1};
    root->layout_w = d->hor_res;
    root->layout_h = d->ver_res;
    Pads p = pads_of(root);
    int32_t cw = d->hor_res - p.l - p.r, ch = d->ver_res - p.t - p.b;
    for (uint32_t i = 0; i < root->child_cnt; i++) {
        lv_obj_t* c = root->children[i];
        if (!(c->flags & LV_OBJ_FLAG_HIDDEN)) measure(c, cw > 0 ? cw : 0, ch > 0 ? ch : 0, -1, -1);
    }
    place_children(pass, root);
}

}  // namespace

namespace lvx {

void display_layout(lv_display_t* d) {
    // Size-change handlers may restyle (a label widget resizing its inner label); a few rounds
    // settle that, and a handler that keeps changing sizes cannot hang the refresh.
    for (int round = 0; round < 4 && d->layout_dirty; round++) {
        d->layout_dirty = false;
        Pass pass;
        for (uint32_t i = 0; i < d->screens.size(); i++) {
            lv_obj_t* root = d->screens[i];
            if (root->layout_inv || root->child_layout_inv) layout_root(pass, root, d);
        }
        // A handler may delete objects; after the first deletion each one is checked.
        uint32_t deletions = g().delete_count;
        for (const SizeChange& sc : pass.size_changes) {
            lv_area_t old = sc.old;
            if (deletions == g().delete_count || lv_obj_is_valid(sc.obj)) lv_obj_send_event(sc.obj, LV_EVENT_SIZE_CHANGED, &old);
        }
    }
}

uint32_t layout_measured_objects() { return measure_count; }

}  // namespace lvx

extern "C" {

void lv_obj_set_pos(lv_obj_t* obj, int32_t x, int32_t y) {
    lv_obj_set_style_x(obj, x, LV_PART_MAIN);
    lv_obj_set_style_y(obj, y, LV_PART_MAIN);
}
void lv_obj_set_x(lv_obj_t* obj, int32_t x) { lv_obj_set_style_x(obj, x, LV_PART_MAIN); }
void lv_obj_set_y(lv_obj_t* obj, int32_t y) { lv_obj_set_style_y(obj, y, LV_PART_MAIN); }
void lv_obj_set_size(lv_obj_t* obj, int32_t w_, int32_t h_) {
    lv_obj_set_style_width(obj, w_, LV_PART_MAIN);
    lv_obj_set_style_height(obj, h_, LV_PART_MAIN);
}
void lv_obj_set_width(lv_obj_t* obj, int32_t w_) { lv_obj_set_style_width(obj, w_, LV_PART_MAIN); }
void lv_obj_set_height(lv_obj_t* obj, int32_t h_) { lv_obj_set_style_height(obj, h_, LV_PART_MAIN); }
void lv_obj_set_align(lv_obj_t* obj, lv_align_t align) { lv_obj_set_style_align(obj, align, LV_PART_MAIN); }
void lv_obj_align(lv_obj_t* obj, lv_align_t align, int32_t x_ofs, int32_t y_ofs) {
    lv_obj_set_style_align(obj, align, LV_PART_MAIN);
    lv_obj_set_pos(obj, x_ofs, y_ofs);
}
void lv_obj_center(lv_obj_t* obj) { lv_obj_align(obj, LV_ALIGN_CENTER, 0, 0); }
void lv_obj_set_layout(lv_obj_t* obj, uint32_t layout) { lv_obj_set_style_layout(obj, uint16_t(layout), LV_PART_MAIN); }
void lv_obj_set_flex_flow(lv_obj_t* obj, lv_flex_flow_t flow) { lv_obj_set_style_flex_flow(obj, flow, LV_PART_MAIN); }
void lv_obj_set_flex_align(lv_obj_t* obj, lv_flex_align_t main_place, lv_flex_align_t cross_place, lv_flex_align_t track_cross_place) {
    lv_obj_set_style_flex_main_place(obj, main_place, LV_PART_MAIN);
    lv_obj_set_style_flex_cross_place(obj, cross_place, LV_PART_MAIN);
    lv_obj_set_style_flex_track_place(obj, track_cross_place, LV_PART_MAIN);
}
void lv_obj_set_flex_grow(lv_obj_t* obj, uint8_t grow) { lv_obj_set_style_flex_grow(obj, grow, LV_PART_MAIN); }

void lv_obj_update_layout(const lv_obj_t* obj) {
    lv_display_t* d = obj_display(obj);
    if (d && d->layout_dirty) display_layout(d);
}

void lv_obj_mark_layout_as_dirty(lv_obj_t* obj) {
    LV_ASSERT_OBJ(obj, &lv_obj_class);
    obj->layout_inv = 1;
    // The path up is marked until it meets a mark already there.
    for (lv_obj_t* p = obj->parent; p && !p->child_layout_inv; p = p->parent) p->child_layout_inv = 1;
    if (lv_display_t* d = obj_display(obj)) d->layout_dirty = true;
}

void lv_obj_get_coords(const lv_obj_t* obj, lv_area_t* coords) { *coords = obj->coords; }

int32_t lv_obj_get_x(const lv_obj_t* obj) {
    if (!obj->parent) return obj->coords.x1;
    return obj->coords.x1 - obj->parent->coords.x1 + obj->parent->scroll_x - lv_obj_get_style_pad_left(obj->parent, LV_PART_MAIN);
}
int32_t lv_obj_get_y(const lv_obj_t* obj) {
    if (!obj->parent) return obj->coords.y1;
    return obj->coords.y1 - obj->parent->coords.y1 + obj->parent->scroll_y - lv_obj_get_style_pad_top(obj->parent, LV_PART_MAIN);
}
int32_t lv_obj_get_x2(const lv_obj_t* obj) { return lv_obj_get_x(obj) + lv_obj_get_width(obj); }
int32_t lv_obj_get_y2(const lv_obj_t* obj) { return lv_obj_get_y(obj) + lv_obj_get_height(obj); }
int32_t lv_obj_get_width(const lv_obj_t* obj) { return w(obj->coords); }
int32_t lv_obj_get_height(const lv_obj_t* obj) { return h(obj->coords); }
int32_t lv_obj_get_content_width(const lv_obj_t* obj) {
    return w(obj->coords) - lv_obj_get_style_pad_left(obj, LV_PART_MAIN) - lv_obj_get_style_pad_right(obj, LV_PART_MAIN);
}
int32_t lv_obj_get_content_height(const lv_obj_t* obj) {
    return h(obj->coords) - lv_obj_get_style_pad_top(obj, LV_PART_MAIN) - lv_obj_get_style_pad_bottom(obj, LV_PART_MAIN);
}
void lv_obj_get_content_coords(const lv_obj_t* obj, lv_area_t* area) {
    Pads p = pads_of(obj);
    *area = {obj->coords.x1 + p.l, obj->coords.y1 + p.t, obj->coords.x2 - p.r, obj->coords.y2 - p.b};
}

void lv_obj_invalidate_area(const lv_obj_t* obj, const lv_area_t* area) { invalidate_drawn(obj, *area, true); }
void lv_obj_invalidate(const lv_obj_t* obj) {
    if (obj) invalidate_drawn(obj, obj->coords, true);
}

bool lv_obj_is_visible(const lv_obj_t* obj) {
    lv_area_t a = obj->coords;
    for (const lv_obj_t* o = obj; o; o = o->parent) {
        if (o->flags & LV_OBJ_FLAG_HIDDEN) return false;
        if (!lv_area_intersect(&a, &a, &o->coords)) return false;
    }
    return true;
}

}  // extern "C"
