/*
 * Carries changes in the services' state to the indicators on one thread. Power and audio events
 * arrive in callbacks that set an event bit; custom_event_callback later reads the values
 * themselves from the services and applies them. Wi-Fi states go by value through event_queue
 * instead. status_bar_alloc subscribes, draws the column with the values of that moment and
 * connects the queue to the loop; until status_bar_srv runs the loop, changes wait as bits or
 * messages.
 */
#include "status_bar_i.h"

#include <flex_layout.h>

#include <zelk/core/check.h>
#include <zelk/core/log.h>
#include <zelk/core/record.h>

#include <cstdlib>

namespace {

constexpr char kTag[] = "StatusBar";
constexpr uint32_t kEventQueueSize = 16;
constexpr int32_t kColumnWidth = 12;

struct GuiLock {
    explicit GuiLock(Gui* gui) : gui(gui) { gui_lock(gui); }
    ~GuiLock() { gui_unlock(gui); }
    Gui* gui;
};

// Values in the event are ignored. Bits merge, so ten charge updates before the loop runs cost one
// read, which gives the latest charge.
void power_callback(const void* message, void* context) {
    auto* status_bar = static_cast<StatusBar*>(context);
    switch(static_cast<const PowerEvent*>(message)->type) {
    case PowerEventChargingStateUpdate:
        zelk_event_loop_set_custom_event(status_bar->event_loop, StatusBarCustomEventChargingState);
        break;
    case PowerEventChargeAmountUpdate:
        zelk_event_loop_set_custom_event(status_bar->event_loop, StatusBarCustomEventChargeAmount);
        break;
    case PowerEventUsbConnectionStateUpdate:
        zelk_event_loop_set_custom_event(status_bar->event_loop, StatusBarCustomEventUsbPower);
        break;
    default: break;
    }
}

void audio_callback(const void* message, void* context) {
    auto* status_bar = static_cast<StatusBar*>(context);
    if(static_cast<const AudioEvent*>(message)->type == AudioEventVolumeUpdate) {
        zelk_event_loop_set_custom_event(status_bar->event_loop, StatusBarCustomEventVolume);
    }
}

// On the Wi-Fi thread, with the state's lock held.
void wifi_state_callback(const void* value, void* context) {
    // Only the state is taken from the WifiInfo; the pointer is not kept past the call.
    status_bar_wifi_state_changed(static_cast<StatusBar*>(context), static_cast<const WifiInfo*>(value)->state);
}

void custom_event_callback(uint32_t events, void* context) {
    auto* status_bar = static_cast<StatusBar*>(context);
    PowerInfo info{};
    float volume = 0.0f;
    bool usb = false;
    // All reads come before the GUI lock is taken, so a slow service holds up this loop but not
    // the GUI. One power_get_info serves both battery bits: events 3 (1 | 2) reads once and makes
    // two updates.
    if(events & (StatusBarCustomEventChargingState | StatusBarCustomEventChargeAmount)) {
        power_get_info(status_bar->power, &info);
    }
    if(events & StatusBarCustomEventVolume) volume = audio_get_volume(status_bar->audio);
    if(events & StatusBarCustomEventUsbPower) usb = power_is_usb_connected(status_bar->power);

    GuiLock lock(status_bar->gui);
    if(events & StatusBarCustomEventChargingState) {
        battery_status_indicator_set_charging_state(status_bar->battery_status_indicator, info.is_charging);
    }
    if(events & StatusBarCustomEventChargeAmount) {
        battery_status_indicator_set_charge_amount(status_bar->battery_status_indicator,
                                                   status_bar_shown_charge(info.is_full_charged, info.charge));
    }
    if(events & StatusBarCustomEventUsbPower) {
        usb_status_indicator_set_connection_state(status_bar->usb_status_indicator, usb);
    }
    if(events & StatusBarCustomEventVolume) {
        audio_status_indicator_set_volume(status_bar->audio_status_indicator, volume);
    }
}

void event_queue_callback(void* object, void* context) {
    auto* status_bar = static_cast<StatusBar*>(context);
    StatusBarEvent event;
    // Empties the queue without waiting and applies the states in order, so the icon ends on the
    // newest one queued. The lock is taken for each message, which lets other GUI users in between
    // two of them.
    while(zelk_message_queue_get(static_cast<ZelkMessageQueue*>(object), &event, 0) == ZelkStatusOk) {
        if(event.type != StatusBarEventTypeWifi) continue;
        GuiLock lock(status_bar->gui);
        wifi_status_indicator_set_state(status_bar->wifi_status_indicator,
                                        status_bar_wifi_icon_state(event.wifi.state));
    }
}

}  // namespace

// The two numberings differ, so the state cannot be passed straight on: connected is 2 in the
// service and 3 as an icon, connecting is 3 and 2. The three transitional states share one icon.
// The default also keeps the result within the 0 to 3 that wifi_status_indicator_set_state checks
// for.
uint8_t status_bar_wifi_icon_state(uint8_t wifi_state) {
    switch(wifi_state) {
    case WifiStateUnknown: return 0;
    case WifiStateDisconnected: return 1;
    case WifiStateConnected: return 3;
    case WifiStateConnecting:
    case WifiStateDisconnecting:
    case WifiStateReconnecting: return 2;
    default: return 0;  // not a state the service sends: hidden, as unknown
    }
}

// The full flag is tested first, so (true, 93) gives 100; without it 93 stays 93 and 101 becomes
// 100. The clamp matters because battery_status_indicator_set_charge_amount halts above 100.
uint8_t status_bar_shown_charge(bool is_full_charged, uint8_t charge) {
    if(is_full_charged) return 100;
    return charge > 100 ? 100 : charge;
}

