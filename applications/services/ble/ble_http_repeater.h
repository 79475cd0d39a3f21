// The BLE-to-HTTP bridge: bytes a phone writes to the Nordic UART's RX go
// to a TCP connection to the local HTTP API (port 80), and what the server
// answers goes back in notifications of the UART's TX, at most 237 bytes
// each, one at a time.
//
// The bridge connects from and to 127.0.0.2, an address of its own, so that
// the API's access check meets a phone's requests as those of a peer
// outside the USB network (whose access mode applies, with the key in mode
// "key") and not as the device's own loopback address, which always passes.
//
// Threading: start and stop run on the BLE service thread (from the Enable
// and Disable answers); the bridge's own thread "BleHttp" owns its network
// manager; the BLE thread hands it a phone's bytes through the manager's
// wake-up.
#pragma once

typedef struct Ble Ble;

// The address the bridge's connections come from and go to.
#define BLE_HTTP_REPEATER_ADDRESS \
    { 127, 0, 0, 2 }

// Once, at BLE service start: waits for the network and gives the bridge its
// address.
void ble_http_repeater_init(void);
// No-ops when the bridge already runs, or does not.
void ble_http_repeater_start(Ble* ble);
void ble_http_repeater_stop(void);
