// "Lottie Player": plays the Lottie document named by the start argument (or
// the card's wave) on the front display and names it on the back display.
// Short Up and Down move the document's "wave_offset" slot by 0.2 each way;
// short Back exits.
#include <debug_app.h>
#include <lottie_animation.h>

#include <zelk/core/log.h>

#include <cstdint>
#include <cstdio>

#define TAG "LottiePlayer"

namespace {

constexpr char kDefaultDocument[] = "/ext/apps_assets/lottie_player/wave.json";
constexpr char kOffsetSlot[] = "wave_offset";
constexpr float kOffsetStep = 0.2f;

enum : uint8_t { LottiePlayerEventExit = 0, LottiePlayerEventUp = 1, LottiePlayerEventDown = 2 };

struct LottiePlayer {
    DebugApp* app;
    LottieAnimation* animation;
    float offset;
};

uint32_t key_map(const InputEvent* event, bool*, void*) {
    if(event->type != InputTypeShort) return kDebugAppNoEvent;
    switch(event->key) {
    case InputKeyBack: return LottiePlayerEventExit;
    case InputKeyUp: return LottiePlayerEventUp;
    case InputKeyDown: return LottiePlayerEventDown;
    default: return kDebugAppNoEvent;
    }
}

void on_event(uint32_t event, void* context) {
    auto* player = static_cast<LottiePlayer*>(context);
    if(event == LottiePlayerEventExit) {
        debug_app_exit(player->app);
        return;
    }
    player->offset += event == LottiePlayerEventUp ? kOffsetStep : -kOffsetStep;
    char slot[160];
    snprintf(slot, sizeof(slot), "{ \"%s\": {  \"p\": {   \"a\": 0,   \"k\": [     %f,     %f   ]}}}", kOffsetSlot, 0.0,
             (double)player->offset);
    Gui* gui = debug_app_get_gui(player->app);
    gui_lock(gui);
    const bool applied = lottie_animation_override_slot(player->animation, slot);
    gui_unlock(gui);
    if(!applied) ZELK_LOG_E(TAG, "Failed to override slot");
}

}  // namespace

int32_t lottie_player_app(void* arg) {
    const char* path = arg ? static_cast<const char*>(arg) : kDefaultDocument;
    LottiePlayer player = {};
    player.app = debug_app_alloc(16, 1, key_map, on_event, &player);
    Gui* gui = debug_app_get_gui(player.app);
    gui_lock(gui);
    player.animation = lottie_animation_alloc(debug_app_get_root(player.app, GuiDisplayIdFront));
    widget_set_align(lottie_animation_get_base(player.animation), AlignCenter);
    const bool loaded = lottie_animation_set_source(player.animation, path);
    Label* label = label_alloc(debug_app_get_root(player.app, GuiDisplayIdBack));
    label_set_line_spacing(label, 4);
    label_set_text_align(label, TextAlignCenter);
    // A card path is wider than the display: it goes on over as many lines as it needs.
    widget_set_width(label_get_base(label), GUI_BACK_WIDTH - GUI_BACK_STATUS_BAR_WIDTH);
    label_set_long_content_mode(label, LabelLongContentModeWrap, 0);
    label_set_text_fmt(label, loaded ? "Playing animation:\n%s" : "Failed to load:\n%s", path);
    widget_set_align(label_get_base(label), AlignCenter);
    gui_unlock(gui);

    debug_app_run(player.app);

    gui_lock(gui);
    label_free(label);
    lottie_animation_free(player.animation);
    gui_unlock(gui);
    debug_app_free(player.app);
    return 0;
}
