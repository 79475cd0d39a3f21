/*
 * Runs the menu's title card as a scene. on_enter builds both cards, adds the key callback and
 * starts a timer; timer_callback replays the wave, input_callback turns a key press into a custom
 * event, and on_event acts on that event by moving to the list. on_exit takes down the timer, the
 * callback and the cards. They share one MenuStartSceneData held by the scene manager, and work on
 * the cards is done under the GUI lock.
 */
#include "menu_start_scene.h"

#include <input.h>

#include <zelk/core/check.h>

namespace {

constexpr uint32_t kFirstWaveMs = 1000;
constexpr uint32_t kWaveEveryMs = 5000;

MenuApp* app_of(void* context) {
    zelk_check(context);
    return static_cast<MenuApp*>(context);
}

// Looks up the current scene's data, so the cast holds only while this scene is the current one.
MenuStartSceneData* data_of(MenuApp* app) {
    return static_cast<MenuStartSceneData*>(scene_manager_get_scene_data(
        app->frame.scene_manager, scene_manager_get_current_scene_id(app->frame.scene_manager)));
}

bool input_callback(const InputEvent* event, void* context) {
    MenuApp* app = app_of(context);
    if(event->type != InputTypeShort || (event->key != InputKeyOk && event->key != InputKeyStart)) return false;
    // Posted rather than handled here: the scene change then happens in on_event, on the
    // application's thread.
    settings_frame_post(&app->frame, app->start->open_menu_event);
    return true;
}

void play_icon(MenuStartSceneData* data, MenuStartSceneInOutAnimType type) {
    const MenuIconRange& range = menu_start_scene_icon_ranges[type];
    anim_title_card_run_icon_anim(data->front_card, range.first, range.last);
}

void timer_callback(void* context) {
    MenuApp* app = app_of(context);
    MenuStartSceneData* data = data_of(app);
    gui_lock(app->frame.gui);
    anim_title_card_run_background_anim(data->front_card);
    gui_unlock(app->frame.gui);
    // The timer starts with the short delay and is restarted once with the long one, so waves come
    // about 1, 6 and 11 seconds after entering.
    if(data->is_timer_initial_run) {
        data->is_timer_initial_run = false;
        zelk_event_loop_timer_start(data->timer, kWaveEveryMs);
    }
}

void on_enter(void* context) {
    MenuApp* app = app_of(context);
    MenuStartSceneData* data = data_of(app);
    const MenuStartSceneConfig* config = app->start;
    gui_lock(app->frame.gui);
    gui_layer_add_input_callback(gui_get_layer(app->frame.gui, GuiLayerIdMain), input_callback, app);
    data->front_card = anim_title_card_alloc(app->frame.front_scene_window);
    anim_title_card_set_title(data->front_card, config->title);
    anim_title_card_set_icon(data->front_card, config->front_icon_anim);
    // The first entry plays frames 0 to 59; coming back later shows the icon already at frame 59.
    play_icon(data, data->is_not_first_enter ? MenuStartSceneInOutAnimTypeNone : MenuStartSceneInOutAnimTypeEnter);
    data->back_card = title_card_alloc(app->frame.back_scene_window);
    title_card_set_title(data->back_card, config->title);
    title_card_set_icon(data->back_card, config->back_icon);
    // on_exit does not show the bar again.
    settings_frame_show_nav_bar(&app->frame, false);
    gui_unlock(app->frame.gui);
    data->is_not_first_enter = true;
    data->is_timer_initial_run = true;
    data->timer =
        zelk_event_loop_timer_alloc(app->frame.event_loop, timer_callback, ZelkEventLoopTimerTypePeriodic, app);
    zelk_event_loop_timer_start(data->timer, kFirstWaveMs);
}

bool on_event(const SceneManagerEvent* event, void* context) {
    MenuApp* app = app_of(context);
    if(event->type == SceneManagerEventTypeBack) return true;  // the menus never end by Back
    if(event->type != SceneManagerEventTypeCustom) return false;
    if(event->event == app->start->open_menu_event) {
        scene_manager_next_scene(app->frame.scene_manager, app->start->main_scene_id);
        return true;
    }
    if(event->event == app->start->about_to_exit_event) {
        gui_lock(app->frame.gui);
        play_icon(data_of(app), MenuStartSceneInOutAnimTypeExit);
        gui_unlock(app->frame.gui);
        return true;
    }
    return false;
}

void on_exit(void* context) {
    MenuApp* app = app_of(context);
    MenuStartSceneData* data = data_of(app);
    // The timer goes before the cards, since its callback draws on front_card.
    zelk_event_loop_timer_free(data->timer);
    data->timer = nullptr;
    gui_lock(app->frame.gui);
    gui_layer_remove_input_callback(gui_get_layer(app->frame.gui, GuiLayerIdMain), input_callback);
    anim_title_card_free(data->front_card);
    title_card_free(data->back_card);
    gui_unlock(app->frame.gui);
    data->front_card = nullptr;
    data->back_card = nullptr;
}

}  // namespace

const MenuIconRange menu_start_scene_icon_ranges[3] = {{59, 59}, {0, 59}, {60, 67}};

// In Scene the exit handler stands before the event handler.
const Scene menu_start_scene = {on_enter, on_exit, on_event, sizeof(MenuStartSceneData)};
