// "Gui Test": every kind of var-item editor on the front display, each change
// logged; short Back exits.
#include <debug_app.h>
#include <var_item_list.h>

#include <zelk/core/log.h>

#include <cstdint>

#define TAG "GuiTest"

namespace {

// The selector's value is an index into this table and mode_changed uses it directly, so the count
// of 3 passed in gui_test_app has to match the entries. kChannels works the same way.
const char* const kModes[] = {"Rx", "Tx", "Hopping"};
const char* const kChannels[] = {"2402", "2440", "2480"};
constexpr char kDataRateUnit[] = "Mbps";

struct GuiTest {
    DebugApp* app;
};

// There is one event, 0, so on_event need not look at the number. consumed stays false, so the
// key's dispatch goes on.
uint32_t key_map(const InputEvent* event, bool*, void*) {
    return event->key == InputKeyBack && event->type == InputTypeShort ? 0 : kDebugAppNoEvent;
}

void on_event(uint32_t, void* context) { debug_app_exit(static_cast<GuiTest*>(context)->app); }

// The change callbacks run on the GUI thread and only log.
void mode_changed(VarItem* item, void*) { ZELK_LOG_I(TAG, "Mode set: %s", kModes[var_item_get_value(item)]); }
void channel_changed(VarItem* item, void*) { ZELK_LOG_I(TAG, "Channel set: %s", kChannels[var_item_get_value(item)]); }
void power_changed(VarItem* item, void*) { ZELK_LOG_I(TAG, "Power set: %ld", (long)var_item_get_value(item)); }
void data_rate_changed(VarItem* item, void*) {
    ZELK_LOG_I(TAG, "Data rate set: %ld %s", (long)var_item_get_value(item), kDataRateUnit);
}
void time_changed(VarItem* item, void*) {
    const int32_t minutes = var_item_get_value(item);
    // The value counts minutes, and the remainder is padded to two digits: 125 is logged as 2:05.
    ZELK_LOG_I(TAG, "Time set: %ld:%02ld", (long)(minutes / 60), (long)(minutes % 60));
}
void value_changed(VarItem* item, void*) { ZELK_LOG_I(TAG, "Value set: %ld", (long)var_item_get_value(item)); }
void switch_changed(VarItem* item, void*) {
    ZELK_LOG_I(TAG, "Switch set: %s", var_item_get_value(item) ? "ON" : "OFF");
}

}  // namespace

int32_t gui_test_app(void*) {
    GuiTest test = {};
    test.app = debug_app_alloc(16, 1, key_map, on_event, &test);
    Gui* gui = debug_app_get_gui(test.app);
    gui_lock(gui);
    VarItemList* list = var_item_list_alloc(debug_app_get_root(test.app, GuiDisplayIdFront));
    // The cast drops the const of the pointer table, which holds only as long as the list does not
    // write to it. The callbacks take all they need from the item, so the context is null.
    var_item_list_add_selector(list, "Mode", nullptr, const_cast<const char**>(kModes), 3, mode_changed, nullptr);
    var_item_list_add_selector(list, "Channel", nullptr, const_cast<const char**>(kChannels), 3, channel_changed,
                               nullptr);
    var_item_list_add_spinbox(list, "Power", nullptr, 0, 6, 2, power_changed, nullptr);
    var_item_list_add_spinbox(list, "Data Rate", kDataRateUnit, 1, 2, 1, data_rate_changed, nullptr);
    // Flags are set on an item after it is added, so the pointer is kept here and for Value.
    VarItem* time = var_item_list_add_timebox(list, "Time", 0, 180, 5, time_changed, nullptr);
    var_item_set_flags(time, VarItemFlagMinIsInf);
    VarItem* value = var_item_list_add_spinbox(list, "Value", nullptr, 0, 11, 1, value_changed, nullptr);
    var_item_set_flags(value, VarItemFlagMaxIsInf);
    var_item_list_add_switch(list, "Switch", switch_changed, nullptr);
    gui_unlock(gui);

    debug_app_run(test.app);

    // The list is freed after the loop has ended and under the lock, since its change callbacks
    // run on the GUI thread.
    gui_lock(gui);
    var_item_list_free(list);
    gui_unlock(gui);
    debug_app_free(test.app);
    return 0;
}
