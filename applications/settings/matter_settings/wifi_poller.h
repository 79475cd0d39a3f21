// The Wi-Fi poller of the smart-home settings: a thread ("SettingsWifiPoller") that reads the
// Wi-Fi service's information every 2 s and calls back when the link goes up or down.
//
// Threading rules: the state and the callback are read and written under the poller's mutex,
// and the callback runs on the poller's thread with that mutex held, so it must only post (never
// wait); once wifi_poller_set_callback returns, the previous callback is not called again.
// wifi_poller_free stops the thread and joins it before it frees anything, so nothing the
// callback uses is touched after it returns. A NULL poller is a crash.
#pragma once

#include <cstdint>

typedef enum : uint8_t {
    WifiPollerStateUnknown = 0,  // not connected, or not read yet
    WifiPollerStateLinkUp = 1,
} WifiPollerState;

typedef void (*WifiPollerCallback)(WifiPollerState state, void* context);

typedef struct WifiPoller WifiPoller;

// Starts the thread; returns once the first reading is in (or after at most 1 s, when the Wi-Fi
// service is slow or not there).
WifiPoller* wifi_poller_alloc();
void wifi_poller_free(WifiPoller* poller);
// NULL clears it.
void wifi_poller_set_callback(WifiPoller* poller, WifiPollerCallback callback, void* context);
WifiPollerState wifi_poller_get_state(WifiPoller* poller);
