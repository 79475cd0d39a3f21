// The focus-timer application's entry: its record, the window tree on both
// displays and the helpers that change it (transitions, breadcrumbs).
#include "kivo_app_i.h"
#include "scenes/kivo_scenes.h"
#include "widgets/timer_card.h"
#include "widgets/transition_overlay.h"

#include <kivo_timer_api.h>
#include <flex_layout.h>
#include <nav_bar.h>
#include <widget.h>

#include <zelk/core/check.h>
#include <zelk/core/kernel.h>
#include <zelk/core/record.h>

#include <new>

namespace {

constexpr int32_t kBackContainerSpacing = 2;
constexpr int32_t kNavBarHeight = 20;
constexpr int32_t kTimerCardY = 2;

void build_window_tree(KivoApp* app) {
    GuiLayer* layer = gui_get_layer(app->gui, GuiLayerIdMain);
    Widget* front_root = gui_layer_get_root_widget(layer, GuiDisplayIdFront);
    Widget* back_root = gui_layer_get_root_widget(layer, GuiDisplayIdBack);

    app->front_window = widget_alloc(front_root);

    app->back_container = flex_layout_alloc(back_root, FlexLayoutTypeColumn);
    flex_layout_set_spacing(app->back_container, kBackContainerSpacing);
    app->nav_bar = nav_bar_alloc(flex_layout_get_base(app->back_container));
    Widget* nav_bar_base = nav_bar_get_base(app->nav_bar);
    widget_set_height(nav_bar_base, kNavBarHeight);
    widget_set_padding(nav_bar_base, 2, 2, 0, 0);
    flex_layout_set_child_widget_grow(app->back_container, nav_bar_base, 0);
    nav_bar_set_header_image(app->nav_bar, kivo_get_global_preset(app)->header_img_path);
    app->back_window = widget_alloc(flex_layout_get_base(app->back_container));
    flex_layout_set_child_widget_grow(app->back_container, app->back_window, 1);

    // Above the front window, which its Press effect moves.
    app->transition_overlay = transition_overlay_alloc(front_root);
    transition_overlay_set_pressed_widget(app->transition_overlay, app->front_window);

    app->timer_card = timer_card_alloc(back_root);
    Widget* card_base = timer_card_get_base(app->timer_card);
    widget_set_pos_y(card_base, kTimerCardY);
    widget_set_visible(card_base, false);

    gui_layer_add_input_callback(layer, kivo_gui_input_callback, app);
}

void free_window_tree(KivoApp* app) {
    gui_layer_remove_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), kivo_gui_input_callback);
    transition_overlay_free(app->transition_overlay);
    widget_free(app->front_window);
    timer_card_free(app->timer_card);
    // The nav bar and the back window are the container's children.
    nav_bar_free(app->nav_bar);
    widget_free(app->back_window);
    flex_layout_free(app->back_container);
}

KivoApp* kivo_alloc(const char* arg) {
    auto* app = new KivoApp();
    kivo_queues_alloc(app, kivo_scenes);
    app->kivo_timer = static_cast<KivoTimer*>(zelk_record_open(RECORD_KIVO_TIMER));
    app->status_lights = static_cast<StatusLights*>(zelk_record_open(RECORD_STATUS_LIGHTS));
    app->audio = static_cast<Audio*>(zelk_record_open(RECORD_AUDIO));
    app->gui = static_cast<Gui*>(zelk_record_open(RECORD_GUI));
    app->matter = static_cast<MatterSrv*>(zelk_record_open(RECORD_MATTER));
    app->theme = kivo_theme_alloc();
    kivo_process_arguments(arg, &app->run_mode, &app->global_preset_id);

    gui_lock(app->gui);
    build_window_tree(app);
    gui_unlock(app->gui);

    kivo_load_settings(app);
    // Off before the first scene: started for a running timer, the Timer
    // scene lights them for it at once.
    kivo_set_status_lights(app, KivoStatusLightsTypeOff);
    kivo_set_matter(app, false);
    kivo_go_to_initial_scene(app);
    // A timer started from outside before this application was up found no
    // record to be shown through: it is shown now, over the start screen, as
    // the timer service's show request would have done. For that timer the
    // service has asked the desktop for this application with "timer",
    // which may replace this one at any moment (or never, when a later
    // start request took the desktop's place first): this one shows it
    // meanwhile, and ending does not stop it.
    if(app->run_mode == KivoAppRunModeNormal && kivo_timer_get_state(app->kivo_timer) != KivoTimerStateIdle) {
        app->timer_found_running = true;
        kivo_go_to_show_timer_scene(app);
    }
    zelk_record_create(RECORD_KIVO_APP, app);
    return app;
}

