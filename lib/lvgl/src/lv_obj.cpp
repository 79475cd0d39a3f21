// Objects: the class chain, creation and deletion, the tree, flags, states and events.
#include "lv_draw_private.h"

using namespace lvx;

namespace {

using EventList = Vec<lv_event_dsc_t*>;

// The list is null until lv_obj_add_event_cb makes it, so callers have to test for null. Once made
// it stays, even when emptied, until delete_core destroys it.
EventList* events_of(const lv_obj_t* obj) { return static_cast<EventList*>(obj->event_list); }

// The nearest class in the chain with a non-zero instance_size decides, so a derived class that
// leaves it at 0 gets its base's size.
uint32_t class_instance_size(const lv_obj_class_t* c) {
    for (; c; c = c->base_class)
        if (c->instance_size) return c->instance_size;
    return sizeof(lv_obj_t);
}

// Recursing before the call makes the root class run first, so a derived constructor can change
// the flags and fields its bases have set.
void construct(const lv_obj_class_t* c, lv_obj_t* obj) {
    if (c->base_class) construct(c->base_class, obj);
    if (c->constructor_cb) c->constructor_cb(c, obj);
}

// Runs in the opposite order to construct: the most derived class goes first, while the parts
// belonging to its bases are still intact.
void destruct(lv_obj_t* obj) {
    for (const lv_obj_class_t* c = obj->class_p; c; c = c->base_class)
        if (c->destructor_cb) c->destructor_cb(c, obj);
}

void lv_obj_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    obj->flags |= LV_OBJ_FLAG_CLICKABLE | LV_OBJ_FLAG_CLICK_FOCUSABLE | LV_OBJ_FLAG_SCROLLABLE | LV_OBJ_FLAG_SCROLL_ELASTIC |
                  LV_OBJ_FLAG_SCROLL_MOMENTUM | LV_OBJ_FLAG_SCROLL_WITH_ARROW | LV_OBJ_FLAG_SNAPPABLE;
    // Roots don't get these flags. The test relies on the parent being linked before the
    // constructors run, which lv_obj_class_create_obj does.
    if (obj->parent) obj->flags |= LV_OBJ_FLAG_PRESS_LOCK | LV_OBJ_FLAG_SCROLL_CHAIN | LV_OBJ_FLAG_GESTURE_BUBBLE;
    obj->scrollbar_mode = LV_SCROLLBAR_MODE_AUTO;
}

// The base class's own handling, including the drawing of the background and border
// (LV_EVENT_DRAW_MAIN) and the scrollbar (LV_EVENT_DRAW_POST).
void lv_obj_event(const lv_obj_class_t*, lv_event_t* e) {
    // The current target, not the original one: for an event that has bubbled, this is the
    // ancestor now handling it.
    lv_obj_t* obj = lv_event_get_current_target_obj(e);
    if (e->code == LV_EVENT_DRAW_MAIN) {
        obj_draw_main(obj, lv_event_get_layer(e));
        return;
    }
    if (e->code == LV_EVENT_DRAW_POST) {
        obj_draw_post(obj, lv_event_get_layer(e));
        return;
    }
    if (e->code == LV_EVENT_FOCUSED && lv_obj_has_flag(obj, LV_OBJ_FLAG_SCROLL_ON_FOCUS)) lv_obj_scroll_to_view_recursive(obj, LV_ANIM_ON);
}

// Capacity goes 4, 8, 16 and so on; the fifth child grows it from 4 to 8. Only the parent's side
// of the link is made here, the caller sets child->parent.
void child_append(lv_obj_t* parent, lv_obj_t* child) {
    if (parent->child_cnt == parent->child_cap) {
        parent->child_cap = parent->child_cap ? parent->child_cap * 2 : 4;
        parent->children = static_cast<lv_obj_t**>(lv_realloc(parent->children, parent->child_cap * sizeof(lv_obj_t*)));
    }
    parent->children[parent->child_cnt++] = child;
}

