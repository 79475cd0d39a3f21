// Scrolling (ranges, bounded and unbounded moves, snap, scroll to view, animated scrolls, the
// scrollbar's geometry) and focus groups.
//
// scroll_y >= 0 means the content has moved up by that many pixels; scrolling moves the
// descendants' coordinates at once, so geometry read back is current without a layout pass.
#include "lv_private.h"

using namespace lvx;

namespace {

constexpr int32_t kScrollAnimMin = LV_SCROLL_ANIM_TIME_MIN;
constexpr int32_t kScrollAnimMax = LV_SCROLL_ANIM_TIME_MAX;

int32_t clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

void scroll_set(lv_obj_t* obj, int32_t sx, int32_t sy) {
    int32_t dx = sx - obj->scroll_x, dy = sy - obj->scroll_y;
    if (!dx && !dy) return;
    obj->scroll_x = sx;
    obj->scroll_y = sy;
    obj_move_children_by(obj, -dx, -dy);
    lv_obj_invalidate(obj);
    lv_obj_send_event(obj, LV_EVENT_SCROLL, nullptr);
}

void scroll_anim_x(void* var, int32_t v) {
    auto* obj = static_cast<lv_obj_t*>(var);
    scroll_set(obj, v, obj->scroll_y);
}
void scroll_anim_y(void* var, int32_t v) {
    auto* obj = static_cast<lv_obj_t*>(var);
    scroll_set(obj, obj->scroll_x, v);
}
void scroll_anim_done(lv_anim_t* a) { lv_obj_send_event(static_cast<lv_obj_t*>(a->var), LV_EVENT_SCROLL_END, nullptr); }

// Moves one axis to an absolute scroll position, animated or not. Animated scrolls ease out over
// a time that grows with the distance; the SCROLL_BEGIN handler may change it (0: at once) or add
// a delay.
void scroll_axis_to(lv_obj_t* obj, bool vertical, int32_t target, lv_anim_enable_t anim_en) {
    int32_t cur = vertical ? obj->scroll_y : obj->scroll_x;
    lv_anim_exec_xcb_t exec = vertical ? scroll_anim_y : scroll_anim_x;
    if (target == cur && !lv_anim_get(obj, exec)) return;
    if (anim_en == LV_ANIM_OFF) {
        lv_anim_delete(obj, exec);
        exec(obj, target);
        return;
    }
    lv_display_t* d = obj_display(obj);
    int32_t res = d ? (vertical ? d->ver_res : d->hor_res) : 1;
    int32_t dist = target > cur ? target - cur : cur - target;
    lv_anim_t a;
    lv_anim_init(&a);
    lv_anim_set_var(&a, obj);
    lv_anim_set_exec_cb(&a, exec);
    lv_anim_set_values(&a, cur, target);
    lv_anim_set_duration(&a, uint32_t(clamp(int32_t(int64_t(dist) * 1000 / (res > 0 ? res : 1)), kScrollAnimMin, kScrollAnimMax)));
    lv_anim_set_path_cb(&a, lv_anim_path_ease_out);
    lv_anim_set_completed_cb(&a, scroll_anim_done);
    lv_obj_send_event(obj, LV_EVENT_SCROLL_BEGIN, &a);
    if (a.duration == 0 && a.act_time == 0) {
        // Lists ask for no animation this way; applying it now keeps the geometry current.
        lv_anim_delete(obj, exec);
        exec(obj, target);
        lv_obj_send_event(obj, LV_EVENT_SCROLL_END, nullptr);
        return;
    }
    lv_anim_start(&a);
}

void scroll_to_abs(lv_obj_t* obj, int32_t x, int32_t y, lv_anim_enable_t anim_en) {
    scroll_axis_to(obj, false, x, anim_en);
    scroll_axis_to(obj, true, y, anim_en);
}

// How far the content reaches past the object's own box, along one axis: the furthest child edge
// (with its margin) plus the padding, minus the object's size.
int32_t scroll_max(lv_obj_t* obj, bool vertical) {
    int32_t far = 0;
    for (uint32_t i = 0; i < obj->child_cnt; i++) {
        const lv_obj_t* c = obj->children[i];
        if (c->flags & (LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_FLOATING)) continue;
        int32_t e = vertical ? c->coords.y2 + 1 - obj->coords.y1 + obj->scroll_y + lv_obj_get_style_margin_bottom(c, LV_PART_MAIN)
                             : c->coords.x2 + 1 - obj->coords.x1 + obj->scroll_x + lv_obj_get_style_margin_right(c, LV_PART_MAIN);
        if (e > far) far = e;
    }
    lv_point_t self{0, 0};
    lv_obj_send_event(obj, LV_EVENT_GET_SELF_SIZE, &self);
    int32_t self_far =
        vertical ? self.y + lv_obj_get_style_pad_top(obj, LV_PART_MAIN) : self.x + lv_obj_get_style_pad_left(obj, LV_PART_MAIN);
    if (self_far > far) far = self_far;
    far += vertical ? lv_obj_get_style_pad_bottom(obj, LV_PART_MAIN) : lv_obj_get_style_pad_right(obj, LV_PART_MAIN);
    int32_t range = far - (vertical ? h(obj->coords) : w(obj->coords));
    return range > 0 ? range : 0;
}

// The scroll change along one axis that brings [a1, a2] into the view [v1, v2] of the parent.
int32_t view_delta(int32_t a1, int32_t a2, int32_t v1, int32_t v2, lv_scroll_snap_t snap) {
    switch (snap) {
        case LV_SCROLL_SNAP_START:
            return a1 - v1;
        case LV_SCROLL_SNAP_END:
            return a2 - v2;
        case LV_SCROLL_SNAP_CENTER:
            return a1 + (a2 - a1) / 2 - (v1 + (v2 - v1) / 2);  // stable for negative coordinates
        default:
            if (a1 < v1 || a2 - a1 > v2 - v1) return a1 - v1;  // a child too tall shows its top
            if (a2 > v2) return a2 - v2;
            return 0;
    }
}

}  // namespace

