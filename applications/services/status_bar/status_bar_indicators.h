// The status bar's indicator widgets, stacked in the back display's right column: BLE, Wi-Fi,
// sound, USB power and the battery with its charge. Each is a widget 100 % of its parent wide
// and as high as its content, drawn from the images under STATUS_BAR_IMAGES.
//
// Every call is made with the GUI lock held (or on the GUI thread); a NULL indicator or parent,
// a Wi-Fi state above 3 and a charge above 100 halt the device.
#pragma once

#include <cstdint>

#include <widget.h>

#define STATUS_BAR_IMAGES "/ext/apps_assets/status_bar/images/"

typedef struct BleStatusIndicator BleStatusIndicator;
typedef struct WifiStatusIndicator WifiStatusIndicator;
typedef struct AudioStatusIndicator AudioStatusIndicator;
typedef struct UsbStatusIndicator UsbStatusIndicator;
typedef struct BatteryStatusIndicator BatteryStatusIndicator;

// Always shown.
BleStatusIndicator* ble_status_indicator_alloc(Widget* parent);

// Hidden until a state other than 0 is set: 1 disconnected, 2 connecting, 3 connected.
WifiStatusIndicator* wifi_status_indicator_alloc(Widget* parent);
void wifi_status_indicator_set_state(WifiStatusIndicator* indicator, uint8_t state);

// The speaker, struck through at volume 0.
AudioStatusIndicator* audio_status_indicator_alloc(Widget* parent);
void audio_status_indicator_set_volume(AudioStatusIndicator* indicator, float volume);

// Shown only while USB power is present.
UsbStatusIndicator* usb_status_indicator_alloc(Widget* parent);
void usb_status_indicator_set_connection_state(UsbStatusIndicator* indicator, bool connected);

// The battery outline filled to the charge, with the charge in figures below it; a flash while
// charging, and in place of the fill an exclamation mark in the error state.
BatteryStatusIndicator* battery_status_indicator_alloc(Widget* parent);
Widget* battery_status_indicator_get_base(BatteryStatusIndicator* indicator);
void battery_status_indicator_set_charge_amount(BatteryStatusIndicator* indicator, uint8_t charge);
void battery_status_indicator_set_charging_state(BatteryStatusIndicator* indicator, bool charging);
void battery_status_indicator_set_error_state(BatteryStatusIndicator* indicator, bool error);