void kivo_free(KivoApp* app) {
    // The timer service may be posting to the record: wait until it lets go.
    while(!zelk_record_destroy(RECORD_KIVO_APP)) zelk_delay_ms(1);
    // Leaving the application ends a running timer of its own. Any other was
    // started from outside while this application was starting (before its
    // record existed, so the service asked the desktop to start the
    // application again for that timer), whether this one then found it
    // running and showed it or not: the application that replaces this one
    // shows it, and stopping it here would lose it.
    if(app->timer_shown && kivo_timer_get_state(app->kivo_timer) != KivoTimerStateIdle) {
        kivo_timer_stop(app->kivo_timer);
    }
    kivo_set_status_lights(app, KivoStatusLightsTypeOff);
    kivo_set_matter(app, false);
    // Exits the current scene, whose widgets go before the tree they hang on.
    scene_manager_free(app->scene_manager);
    app->scene_manager = nullptr;

    gui_lock(app->gui);
    free_window_tree(app);
    gui_unlock(app->gui);

    zelk_record_close(RECORD_KIVO_TIMER);
    zelk_record_close(RECORD_STATUS_LIGHTS);
    zelk_record_close(RECORD_AUDIO);
    zelk_record_close(RECORD_GUI);
    zelk_record_close(RECORD_MATTER);
    kivo_queues_free(app);
    kivo_theme_free(app->theme);
    delete app;
}

}  // namespace

int32_t kivo_app(void* arg) {
    KivoApp* app = kivo_alloc(static_cast<const char*>(arg));
    zelk_event_loop_run(app->event_loop);
    kivo_free(app);
    return 0;
}

void kivo_prepare_transition(KivoApp* app, KivoTransitionType type) {
    zelk_check(app);
    zelk_check(type < KivoTransitionTypeMax);
    gui_lock(app->gui);
    transition_overlay_set_preset(app->transition_overlay, &kivo_transitions[type]);
    transition_overlay_show(app->transition_overlay);
    gui_unlock(app->gui);
}

void kivo_start_transition(KivoApp* app) {
    zelk_check(app);
    gui_lock(app->gui);
    transition_overlay_start(app->transition_overlay);
    gui_unlock(app->gui);
}

void kivo_push_location(KivoApp* app, const char* name) {
    zelk_check(app);
    zelk_check(name);
    gui_lock(app->gui);
    nav_bar_push_location(app->nav_bar, name);
    gui_unlock(app->gui);
}

void kivo_pop_location(KivoApp* app) {
    zelk_check(app);
    gui_lock(app->gui);
    nav_bar_pop_location(app->nav_bar);
    gui_unlock(app->gui);
}

void kivo_show_timer_card(KivoApp* app) {
    zelk_check(app);
    gui_lock(app->gui);
    widget_set_visible(nav_bar_get_base(app->nav_bar), false);
    timer_card_show_header(app->timer_card, false);
    timer_card_show_time(app->timer_card, false);
    widget_set_visible(timer_card_get_base(app->timer_card), true);
    gui_unlock(app->gui);
}

void kivo_show_nav_bar(KivoApp* app) {
    zelk_check(app);
    gui_lock(app->gui);
    nav_bar_reset_location(app->nav_bar);
    widget_set_visible(timer_card_get_base(app->timer_card), false);
    widget_set_visible(nav_bar_get_base(app->nav_bar), true);
    gui_unlock(app->gui);
}
