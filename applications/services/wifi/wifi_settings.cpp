// The stored network as setting-provider records: the credentials and the
// addressing, with the enumerations as texts and the addresses in their
// dotted forms. The passphrase is a secret: the provider never logs it.
#include "wifi_i.h"

#include <toolbox/setting_provider.h>

#include <zelk/core/zelk_string.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

// ---- enumerations: a text per index, matched without regard to case

struct EnumTexts {
    // The position of a text in this array is the number the setting holds, so the order must
    // follow the enumeration's values.
    const char* const* texts;
    size_t count;
    // Stands in on writing when the stored number has no text, so a damaged value still gives a
    // readable file.
    uint8_t default_index;
};

// A new security mode needs its text at the matching position here and a higher count in
// kSecurity; with the old count it would be written as "open" and refused on reading.
constexpr const char* kSecurityTexts[] = {"open", "wpa", "wpa2", "wep", "wpa_wpa2_mixed", "wpa3", "wpa3_transition"};
constexpr const char* kManagementTexts[] = {"static", "dhcp"};
constexpr const char* kTypeTexts[] = {"v4", "v6"};
const EnumTexts kSecurity = {kSecurityTexts, 7, WifiSecurityModeOpen};
const EnumTexts kManagement = {kManagementTexts, 2, WifiIpManagementDynamic};
const EnumTexts kType = {kTypeTexts, 2, WifiIpTypeV4};

// An index past the list is written as the default's text.
bool enum_serialize(const SettingProviderSetting* setting, ZelkString* out, const void* value) {
    // The setting's context names the text list, which lets one pair of functions serve security,
    // management and type.
    const auto* e = static_cast<const EnumTexts*>(setting->context);
    // The value is read as a single byte, so a field bound to this function must be one byte wide;
    // the interfaces below give their size as 1 to match.
    uint8_t index = *static_cast<const uint8_t*>(value);
    if(index >= e->count) index = e->default_index;
    zelk_string_set_str(out, e->texts[index]);
    return true;
}

// Tries the texts in order and stores the index of the first match: "WPA2" matches "wpa2" and
// stores 2 for the security mode. An unknown text returns false and leaves the value untouched.
bool enum_deserialize(const SettingProviderSetting* setting, void* value, const ZelkString* in) {
    const auto* e = static_cast<const EnumTexts*>(setting->context);
    for(size_t i = 0; i < e->count; i++) {
        if(strcasecmp(zelk_string_get_cstr(in), e->texts[i]) == 0) {
            *static_cast<uint8_t*>(value) = (uint8_t)i;
            return true;
        }
    }
    return false;
}

// The defaults live in objects of their own because the interface structures below hold a pointer
// to the default, not the value.
const uint8_t kSecurityDefault = WifiSecurityModeOpen;
const uint8_t kManagementDefault = WifiIpManagementDynamic;
const uint8_t kTypeDefault = WifiIpTypeV4;
const SettingProviderCustomInterface kSecurityInterface = {&kSecurityDefault, enum_serialize, enum_deserialize, 1};
const SettingProviderCustomInterface kManagementInterface = {&kManagementDefault, enum_serialize, enum_deserialize, 1};
const SettingProviderCustomInterface kTypeInterface = {&kTypeDefault, enum_serialize, enum_deserialize, 1};

// ---- fixed-width texts: NUL-padded, full width allowed (no terminator)

bool text_serialize(const SettingProviderSetting* setting, ZelkString* out, const void* value) {
    // The context carries the field's width as a number cast to a pointer; it is never
    // dereferenced.
    const size_t width = (size_t)(uintptr_t)setting->context;
    const char* text = static_cast<const char*>(value);
    zelk_string_reset(out);
    // Both bounds are needed: a short text ends at its first NUL, while a text of full width has
    // none and would run into the next field.
    for(size_t i = 0; i < width && text[i] != '\0'; i++) zelk_string_push_back(out, text[i]);
    return true;
}

bool text_deserialize(const SettingProviderSetting* setting, void* value, const ZelkString* in) {
    const size_t width = (size_t)(uintptr_t)setting->context;
    const size_t length = zelk_string_size(in);
    // A text exactly as long as the field is accepted and then stored without a terminator. A
    // longer one is refused before anything is written, not cut, since a shortened SSID or
    // passphrase would name something else.
    if(length > width) return false;
    // Clearing the whole field first removes the tail of a longer earlier text: "home" over
    // "homenet" would otherwise read back as "homenet".
    memset(value, 0, width);
    memcpy(value, zelk_string_get_cstr(in), length);
    return true;
}

