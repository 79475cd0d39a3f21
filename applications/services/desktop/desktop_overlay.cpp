// The transition overlay: the fading black cover and the mask animation.
#include "desktop_overlay.h"

#include <anim_image.h>
#include <gui.h>
#include <widget.h>

#include <zelk/core/check.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <new>

// A transition has two halves: show fades a black widget in over the old picture, and hide removes
// it at once and can play a mask animation over the new one. Both widgets are created once,
// hidden, and then only toggled. Widget work is done under a lock whose functions are handed in at
// allocation, so the overlay also works on a root outside the GUI service. The show_requested flag
// follows the show and hide calls, even for type None, and so tells of a pending transition, not
// of a visible widget.
struct DesktopOverlay {
    DesktopOverlayLock lock;
    Widget* fade_out_widget;     // black, hidden while idle
    AnimImage* mask_anim_image;  // multiplied over what lies below, hidden while idle
    // A transition is under way. Written on the desktop's thread; tests
    // read it from others.
    std::atomic<bool> show_requested;
};

namespace {

// The desktop waits 100 ms between showing the cover and replacing the application; a longer fade
// would let the change happen before the cover is opaque.
constexpr uint32_t kFadeDurationMs = 100;

struct FrameRange {
    uint32_t begin;
    uint32_t end;
};
// Indexed by the transition type (Up, Down).
constexpr std::array<FrameRange, 2> mask_anim_frame_ranges = {{{10, 19}, {0, 9}}};

// Holds the lock for a scope. It keeps its own copy of the lock functions, and copying the guard
// is forbidden because each copy would unlock again.
class OverlayLock {
public:
    explicit OverlayLock(const DesktopOverlay* overlay) : lock_(overlay->lock) { lock_.lock(lock_.context); }
    ~OverlayLock() { lock_.unlock(lock_.context); }
    OverlayLock(const OverlayLock&) = delete;
    OverlayLock& operator=(const OverlayLock&) = delete;

private:
    DesktopOverlayLock lock_;
};

// None passes this check but is no index into the frame table, so callers test for it before the
// lookup.
void check_type(DesktopOverlayTransitionType type) { zelk_check(type <= DesktopOverlayTransitionTypeNone); }

void overlay_gui_lock(void* context) { gui_lock(static_cast<Gui*>(context)); }
void overlay_gui_unlock(void* context) { gui_unlock(static_cast<Gui*>(context)); }

void fade_exec(void* var, int32_t value) {
    lv_obj_set_style_bg_opa(static_cast<lv_obj_t*>(var), static_cast<lv_opa_t>(value), 0);
}

// On the GUI thread, lock held.
void mask_completed(AnimImage* anim_image, void* context) {
    (void)context;
    // Without this the last mask frame would stay multiplied over the screen.
    widget_set_visible(anim_image_get_base(anim_image), false);
}

}  // namespace

DesktopOverlay* desktop_overlay_alloc(Gui* gui) {
    zelk_check(gui);
    gui_lock(gui);
    Widget* root = gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdSystem), GuiDisplayIdFront);
    // Released before the call below, which takes the same lock again through overlay_gui_lock.
    gui_unlock(gui);
    return desktop_overlay_alloc_on(root, {overlay_gui_lock, overlay_gui_unlock, gui});
}

DesktopOverlay* desktop_overlay_alloc_on(Widget* root, DesktopOverlayLock lock) {
    zelk_check(root && lock.lock && lock.unlock);
    // The atomic member needs a constructor, hence the placement new; the free function pairs it
    // with an explicit destructor call and free.
    auto* overlay = new(malloc(sizeof(DesktopOverlay))) DesktopOverlay{};
    // Must be set before the guard, which copies the lock from the overlay.
    overlay->lock = lock;
    OverlayLock guard(overlay);

    overlay->fade_out_widget = widget_alloc(root);
    lv_obj_set_style_bg_color(&overlay->fade_out_widget->base, lv_color_black(), 0);
    lv_obj_set_style_bg_opa(&overlay->fade_out_widget->base, LV_OPA_TRANSP, 0);
    widget_set_visible(overlay->fade_out_widget, false);

    overlay->mask_anim_image = anim_image_alloc(root);
    Widget* mask = anim_image_get_base(overlay->mask_anim_image);
    widget_set_blend_mode(mask, WidgetBlendModeMultiply);
    widget_set_visible(mask, false);
    anim_image_set_source(overlay->mask_anim_image, DESKTOP_OVERLAY_MASK_PATH);
    anim_image_set_completed_callback(overlay->mask_anim_image, mask_completed, overlay);
    anim_image_stop(overlay->mask_anim_image);
    return overlay;
}

void desktop_overlay_free(DesktopOverlay* overlay) {
    zelk_check(overlay);
    {
        OverlayLock guard(overlay);
        // A fade may still be running: it is found by widget and callback, and must go before the
        // widget it writes to is freed.
        lv_anim_delete(&overlay->fade_out_widget->base, fade_exec);
        anim_image_free(overlay->mask_anim_image);
        widget_free(overlay->fade_out_widget);
    }
    overlay->~DesktopOverlay();
    free(overlay);
}

void desktop_overlay_show(DesktopOverlay* overlay, DesktopOverlayTransitionType type) {
    zelk_check(overlay);
    check_type(type);
    if(type != DesktopOverlayTransitionTypeNone) {
        OverlayLock guard(overlay);
        lv_obj_t* cover = &overlay->fade_out_widget->base;
        widget_set_visible(overlay->fade_out_widget, true);
        // May live on the stack, as LVGL copies the descriptor when the animation starts.
        lv_anim_t fade;
        lv_anim_init(&fade);
        lv_anim_set_user_data(&fade, overlay);
        lv_anim_set_var(&fade, cover);
        lv_anim_set_values(&fade, LV_OPA_TRANSP, LV_OPA_COVER);
        lv_anim_set_duration(&fade, kFadeDurationMs);
        lv_anim_set_path_cb(&fade, lv_anim_path_ease_in_out);
        lv_anim_set_exec_cb(&fade, fade_exec);
        lv_anim_start(&fade);
    }
    overlay->show_requested = true;
}

void desktop_overlay_hide(DesktopOverlay* overlay, DesktopOverlayTransitionType type) {
    zelk_check(overlay);
    check_type(type);
    {
        OverlayLock guard(overlay);
        widget_set_visible(overlay->fade_out_widget, false);
        if(type != DesktopOverlayTransitionTypeNone) {
            // Down, index 1, plays frames 0 to 9; Up, index 0, plays 10 to 19.
            const FrameRange range = mask_anim_frame_ranges[type];
            widget_set_visible(anim_image_get_base(overlay->mask_anim_image), true);
            anim_image_set_range(overlay->mask_anim_image, range.begin, range.end, false, false);
        }
    }
    // Until this is cleared the desktop takes a transition as already begun and does not start
    // another.
    overlay->show_requested = false;
}

bool desktop_overlay_show_requested(DesktopOverlay* overlay) {
    zelk_check(overlay);
    return overlay->show_requested;
}
