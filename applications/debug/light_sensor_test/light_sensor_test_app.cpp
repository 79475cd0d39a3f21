// "LightSensorTest": both raw channels, the instant and mean lux every 16 ms,
// and the light level as the light sensor service publishes it, on the back
// display; short Back exits.
#include <debug_app.h>
#include <flex_layout.h>
#include <light_sensor.h>

#include <zelk/core/record.h>

#include <atomic>
#include <cstdint>

namespace {

// Shows live light sensor readings on the back display. On each tick refresh polls the raw
// channels and the lux values, while the light level arrives by message: level_callback stores it
// in an atomic and the next refresh prints it. The application function reads the current level,
// builds the labels in a column, subscribes and runs, then ends the subscription before it frees
// what the callback uses.
constexpr uint32_t kRefreshMs = 16;

struct LightSensorTest {
    DebugApp* app;
    Label* raw_600;
    Label* raw_840;
    Label* lux_instant;
    Label* lux_mean;
    Label* level;
    // Written by the hub callback on the light sensor service's thread.
    std::atomic<int> light_level;
};

// Short Back is the one key that gives an event, number 0, so on_event can exit without looking at
// the number.
uint32_t key_map(const InputEvent* event, bool*, void*) {
    return event->key == InputKeyBack && event->type == InputTypeShort ? 0 : kDebugAppNoEvent;
}

void on_event(uint32_t, void* context) { debug_app_exit(static_cast<LightSensorTest*>(context)->app); }

void level_callback(const void* message, void* context) {
    auto* test = static_cast<LightSensorTest*>(context);
    const auto* event = static_cast<const LightSensorEvent*>(message);
    // Stores the number and touches no label, so this callback needs no GUI lock; the text follows
    // with the next refresh.
    if(event->type == LightSensorEventTypeLightLevelChanged) test->light_level.store(event->light_level);
}

void refresh(void* context) {
    auto* test = static_cast<LightSensorTest*>(context);
    uint16_t raw[2] = {};
    // A failed transfer shows 0 until the next one succeeds.
    for(uint32_t channel = 0; channel < 2; ++channel) {
        if(!light_sensor_get_raw_data(channel, &raw[channel])) raw[channel] = 0;
    }
    // The sensor is read before the GUI lock is taken, so the lock is held just for the text
    // updates.
    const float instant = light_sensor_get_lux_instant();
    const float mean = light_sensor_get_lux();
    Gui* gui = debug_app_get_gui(test->app);
    gui_lock(gui);
    label_set_text_fmt(test->raw_600, "600nm: %d", raw[0]);
    label_set_text_fmt(test->raw_840, "840nm: %d", raw[1]);
    label_set_text_fmt(test->lux_instant, "Lux instant: %.2f", (double)instant);
    label_set_text_fmt(test->lux_mean, "Lux mean: %.2f", (double)mean);
    label_set_text_fmt(test->level, "Light level: %d", test->light_level.load());
    gui_unlock(gui);
}

}  // namespace

int32_t light_sensor_test_app(void*) {
    auto* test = new LightSensorTest{};
    // The hub reports changes, so the level is read once up front; otherwise the label would show
    // 0 until the first change.
    test->light_level.store(light_sensor_get_light_level());
    test->app = debug_app_alloc(16, 1, key_map, on_event, test);
    Gui* gui = debug_app_get_gui(test->app);
    gui_lock(gui);
    FlexLayout* column = flex_layout_alloc(debug_app_get_root(test->app, GuiDisplayIdBack), FlexLayoutTypeColumn);
    Widget* base = flex_layout_get_base(column);
    test->raw_600 = label_alloc(base);
    test->raw_840 = label_alloc(base);
    test->lux_instant = label_alloc(base);
    flex_layout_set_child_widget_grow(column, label_get_base(test->lux_instant), 2);
    test->lux_mean = label_alloc(base);
    test->level = label_alloc(base);
    gui_unlock(gui);

    auto* hub = static_cast<ZelkPubSub*>(zelk_record_open(RECORD_LIGHT_SENSOR_EVENTS));
    ZelkPubSubSubscription* subscription = zelk_pubsub_subscribe(hub, level_callback, test);
    debug_app_run_ticking(test->app, kRefreshMs, refresh, test);

    // level_callback writes into test, so the subscription has to end before test is deleted.
    zelk_pubsub_unsubscribe(hub, subscription);
    zelk_record_close(RECORD_LIGHT_SENSOR_EVENTS);
    gui_lock(gui);
    flex_layout_free(column);
    gui_unlock(gui);
    debug_app_free(test->app);
    delete test;
    return 0;
}
