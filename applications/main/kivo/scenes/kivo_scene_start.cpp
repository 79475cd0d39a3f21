// The Start scene: the preset's logo beside the animated START / SETUP menu
// on the front display, the same two items as a menu under the nav bar on
// the back. Both menus take the keys; the front one reports the choice.
#include "kivo_scenes.h"
#include "widgets/anim_menu.h"

#include <anim_image.h>
#include <flex_layout.h>
#include <kivo_timer_api.h>
#include <menu.h>

#include <zelk/core/log.h>

namespace {

// Builds the entry menu and routes its choice either towards the timer or into Setup. A choice on
// the front menu is queued as a custom event carrying the item's index, which on_event maps to the
// next scene. Widgets are created in on_enter and freed in on_exit, both under the GUI lock, and
// nothing is kept between visits.
constexpr uint32_t kIndexStart = 0;
constexpr uint32_t kIndexSetup = 1;
constexpr const char* kMenuAnimPath = "/ext/apps_assets/kivo/animations/start_menu_31x16.anim";
constexpr uint32_t kMenuIdleFrames = 120;
constexpr uint32_t kMenuTransitionFrames = 10;

// The pointers are valid only from on_enter to on_exit.
struct StartSceneData {
    FlexLayout* front_layout;
    AnimImage* front_logo;
    AnimMenu* front_menu;
    Menu* back_menu;
};

StartSceneData* scene_data(KivoApp* app) {
    return static_cast<StartSceneData*>(scene_manager_get_scene_data(app->scene_manager, KivoAppSceneIdStart));
}

// On the GUI thread.
void menu_callback(uint32_t index, void* context) { kivo_send_custom_event(static_cast<KivoApp*>(context), index); }

void on_enter(void* context) {
    auto* app = static_cast<KivoApp*>(context);
    StartSceneData* data = scene_data(app);
    kivo_show_nav_bar(app);

    gui_lock(app->gui);
    data->front_layout = flex_layout_alloc(app->front_window, FlexLayoutTypeRow);
    Widget* row = flex_layout_get_base(data->front_layout);
    data->front_logo = anim_image_alloc(row);
    // The animation comes from the global preset and, with looping off, plays once per entry.
    anim_image_set_source(data->front_logo, kivo_get_global_preset(app)->start_anim_path);
    anim_image_set_loop(data->front_logo, false);
    data->front_menu = anim_menu_alloc(row);
    anim_menu_set_source(data->front_menu, kMenuAnimPath, kMenuIdleFrames, kMenuTransitionFrames);
    anim_menu_set_callback(data->front_menu, menu_callback, app);
    data->back_menu = menu_alloc(app->back_window);
    // The indices match the front menu's, but with no callback, so that one press sends one event.
    menu_add_item(data->back_menu, "START", nullptr, "/ext/apps_assets/kivo/images/start_12x12.bin", kIndexStart,
                  nullptr, nullptr);
    menu_add_item(data->back_menu, "SETUP", nullptr, "/ext/apps_assets/kivo/images/setup_12x12.bin", kIndexSetup,
                  nullptr, nullptr);
    kivo_scene_log_entered("Start");
    gui_unlock(app->gui);
    kivo_start_transition(app);
}

// Opens the way to the timer without starting it: the Timer scene's on_enter calls
// kivo_timer_start. Interval mode goes through Overview first; the other modes go straight to
// Timer.
void start_timer(KivoApp* app) {
    // Comes before the scene change because the Timer scene works on app->timer_card as soon as it
    // is entered.
    kivo_show_timer_card(app);
    kivo_prepare_transition(app, KivoTransitionTypeSelect);
    KivoTimerConfig config;
    // Fetched at the moment of the choice, so a mode just changed in Setup decides the route.
    kivo_timer_get_config(app->kivo_timer, &config);
    scene_manager_next_scene(app->scene_manager,
                             config.mode == KivoTimerModeInterval ? KivoAppSceneIdOverview : KivoAppSceneIdTimer);
}

bool on_event(const SceneManagerEvent* event, void* context) {
    auto* app = static_cast<KivoApp*>(context);
    // Back does nothing here: the application is left by the mode switch.
    if(event->type != SceneManagerEventTypeCustom) return true;
    switch(event->event) {
    case kIndexStart: start_timer(app); break;
    case kIndexSetup:
        // Popped by the Setup scene when it handles Back.
        kivo_push_location(app, "SETUP");
        scene_manager_next_scene(app->scene_manager, KivoAppSceneIdSetup);
        break;
    default:
        // An index without an item, such as 2, is logged. Numbers from KivoCustomEventIndexMax up
        // are other events, not menu choices, and are dropped without a warning.
        if(event->event < KivoCustomEventIndexMax) {
            ZELK_LOG_W(KIVO_APP_TAG, "Start: no menu item %lu", static_cast<unsigned long>(event->event));
        }
        break;
    }
    return true;
}

void on_exit(void* context) {
    auto* app = static_cast<KivoApp*>(context);
    StartSceneData* data = scene_data(app);
    gui_lock(app->gui);
    // The menu and the logo are children of the layout's row, so they go before it; freeing the
    // layout first would pull their parent from under them.
    anim_menu_free(data->front_menu);
    anim_image_free(data->front_logo);
    flex_layout_free(data->front_layout);
    menu_free(data->back_menu);
    gui_unlock(app->gui);
    *data = {};
}

}  // namespace

const Scene kivo_scene_start = {on_enter, on_exit, on_event, sizeof(StartSceneData)};
