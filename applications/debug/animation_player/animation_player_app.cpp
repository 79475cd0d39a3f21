// "AnimationPlayer": plays the ".anim" file named by the start argument (or
// the card's test animation) on the front display, in a loop, and says on the
// back display whether it loaded; short Back exits.
#include <anim_image.h>
#include <debug_app.h>

#include <zelk/core/log.h>

#include <cstdint>

#define TAG "AnimationPlayer"

namespace {

constexpr char kDefaultAnimation[] = "/ext/animations/test.anim";

struct AnimationPlayer {
    DebugApp* app;
};

uint32_t key_map(const InputEvent* event, bool*, void*) {
    return event->key == InputKeyBack && event->type == InputTypeShort ? 0 : kDebugAppNoEvent;
}

void on_event(uint32_t, void* context) { debug_app_exit(static_cast<AnimationPlayer*>(context)->app); }

}  // namespace

int32_t animation_player_app(void* arg) {
    const char* path = arg ? static_cast<const char*>(arg) : kDefaultAnimation;
    AnimationPlayer player = {};
    player.app = debug_app_alloc(16, 1, key_map, on_event, &player);
    Gui* gui = debug_app_get_gui(player.app);
    gui_lock(gui);
    AnimImage* anim = anim_image_alloc(debug_app_get_root(player.app, GuiDisplayIdFront));
    const bool loaded = anim_image_set_source(anim, path);
    Label* label = debug_app_label_alloc(debug_app_get_root(player.app, GuiDisplayIdBack),
                                         loaded ? "Running animation" : "Failed to load animation", AlignCenter);
    gui_unlock(gui);
    if(!loaded) ZELK_LOG_E(TAG, "Failed to load animation");

    debug_app_run(player.app);

    gui_lock(gui);
    label_free(label);
    anim_image_free(anim);
    gui_unlock(gui);
    debug_app_free(player.app);
    return 0;
}
