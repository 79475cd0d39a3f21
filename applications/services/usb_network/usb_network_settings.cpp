/*
 * Keeps the host name and the address in two static variables and fills them from JSON text. Both
 * ways in, the storage file or a caller's text, take the same course: defaults back, apply() over
 * them, then a log of the outcome. A key that is missing or unusable therefore ends as its
 * default, not as the value of an earlier load. The getters of these two return pointers to the
 * statics themselves, so a later load or apply shows through pointers already held.
 */
#include "usb_network_settings.h"

#include <storage.h>
#include <zelk_hal_version.h>

#include <zelk/core/log.h>
#include <zelk/core/record.h>

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#define TAG "UsbNetCfg"

namespace {

// A host name is one DNS label: it becomes "<name>.local" in mDNS and in the
// WebUSB landing page's descriptor.
constexpr size_t kHostnameMax = 63;
// Settings files are a few lines; anything larger is not one.
constexpr uint64_t kFileMax = 4096;

constexpr UsbNetworkAddress kDefaultAddress = {{10, 0, 4, 20}, {255, 255, 255, 0}, {0, 0, 0, 0}};

char s_hostname[kHostnameMax + 1] = "kivobox";
UsbNetworkAddress s_address = kDefaultAddress;

void reset() {
    strcpy(s_hostname, "kivobox");
    s_address = kDefaultAddress;
}

// "%u.%u.%u.%u" with every number at most 255.
bool parse_ip(const char* text, UsbNetworkIp* ip) {
    unsigned a, b, c, d;
    if(sscanf(text, "%u.%u.%u.%u", &a, &b, &c, &d) != 4) return false;
    if(a > 255 || b > 255 || c > 255 || d > 255) return false;
    *ip = {(uint8_t)a, (uint8_t)b, (uint8_t)c, (uint8_t)d};
    return true;
}

void log_result() {
    ZELK_LOG_D(TAG, "Hostname: %s", s_hostname);
    const UsbNetworkIp& ip = s_address.ip;
    const UsbNetworkIp& mask = s_address.netmask;
    ZELK_LOG_D(TAG, "IP: %d.%d.%d.%d", ip.a, ip.b, ip.c, ip.d);
    ZELK_LOG_D(TAG, "Netmask: %d.%d.%d.%d", mask.a, mask.b, mask.c, mask.d);
}

bool apply(const char* text, size_t length) {
    // The length is passed because read_file() hands over a buffer without a terminating zero.
    cJSON* root = cJSON_ParseWithLength(text, length);
    if(!root) {
        ZELK_LOG_W(TAG, "Failed to parse settings file");
        return false;
    }
    const cJSON* hostname = cJSON_GetObjectItemCaseSensitive(root, "hostname");
    if(cJSON_IsString(hostname)) {
        const size_t n = strlen(hostname->valuestring);
        if(n > 0 && n <= kHostnameMax) {
            // n + 1 takes the terminating zero along; the longest name, 63 characters, fills the
            // 64 bytes exactly.
            memcpy(s_hostname, hostname->valuestring, n + 1);
        } else {
            ZELK_LOG_W(TAG, "Host name of %u characters ignored", (unsigned)n);
        }
    }
    const cJSON* ip = cJSON_GetObjectItemCaseSensitive(root, "ip");
    // The result can be ignored: a failed parse leaves the default, and address and netmask are
    // judged separately. No key is read for the gateway, so it stays 0.0.0.0.
    if(cJSON_IsString(ip)) parse_ip(ip->valuestring, &s_address.ip);
    const cJSON* netmask = cJSON_GetObjectItemCaseSensitive(root, "netmask");
    if(cJSON_IsString(netmask)) parse_ip(netmask->valuestring, &s_address.netmask);
    cJSON_Delete(root);
    return true;
}

void read_file(Storage* storage) {
    File* file = storage_file_alloc(storage);
    if(!storage_file_open(file, USB_NETWORK_SETTINGS_PATH, FSAM_READ, FSOM_OPEN_EXISTING)) {
        storage_file_free(file);
        return;  // no file: the defaults, quietly
    }
    const uint64_t size = storage_file_size(file);
    if(size == 0) {
        ZELK_LOG_W(TAG, "Settings file size is 0");
    } else if(size > kFileMax) {
        ZELK_LOG_W(TAG, "Failed to read settings file");
    } else {
        char* text = static_cast<char*>(malloc((size_t)size));
        if(storage_file_read(file, text, (size_t)size) != size) {
            ZELK_LOG_W(TAG, "Failed to read settings file");
        } else {
            apply(text, (size_t)size);
        }
        free(text);
    }
    storage_file_close(file);
    storage_file_free(file);
}

}  // namespace

void usb_network_settings_load(void) {
    reset();
    // The temporary StorageRecord lives to the end of this statement, and so for the whole of
    // read_file().
    read_file(StorageRecord().get());
    log_result();
}

bool usb_network_settings_apply(const char* text, size_t length) {
    reset();
    bool parsed = apply(text, length);
    log_result();
    return parsed;
}

const char* usb_network_settings_get_hostname(void) { return s_hostname; }

const UsbNetworkAddress* usb_network_settings_get_address(void) { return &s_address; }

const uint8_t* usb_network_settings_get_mac_address(void) { return zelk_hal_version_get_usb_mac(); }