void child_unlink(lv_obj_t* parent, lv_obj_t* child) {
    for (uint32_t i = 0; i < parent->child_cnt; i++) {
        if (parent->children[i] == child) {
            // Closes the gap so that the siblings keep their order: removing index 1 of 5 moves
            // three pointers. The capacity is kept for later children.
            std::memmove(parent->children + i, parent->children + i + 1, (parent->child_cnt - i - 1) * sizeof(lv_obj_t*));
            parent->child_cnt--;
            return;
        }
    }
}

// Frees an object and its subtree. The DELETE event goes out first, while the children, styles and
// callbacks still exist. Each child unlinks itself from its parent near the end of its own call,
// which is what lets the loop over children[0] finish.
void delete_core(lv_obj_t* obj) {
    // Makes lv_obj_delete return at once if a handler calls it again for this object.
    obj->is_deleting = 1;
    g().delete_count++;
    // The handlers free their widget's buffers, timers and records here.
    lv_obj_send_event(obj, LV_EVENT_DELETE, nullptr);
    while (obj->child_cnt) delete_core(obj->children[0]);
    // The object itself gets no event from this, but when it had the focus the next member of the
    // group may take it, which runs that member's handlers.
    group_obj_deleted(obj);
    destruct(obj);
    // A null exec callback matches every animation on the object, so none is left to write to it
    // once it is freed.
    lv_anim_delete(obj, nullptr);
    // The DELETE event has already left the in-flight chain, so this flags only outer events whose
    // handlers led to this deletion. Their send_core calls then stop using the object.
    event_mark_deleted(obj);
    obj_styles_free(obj);
    // Each descriptor is its own allocation and the list holds only pointers, so they are freed
    // before the list.
    if (EventList* list = events_of(obj)) {
        for (lv_event_dsc_t* d : *list) lv_free(d);
        destroy(list);
    }
    lv_free(obj->children);
    if (obj->parent) {
        // With no parent the object is a screen or a layer, held by its display. Every display
        // pointer to it is cleared so that none outlives it.
        child_unlink(obj->parent, obj);
    } else if (lv_display_t* d = obj->disp) {
        d->screens.remove(obj);
        if (d->screen_active == obj) d->screen_active = nullptr;
        if (d->bottom_layer == obj) d->bottom_layer = nullptr;
        if (d->top_layer == obj) d->top_layer = nullptr;
        if (d->sys_layer == obj) d->sys_layer = nullptr;
    }
    lv_free(obj);
}

// True when an event may climb to the parent, given the EVENT_BUBBLE flag. If DELETE climbed, for
// example, a living parent would run its own clean-up because a child went away.
bool bubbles(lv_event_code_t code) {
    // Deletion, creation and drawing concern the object itself.
    switch (code) {
        case LV_EVENT_DELETE:
        case LV_EVENT_CHILD_CHANGED:
        case LV_EVENT_CHILD_CREATED:
        case LV_EVENT_CHILD_DELETED:
        case LV_EVENT_SIZE_CHANGED:
        case LV_EVENT_STYLE_CHANGED:
        case LV_EVENT_GET_SELF_SIZE:
        case LV_EVENT_DRAW_MAIN_BEGIN:
        case LV_EVENT_DRAW_MAIN:
        case LV_EVENT_DRAW_MAIN_END:
        case LV_EVENT_DRAW_POST_BEGIN:
        case LV_EVENT_DRAW_POST:
        case LV_EVENT_DRAW_POST_END:
            return false;
        default:
            return true;
    }
}

