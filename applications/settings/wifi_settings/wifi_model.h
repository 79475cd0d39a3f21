// The Wi-Fi settings' model: what the Wi-Fi service's observable state means to the settings
// screens (not set up, offline, connected), the connected network's name and address, and
// forgetting the network.
//
// The model is made, read and freed on the application's thread. Its state callback runs on the
// Wi-Fi service's thread with the state's lock held: it may only post to the application.
#pragma once

#include <wifi.h>

#include <zelk/core/zelk_string.h>

#include <cstddef>

typedef enum : uint8_t {
    WifiModelStateNotConfigured = 0,
    WifiModelStateDisconnected = 1,
    WifiModelStateConnected = 2,
} WifiModelState;

// Disconnected is "not configured", Connected is connected, and every state between (unknown,
// connecting, disconnecting, reconnecting) is offline.
WifiModelState wifi_model_state_of(WifiState state);
// The address of an IP configuration as the screens show it: "%d.%d.%d.%d", or "IP v6" for an
// IPv6 configuration.
void wifi_model_format_ip(const WifiIpConfig* config, ZelkString* out);

typedef void (*WifiModelStateCallback)(void* context);

typedef struct WifiModel WifiModel;

// Opens the record "wifi" (waiting for the service).
WifiModel* wifi_model_alloc();
void wifi_model_free(WifiModel* model);
WifiModelState wifi_model_get_state(WifiModel* model);
// The network's name (empty when none).
void wifi_model_get_ssid(WifiModel* model, ZelkString* out);
void wifi_model_get_ip(WifiModel* model, ZelkString* out);
// Called on every change of the service's state; NULL stops the calls.
void wifi_model_set_state_callback(WifiModel* model, WifiModelStateCallback callback, void* context);
// Asks the service to disconnect, which also forgets the stored network; blocks until it answers.
WifiStatus wifi_model_forget(WifiModel* model);
