// API access: the access mode and key of the device's local interfaces and
// the rule that decides which peers may use them. The HTTP API applies it
// to every request outside its whitelist; the command line on TCP port 23
// applies the same rule to every connection, so that the two can never
// disagree about a peer.
//
// The settings live in "/data/access.json" of the web server and are read
// once, when the web server builds its API root; the web server publishes
// them as the record "api_access" for the command line.
//
// Threading: the web server thread owns the settings and is the only one
// that changes them; a mutex lets any thread read them. The key never
// appears in a log line and is never handed out.
#pragma once

#include <cstddef>
#include <cstdint>

#define RECORD_API_ACCESS "api_access"
#define API_ACCESS_SETTINGS_PATH "/data/access.json"

typedef enum {
    ApiAccessDisabled = 0,
    ApiAccessEnabled = 1,
    ApiAccessKeyRequired = 2,
} ApiAccessMode;

// A usable key has this many characters.
inline constexpr size_t kApiAccessKeyLengthMin = 4;
inline constexpr size_t kApiAccessKeyLengthMax = 10;

typedef struct ApiAccess ApiAccess;
typedef struct UsbNetwork UsbNetwork;

// Reads the settings file through the calling thread's "/data" (the web
// server's): a file that cannot be opened gives mode Disabled; a missing
// mode is written back as 0; a missing or unusable key forces Disabled.
ApiAccess* api_access_alloc(void);
void api_access_free(ApiAccess* access);

// The stored mode as read or set (any value, 0 to 2 meaning the modes).
int32_t api_access_get_mode(ApiAccess* access);
bool api_access_key_is_valid(ApiAccess* access);
// Exactly the stored key (same length, same bytes), in time that does not
// depend on where the texts differ.
bool api_access_key_matches(ApiAccess* access, const char* key, size_t length);
// Web server thread only. Sets the mode and, when `key` is given, the key,
// and writes what changed to the file (a failed write keeps the values for
// this run). False, changing nothing, when the key is given and unusable.
bool api_access_set(ApiAccess* access, ApiAccessMode mode, const char* key);

bool api_access_key_length_is_usable(size_t length);

typedef enum {
    ApiAccessVerdictAllowed = 0,
    ApiAccessVerdictKeyRequired = 1,
    ApiAccessVerdictRefused = 2,
} ApiAccessVerdict;

// Peers that pass whatever the mode: a USB DHCP pool address reaching the
// device's own address on the USB interface, and 127.0.0.1. Addresses are
// IPv4, 4 bytes in network order: `peer` the remote end, `local` the
// device's end of the connection.
bool api_access_peer_is_local(UsbNetwork* usb_network, const uint8_t peer[4], const uint8_t local[4]);
// The rule for any other peer in the given stored mode.
ApiAccessVerdict api_access_verdict_for_mode(int32_t mode, bool local_peer);
ApiAccessVerdict api_access_verdict(ApiAccess* access, UsbNetwork* usb_network, const uint8_t peer[4],
                                    const uint8_t local[4]);