// Runs the class handler, then the added callbacks in the order they were added, then the same for
// the parent if the event bubbles. Linking the event into event_head lets event_mark_deleted reach
// it when a handler deletes the target.
lv_result_t send_core(lv_event_t* e) {
    Globals& s = g();
    e->prev = s.event_head;
    s.event_head = e;
    lv_obj_t* obj = static_cast<lv_obj_t*>(e->current_target);
    // A null class starts at the object's own class. Just one class handler is called from here;
    // it passes the event on to its bases through lv_obj_event_base.
    lv_result_t res = lv_obj_event_base(nullptr, e);
    if (res == LV_RESULT_OK && !e->deleted && !e->stop_processing) {
        if (EventList* list = events_of(obj)) {
            // The size is read again on each pass, so a callback added by a handler during this
            // event is called too if its filter matches.
            for (uint32_t i = 0; i < list->size(); i++) {
                lv_event_dsc_t* d = (*list)[i];
                if (d->filter != LV_EVENT_ALL && d->filter != uint32_t(e->code)) continue;
                e->user_data = d->user_data;
                d->cb(e);
                // Has to come before the list is touched again: deleting the object has freed the
                // list and its descriptors.
                if (e->deleted || e->stop_processing) break;
            }
        }
        if (e->deleted) res = LV_RESULT_INVALID;
    }
    // Unlinked before bubbling, because the recursive call links this same event again. Still
    // linked, it would become its own prev and the walk in event_mark_deleted would never end.
    s.event_head = e->prev;
    // The result is tested first: only LV_RESULT_OK means that obj still exists and its flags can
    // be read.
    if (res == LV_RESULT_OK && !e->stop_bubbling && bubbles(e->code) && lv_obj_has_flag(obj, LV_OBJ_FLAG_EVENT_BUBBLE) && obj->parent) {
        e->current_target = obj->parent;
        // Stopping the processing counts for one object only, so the parent starts afresh. Only
        // stop_bubbling ends the climb.
        e->stop_processing = 0;
        res = send_core(e);
    }
    return res;
}

// Compares addresses and never reads through obj, so a pointer to an object already freed can be
// looked up.
bool tree_contains(const lv_obj_t* root, const lv_obj_t* obj) {
    if (root == obj) return true;
    for (uint32_t i = 0; i < root->child_cnt; i++)
        if (tree_contains(root->children[i], obj)) return true;
    return false;
}

}  // namespace

