// "Dummy": the start argument (or "Hello There") centred on both displays.
// Short Start plays a test sound; short Back exits only when it was started
// without an argument, so a start with one shows how an application that
// ignores Back is left by the mode switch or the loader alone.
#include <audio.h>
#include <debug_app.h>

#include <zelk/core/record.h>

#include <cstdint>

namespace {

constexpr char kTestSound[] = "/ext/audio/test.snd";

enum : uint8_t { DummyEventExit = 0, DummyEventPlay = 1 };

struct Dummy {
    DebugApp* app;
    bool exit_on_back;
};

uint32_t key_map(const InputEvent* event, bool*, void* context) {
    auto* dummy = static_cast<Dummy*>(context);
    if(event->type != InputTypeShort) return kDebugAppNoEvent;
    if(event->key == InputKeyBack && dummy->exit_on_back) return DummyEventExit;
    if(event->key == InputKeyStart) return DummyEventPlay;
    return kDebugAppNoEvent;
}

void on_event(uint32_t event, void* context) {
    auto* dummy = static_cast<Dummy*>(context);
    if(event == DummyEventExit) {
        debug_app_exit(dummy->app);
    } else {
        auto* audio = static_cast<Audio*>(zelk_record_open(RECORD_AUDIO));
        audio_play_file(audio, kTestSound);
        zelk_record_close(RECORD_AUDIO);
    }
}

}  // namespace

int32_t dummy_app(void* arg) {
    const char* text = static_cast<const char*>(arg);
    Dummy dummy = {};
    dummy.exit_on_back = text == nullptr;
    dummy.app = debug_app_alloc(16, 1, key_map, on_event, &dummy);
    Gui* gui = debug_app_get_gui(dummy.app);
    Label* labels[GuiDisplayIdMax];
    gui_lock(gui);
    for(int d = 0; d < GuiDisplayIdMax; ++d) {
        labels[d] = debug_app_label_alloc(debug_app_get_root(dummy.app, static_cast<GuiDisplayId>(d)),
                                          text ? text : "Hello There", AlignCenter);
    }
    debug_app_label_fit_front(labels[GuiDisplayIdFront], TextAlignCenter);
    gui_unlock(gui);

    debug_app_run(dummy.app);

    gui_lock(gui);
    for(Label* label : labels) label_free(label);
    gui_unlock(gui);
    debug_app_free(dummy.app);
    return 0;
}