const char kEmptySsid[WIFI_SSID_SIZE] = {};
const char kEmptyPassphrase[WIFI_PASSPHRASE_SIZE] = {};
const SettingProviderCustomInterface kSsidInterface = {kEmptySsid, text_serialize, text_deserialize, WIFI_SSID_SIZE};
const SettingProviderCustomInterface kPassphraseInterface = {kEmptyPassphrase, text_serialize, text_deserialize,
                                                             WIFI_PASSPHRASE_SIZE};

// ---- addresses

bool ipv4_serialize(const SettingProviderSetting*, ZelkString* out, const void* value) {
    // Byte 0 is the leftmost number, the same order in which ipv4_deserialize fills the bytes, so
    // a written address reads back unchanged.
    const auto* ip = static_cast<const WifiIpv4*>(value);
    zelk_string_printf(out, "%hhu.%hhu.%hhu.%hhu", ip->bytes[0], ip->bytes[1], ip->bytes[2], ip->bytes[3]);
    return true;
}

// Four decimal numbers, each at most 255, separated by dots; nothing else.
bool ipv4_deserialize(const SettingProviderSetting*, void* value, const ZelkString* in) {
    const char* p = zelk_string_get_cstr(in);
    // Parsed numbers collect here first, so a text that fails halfway leaves the stored address as
    // it was.
    uint8_t bytes[4];
    for(int i = 0; i < 4; i++) {
        if(i > 0 && *p++ != '.') return false;
        unsigned number = 0;
        int digits = 0;
        while(*p >= '0' && *p <= '9') {
            number = number * 10 + (unsigned)(*p++ - '0');
            // Stopping at the fourth digit keeps the number at 999 or less, so it cannot overflow
            // before the range test. Leading zeros within three digits are read as decimal: "010"
            // gives 10.
            if(++digits > 3) return false;
        }
        // The digit count catches an empty place as in "1..2.3", which would otherwise read as 0.
        if(digits == 0 || number > 255) return false;
        bytes[i] = (uint8_t)number;
    }
    if(*p != '\0') return false;
    memcpy(static_cast<WifiIpv4*>(value)->bytes, bytes, 4);
    return true;
}

// Carried but not parsed: any text reads, and the value keeps its default.
bool ipv6_serialize(const SettingProviderSetting*, ZelkString* out, const void*) {
    zelk_string_set_str(out, "not implemented");
    return true;
}
bool ipv6_deserialize(const SettingProviderSetting*, void* value, const ZelkString*) {
    memset(value, 0, sizeof(WifiIpv6));
    return true;
}

const WifiIpv4 kZeroIpv4 = {};
const WifiIpv6 kZeroIpv6 = {};
const SettingProviderCustomInterface kIpv4Interface = {&kZeroIpv4, ipv4_serialize, ipv4_deserialize, sizeof(WifiIpv4)};
const SettingProviderCustomInterface kIpv6Interface = {&kZeroIpv6, ipv6_serialize, ipv6_deserialize, sizeof(WifiIpv6)};

// The context is cast here so that a table can pass either a pointer to an EnumTexts or a plain
// width. The offset counts from the start of the structure that holds the field, not from the
// root.
#define WIFI_CUSTOM(name, interface, context, offset, secret) \
    { name, &interface, (void*)(context), offset, SettingProviderSettingTypeCustom, secret }

