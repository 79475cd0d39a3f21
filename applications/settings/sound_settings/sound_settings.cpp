// The sound settings ("sound_settings"): the speaker volume on a slider on both displays; each
// step plays the click at the new volume.
#include "slider_view.h"
#include "volume_model.h"

#include <settings_app_descriptor.h>
#include <settings_frame.h>

#include <zelk/core/check.h>
#include <zelk/core/record.h>

#include <atomic>

namespace {

constexpr char kAppId[] = "sound_settings";
constexpr char kImages[] = "/ext/apps_assets/sound_settings/images/";
constexpr char kClick[] = "/ext/apps_assets/sound_settings/sounds/volume_change.snd";

enum : uint32_t {
    SoundEventAboutToExit = 0,
    SoundEventVolumeChanged = 1,
    SoundEventDone = 2,
};

struct SoundSettings {
    SettingsFrame frame;
    Audio* audio;
    VolumeModel model;
};

// The event queue carries no level, so the slider's callback leaves it in volume and sound_event
// picks it up. Two quick steps, 35 then 40, may both be handled after the second store: then both
// events read 40, and the last value wins.
struct SettingsSceneSound {
    SliderView* front_slider;
    SliderView* back_slider;
    std::atomic<uint8_t> volume;
};

const SettingsFrameConfig kFrame = {
    .log_tag = "SoundSettings",
    .input_queue_size = 8,
    .event_queue_size = 8,
    .about_to_exit_event = SoundEventAboutToExit,
};

SoundSettings* app_of(void* context) { return settings_app_of<SoundSettings>(context); }

SettingsSceneSound* scene_data(SoundSettings* app) { return settings_scene_data<SettingsSceneSound>(app->frame, 0); }

ZelkString* image(const char* name) { return zelk_string_alloc_printf("%s%s", kImages, name); }

void add_image(SliderView* slider, int32_t level, const char* name) {
    ZelkString* path = image(name);
    slider_view_add_level_image(slider, level, zelk_string_get_cstr(path));
    zelk_string_free(path);
}

bool input_callback(const InputEvent* event, void* context) {
    // Only a short Ok or Start leaves the screen; other input returns false, so keys meant for
    // other receivers are not claimed here.
    if(event->type != InputTypeShort || (event->key != InputKeyOk && event->key != InputKeyStart)) return false;
    settings_frame_post(&app_of(context)->frame, SoundEventDone);
    return true;
}

void slider_callback(int32_t value, void* context) {
    SoundSettings* app = app_of(context);
    // Stored before the post, or the handler could run first and apply the old level. The cast
    // loses nothing: the slider's range is 0 to 100.
    scene_data(app)->volume.store(uint8_t(value));
    settings_frame_post(&app->frame, SoundEventVolumeChanged);
}

// Both displays use the same range and step. The range keeps the values within what
// volume_model_set accepts, and the start value comes from volume_model_get, already a multiple of
// 5, so it sits on a step.
SliderView* slider(Widget* window, uint8_t volume) {
    SliderView* s = slider_view_alloc(window);
    slider_view_set_range(s, 0, 100);
    slider_view_set_step(s, 5);
    slider_view_set_value(s, volume);
    slider_view_set_suffix(s, "%");
    return s;
}

void sound_enter(void* context) {
    SoundSettings* app = app_of(context);
    SettingsSceneSound* data = scene_data(app);
    const uint8_t volume = volume_model_get(&app->model);
    data->volume.store(volume);
    gui_lock(app->frame.gui);
    gui_layer_add_input_callback(gui_get_layer(app->frame.gui, GuiLayerIdMain), input_callback, app);
    data->front_slider = slider(app->frame.front_scene_window, volume);
    slider_view_set_bar_gradient(data->front_slider, color_hex_to_rgb(0x104224), color_hex_to_rgb(0x16A34A));
    add_image(data->front_slider, 1, "speaker_on_front_7x7.bin");
    add_image(data->front_slider, 0, "speaker_off_front_7x7.bin");
    // Attached only once the value is set, so building the slider cannot post a volume event.
    slider_view_set_callback(data->front_slider, slider_callback, app);
    // No callback on the back slider: one step must give one event, hence one click.
    data->back_slider = slider(app->frame.back_scene_window, volume);
    add_image(data->back_slider, 1, "speaker_on_back_12x12.bin");
    add_image(data->back_slider, 0, "speaker_off_back_12x12.bin");
    gui_unlock(app->frame.gui);
}

bool sound_event(const SceneManagerEvent* event, void* context) {
    SoundSettings* app = app_of(context);
    if(event->type == SceneManagerEventTypeBack) {
        settings_frame_return_to_menu(kAppId);
        return false;
    }
    if(event->type != SceneManagerEventTypeCustom) return false;
    switch(event->event) {
    case SoundEventVolumeChanged:
        // Set before the click starts, or it would begin at the old volume.
        volume_model_set(&app->model, scene_data(app)->volume.load());
        audio_play_file(app->audio, kClick);
        return true;
    case SoundEventDone: scene_manager_handle_back_event(app->frame.scene_manager); return true;
    default: return false;
    }
}

void sound_exit(void* context) {
    SoundSettings* app = app_of(context);
    SettingsSceneSound* data = scene_data(app);
    gui_lock(app->frame.gui);
    // Removed under the same lock as the frees, so no key is handled between them; it must name
    // the layer and function that sound_enter registered.
    gui_layer_remove_input_callback(gui_get_layer(app->frame.gui, GuiLayerIdMain), input_callback);
    slider_view_free(data->front_slider);
    slider_view_free(data->back_slider);
    gui_unlock(app->frame.gui);
    data->front_slider = nullptr;
    data->back_slider = nullptr;
}

const Scene sound_scene = {sound_enter, sound_exit, sound_event, sizeof(SettingsSceneSound)};
const SceneArray sound_scenes[] = {&sound_scene};

void describe(SettingsAppDescriptor* descriptor) {
    zelk_string_set_str(descriptor->front_title, "Sound");
    zelk_string_set_str(descriptor->back_title, "Sound");
    zelk_string_printf(descriptor->front_icon, "%s%s", kImages, "speaker_front_7x7.bin");
    zelk_string_printf(descriptor->back_icon, "%s%s", kImages, "speaker_on_back_12x12.bin");
    // The menu is never held up by an audio service that has not started.
    if(auto* audio = static_cast<Audio*>(zelk_record_try_open(RECORD_AUDIO))) {
        // A temporary model that borrows the service only until the record is closed below;
        // without the service, menu_extra is left as it came.
        VolumeModel model{audio};
        volume_model_format(&model, descriptor->menu_extra);
        zelk_record_close(RECORD_AUDIO);
    }
}

}  // namespace

// One entry serves two calls: given a descriptor, it fills in the menu's titles, icons and volume
// and returns at once; otherwise it runs the application until the frame stops.
int32_t sound_settings_entry(void* arg) {
    if(settings_app_descriptor_is_descriptor(arg)) {
        describe(static_cast<SettingsAppDescriptor*>(arg));
        return 0;
    }
    auto* app = new SoundSettings{};
    app->audio = static_cast<Audio*>(zelk_record_open(RECORD_AUDIO));
    // The model needs the service before the first scene opens, since sound_enter reads the volume
    // at once.
    app->model.audio = app->audio;
    settings_frame_init(&app->frame, &kFrame, sound_scenes, 1, app);
    gui_lock(app->frame.gui);
    nav_bar_push_location(app->frame.back_nav_bar, "SOUND");
    gui_unlock(app->frame.gui);
    scene_manager_next_scene(app->frame.scene_manager, 0);
    settings_frame_run(&app->frame);
    // The frame goes first, while the audio record its scene uses is still open.
    settings_frame_deinit(&app->frame);
    zelk_record_close(RECORD_AUDIO);
    delete app;
    return 0;
}
