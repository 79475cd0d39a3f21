#pragma once

#include "status_bar.h"
#include "status_bar_indicators.h"

#include <audio.h>
#include <gui.h>
#include <power.h>
#include <wifi.h>

#include <zelk/core/event_loop.h>
#include <zelk/core/message_queue.h>
#include <zelk/core/pubsub.h>
#include <zelk/core/state.h>

typedef enum : uint8_t {
    StatusBarEventTypeWifi = 0,
} StatusBarEventType;

// 2 bytes. The Wi-Fi state is the Wi-Fi service's WifiState (see status_bar_wifi_icon_state).
typedef struct {
    StatusBarEventType type;
    struct {
        uint8_t state;
    } wifi;
} StatusBarEvent;
static_assert(sizeof(StatusBarEvent) == 2);

// Custom event bits of the status bar's loop.
typedef enum : uint32_t {
    StatusBarCustomEventChargingState = 1,
    StatusBarCustomEventChargeAmount = 2,
    StatusBarCustomEventVolume = 4,
    StatusBarCustomEventUsbPower = 8,
} StatusBarCustomEvent;

struct StatusBar {
    ZelkEventLoop* event_loop;
    ZelkMessageQueue* event_queue;
    Gui* gui;
    Power* power;
    Audio* audio;
    Wifi* wifi;
    BleStatusIndicator* ble_status_indicator;
    WifiStatusIndicator* wifi_status_indicator;
    AudioStatusIndicator* audio_status_indicator;
    UsbStatusIndicator* usb_status_indicator;
    BatteryStatusIndicator* battery_status_indicator;
    ZelkPubSubSubscription* power_subscription;
    ZelkPubSubSubscription* audio_subscription;
    ZelkStateSub* wifi_subscription;
};

// Builds everything and publishes the record; the caller then runs the loop.
StatusBar* status_bar_alloc();
// Called with a new Wi-Fi service state on the thread that changed it: queued without waiting
// (dropped, with a log line, when the queue is full).
void status_bar_wifi_state_changed(StatusBar* status_bar, uint8_t wifi_state);
