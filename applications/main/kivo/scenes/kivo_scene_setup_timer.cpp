// The SetupTimer scene: the timer's configuration as two lists of the same
// items, one per display. Both lists take the keys and so stay in step;
// the front one's change callbacks edit the configuration, which the timer
// service gets (and saves) when the scene is left.
#include "kivo_scenes.h"

#include <kivo_timer_api.h>
#include <var_item_list.h>

namespace {

// The rows shown by mode; "Mode" and "Demo mode" are always shown.
enum : uint8_t {
    kItemTime = 0,
    kItemWork = 1,
    kItemRest = 2,
    kItemCycles = 3,
    kItemAutostart = 4,
    kItemCount = 5,
};

struct VarItemListContainer {
    VarItemList* list;
    VarItem* items[kItemCount];
};

enum : uint8_t { kFront = 0, kBack = 1, kContainerCount = 2 };

struct SetupTimerSceneData {
    KivoApp* app;
    VarItemListContainer containers[kContainerCount];
    KivoTimerConfig timer_config;
};

SetupTimerSceneData* scene_data(KivoApp* app) {
    return static_cast<SetupTimerSceneData*>(
        scene_manager_get_scene_data(app->scene_manager, KivoAppSceneIdSetupTimer));
}

bool item_shown(uint8_t item, KivoTimerMode mode) {
    if(mode == KivoTimerModeSimple) return item == kItemTime;
    if(mode == KivoTimerModeInterval) return item != kItemTime;
    return false;
}

// Under the GUI lock. A row is the list's own object: hidden, it takes no
// focus.
void filter_items(SetupTimerSceneData* data) {
    for(VarItemListContainer& container : data->containers) {
        for(uint8_t item = 0; item < kItemCount; ++item) {
            auto* obj = reinterpret_cast<lv_obj_t*>(container.items[item]);
            if(item_shown(item, data->timer_config.mode)) {
                lv_obj_remove_flag(obj, LV_OBJ_FLAG_HIDDEN);
            } else {
                lv_obj_add_flag(obj, LV_OBJ_FLAG_HIDDEN);
            }
        }
    }
}

// The change callbacks run on the GUI thread under the GUI lock, while the
// application thread waits in no call that reads the configuration: it
// reads it only on exit, after the lists (and their callbacks) are gone.
void mode_changed(VarItem* item, void* context) {
    auto* data = static_cast<SetupTimerSceneData*>(context);
    const int32_t value = var_item_get_value(item);
    if(value < 0 || value >= KivoTimerModeMax) return;
    data->timer_config.mode = static_cast<KivoTimerMode>(value);
    filter_items(data);
}

void time_changed(VarItem* item, void* context) {
    static_cast<SetupTimerSceneData*>(context)->timer_config.time_mn = var_item_get_value(item);
}

void work_changed(VarItem* item, void* context) {
    static_cast<SetupTimerSceneData*>(context)->timer_config.work_time_mn = var_item_get_value(item);
}

void rest_changed(VarItem* item, void* context) {
    static_cast<SetupTimerSceneData*>(context)->timer_config.rest_time_mn = var_item_get_value(item);
}

void cycles_changed(VarItem* item, void* context) {
    static_cast<SetupTimerSceneData*>(context)->timer_config.cycle_count = var_item_get_value(item);
}

void autostart_changed(VarItem* item, void* context) {
    static_cast<SetupTimerSceneData*>(context)->timer_config.enable_autostart = var_item_get_value(item) != 0;
}

void demo_changed(VarItem* item, void* context) {
    static_cast<SetupTimerSceneData*>(context)->timer_config.enable_demo_mode = var_item_get_value(item) != 0;
}

// A callback or none, by the list.
VarItemChangeCallback only_front(bool front, VarItemChangeCallback callback) { return front ? callback : nullptr; }

void build_list(SetupTimerSceneData* data, VarItemListContainer* container, Widget* parent, bool front) {
    const KivoTimerConfig& config = data->timer_config;
    void* context = front ? data : nullptr;
    container->list = var_item_list_alloc(parent);
    VarItemList* list = container->list;
    VarItem* mode =
        var_item_list_add_selector(list, "Mode", nullptr, const_cast<const char**>(kivo_timer_get_mode_names()),
                                   KivoTimerModeMax, only_front(front, mode_changed), context);
    var_item_set_value(mode, config.mode);
    VarItem** items = container->items;
    items[kItemTime] = var_item_list_add_timebox(list, "Time", 5, 1440, 5, only_front(front, time_changed), context);
    var_item_set_value(items[kItemTime], config.time_mn);
    items[kItemWork] = var_item_list_add_timebox(list, "Work", 5, 480, 5, only_front(front, work_changed), context);
    var_item_set_value(items[kItemWork], config.work_time_mn);
    items[kItemRest] = var_item_list_add_timebox(list, "Rest", 5, 480, 5, only_front(front, rest_changed), context);
    var_item_set_value(items[kItemRest], config.rest_time_mn);
    items[kItemCycles] =
        var_item_list_add_spinbox(list, "Cycles", nullptr, 2, 35, 1, only_front(front, cycles_changed), context);
    var_item_set_value(items[kItemCycles], config.cycle_count);
    items[kItemAutostart] = var_item_list_add_switch(list, "Autostart", only_front(front, autostart_changed), context);
    var_item_set_value(items[kItemAutostart], config.enable_autostart ? 1 : 0);
    VarItem* demo = var_item_list_add_switch(list, "Demo mode", only_front(front, demo_changed), context);
    var_item_set_value(demo, config.enable_demo_mode ? 1 : 0);
}

void on_enter(void* context) {
    auto* app = static_cast<KivoApp*>(context);
    SetupTimerSceneData* data = scene_data(app);
    data->app = app;
    kivo_timer_get_config(app->kivo_timer, &data->timer_config);
    gui_lock(app->gui);
    build_list(data, &data->containers[kFront], app->front_window, true);
    build_list(data, &data->containers[kBack], app->back_window, false);
    filter_items(data);
    kivo_scene_log_entered("SetupTimer");
    gui_unlock(app->gui);
    kivo_start_transition(app);
}

bool on_event(const SceneManagerEvent* event, void* context) {
    auto* app = static_cast<KivoApp*>(context);
    if(event->type == SceneManagerEventTypeBack) {
        kivo_pop_location(app);
        return false;  // the scene manager steps back to Setup
    }
    return true;
}

void on_exit(void* context) {
    auto* app = static_cast<KivoApp*>(context);
    SetupTimerSceneData* data = scene_data(app);
    gui_lock(app->gui);
    for(VarItemListContainer& container : data->containers) {
        var_item_list_free(container.list);
        container = {};
    }
    gui_unlock(app->gui);
    // Left to show a running timer: what was being edited is dropped.
    if(!app->show_timer_requested) kivo_timer_set_config(app->kivo_timer, &data->timer_config);
}

}  // namespace

const Scene kivo_scene_setup_timer = {on_enter, on_exit, on_event, sizeof(SetupTimerSceneData)};
