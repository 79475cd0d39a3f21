// The Next scene: between two intervals of an Interval run, the invitation
// to start the one to come ("Start", its arrow and its name), the run's
// progress with the done intervals dimmed and the next one blinking. Start
// resumes the run in the Timer scene; Back (or a return to start from
// outside) stops the timer and goes back to Start.
#include "kivo_scenes.h"
#include "widgets/progress_view.h"
#include "widgets/prompt_overlay.h"

#include <anim_image.h>
#include <flex_box.h>
#include <kivo_timer_api.h>
#include <label.h>

#include <zelk/core/check.h>
#include <zelk/core/log.h>

namespace {

// How the interval to come is presented: the arrow's animation, the name and the name's colour.
struct KivoSceneNextPreset {
    const char* arrow_anim_path;
    const char* label_text;
    Color label_color;
};

// The three pointers are set together in on_enter, or stay null when there is no interval to come.
// front_flex therefore doubles as the sign that the screen was built, and on_event and on_exit
// test it before they touch the timer or the widgets.
struct KivoSceneNextData {
    PromptOverlay* front_prompt;
    FlexBox* front_flex;
    ProgressView* front_progress_view;
    KivoTimerState timer_state;
};

// Indexed by preset_for: work first, then rest. The colour fields run blue, green, red, so the
// first entry is red 255, green 60, blue 74.
constexpr KivoSceneNextPreset kivo_scene_next_presets[] = {
    {"/ext/apps_assets/kivo/animations/arrow_red_5x5.anim", "KIVO", {.b = 74, .g = 60, .r = 255, .a = 255}},
    {"/ext/apps_assets/kivo/animations/arrow_green_5x5.anim", "REST", {.b = 116, .g = 233, .r = 10, .a = 255}},
};

constexpr int32_t kFlexSpacing = 2;
constexpr int32_t kFlexY = 3;

KivoSceneNextData* data_of(KivoApp* app) {
    return static_cast<KivoSceneNextData*>(scene_manager_get_scene_data(app->scene_manager, KivoAppSceneIdNext));
}

// Idle has no preset and ends in the crash, which is why on_enter deals with it before calling
// here.
const KivoSceneNextPreset& preset_for(KivoTimerState state) {
    switch(state) {
    case KivoTimerStateWork: return kivo_scene_next_presets[0];
    case KivoTimerStateRest: return kivo_scene_next_presets[1];
    default: zelk_crash("Invalid KivoTimerState value");
    }
}

void on_enter(void* context) {
    auto* app = static_cast<KivoApp*>(context);
    KivoSceneNextData* data = data_of(app);

    KivoTimerCycles cycles;
    kivo_timer_get_cycles(app->kivo_timer, &cycles);
    const KivoTimerState state = kivo_timer_get_state(app->kivo_timer);
    // Kept so that Start picks its transition from the interval shown here, without asking the
    // timer again.
    data->timer_state = state;
    if(state == KivoTimerStateIdle) {
        kivo_scene_log_entered("Next");
        // The run ended after the interval counter was shown (a stop or a
        // snapshot from outside): there is no interval to come.
        ZELK_LOG_W(KIVO_APP_TAG, "No interval to come: returning to Start");
        // Leaves through the event, which on_event handles like Back. No widget or input callback
        // exists at this point, and front_flex is still null.
        kivo_send_custom_event(app, KivoCustomEventReturnToStart);
        return;
    }
    const KivoSceneNextPreset& preset = preset_for(state);

    gui_lock(app->gui);
    gui_layer_add_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), kivo_scene_start_input_callback, app);

    data->front_flex = flex_box_alloc(app->front_window);
    FlexBox* flex = data->front_flex;
    flex_box_set_flow(flex, FlexBoxFlowRow);
    flex_box_set_align(flex, FlexBoxAlignStart, FlexBoxAlignCenter);
    flex_box_set_spacing(flex, kFlexSpacing);
    Widget* flex_base = flex_box_get_base(flex);
    widget_set_align(flex_base, AlignTopMid);
    widget_set_pos_y(flex_base, kFlexY);
    // The labels and the arrow are children of the flex box and no pointer to them is kept;
    // on_exit frees just the box.
    label_set_text(label_alloc(flex_base), "Start");
    anim_image_set_source(anim_image_alloc(flex_base), preset.arrow_anim_path);
    Label* name = label_alloc(flex_base);
    label_set_text(name, preset.label_text);
    label_set_text_color(name, preset.label_color);

    data->front_progress_view = progress_view_alloc(app->front_window);
    widget_set_align(progress_view_get_base(data->front_progress_view), AlignBottomMid);
    // The cast makes the subtraction signed: a current index of 3 passes 2, and an index of 0
    // passes -1 instead of wrapping round.
    progress_view_set_progress(data->front_progress_view, int32_t(cycles.current_idx) - 1, cycles.total_count, true);

    data->front_prompt = prompt_overlay_alloc(app->front_window);
    // The prompt animates the whole row, so the row has to outlive it; on_exit frees the prompt
    // first.
    prompt_overlay_set_animation_target(data->front_prompt, flex_base);
    kivo_scene_log_entered("Next");
    gui_unlock(app->gui);

    // Plays the transition readied by kivo_prepare_transition before the scene switch, once the
    // new screen is complete and the GUI lock released.
    kivo_start_transition(app);
}

bool on_event(const SceneManagerEvent* event, void* context) {
    auto* app = static_cast<KivoApp*>(context);
    KivoSceneNextData* data = data_of(app);
    if(event->type == SceneManagerEventTypeBack ||
       (event->type == SceneManagerEventTypeCustom && event->event == KivoCustomEventReturnToStart)) {
        // With no screen built the run had already ended, so there is nothing to stop.
        if(data->front_flex) kivo_timer_stop(app->kivo_timer);
        kivo_prepare_transition(app, KivoTransitionTypeDefault);
        kivo_scene_return_to_start(app);
        return true;
    }
    // Start counts only when an interval is on offer; after the idle entry it is swallowed and the
    // pending return to Start goes ahead.
    if(event->type == SceneManagerEventTypeCustom && event->event == KivoCustomEventStartShortPressed &&
       data->front_flex) {
        kivo_prepare_transition(
            app, data->timer_state == KivoTimerStateRest ? KivoTransitionTypeRest : KivoTransitionTypeWork);
        // The Timer scene's entry resumes the waiting interval.
        if(!scene_manager_search_and_switch_to_previous_scene(app->scene_manager, KivoAppSceneIdTimer)) {
            // Reached when no Timer scene lies further back in the scene history to switch to.
            kivo_scene_return_to_start(app);
        }
    }
    // Ticks and unknown events are reported as handled too.
    return true;
}

void on_exit(void* context) {
    auto* app = static_cast<KivoApp*>(context);
    KivoSceneNextData* data = data_of(app);
    // The idle entry added no input callback and made no widgets, so there is nothing to undo.
    if(!data->front_flex) return;
    gui_lock(app->gui);
    gui_layer_remove_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), kivo_scene_start_input_callback);
    // Freed in reverse order of creation, under the same lock that guarded the building.
    prompt_overlay_free(data->front_prompt);
    progress_view_free(data->front_progress_view);
    flex_box_free(data->front_flex);
    gui_unlock(app->gui);
    *data = {};
}

}  // namespace

const Scene kivo_scene_next = {on_enter, on_exit, on_event, sizeof(KivoSceneNextData)};
