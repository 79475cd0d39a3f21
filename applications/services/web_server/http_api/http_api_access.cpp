/*
 * Holds the access mode and key in memory behind a mutex and rules on peers by mode and address.
 * api_access_alloc loads both from the settings file; api_access_set changes memory first and the
 * file afterwards. api_access_verdict combines the stored mode with the address test, and when it
 * answers that a key is required, the caller still has to check one with api_access_key_matches.
 */
#include "http_api_access.h"

#include <toolbox/json_config.h>
#include <usb_network.h>
#include <usb_network_settings.h>

#include <zelk/core/check.h>
#include <zelk/core/log.h>
#include <zelk/core/mutex.h>
#include <zelk/core/zelk_string.h>

#include <cstring>

#define TAG "HttpApi"

struct ApiAccess {
    ZelkMutex* mutex;
    // A plain integer, since the file may hold a number that is no ApiAccessMode. Guarded by the
    // mutex, as is the key.
    int32_t mode;
    ZelkString* key;
};

namespace {

constexpr const char* kModeKey = "access_mode";
constexpr const char* kKeyKey = "access_key";

class Locked {
public:
    explicit Locked(ApiAccess* access) : access_(access) {
        zelk_check(access);
        zelk_check(zelk_mutex_acquire(access->mutex, ZelkWaitForever) == ZelkStatusOk);
    }
    ~Locked() { zelk_mutex_release(access_->mutex); }
    // A copy would release the mutex a second time.
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    ApiAccess* access_;
};

bool key_is_usable(const ZelkString* key) { return api_access_key_length_is_usable(zelk_string_size(key)); }

}  // namespace

bool api_access_key_length_is_usable(size_t length) {
    return length >= kApiAccessKeyLengthMin && length <= kApiAccessKeyLengthMax;
}

ApiAccess* api_access_alloc(void) {
    ApiAccess* access = new ApiAccess{zelk_mutex_alloc(ZelkMutexTypeNormal), ApiAccessDisabled, zelk_string_alloc()};
    JsonConfig* config = json_config_alloc();
    if(json_config_open(config, API_ACCESS_SETTINGS_PATH) != JsonConfigStatusError) {
        const int32_t mode_default = ApiAccessDisabled;
        json_config_read_int(config, kModeKey, &access->mode, &mode_default);
        const bool has_key = json_config_read_str(config, kKeyKey, access->key, nullptr) == JsonConfigStatusOk;
        // Applies to every mode, not just the one that asks for a key: mode 1 with the key "abc"
        // loads as Disabled.
        if(!has_key || !key_is_usable(access->key)) access->mode = ApiAccessDisabled;
    }
    json_config_free(config);
    return access;
}

void api_access_free(ApiAccess* access) {
    // No lock is taken, so no other thread may still be using the object.
    zelk_check(access);
    zelk_mutex_free(access->mutex);
    zelk_string_free(access->key);
    delete access;
}

int32_t api_access_get_mode(ApiAccess* access) {
    Locked lock(access);
    return access->mode;
}

bool api_access_key_is_valid(ApiAccess* access) {
    Locked lock(access);
    return key_is_usable(access->key);
}

bool api_access_key_matches(ApiAccess* access, const char* key, size_t length) {
    Locked lock(access);
    const size_t stored_length = zelk_string_size(access->key);
    const char* stored = zelk_string_get_cstr(access->key);
    // Every stored byte is looked at whatever the given text holds.
    unsigned char difference = length == stored_length ? 0 : 1;
    for(size_t i = 0; i < stored_length; ++i) {
        // Past the end of a shorter text a 0 stands in, so nothing beyond it is read. Stored
        // "abcd" against "abc" already starts at 1 because the lengths differ.
        difference |= (unsigned char)(stored[i] ^ (i < length ? key[i] : 0));
    }
    // Without the size test an empty text would match when no key is stored.
    return difference == 0 && stored_length > 0;
}

bool api_access_set(ApiAccess* access, ApiAccessMode mode, const char* key) {
    if(key && !api_access_key_length_is_usable(strlen(key))) return false;
    {
        // The lock covers the memory update only, so readers do not wait for the file.
        Locked lock(access);
        if(key) zelk_string_set_str(access->key, key);
        access->mode = mode;
    }
    JsonConfig* config = json_config_alloc();
    if(json_config_open(config, API_ACCESS_SETTINGS_PATH) != JsonConfigStatusError) {
        if(key) json_config_write_str(config, kKeyKey, key);
        json_config_write_int(config, kModeKey, mode);
    }
    if(json_config_free(config) != JsonConfigStatusOk) ZELK_LOG_E(TAG, "Access settings not saved");
    return true;
}

bool api_access_peer_is_local(UsbNetwork* usb_network, const uint8_t peer[4], const uint8_t local[4]) {
    static constexpr uint8_t kLoopback[4] = {127, 0, 0, 1};
    if(memcmp(peer, kLoopback, 4) == 0) return true;
    const UsbNetworkIp& ip = usb_network_settings_get_address()->ip;
    const uint8_t usb_interface[4] = {ip.a, ip.b, ip.c, ip.d};
    // Both ends must fit: a pool address alone could also belong to a peer on another network.
    return memcmp(local, usb_interface, 4) == 0 && usb_network_is_dhcp_addr(usb_network, peer);
}

ApiAccessVerdict api_access_verdict_for_mode(int32_t mode, bool local_peer) {
    // Being local is tested first, so it wins even over Disabled.
    if(local_peer || mode == ApiAccessEnabled) return ApiAccessVerdictAllowed;
    if(mode == ApiAccessKeyRequired) return ApiAccessVerdictKeyRequired;
    return ApiAccessVerdictRefused;
}

ApiAccessVerdict api_access_verdict(ApiAccess* access, UsbNetwork* usb_network, const uint8_t peer[4],
                                    const uint8_t local[4]) {
    return api_access_verdict_for_mode(api_access_get_mode(access), api_access_peer_is_local(usb_network, peer, local));
}