const lv_obj_class_t lv_obj_class = {
    /*base_class*/ nullptr,
    /*constructor_cb*/ lv_obj_constructor,
    /*destructor_cb*/ nullptr,
    /*event_cb*/ lv_obj_event,
    /*name*/ "lv_obj",
    /*width_def*/ LV_SIZE_CONTENT,
    /*height_def*/ LV_SIZE_CONTENT,
    /*editable*/ LV_OBJ_CLASS_EDITABLE_FALSE,
    /*group_def*/ LV_OBJ_CLASS_GROUP_DEF_FALSE,
    /*instance_size*/ sizeof(lv_obj_t),
    /*theme_inheritable*/ LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

namespace lvx {

lv_obj_t* obj_root(const lv_obj_t* obj) {
    while (obj && obj->parent) obj = obj->parent;
    return const_cast<lv_obj_t*>(obj);
}

// Only roots store the display, so a child finds it by climbing the tree.
lv_display_t* obj_display(const lv_obj_t* obj) {
    lv_obj_t* root = obj_root(obj);
    return root ? root->disp : nullptr;
}

bool obj_visible_in_tree(const lv_obj_t* obj) {
    for (; obj; obj = obj->parent)
        if (obj->flags & LV_OBJ_FLAG_HIDDEN) return false;
    return true;
}

// Takes its display as an argument instead of using the default one, and runs the constructor
// directly, without the theme and style refresh of lv_obj_class_init_obj.
lv_obj_t* root_create(lv_display_t* disp) {
    lv_obj_t* obj = static_cast<lv_obj_t*>(lv_malloc_zeroed(sizeof(lv_obj_t)));
    obj->class_p = &lv_obj_class;
    obj->disp = disp;
    // Both corners are inclusive: a width of 320 spans 0 to 319.
    obj->coords = {0, 0, disp->hor_res - 1, disp->ver_res - 1};
    disp->screens.push_back(obj);
    construct(&lv_obj_class, obj);
    lv_obj_mark_layout_as_dirty(obj);
    return obj;
}

// Coordinates are absolute, so the whole subtree has to shift, while obj itself stays. Scrolling
// passes the negated change: scroll_y going from 0 to 30 gives dy = -30, and a child at y1 = 50
// moves to 20.
void obj_move_children_by(lv_obj_t* obj, int32_t dx, int32_t dy) {
    for (uint32_t i = 0; i < obj->child_cnt; i++) {
        lv_obj_t* c = obj->children[i];
        c->coords.x1 += dx;
        c->coords.x2 += dx;
        c->coords.y1 += dy;
        c->coords.y2 += dy;
        obj_move_children_by(c, dx, dy);
    }
}

// Walks from the innermost event outwards, since sends nest. The original target is checked as
// well, because a bubbled event still refers to it after current_target has moved on.
void event_mark_deleted(void* target) {
    for (lv_event_t* e = g().event_head; e; e = e->prev)
        if (e->current_target == target || e->original_target == target) e->deleted = 1;
}

}  // namespace lvx

extern "C" {

// Allocates and links only; lv_obj_class_init_obj must follow to run the constructors. The memory
// has to be zeroed, as null lists, zero counts and clear flags are the starting state the rest
// relies on.
lv_obj_t* lv_obj_class_create_obj(const lv_obj_class_t* class_p, lv_obj_t* parent) {
    LV_ASSERT_NULL(class_p);
    lv_obj_t* obj = static_cast<lv_obj_t*>(lv_malloc_zeroed(class_instance_size(class_p)));
    obj->class_p = class_p;
    if (parent) {
        obj->parent = parent;
        // An empty area at the parent's corner until the layout places it: a parent at x1 = 10
        // gives 10 to 9, a width of 0.
        obj->coords = {parent->coords.x1, parent->coords.y1, parent->coords.x1 - 1, parent->coords.y1 - 1};
        child_append(parent, obj);
    } else {
        lv_display_t* disp = lv_display_get_default();
        LV_ASSERT_MSG(disp != nullptr, "No display to create a screen on");
        obj->disp = disp;
        obj->coords = {0, 0, disp->hor_res - 1, disp->ver_res - 1};
        disp->screens.push_back(obj);
    }
    return obj;
}

void lv_obj_class_init_obj(lv_obj_t* obj) {
    LV_ASSERT_OBJ(obj, &lv_obj_class);
    lv_obj_mark_layout_as_dirty(obj);
    // As in LVGL 9, the theme's and the constructors' styles take effect together afterwards, with
    // one STYLE_CHANGED once the object is whole.
    obj_style_refresh_off(true);
    lv_theme_apply(obj);  // the display's theme, if it has one
    construct(obj->class_p, obj);
    // Must pair with the call above, as the switch nests; obj_style_changed then sends the one
    // refresh.
    obj_style_refresh_off(false);
    obj_style_changed(obj);
    // Sent last, so the parent's handlers see a finished child, passed as the parameter.
    if (obj->parent) {
        lv_obj_send_event(obj->parent, LV_EVENT_CHILD_CHANGED, obj);
        lv_obj_send_event(obj->parent, LV_EVENT_CHILD_CREATED, obj);
    }
}

lv_obj_t* lv_obj_create(lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(&lv_obj_class, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

void lv_obj_delete(lv_obj_t* obj) {
    LV_ASSERT_OBJ(obj, &lv_obj_class);
    if (obj->is_deleting) return;
    // Read now, because obj is freed by the time the parent is told.
    lv_obj_t* parent = obj->parent;
    // Done while the object still has its coordinates and its place in the tree, from which the
    // area to redraw is found.
    lv_obj_invalidate(obj);
    lv_obj_mark_layout_as_dirty(obj);
    delete_core(obj);
    // Only the parent of the top object is told; descendants removed by delete_core send no
    // CHILD_DELETED. The parameter is null since the child no longer exists.
    if (parent) {
        lv_obj_send_event(parent, LV_EVENT_CHILD_CHANGED, nullptr);
        lv_obj_send_event(parent, LV_EVENT_CHILD_DELETED, nullptr);
    }
}

// Takes the last child first, so unlinking has no siblings to shift. Each goes through
// lv_obj_delete, so obj gets its child events once per child.
void lv_obj_clean(lv_obj_t* obj) {
    LV_ASSERT_OBJ(obj, &lv_obj_class);
    while (obj->child_cnt) lv_obj_delete(obj->children[obj->child_cnt - 1]);
}

// Searches every tree of every display, so the cost grows with the number of objects. The displays
// list is not read before the library is initialised.
bool lv_obj_is_valid(const lv_obj_t* obj) {
    if (!obj || !g().inited) return false;
    for (lv_display_t* d : *g().displays)
        for (lv_obj_t* root : d->screens)
            if (tree_contains(root, obj)) return true;
    return false;
}

lv_obj_t* lv_obj_get_parent(const lv_obj_t* obj) { return obj ? obj->parent : nullptr; }

lv_obj_t* lv_obj_get_child(const lv_obj_t* obj, int32_t idx) {
    if (!obj) return nullptr;
    // A negative index counts from the end: with 5 children, -1 gives 4, -5 gives 0, and -6 gives
    // -1, which returns null. The sum is 64-bit so that the unsigned count can't wrap.
    int64_t i = idx < 0 ? int64_t(obj->child_cnt) + idx : idx;
    if (i < 0 || i >= int64_t(obj->child_cnt)) return nullptr;
    return obj->children[i];
}

uint32_t lv_obj_get_child_count(const lv_obj_t* obj) { return obj ? obj->child_cnt : 0; }

int32_t lv_obj_get_index(const lv_obj_t* obj) {
    if (!obj || !obj->parent) return -1;
    for (uint32_t i = 0; i < obj->parent->child_cnt; i++)
        if (obj->parent->children[i] == obj) return int32_t(i);
    return -1;
}

void lv_obj_move_background(lv_obj_t* obj) {
    if (!obj || !obj->parent) return;
    lv_obj_t* parent = obj->parent;
    const int32_t index = lv_obj_get_index(obj);
    // Covers both an object already first (0) and one not found (-1).
    if (index <= 0) return;
    // Shifts the earlier siblings up over the object's old slot: moving c in a, b, c shifts two
    // pointers and gives c, a, b.
    std::memmove(parent->children + 1, parent->children, size_t(index) * sizeof(lv_obj_t*));
    parent->children[0] = obj;
    lv_obj_mark_layout_as_dirty(parent);
    lv_obj_invalidate(parent);
}

lv_obj_t* lv_obj_get_screen(const lv_obj_t* obj) { return obj_root(obj); }
lv_display_t* lv_obj_get_display(const lv_obj_t* obj) { return obj_display(obj); }

const lv_obj_class_t* lv_obj_get_class(const lv_obj_t* obj) { return obj->class_p; }
// Matches the exact class only; lv_obj_has_class also accepts classes derived from class_p.
bool lv_obj_check_type(const lv_obj_t* obj, const lv_obj_class_t* class_p) { return obj && obj->class_p == class_p; }
bool lv_obj_has_class(const lv_obj_t* obj, const lv_obj_class_t* class_p) {
    if (!obj) return false;
    for (const lv_obj_class_t* c = obj->class_p; c; c = c->base_class)
        if (c == class_p) return true;
    return false;
}
void lv_obj_set_user_data(lv_obj_t* obj, void* user_data) { obj->user_data = user_data; }
void* lv_obj_get_user_data(lv_obj_t* obj) { return obj->user_data; }

void lv_obj_add_flag(lv_obj_t* obj, lv_obj_flag_t f) {
    LV_ASSERT_OBJ(obj, &lv_obj_class);
    bool was_hidden = obj->flags & LV_OBJ_FLAG_HIDDEN;
    if ((f & LV_OBJ_FLAG_HIDDEN) && !was_hidden) lv_obj_invalidate(obj);  // the area it leaves
    obj->flags |= f;
    // These flags decide whether and how the object takes part in its parent's layout; other flags
    // need no new layout.
    if (f & (LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_IGNORE_LAYOUT | LV_OBJ_FLAG_FLOATING)) lv_obj_mark_layout_as_dirty(obj);
}

void lv_obj_remove_flag(lv_obj_t* obj, lv_obj_flag_t f) {
    LV_ASSERT_OBJ(obj, &lv_obj_class);
    bool was_hidden = obj->flags & LV_OBJ_FLAG_HIDDEN;
    // Cleared before the invalidation, the reverse of lv_obj_add_flag, so that the object already
    // counts as visible when its area is marked.
    obj->flags &= ~f;
    if ((f & LV_OBJ_FLAG_HIDDEN) && was_hidden)
        lv_obj_invalidate(obj);  // coords may be stale;
                                 // layout re-invalidates on a move
    if (f & (LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_IGNORE_LAYOUT | LV_OBJ_FLAG_FLOATING)) lv_obj_mark_layout_as_dirty(obj);
}

void lv_obj_set_flag(lv_obj_t* obj, lv_obj_flag_t f, bool v) {
    if (v) {
        lv_obj_add_flag(obj, f);
    } else {
        lv_obj_remove_flag(obj, f);
    }
}

// Needs all the bits of f, while the next function accepts any of them. With only one of two
// requested flags set, this gives false and the other true.
bool lv_obj_has_flag(const lv_obj_t* obj, lv_obj_flag_t f) { return (obj->flags & f) == f; }
bool lv_obj_has_flag_any(const lv_obj_t* obj, lv_obj_flag_t f) { return (obj->flags & f) != 0; }

void lv_obj_set_state(lv_obj_t* obj, lv_state_t state, bool v) {
    LV_ASSERT_OBJ(obj, &lv_obj_class);
    lv_state_t next = v ? lv_state_t(obj->state | state) : lv_state_t(obj->state & ~state);
    if (next == obj->state) return;
    // Only what the styles of the two states make different is redone: nothing when no style
    // applies in one and not the other, a redraw when they change only the drawing (a focused row).
    StyleDiff diff = obj_state_style_diff(obj, obj->state, next);
    // Has to run while obj->state still holds the old value, since it marks the area as drawn now;
    // obj_state_changed below works from the new state.
    if (diff.any) style_change_begin(obj);
    obj->state = next;
    if (diff.any) obj_state_changed(obj, diff);
}
void lv_obj_add_state(lv_obj_t* obj, lv_state_t state) { lv_obj_set_state(obj, state, true); }
void lv_obj_remove_state(lv_obj_t* obj, lv_state_t state) { lv_obj_set_state(obj, state, false); }
bool lv_obj_has_state(const lv_obj_t* obj, lv_state_t state) { return (obj->state & state) != 0; }  // any of the bits
lv_state_t lv_obj_get_state(const lv_obj_t* obj) { return obj->state; }

// The returned descriptor belongs to the object, which frees it on removal or deletion. Adding the
// same callback twice makes it run twice.
lv_event_dsc_t* lv_obj_add_event_cb(lv_obj_t* obj, lv_event_cb_t event_cb, lv_event_code_t filter, void* user_data) {
    LV_ASSERT_OBJ(obj, &lv_obj_class);
    LV_ASSERT_NULL(event_cb);
    if (!obj->event_list) obj->event_list = make<EventList>();
    auto* d = static_cast<lv_event_dsc_t*>(lv_malloc_zeroed(sizeof(lv_event_dsc_t)));
    *d = {event_cb, user_data, uint32_t(filter)};
    events_of(obj)->push_back(d);
    return d;
}

uint32_t lv_obj_remove_event_cb_with_user_data(lv_obj_t* obj, lv_event_cb_t event_cb, void* user_data) {
    EventList* list = events_of(obj);
    if (!list) return 0;
    uint32_t removed = 0;
    // The index moves on only when nothing was removed, because erase shifts the next entry into
    // the current slot. A null event_cb matches every callback with this user_data.
    for (uint32_t i = 0; i < list->size();) {
        lv_event_dsc_t* d = (*list)[i];
        if ((event_cb == nullptr || d->cb == event_cb) && d->user_data == user_data) {
            list->erase(i);
            lv_free(d);
            removed++;
        } else {
            i++;
        }
    }
    return removed;
}

// Removes the first match whatever its user_data, so a callback added twice needs two calls.
bool lv_obj_remove_event_cb(lv_obj_t* obj, lv_event_cb_t event_cb) {
    EventList* list = events_of(obj);
    if (!list) return false;
    for (uint32_t i = 0; i < list->size(); i++) {
        if ((*list)[i]->cb == event_cb) {
            lv_free((*list)[i]);
            list->erase(i);
            return true;
        }
    }
    return false;
}

uint32_t lv_obj_get_event_count(lv_obj_t* obj) { return events_of(obj) ? events_of(obj)->size() : 0; }

// Handlers run before this returns, and the event lives on this stack frame, so they must not keep
// a pointer to it. LV_RESULT_INVALID means obj was null or a target was deleted on the way; the
// caller must then not assume the object still exists.
lv_result_t lv_obj_send_event(lv_obj_t* obj, lv_event_code_t event_code, void* param) {
    if (!obj) return LV_RESULT_INVALID;
    lv_event_t e{};
    e.current_target = obj;
    e.original_target = obj;
    e.code = event_code;
    e.param = param;
    return send_core(&e);
}

// A class handler passes its own class to hand the event to the next base that has a handler. Null
// means the object's own class is included in the search.
lv_result_t lv_obj_event_base(const lv_obj_class_t* class_p, lv_event_t* e) {
    const lv_obj_class_t* base = class_p ? class_p->base_class : static_cast<lv_obj_t*>(e->current_target)->class_p;
    while (base && !base->event_cb) base = base->base_class;
    if (!base) return LV_RESULT_OK;
    // The class that owns the handler is passed, not the object's class, so the handler can
    // continue the chain from its own place in it.
    base->event_cb(base, e);
    return e->deleted ? LV_RESULT_INVALID : LV_RESULT_OK;
}

lv_event_code_t lv_event_get_code(lv_event_t* e) { return lv_event_code_t(e->code & ~LV_EVENT_PREPROCESS); }
// The object the event was sent to. It stays the same while bubbling, whereas the current target
// moves up to each parent.
void* lv_event_get_target(lv_event_t* e) { return e->original_target; }
void* lv_event_get_current_target(lv_event_t* e) { return e->current_target; }
lv_obj_t* lv_event_get_target_obj(lv_event_t* e) { return static_cast<lv_obj_t*>(e->original_target); }
lv_obj_t* lv_event_get_current_target_obj(lv_event_t* e) { return static_cast<lv_obj_t*>(e->current_target); }
void* lv_event_get_user_data(lv_event_t* e) { return e->user_data; }
void* lv_event_get_param(lv_event_t* e) { return e->param; }
void lv_event_stop_bubbling(lv_event_t* e) { e->stop_bubbling = 1; }
void lv_event_stop_processing(lv_event_t* e) { e->stop_processing = 1; }
lv_anim_t* lv_event_get_scroll_anim(lv_event_t* e) {
    // Only SCROLL_BEGIN carries an animation as its parameter. It arrives before the animation
    // starts, so a handler can still change it, for example set the duration to 0 to scroll at
    // once.
    return e->code == LV_EVENT_SCROLL_BEGIN ? static_cast<lv_anim_t*>(e->param) : nullptr;
}
// The parameter is a layer for the drawing events alone; null for the others keeps a different
// parameter from being taken for one.
lv_layer_t* lv_event_get_layer(lv_event_t* e) {
    switch (e->code) {
        case LV_EVENT_DRAW_MAIN_BEGIN:
        case LV_EVENT_DRAW_MAIN:
        case LV_EVENT_DRAW_MAIN_END:
        case LV_EVENT_DRAW_POST_BEGIN:
        case LV_EVENT_DRAW_POST:
        case LV_EVENT_DRAW_POST_END:
            return static_cast<lv_layer_t*>(e->param);
        default:
            return nullptr;
    }
}

}  // extern "C"
