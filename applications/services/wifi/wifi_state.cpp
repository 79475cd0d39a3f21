// The observable Wi-Fi state: which transitions are allowed, what each one
// changes in the WifiInfo, and which requests each state lets through.
#include "wifi_i.h"

#include <zelk/core/check.h>

#include <cstring>

namespace {

// Indexed by the state's value, as is kInvalidTransition below, so both must follow the order of
// WifiState.
constexpr const char* kStateNames[] = {
    "WifiStateUnknown",    "WifiStateDisconnected",  "WifiStateConnected",
    "WifiStateConnecting", "WifiStateDisconnecting", "WifiStateReconnecting",
};

// Crash texts: "Invalid transition from " and the name of the state left.
constexpr const char* kInvalidTransition[] = {
    "Invalid transition from WifiStateUnknown",       "Invalid transition from WifiStateDisconnected",
    "Invalid transition from WifiStateConnected",     "Invalid transition from WifiStateConnecting",
    "Invalid transition from WifiStateDisconnecting", "Invalid transition from WifiStateReconnecting",
};

void check_state(WifiState state) {
    // Reconnecting must remain the highest value: this bound protects the lookups in both name
    // tables.
    if(state > WifiStateReconnecting) zelk_crash("Invalid WifiState value");
}

void clear_info(WifiInfo* info) {
    memset(info, 0, sizeof(*info));
    // Zero would read as a signal level, so "no signal known" has its own value.
    info->rssi = WIFI_RSSI_NONE;
}

}  // namespace

const char* wifi_state_name(WifiState state) {
    check_state(state);
    return kStateNames[state];
}

bool wifi_state_transition_allowed(WifiState from, WifiState to) {
    check_state(from);
    check_state(to);
    // No state may step to itself, and none leads back to Unknown, so the init request can pass
    // once. A new state needs its own case here, or it could never be left.
    switch(from) {
    case WifiStateUnknown: return to == WifiStateDisconnected;
    case WifiStateDisconnected: return to == WifiStateConnecting;
    case WifiStateConnecting: return to == WifiStateConnected || to == WifiStateDisconnected;
    case WifiStateConnected: return to == WifiStateDisconnecting || to == WifiStateReconnecting;
    case WifiStateDisconnecting: return to == WifiStateDisconnected;
    case WifiStateReconnecting:
        return to == WifiStateDisconnected || to == WifiStateConnected || to == WifiStateDisconnecting;
    }
    return false;
}

WifiStatus wifi_state_check(WifiState state, WifiRequestType type) {
    check_state(state);
    // The refusal status tells what was asked, not the exact state: a connect during Disconnecting
    // also gets AlreadyConnected, and a disconnect during Connecting gets AlreadyDisconnected.
    switch(type) {
    case WifiRequestTypeInit: return state == WifiStateUnknown ? WifiStatusOk : WifiStatusError;
    case WifiRequestTypeScan: return state == WifiStateDisconnected ? WifiStatusOk : WifiStatusScanNotPossible;
    case WifiRequestTypeConnect: return state == WifiStateDisconnected ? WifiStatusOk : WifiStatusAlreadyConnected;
    case WifiRequestTypeDisconnect:
        return state == WifiStateConnected || state == WifiStateReconnecting ? WifiStatusOk
                                                                             : WifiStatusAlreadyDisconnected;
    case WifiRequestTypeBackendInfo:
        return state == WifiStateConnected || state == WifiStateReconnecting ? WifiStatusOk : WifiStatusError;
    }
    zelk_crash("Invalid WifiRequestType");
}

WifiState wifi_state_get(Wifi* wifi) {
    WifiInfo info;
    // Works on a copy, so the answer can be outdated once another thread acts on it.
    zelk_state_get(wifi->state, &info);
    return info.state;
}

WifiStatus wifi_state_check_request_type(Wifi* wifi, WifiRequestType type) {
    return wifi_state_check(wifi_state_get(wifi), type);
}

void wifi_state_transition(Wifi* wifi, WifiState new_state, const void* argument) {
    // The state is held from here to the release, so the test and the change are one step and
    // readers never see new details under an old state.
    auto* info = static_cast<WifiInfo*>(zelk_state_acquire(wifi->state));
    const WifiState old_state = info->state;
    if(!wifi_state_transition_allowed(old_state, new_state)) {
        zelk_crash(kInvalidTransition[old_state]);
    }
    // A failed connect keeps the SSID and security mode that were tried, while the other ways into
    // Disconnected clear everything. The first step from Unknown clears too, which sets the signal
    // level to "none".
    if(new_state == WifiStateDisconnected && old_state != WifiStateConnecting) {
        clear_info(info);
    } else if(new_state == WifiStateConnecting) {
        // The argument's type depends on the new state: WifiCredentials for Connecting,
        // WifiIpConfig for Connected. Other states ignore it, and callers pass null.
        zelk_check(argument);
        const auto* credentials = static_cast<const WifiCredentials*>(argument);
        memcpy(info->ssid, credentials->ssid, WIFI_SSID_SIZE);
        info->security_mode = credentials->security_mode;
    } else if(new_state == WifiStateConnected) {
        zelk_check(argument);
        info->ip_config = *static_cast<const WifiIpConfig*>(argument);
    }
    // Set after the branches, since clear_info zeroes the state along with the rest.
    info->state = new_state;
    zelk_state_release(wifi->state);
}

// Changes the link details alone and does not look at the state, so it may be called in any of
// them.
void wifi_state_update_backend_info(Wifi* wifi, const WifiBackendInfo* backend_info) {
    auto* info = static_cast<WifiInfo*>(zelk_state_acquire(wifi->state));
    memcpy(info->bssid, backend_info->bssid, WIFI_BSSID_SIZE);
    info->rssi = backend_info->rssi;
    info->channel = backend_info->channel;
    zelk_state_release(wifi->state);
}