void status_bar_wifi_state_changed(StatusBar* status_bar, uint8_t wifi_state) {
    zelk_check(status_bar);
    const StatusBarEvent event{StatusBarEventTypeWifi, {wifi_state}};
    // The Wi-Fi thread calls this holding its state's lock: it must never wait on us.
    if(zelk_message_queue_put(status_bar->event_queue, &event, 0) != ZelkStatusOk) {
        ZELK_LOG_W(kTag, "Event queue full, Wi-Fi state %u dropped", unsigned(wifi_state));
    }
}

StatusBar* status_bar_alloc() {
    // The memory is not cleared, so the order below counts: the loop exists before the power and
    // audio subscriptions whose callbacks set bits on it, and the queue before the Wi-Fi
    // subscription, which puts into it at once. The widget fields are used only by callbacks of
    // the loop, which does not run yet.
    auto* status_bar = static_cast<StatusBar*>(malloc(sizeof(StatusBar)));
    status_bar->event_loop = zelk_event_loop_alloc();
    status_bar->event_queue = zelk_message_queue_alloc(kEventQueueSize, sizeof(StatusBarEvent));
    status_bar->gui = static_cast<Gui*>(zelk_record_open(RECORD_GUI));
    status_bar->power = static_cast<Power*>(zelk_record_open(RECORD_POWER));
    status_bar->audio = static_cast<Audio*>(zelk_record_open(RECORD_AUDIO));
    // Subscribed before the first reads, so that no change falls between them; a change that
    // comes meanwhile only sets a bit, handled once the loop runs.
    status_bar->power_subscription =
        zelk_pubsub_subscribe(power_get_pubsub(status_bar->power), power_callback, status_bar);
    status_bar->audio_subscription =
        zelk_pubsub_subscribe(audio_get_pubsub(status_bar->audio), audio_callback, status_bar);
    PowerInfo info{};
    power_get_info(status_bar->power, &info);
    const bool usb = power_is_usb_connected(status_bar->power);
    const float volume = audio_get_volume(status_bar->audio);

    {
        // One lock covers building and first values, so that the constructors' defaults, such as a
        // USB icon without USB power, are replaced before anyone else gets the GUI.
        GuiLock lock(status_bar->gui);
        Widget* root = gui_layer_get_root_widget(gui_get_layer(status_bar->gui, GuiLayerIdSystem), GuiDisplayIdBack);
        FlexLayout* column = flex_layout_alloc(root, FlexLayoutTypeColumn);
        Widget* base = flex_layout_get_base(column);
        // Under everything else the System layer shows (a warning, a picture of the command
        // line), whichever service put it there first.
        lv_obj_move_background(&base->base);
        widget_set_align(base, AlignRightMid);
        widget_set_width(base, kColumnWidth);
        widget_set_padding(base, 0, 0, 2, 1);
        flex_layout_set_spacing(column, 3);
        status_bar->ble_status_indicator = ble_status_indicator_alloc(base);
        status_bar->wifi_status_indicator = wifi_status_indicator_alloc(base);
        status_bar->audio_status_indicator = audio_status_indicator_alloc(base);
        audio_status_indicator_set_volume(status_bar->audio_status_indicator, volume);
        status_bar->usb_status_indicator = usb_status_indicator_alloc(base);
        usb_status_indicator_set_connection_state(status_bar->usb_status_indicator, usb);
        status_bar->battery_status_indicator = battery_status_indicator_alloc(base);
        Widget* battery = battery_status_indicator_get_base(status_bar->battery_status_indicator);
        // Taken out of the column and pinned to the bottom, so the battery keeps its place while
        // the Wi-Fi and USB icons above come and go.
        widget_set_ignore_layout(battery, true);
        widget_set_align(battery, AlignBottomMid);
        battery_status_indicator_set_error_state(status_bar->battery_status_indicator, false);
        battery_status_indicator_set_charging_state(status_bar->battery_status_indicator, info.is_charging);
        battery_status_indicator_set_charge_amount(status_bar->battery_status_indicator,
                                                   status_bar_shown_charge(info.is_full_charged, info.charge));
    }

    // The Wi-Fi service creates its record only once the co-processor link is up, so the column
    // is drawn first: with a link that never comes up it still shows the battery and USB power,
    // and the Wi-Fi icon stays hidden, as for an unknown state. The subscription hands over the
    // current state at once; power and audio changes meanwhile wait as event bits.
    status_bar->wifi = static_cast<Wifi*>(zelk_record_open(RECORD_WIFI));
    status_bar->wifi_subscription =
        zelk_state_subscribe(wifi_get_state(status_bar->wifi), wifi_state_callback, status_bar);

    zelk_event_loop_subscribe_message_queue(status_bar->event_loop, status_bar->event_queue, ZelkEventLoopEventIn,
                                            event_queue_callback, status_bar);
    zelk_event_loop_set_custom_event_callback(status_bar->event_loop, custom_event_callback, status_bar);
    // Published last, when all fields are set. Since the Wi-Fi record is waited for above, this
    // record too appears only once the co-processor link is up.
    zelk_record_create(RECORD_STATUS_BAR, status_bar);
    return status_bar;
}

int32_t status_bar_srv(void* context) {
    (void)context;
    StatusBar* status_bar = status_bar_alloc();
    // The loop's callbacks run in here, on this thread; should the run return, it is entered
    // again.
    for(;;) zelk_event_loop_run(status_bar->event_loop);
    return 0;
}
