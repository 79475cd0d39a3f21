// The status bar service ("StatusBarSrv", record "status_bar"): a column of indicator icons at
// the right edge of the back display (BLE, Wi-Fi, sound, USB power, battery with its charge),
// on the GUI's System layer above every application, kept up to date from the power and audio
// services' hubs and the Wi-Fi service's state.
//
// Threading rules: the hub callbacks run on the publishers' threads and only set event bits of
// the status bar's loop or queue without waiting; everything else, the services' synchronous
// reads and every widget change (under the GUI lock), happens on "StatusBarSrv".
#pragma once

#include <cstdint>

#define RECORD_STATUS_BAR "status_bar"

typedef struct StatusBar StatusBar;

// Service entry (start-up table): builds the status bar and runs its loop for ever.
int32_t status_bar_srv(void* context);

// The Wi-Fi indicator's state (0 hidden, 1 disconnected, 2 connecting, 3 connected) for a
// state of the Wi-Fi service: unknown 0, disconnected 1, connected 2, connecting 3,
// disconnecting 4, reconnecting 5. A value outside that list hides the icon.
uint8_t status_bar_wifi_icon_state(uint8_t wifi_state);
// The charge the battery indicator shows: 100 once the charger reports charging done, else the
// computed charge, never above 100.
uint8_t status_bar_shown_charge(bool is_full_charged, uint8_t charge);
