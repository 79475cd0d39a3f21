// The Setup scene: a menu of the timer's configuration and the theme, the
// same on both displays (both menus take the keys; the front one reports
// the choice).
#include "kivo_scenes.h"

#include <kivo_timer_api.h>
#include <menu.h>

#include <zelk/core/log.h>

namespace {

// Turns a row choice into a scene change and remembers which row it was. on_enter builds both
// menus under the GUI lock, and a press on the front one queues its row index as a custom event.
// on_event takes that index, stores it in the scene data and opens the matching scene. The menus
// live only until on_exit, while the stored row outlasts them for the next entry.
constexpr uint32_t kIndexTimer = 0;
constexpr uint32_t kIndexTheme = 1;

struct SetupSceneData {
    Menu* front_menu;
    Menu* back_menu;
    // Row to select on the next entry. Choosing Theme stores 1, so coming back selects row 1
    // again; Back clears it to 0.
    size_t menu_idx;
};

SetupSceneData* scene_data(KivoApp* app) {
    return static_cast<SetupSceneData*>(scene_manager_get_scene_data(app->scene_manager, KivoAppSceneIdSetup));
}

// On the GUI thread.
void menu_callback(uint32_t index, void* context) { kivo_send_custom_event(static_cast<KivoApp*>(context), index); }

void on_enter(void* context) {
    auto* app = static_cast<KivoApp*>(context);
    SetupSceneData* data = scene_data(app);
    // Read anew on each entry, so the Timer row names the mode configured at that moment.
    KivoTimerConfig config;
    kivo_timer_get_config(app->kivo_timer, &config);
    const char* mode_name = kivo_timer_get_mode_name(config.mode);

    gui_lock(app->gui);
    data->front_menu = menu_alloc(app->front_window);
    menu_add_item(data->front_menu, "Timer", mode_name, "/ext/apps_assets/kivo/images/timer_8x8.bin", kIndexTimer,
                  menu_callback, app);
    menu_add_item(data->front_menu, "Theme", "", "/ext/apps_assets/kivo/images/theme_8x8.bin", kIndexTheme,
                  menu_callback, app);
    data->back_menu = menu_alloc(app->back_window);
    // No callback here: both menus see the same key press, and a second callback would send its
    // index twice.
    menu_add_item(data->back_menu, "TIMER", mode_name, "/ext/apps_assets/kivo/images/timer_12x12.bin", kIndexTimer,
                  nullptr, nullptr);
    menu_add_item(data->back_menu, "THEME", "", "/ext/apps_assets/kivo/images/theme_12x12.bin", kIndexTheme, nullptr,
                  nullptr);
    // Each menu moves its own selection, so both must start on the same row to stay in step.
    menu_set_selected_item_index(data->front_menu, data->menu_idx);
    menu_set_selected_item_index(data->back_menu, data->menu_idx);
    kivo_scene_log_entered("Setup");
    gui_unlock(app->gui);
    kivo_start_transition(app);
}

bool on_event(const SceneManagerEvent* event, void* context) {
    auto* app = static_cast<KivoApp*>(context);
    SetupSceneData* data = scene_data(app);
    if(event->type == SceneManagerEventTypeBack) {
        data->menu_idx = 0;
        kivo_pop_location(app);
        return false;  // the scene manager steps back to Start
    }
    // Only numbers below KivoCustomEventIndexMax are row indices; other events are consumed
    // without effect.
    if(event->type != SceneManagerEventTypeCustom || event->event >= KivoCustomEventIndexMax) return true;
    switch(event->event) {
    case kIndexTimer:
        data->menu_idx = kIndexTimer;
        // The opened scene pops this location when Back leaves it.
        kivo_push_location(app, "TIMER");
        scene_manager_next_scene(app->scene_manager, KivoAppSceneIdSetupTimer);
        break;
    case kIndexTheme:
        data->menu_idx = kIndexTheme;
        kivo_push_location(app, "THEME");
        scene_manager_next_scene(app->scene_manager, KivoAppSceneIdSetupTheme);
        break;
    default:
        // The menu has two rows; a stray index changes nothing.
        ZELK_LOG_W(KIVO_APP_TAG, "Setup: no menu item %lu", static_cast<unsigned long>(event->event));
        break;
    }
    return true;
}

void on_exit(void* context) {
    auto* app = static_cast<KivoApp*>(context);
    SetupSceneData* data = scene_data(app);
    gui_lock(app->gui);
    menu_free(data->front_menu);
    menu_free(data->back_menu);
    gui_unlock(app->gui);
    // Only the pointers are cleared: wiping the whole struct would lose menu_idx.
    data->front_menu = nullptr;
    data->back_menu = nullptr;
}

}  // namespace

const Scene kivo_scene_setup = {on_enter, on_exit, on_event, sizeof(SetupSceneData)};
