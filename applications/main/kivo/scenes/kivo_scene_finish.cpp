// The Finish scene, after a run has ended: confetti, the summary label (the
// cycles done swapping with "Well done!" after an Interval run, the message
// alone otherwise) bounced by the invitation to press Start, and the
// session's sound. Start, Back or a request from outside return to Start.
#include "kivo_scenes.h"
#include "widgets/prompt_overlay.h"
#include "widgets/summary_label.h"

#include <anim_image.h>
#include <kivo_timer_api.h>

namespace {

constexpr const char* kConfettiAnimPath = "/ext/apps_assets/kivo/animations/finished_confetti_72x16.anim";
constexpr const char* kSessionCompletedSoundPath = "/ext/apps_assets/kivo/sounds/session_completed.snd";
constexpr int32_t kSummaryY = 5;

struct KivoSceneFinishData {
    AnimImage* front_anim;
    SummaryLabel* front_summary;
    PromptOverlay* front_prompt;
};

KivoSceneFinishData* scene_data(KivoApp* app) {
    return static_cast<KivoSceneFinishData*>(scene_manager_get_scene_data(app->scene_manager, KivoAppSceneIdFinish));
}

// Once in each of the prompt's cycles, on the GUI thread under the GUI lock.
void prompt_callback(void* context) { summary_label_switch_display(static_cast<SummaryLabel*>(context)); }

void on_enter(void* context) {
    auto* app = static_cast<KivoApp*>(context);
    KivoSceneFinishData* data = scene_data(app);
    KivoTimerConfig config;
    kivo_timer_get_config(app->kivo_timer, &config);

    gui_lock(app->gui);
    gui_layer_add_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), kivo_scene_start_input_callback, app);
    data->front_anim = anim_image_alloc(app->front_window);
    anim_image_set_source(data->front_anim, kConfettiAnimPath);
    data->front_summary = summary_label_alloc(app->front_window);
    Widget* summary = summary_label_get_base(data->front_summary);
    widget_set_align(summary, AlignTopMid);
    widget_set_pos_y(summary, kSummaryY);
    data->front_prompt = prompt_overlay_alloc(app->front_window);
    prompt_overlay_set_animation_target(data->front_prompt, summary);
    if(config.mode == KivoTimerModeInterval) {
        summary_label_set_cycles_count(data->front_summary, config.cycle_count);
        prompt_overlay_set_callback(data->front_prompt, prompt_callback, data->front_summary);
    }
    kivo_scene_log_entered("Finish");
    gui_unlock(app->gui);

    audio_play_file(app->audio, kSessionCompletedSoundPath);
    kivo_start_transition(app);
}

bool on_event(const SceneManagerEvent* event, void* context) {
    auto* app = static_cast<KivoApp*>(context);
    const bool leave =
        event->type == SceneManagerEventTypeBack ||
        (event->type == SceneManagerEventTypeCustom &&
         (event->event == KivoCustomEventStartShortPressed || event->event == KivoCustomEventReturnToStart));
    if(leave) {
        kivo_prepare_transition(app, KivoTransitionTypeDefault);
        kivo_scene_return_to_start(app);
    }
    return event->type != SceneManagerEventTypeTick;
}

void on_exit(void* context) {
    auto* app = static_cast<KivoApp*>(context);
    KivoSceneFinishData* data = scene_data(app);
    gui_lock(app->gui);
    gui_layer_remove_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), kivo_scene_start_input_callback);
    prompt_overlay_free(data->front_prompt);
    summary_label_free(data->front_summary);
    anim_image_free(data->front_anim);
    gui_unlock(app->gui);
    *data = {};
}

}  // namespace

const Scene kivo_scene_finish = {on_enter, on_exit, on_event, sizeof(KivoSceneFinishData)};