// Passphrase is the one entry marked secret. The width given as context and the size in the
// interface come from the same constant and must stay equal, as the text functions trust the
// context.
const SettingProviderSetting kCredentials[] = {
    WIFI_CUSTOM("ssid", kSsidInterface, (uintptr_t)WIFI_SSID_SIZE, offsetof(WifiCredentials, ssid), false),
    WIFI_CUSTOM("passphrase", kPassphraseInterface, (uintptr_t)WIFI_PASSPHRASE_SIZE,
                offsetof(WifiCredentials, passphrase), true),
    WIFI_CUSTOM("security", kSecurityInterface, &kSecurity, offsetof(WifiCredentials, security_mode), false),
};
// Offsets start at WifiIpv4Settings; the "ipv4" entry of kIpConfig adds the place of that block
// within WifiIpConfig.
const SettingProviderSetting kIpv4[] = {
    WIFI_CUSTOM("address", kIpv4Interface, nullptr, offsetof(WifiIpv4Settings, address), false),
    WIFI_CUSTOM("mask", kIpv4Interface, nullptr, offsetof(WifiIpv4Settings, mask), false),
    WIFI_CUSTOM("gateway", kIpv4Interface, nullptr, offsetof(WifiIpv4Settings, gateway), false),
};
const SettingProviderSetting kIpv6[] = {
    WIFI_CUSTOM("local", kIpv6Interface, nullptr, offsetof(WifiIpv6Settings, local), false),
    WIFI_CUSTOM("global", kIpv6Interface, nullptr, offsetof(WifiIpv6Settings, global), false),
    WIFI_CUSTOM("gateway", kIpv6Interface, nullptr, offsetof(WifiIpv6Settings, gateway), false),
};
// The number is the length of the member table and is kept by hand, so a new entry in a table
// needs its count raised too.
const SettingProviderStructureInterface kIpv4Structure = {kIpv4, 3, nullptr};
const SettingProviderStructureInterface kIpv6Structure = {kIpv6, 3, nullptr};
const SettingProviderSetting kIpConfig[] = {
    WIFI_CUSTOM("management", kManagementInterface, &kManagement, offsetof(WifiIpConfig, mgmt), false),
    WIFI_CUSTOM("type", kTypeInterface, &kType, offsetof(WifiIpConfig, type), false),
    {"ipv4", &kIpv4Structure, nullptr, offsetof(WifiIpConfig, ip4), SettingProviderSettingTypeStructure, false},
    {"ipv6", &kIpv6Structure, nullptr, offsetof(WifiIpConfig, ip6), SettingProviderSettingTypeStructure, false},
};
const SettingProviderStructureInterface kCredentialsStructure = {kCredentials, 3, nullptr};
const SettingProviderStructureInterface kIpConfigStructure = {kIpConfig, 4, nullptr};
const SettingProviderSetting kRootMembers[] = {
    {"credentials", &kCredentialsStructure, nullptr, offsetof(WifiSettingsV1, credentials),
     SettingProviderSettingTypeStructure, false},
    {"ip_config", &kIpConfigStructure, nullptr, offsetof(WifiSettingsV1, ip_config),
     SettingProviderSettingTypeStructure, false},
};
const SettingProviderStructureInterface kRootStructure = {kRootMembers, 2, nullptr};
// The root has no name and offset 0: it stands for the whole WifiSettingsV1, which is what load,
// save and reset below pass as their settings.
const SettingProviderSetting kRoot = {nullptr, &kRootStructure, nullptr, 0, SettingProviderSettingTypeStructure, false};

// Opens the file, runs one operation and closes it (which writes it when the
// document changed).
template <typename Operation>
bool with_provider(const char* path, Operation operation) {
    SettingProvider* provider = setting_provider_alloc(path, WIFI_SETTINGS_VERSION, nullptr, 0);
    setting_provider_open(provider);
    bool ok = operation(provider);
    // Close stands on the left so that it runs even after a failed operation; with the operands
    // swapped, a false ok would skip it. The result is true when both the operation and the close
    // succeeded.
    ok = setting_provider_close(provider) && ok;
    setting_provider_free(provider);
    return ok;
}

}  // namespace

void wifi_settings_load_from(const char* path, WifiSettings* settings) {
    // Zeroing first gives the caller defined contents, whatever the load fills in. No result is
    // reported, so auto_connect judges by the SSID whether a network is stored.
    memset(settings, 0, sizeof(*settings));
    with_provider(path, [&](SettingProvider* p) {
        setting_provider_load(p, &kRoot, settings);
        return true;
    });
}

bool wifi_settings_save_to(const char* path, const WifiSettings* settings) {
    return with_provider(path, [&](SettingProvider* p) { return setting_provider_save(p, &kRoot, settings); });
}

void wifi_settings_reset_at(const char* path, WifiSettings* settings) {
    with_provider(path, [&](SettingProvider* p) {
        // The settings pointer is handed on as it comes; the service passes null when it forgets a
        // network.
        setting_provider_reset(p, &kRoot, settings);
        return true;
    });
}

// These three bind the path-taking functions to the service's own file.
void wifi_settings_load(WifiSettings* settings) { wifi_settings_load_from(WIFI_SETTINGS_PATH, settings); }
bool wifi_settings_save(const WifiSettings* settings) { return wifi_settings_save_to(WIFI_SETTINGS_PATH, settings); }
void wifi_settings_reset(WifiSettings* settings) { wifi_settings_reset_at(WIFI_SETTINGS_PATH, settings); }
