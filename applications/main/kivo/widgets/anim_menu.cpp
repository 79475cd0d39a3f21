/*
 * Runs a two-item menu by choosing which frame range of a single animation its AnimImage child
 * plays. Setting the source stores the frame counts and loops item 0; short key presses then move
 * to the other item or report the current one through the callback. Each range is computed from
 * the two counts and the current index, so these have to match the loaded file.
 */
#include "anim_menu.h"

#include <anim_image.h>
#include <widget_class.h>

#include <zelk/core/check.h>

struct AnimMenu {
    // Has to stay first: the object and widget pointers are cast straight to AnimMenu.
    Widget base;
    AnimImage* anim;
    AnimMenuCallback callback;
    void* context;
    uint32_t idle_frames;
    uint32_t transition_frames;
    uint32_t current_idx;
    bool is_loaded;
};

namespace {

const lv_obj_class_t anim_menu_class =
    widget_module_class("widget-anim-menu", sizeof(AnimMenu), LV_SIZE_CONTENT, LV_SIZE_CONTENT);

AnimMenu* checked(AnimMenu* menu) {
    zelk_check(menu);
    return menu;
}

// Frames of one item: its idle loop, then the transition that leaves it.
uint32_t item_span(const AnimMenu* m) { return m->idle_frames + m->transition_frames; }

void play_idle(AnimMenu* m, uint32_t item, bool after_current) {
    // The end is inclusive. With 10 idle and 5 transition frames, item 1 begins at 15 and loops 15
    // to 24.
    const uint32_t begin = item * item_span(m);
    anim_image_set_range(m->anim, begin, begin + m->idle_frames - 1, true, after_current);
}

// Plays the transition that leaves the current item, then loops the idle
// frames of `to`, which becomes current at once.
void move_to(AnimMenu* m, uint32_t to) {
    // With the same counts, leaving item 0 plays 10 to 14 and leaving item 1 plays 25 to 29. The
    // index changes last because this range depends on the old one.
    const uint32_t begin = m->idle_frames + m->current_idx * item_span(m);
    anim_image_set_range(m->anim, begin, item_span(m) * (m->current_idx + 1) - 1, false, false);
    play_idle(m, to, true);
    m->current_idx = to;
}

bool input_callback(Widget* widget, const InputEvent* event) {
    auto* m = reinterpret_cast<AnimMenu*>(widget);
    if(event->type != InputTypeShort) return false;
    switch(event->key) {
    case InputKeyUp:
        if(m->current_idx == 0) move_to(m, 1);
        return true;
    case InputKeyDown:
        if(m->current_idx == 1) move_to(m, 0);
        return true;
    case InputKeyOk:
    case InputKeyStart:
        // The index already names the target during a transition, so a press then chooses the new
        // item.
        if(m->callback) m->callback(m->current_idx, m->context);
        return true;
    default: return false;
    }
}

}  // namespace

AnimMenu* anim_menu_alloc(Widget* parent) {
    auto* m = reinterpret_cast<AnimMenu*>(widget_create_object(&anim_menu_class, parent));
    m->anim = anim_image_alloc(&m->base);
    widget_set_input_feed_callback(&m->base, input_callback);
    return m;
}

void anim_menu_free(AnimMenu* menu) { widget_delete_object(&checked(menu)->base.base); }

Widget* anim_menu_get_base(AnimMenu* menu) { return &checked(menu)->base; }

bool anim_menu_set_source(AnimMenu* menu, const char* path, uint32_t idle_frames, uint32_t transition_frames) {
    AnimMenu* m = checked(menu);
    zelk_check(path);
    zelk_check(idle_frames > 0);
    zelk_check(transition_frames > 0);
    m->idle_frames = idle_frames;
    m->transition_frames = transition_frames;
    m->current_idx = 0;
    m->is_loaded = anim_image_set_source(m->anim, path);
    if(m->is_loaded) play_idle(m, 0, false);
    return m->is_loaded;
}

void anim_menu_set_callback(AnimMenu* menu, AnimMenuCallback callback, void* context) {
    AnimMenu* m = checked(menu);
    m->callback = callback;
    m->context = context;
}
