// "Sound": one selector per key (Start, Back, Ok) listing the ".snd" files of
// that key's folder under /ext/sound; a press of the key plays the file its
// selector shows. Long Back exits.
#include <audio.h>
#include <debug_app.h>
#include <storage.h>
#include <toolbox/dir_walk.h>
#include <toolbox/path.h>
#include <var_item_list.h>

#include <zelk/core/log.h>
#include <zelk/core/record.h>
#include <zelk/core/zelk_string.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#define TAG "Sound"

namespace {

constexpr char kSoundRoot[] = "/ext";
constexpr char kExtension[] = ".snd";
constexpr char kNoData[] = "No data";

// The selectors in list order, each the key whose press plays its choice.
struct SoundKey {
    const char* folder;  // under kSoundRoot
    const char* label;
    InputKey key;
};
constexpr SoundKey kKeys[] = {
    {"sound/START", "START", InputKeyStart},
    {"sound/BACK", "BACK", InputKeyBack},
    {"sound/OK", "OK", InputKeyOk},
};
constexpr uint32_t kKeyCount = sizeof(kKeys) / sizeof(kKeys[0]);
constexpr uint32_t kEventExit = kKeyCount;

struct SoundApp {
    DebugApp* app;
    VarItemList* list;
    VarItem* items[kKeyCount];
    std::vector<std::string> names[kKeyCount];  // empty: the folder offers "No data"
    Label* hint;
};

std::string folder_path(const SoundKey& key) {
    ZelkString* path = zelk_string_alloc();
    path_concat(kSoundRoot, key.folder, path);
    std::string out = zelk_string_get_cstr(path);
    zelk_string_free(path);
    return out;
}

bool sound_filter(const char* name, FileInfo* info, void*) {
    ZELK_LOG_D(TAG, "Filter %s", name);
    const size_t length = strlen(name), extension = strlen(kExtension);
    return !file_info_is_dir(info) && length > extension && strcmp(name + length - extension, kExtension) == 0;
}

// The file names of `folder` that end in ".snd", without the extension, as
// the file system lists them; none when the folder is missing or unreadable.
std::vector<std::string> list_sounds(Storage* storage, const std::string& folder) {
    std::vector<std::string> names;
    DirWalk* walk = dir_walk_alloc(storage);
    dir_walk_set_recursive(walk, false);
    dir_walk_set_filter_cb(walk, sound_filter, nullptr);
    if(dir_walk_open(walk, folder.c_str())) {
        ZelkString* path = zelk_string_alloc();
        ZelkString* name = zelk_string_alloc();
        while(dir_walk_read(walk, path, nullptr) == DirWalkOK) {
            path_extract_filename(zelk_string_get_cstr(path), name, true);
            ZELK_LOG_D(TAG, "Add sound: %s", zelk_string_get_cstr(name));
            names.emplace_back(zelk_string_get_cstr(name));
        }
        zelk_string_free(name);
        zelk_string_free(path);
    }
    dir_walk_free(walk);
    return names;
}

uint32_t key_map(const InputEvent* event, bool* consumed, void*) {
    *consumed = true;
    if(event->key == InputKeyBack && event->type == InputTypeLong) return kEventExit;
    if(event->type != InputTypePress) return kDebugAppNoEvent;
    for(uint32_t i = 0; i < kKeyCount; ++i) {
        if(kKeys[i].key == event->key) return i;
    }
    return kDebugAppNoEvent;
}

void play(SoundApp* sound, uint32_t index) {
    Gui* gui = debug_app_get_gui(sound->app);
    gui_lock(gui);
    const int32_t choice = var_item_get_value(sound->items[index]);
    gui_unlock(gui);
    const auto& names = sound->names[index];
    if(names.empty() || choice < 0 || (size_t)choice >= names.size()) return;
    // The folder and the name joined by the path rule, so that exactly one
    // "/" stands between them.
    ZelkString* path = zelk_string_alloc();
    path_concat(folder_path(kKeys[index]).c_str(), names[choice].c_str(), path);
    zelk_string_cat_str(path, kExtension);
    auto* audio = static_cast<Audio*>(zelk_record_open(RECORD_AUDIO));
    audio_play_file(audio, zelk_string_get_cstr(path));
    zelk_record_close(RECORD_AUDIO);
    zelk_string_free(path);
}

void on_event(uint32_t event, void* context) {
    auto* sound = static_cast<SoundApp*>(context);
    if(event == kEventExit) {
        debug_app_exit(sound->app);
    } else {
        play(sound, event);
    }
}

}  // namespace

int32_t sound_app(void*) {
    auto* sound = new SoundApp{};
    sound->app = debug_app_alloc(16, 1, key_map, on_event, sound);
    {
        auto* storage = static_cast<Storage*>(zelk_record_open(RECORD_STORAGE));
        for(uint32_t i = 0; i < kKeyCount; ++i) sound->names[i] = list_sounds(storage, folder_path(kKeys[i]));
        zelk_record_close(RECORD_STORAGE);
    }
    Gui* gui = debug_app_get_gui(sound->app);
    gui_lock(gui);
    Widget* root = debug_app_get_root(sound->app, GuiDisplayIdBack);
    sound->list = var_item_list_alloc(root);
    for(uint32_t i = 0; i < kKeyCount; ++i) {
        std::vector<const char*> choices;
        for(const auto& name : sound->names[i]) choices.push_back(name.c_str());
        if(choices.empty()) choices.push_back(kNoData);
        sound->items[i] = var_item_list_add_selector(sound->list, kKeys[i].label, nullptr, choices.data(),
                                                     (uint32_t)choices.size(), nullptr, nullptr);
    }
    sound->hint = debug_app_label_alloc(root, "Hold 'Back' to exit", AlignBottomRight);
    gui_unlock(gui);

    debug_app_run(sound->app);

    gui_lock(gui);
    label_free(sound->hint);
    var_item_list_free(sound->list);
    gui_unlock(gui);
    debug_app_free(sound->app);
    delete sound;
    return 0;
}