namespace lvx {
int32_t scroll_max_y(lv_obj_t* obj) { return scroll_max(obj, true); }
int32_t scroll_max_x(lv_obj_t* obj) { return scroll_max(obj, false); }
}  // namespace lvx

extern "C" {

void lv_obj_set_scrollbar_mode(lv_obj_t* obj, lv_scrollbar_mode_t mode) {
    if (obj->scrollbar_mode == mode) return;
    obj->scrollbar_mode = mode;
    lv_obj_invalidate(obj);
}
lv_scrollbar_mode_t lv_obj_get_scrollbar_mode(const lv_obj_t* obj) { return obj->scrollbar_mode; }
void lv_obj_set_scroll_snap_x(lv_obj_t* obj, lv_scroll_snap_t align) { obj->scroll_snap_x = align; }
void lv_obj_set_scroll_snap_y(lv_obj_t* obj, lv_scroll_snap_t align) { obj->scroll_snap_y = align; }
lv_scroll_snap_t lv_obj_get_scroll_snap_x(const lv_obj_t* obj) { return obj->scroll_snap_x; }
lv_scroll_snap_t lv_obj_get_scroll_snap_y(const lv_obj_t* obj) { return obj->scroll_snap_y; }
int32_t lv_obj_get_scroll_x(const lv_obj_t* obj) { return obj->scroll_x; }
int32_t lv_obj_get_scroll_y(const lv_obj_t* obj) { return obj->scroll_y; }
int32_t lv_obj_get_scroll_top(lv_obj_t* obj) { return obj->scroll_y; }
int32_t lv_obj_get_scroll_bottom(lv_obj_t* obj) { return scroll_max(obj, true) - obj->scroll_y; }
int32_t lv_obj_get_scroll_left(lv_obj_t* obj) { return obj->scroll_x; }
int32_t lv_obj_get_scroll_right(lv_obj_t* obj) { return scroll_max(obj, false) - obj->scroll_x; }

void lv_obj_scroll_by(lv_obj_t* obj, int32_t dx, int32_t dy, lv_anim_enable_t anim_en) {
    LV_ASSERT_OBJ(obj, &lv_obj_class);
    scroll_to_abs(obj, obj->scroll_x - dx, obj->scroll_y - dy, anim_en);
}

void lv_obj_scroll_by_bounded(lv_obj_t* obj, int32_t dx, int32_t dy, lv_anim_enable_t anim_en) {
    LV_ASSERT_OBJ(obj, &lv_obj_class);
    lv_obj_update_layout(obj);
    scroll_to_abs(obj, clamp(obj->scroll_x - dx, 0, scroll_max(obj, false)), clamp(obj->scroll_y - dy, 0, scroll_max(obj, true)), anim_en);
}

void lv_obj_scroll_to(lv_obj_t* obj, int32_t x, int32_t y, lv_anim_enable_t anim_en) {
    lv_obj_update_layout(obj);
    scroll_to_abs(obj, clamp(x, 0, scroll_max(obj, false)), clamp(y, 0, scroll_max(obj, true)), anim_en);
}
void lv_obj_scroll_to_x(lv_obj_t* obj, int32_t x, lv_anim_enable_t anim_en) {
    lv_obj_update_layout(obj);
    scroll_axis_to(obj, false, clamp(x, 0, scroll_max(obj, false)), anim_en);
}
void lv_obj_scroll_to_y(lv_obj_t* obj, int32_t y, lv_anim_enable_t anim_en) {
    lv_obj_update_layout(obj);
    scroll_axis_to(obj, true, clamp(y, 0, scroll_max(obj, true)), anim_en);
}

// Without snap: the least scroll that shows the object whole, within the scroll range. With a
// snap of the parent: that edge (or the centre) of the object goes to the same place in the
// parent's content box, without bounding, so the first and last rows of a list can be centred.
void lv_obj_scroll_to_view(lv_obj_t* obj, lv_anim_enable_t anim_en) {
    LV_ASSERT_OBJ(obj, &lv_obj_class);
    lv_obj_t* parent = obj->parent;
    if (!parent || !lv_obj_has_flag(parent, LV_OBJ_FLAG_SCROLLABLE)) return;
    lv_obj_update_layout(obj);
    lv_area_t view;
    lv_obj_get_content_coords(parent, &view);
    int32_t tx = parent->scroll_x + view_delta(obj->coords.x1, obj->coords.x2, view.x1, view.x2, parent->scroll_snap_x);
    int32_t ty = parent->scroll_y + view_delta(obj->coords.y1, obj->coords.y2, view.y1, view.y2, parent->scroll_snap_y);
    if (parent->scroll_snap_x == LV_SCROLL_SNAP_NONE) tx = clamp(tx, 0, scroll_max(parent, false));
    if (parent->scroll_snap_y == LV_SCROLL_SNAP_NONE) ty = clamp(ty, 0, scroll_max(parent, true));
    scroll_to_abs(parent, tx, ty, anim_en);
}

void lv_obj_scroll_to_view_recursive(lv_obj_t* obj, lv_anim_enable_t anim_en) {
    for (lv_obj_t* o = obj; o && o->parent; o = o->parent) lv_obj_scroll_to_view(o, anim_en);
}

// The vertical thumb, inside the SCROLLBAR part's padding at the right edge, as thick as that
// part's width; shown in ON and AUTO modes while the content is taller than the object. With no
// pointer there is never an "active" scroll, so ACTIVE shows nothing.
void lv_obj_get_scrollbar_area(lv_obj_t* obj, lv_area_t* hor, lv_area_t* ver) {
    *hor = {0, 0, -1, -1};
    *ver = {0, 0, -1, -1};
    if (!(obj->flags & LV_OBJ_FLAG_SCROLLABLE)) return;  // as in LVGL 9: nothing to show
    if (obj->scrollbar_mode != LV_SCROLLBAR_MODE_ON && obj->scrollbar_mode != LV_SCROLLBAR_MODE_AUTO) return;
    int32_t range = scroll_max(obj, true);
    int32_t thick = lv_obj_get_style_width(obj, LV_PART_SCROLLBAR);
    if (range <= 0 || thick <= 0) return;
    int32_t height = h(obj->coords);
    int32_t top = obj->coords.y1 + lv_obj_get_style_pad_top(obj, LV_PART_SCROLLBAR);
    int32_t bottom = obj->coords.y2 - lv_obj_get_style_pad_bottom(obj, LV_PART_SCROLLBAR);
    int32_t track = bottom - top + 1;
    if (track <= 0) return;
    int32_t len = int32_t(int64_t(height) * height / (height + range));
    if (len < 4) len = 4;
    if (len > track) len = track;
    int32_t sy = clamp(obj->scroll_y, 0, range);
    int32_t y1 = top + int32_t(int64_t(track - len) * sy / range);
    int32_t x2 = obj->coords.x2 - lv_obj_get_style_pad_right(obj, LV_PART_SCROLLBAR);
    *ver = {x2 - thick + 1, y1, x2, y1 + len - 1};
}

// ---------------------------------------------------------------- focus groups

lv_group_t* lv_group_create(void) {
    lv_group_t* grp = make<lv_group_t>();
    grp->wrap = true;
    g().groups->push_back(grp);
    return grp;
}

static void group_set_focus(lv_group_t* grp, lv_obj_t* next) {
    lv_obj_t* old = grp->focused;
    if (old == next) return;
    if (old) {
        lv_obj_remove_state(old, LV_STATE_FOCUSED);
        grp->focused = nullptr;
        lv_obj_send_event(old, LV_EVENT_DEFOCUSED, nullptr);
    }
    grp->focused = next;
    if (next) {
        lv_obj_add_state(next, LV_STATE_FOCUSED);
        lv_obj_send_event(next, LV_EVENT_FOCUSED, nullptr);  // the base class scrolls on focus
    }
}

static void group_detach(lv_obj_t* obj, bool notify) {
    lv_group_t* grp = obj->group_p;
    if (!grp) return;
    int32_t idx = grp->objs.index_of(obj);
    grp->objs.erase(uint32_t(idx));
    obj->group_p = nullptr;
    if (grp->focused != obj) return;
    grp->focused = nullptr;
    if (notify) {
        lv_obj_remove_state(obj, LV_STATE_FOCUSED);
        lv_obj_send_event(obj, LV_EVENT_DEFOCUSED, nullptr);
    }
    // The focus passes to the object after it, or to none.
    if (uint32_t(idx) < grp->objs.size()) group_set_focus(grp, grp->objs[uint32_t(idx)]);
}

void lv_group_delete(lv_group_t* grp) {
    LV_ASSERT_NULL(grp);
    lv_obj_t* focused = grp->focused;
    for (lv_obj_t* o : grp->objs) o->group_p = nullptr;
    grp->objs.clear();
    grp->focused = nullptr;
    if (focused) {
        lv_obj_remove_state(focused, LV_STATE_FOCUSED);
        lv_obj_send_event(focused, LV_EVENT_DEFOCUSED, nullptr);
    }
    g().groups->remove(grp);
    destroy(grp);
}

void lv_group_add_obj(lv_group_t* grp, lv_obj_t* obj) {
    LV_ASSERT_NULL(grp);
    LV_ASSERT_OBJ(obj, &lv_obj_class);
    if (obj->group_p == grp) return;
    if (obj->group_p) lv_group_remove_obj(obj);
    grp->objs.push_back(obj);
    obj->group_p = grp;
    if (!grp->focused) group_set_focus(grp, obj);
}

void lv_group_remove_obj(lv_obj_t* obj) { group_detach(obj, true); }

void lv_group_remove_all_objs(lv_group_t* grp) {
    while (!grp->objs.empty()) {
        lv_obj_t* o = grp->objs[grp->objs.size() - 1];
        if (grp->focused == o) {
            grp->focused = nullptr;
            lv_obj_remove_state(o, LV_STATE_FOCUSED);
            lv_obj_send_event(o, LV_EVENT_DEFOCUSED, nullptr);
        }
        grp->objs.erase(grp->objs.size() - 1);
        o->group_p = nullptr;
    }
}

void lv_group_focus_obj(lv_obj_t* obj) {
    if (!obj || !obj->group_p) return;
    group_set_focus(obj->group_p, obj);
}

// Members that are hidden, themselves or by an ancestor, are skipped; at an end with wrap off
// nothing changes and nothing is sent.
static void group_move(lv_group_t* grp, int32_t step) {
    int32_t n = int32_t(grp->objs.size());
    if (n == 0) return;
    int32_t start = grp->focused ? grp->objs.index_of(grp->focused) : (step > 0 ? -1 : n);
    int32_t i = start;
    for (int32_t tries = 0; tries < n; tries++) {
        i += step;
        if (i < 0 || i >= n) {
            if (!grp->wrap) return;
            i = i < 0 ? n - 1 : 0;
        }
        if (i == start) return;
        if (obj_visible_in_tree(grp->objs[uint32_t(i)])) {
            group_set_focus(grp, grp->objs[uint32_t(i)]);
            return;
        }
    }
}

void lv_group_focus_next(lv_group_t* grp) { group_move(grp, 1); }
void lv_group_focus_prev(lv_group_t* grp) { group_move(grp, -1); }
lv_obj_t* lv_group_get_focused(const lv_group_t* grp) { return grp ? grp->focused : nullptr; }
void lv_group_set_wrap(lv_group_t* grp, bool en) { grp->wrap = en; }
bool lv_group_get_wrap(lv_group_t* grp) { return grp->wrap; }
uint32_t lv_group_get_obj_count(lv_group_t* grp) { return grp->objs.size(); }
lv_obj_t* lv_group_get_obj_by_index(lv_group_t* grp, uint32_t index) { return index < grp->objs.size() ? grp->objs[index] : nullptr; }
lv_group_t* lv_obj_get_group(const lv_obj_t* obj) { return obj->group_p; }

}  // extern "C"

namespace lvx {
// A deleted object leaves its group without events of its own; the focus moves on.
void group_obj_deleted(lv_obj_t* obj) { group_detach(obj, false); }
}  // namespace lvx
