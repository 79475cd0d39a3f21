// The Wi-Fi, BLE and account routes' rules that need no service: what a
// connect body gives the Wi-Fi service (texts cut to their fields, addresses
// in network order), the JSON of the state, of a scan and of the BLE
// status with the co-processor's texts escaped, and the profile names a
// POST may shorten.
#include "http_api/http_api_account.h"
#include "http_api/http_api_ble.h"
#include "http_api/http_api_wifi.h"

#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <cstring>
#include <string>

namespace {

// Calls the rule functions directly, with structures and bodies made up in the tests. text() and
// parse() bridge the ZelkString results to std::string and free them, so the tests own no firmware
// strings except where they call a builder themselves. Bodies go in as JSON text and come out as
// structures; states go the other way and are compared as whole text or read back with cJSON,
// which also proves that the JSON is valid.
std::string text(void (*fill)(ZelkString*, const void*), const void* value) {
    ZelkString* out = zelk_string_alloc();
    fill(out, value);
    std::string result = zelk_string_get_cstr(out);
    zelk_string_free(out);
    return result;
}

std::string info_json(const WifiInfo& info) {
    // Only a captureless lambda converts to the plain function pointer text() takes. The value
    // travels as const void*, so the cast here must name the type of the pointer passed below.
    return text([](ZelkString* out, const void* v) { http_api_wifi_info_json(out, static_cast<const WifiInfo*>(v)); },
                &info);
}

bool parse(const std::string& body, WifiCredentials* credentials, WifiIpConfig* ip, std::string* error) {
    // The message is copied out after each call, successful or not, so `error` does not keep the
    // text of an earlier one.
    ZelkString* message = zelk_string_alloc();
    const bool ok = http_api_wifi_connect_parse(body.data(), body.size(), credentials, ip, message);
    *error = zelk_string_get_cstr(message);
    zelk_string_free(message);
    return ok;
}

TEST(HttpWifiConnect, TextsAreCutToTheirFieldsAndAddressesKeptInNetworkOrder) {
    WifiCredentials credentials;
    WifiIpConfig ip;
    std::string error;
    // Both must be longer than their fields, or the substr() calls below would compare an uncut
    // text.
    const std::string ssid(40, 's'), password(70, 'p');
    ASSERT_TRUE(parse("{\"ssid\":\"" + ssid + "\",\"password\":\"" + password +
                          "\",\"security\":\"WPA/WPA2\",\"ip_config\":{\"ip_method\":\"static\",\"ip_type\":\"x\","
                          "\"address\":\"10.0.5.9\",\"mask\":\"255.255.255.0\",\"gateway\":\"10.0.5.2\"}}",
                      &credentials, &ip, &error))
        << error;
    // One byte of the field is left for the terminator, which this conversion to std::string
    // depends on.
    EXPECT_EQ(std::string(credentials.ssid), ssid.substr(0, WIFI_SSID_SIZE - 1));
    EXPECT_EQ(std::string(credentials.passphrase), password.substr(0, WIFI_PASSPHRASE_SIZE - 1));
    EXPECT_EQ(credentials.security_mode, WifiSecurityModeWpaWpa2Mixed);
    EXPECT_EQ(ip.mgmt, WifiIpManagementStatic);
    // The body says "x" as ip_type: an unknown type is taken as IPv4 and does not fail the
    // request.
    EXPECT_EQ(ip.type, WifiIpTypeV4);
    const uint8_t address[] = {10, 0, 5, 9}, mask[] = {255, 255, 255, 0}, gateway[] = {10, 0, 5, 2};
    EXPECT_EQ(memcmp(ip.ip4.address.bytes, address, 4), 0);
    EXPECT_EQ(memcmp(ip.ip4.mask.bytes, mask, 4), 0);
    EXPECT_EQ(memcmp(ip.ip4.gateway.bytes, gateway, 4), 0);

    // DHCP reads nothing more; a non-string value counts as missing.
    ASSERT_TRUE(parse(R"({"ssid":"a","password":"","security":"Open","ip_config":{"ip_method":"dhcp"}})", &credentials,
                      &ip, &error));
    // `ip` still held the static setup of the first body, so the parser has to write the method
    // itself.
    EXPECT_EQ(ip.mgmt, WifiIpManagementDynamic);
    EXPECT_FALSE(parse(R"({"ssid":7,"password":"x"})", &credentials, &ip, &error));
    EXPECT_EQ(error, "Key ssid is missing");
    EXPECT_FALSE(
        parse(R"({"ssid":"a","password":"x","security":"WPA2","ip_config":"dhcp"})", &credentials, &ip, &error));
    // The same goes for an object: a string in its place is reported as missing.
    EXPECT_EQ(error, "ip_config is missing");
}

TEST(HttpWifiJson, StateAndScanCarryTheCoprocessorsTextsAsValidJson) {
    WifiInfo info = {};
    info.state = WifiStateConnected;
    // The builder has to stop at the end of the field by itself. The expected text below is the 4
    // bytes copied over the start plus the 30 'n' left behind them.
    memset(info.ssid, 'n', sizeof(info.ssid));  // full: no terminator
    memcpy(info.ssid, "a\"b\\", 4);
    const uint8_t bssid[] = {0x02, 0xAA, 0, 0, 0x0F, 0xF0};
    memcpy(info.bssid, bssid, 6);
    info.channel = 6;
    info.rssi = -70;
    info.security_mode = WifiSecurityModeWpa3;
    info.ip_config.mgmt = WifiIpManagementStatic;
    info.ip_config.type = WifiIpTypeV6;
    // Printed as eight groups of 16 bits in upper case, without leading zeros and without
    // shortening a run of zeros to "::": 0x0d 0xb8 gives DB8, 0x00 0x0e gives E.
    const uint8_t global[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 0, 0, 0, 0xab, 0xcd, 0, 0x0e};
    memcpy(info.ip_config.ip6.global.bytes, global, 16);
    cJSON* root = cJSON_Parse(info_json(info).c_str());
    ASSERT_NE(root, nullptr) << info_json(info);
    EXPECT_EQ(std::string(cJSON_GetObjectItem(root, "ssid")->valuestring), "a\"b\\" + std::string(30, 'n'));
    EXPECT_STREQ(cJSON_GetObjectItem(root, "bssid")->valuestring, "02:AA:00:00:0F:F0");
    EXPECT_STREQ(cJSON_GetObjectItem(root, "security")->valuestring, "WPA3");
    const cJSON* ip = cJSON_GetObjectItem(root, "ip_config");
    EXPECT_STREQ(cJSON_GetObjectItem(ip, "ip_method")->valuestring, "static");
    EXPECT_STREQ(cJSON_GetObjectItem(ip, "address")->valuestring, "2001:DB8:0:1:0:0:ABCD:E");
    cJSON_Delete(root);

    info.state = WifiStateReconnecting;
    // The structure still holds the network, the BSSID and the addresses from above; in this state
    // none of them may be shown.
    EXPECT_EQ(info_json(info), "{\"state\":\"reconnecting\"}");

    WifiScanResult results[2] = {};
    // Six bytes: "caf", two for the accented letter and a line feed, which must come out as the
    // two characters \n while the letter stays as it is.
    memcpy(results[0].ssid, "caf\xc3\xa9\n", 6);
    results[0].security_mode = WifiSecurityModeUnsupported;
    // 200 has to be printed as 200; read as a signed byte it would show -56.
    results[0].rssi = 200;
    // The second network has no name: it is still listed and counted.
    results[1].security_mode = WifiSecurityModeWep;
    ZelkString* out = zelk_string_alloc();
    http_api_wifi_scan_json(out, results, 2);
    EXPECT_STREQ(zelk_string_get_cstr(out),
                 "{\"count\":2,\"networks\":[{\"ssid\":\"caf\xc3\xa9\\n\",\"security\":\"Unsupported\",\"rssi\":200},"
                 "{\"ssid\":\"\",\"security\":\"WEP\",\"rssi\":0}]}");
    zelk_string_free(out);
}

TEST(HttpBleStatus, AddressOnlyWhenConnectedAndTheErrorStateAsItsText) {
    struct Case {
        BleServiceState state;
        BlePairingState pairing;
        bool ok;
        const char* out;
    };
    // In the error state the function returns false and leaves a plain message in `out` instead of
    // JSON, so a caller has to look at the result before it sends the text as a body.
    const Case cases[] = {
        {BleServiceStateReady, BlePairingStateNotPaired, true, "{\"state\":\"disabled\",\"pairing\":\"not paired\"}"},
        {BleServiceStateAdvertising, BlePairingStatePaired, true, "{\"state\":\"enabled\",\"pairing\":\"paired\"}"},
        {BleServiceStateConnected, BlePairingStateUnkown, true,
         "{\"state\":\"connected\",\"address\":\"AA:\\\"B\",\"pairing\":\"unknown\"}"},
        {BleServiceStateError, BlePairingStatePaired, false, "internal error"},
    };
    for(const Case& c : cases) {
        BleStatus status = {};
        status.state = c.state;
        status.pairing = c.pairing;
        // Set in each case, so its absence from the ready and advertising answers is the builder's
        // decision. The quote shows that the address is escaped as well.
        strcpy(status.remote_device_address, "AA:\"B");
        ZelkString* out = zelk_string_alloc();
        EXPECT_EQ(http_api_ble_status_json(out, &status), c.ok);
        EXPECT_STREQ(zelk_string_get_cstr(out), c.out);
        zelk_string_free(out);
    }
}

TEST(HttpAccountProfile, AnyBeginningOfANameInTheOrderProdDevLocalCustom) {
    struct Case {
        const char* text;
        bool known;
        MqttClientProfile profile;
    };
    // The four names start with different letters, so one letter already picks a profile.
    // "production" goes beyond "prod" and is refused, and so is "Prod", as case counts. The
    // profile of a refused row is not compared.
    const Case cases[] = {
        {"prod", true, MqttClientProfileProd},
        {"p", true, MqttClientProfileProd},
        {"dev", true, MqttClientProfileDev},
        {"l", true, MqttClientProfileLocal},
        {"custom", true, MqttClientProfileCustom},
        {"c", true, MqttClientProfileCustom},
        {"production", false, {}},
        {"", false, {}},
        {"Prod", false, {}},
        {"x", false, {}},
    };
    for(const Case& c : cases) {
        // No row expects this value, so a call that returns true without writing the profile fails
        // the comparison.
        MqttClientProfile profile = MqttClientProfileMax;
        EXPECT_EQ(http_api_account_profile_of(c.text, &profile), c.known) << c.text;
        if(c.known) {
            EXPECT_EQ(profile, c.profile) << c.text;
        }
    }
}

}  // namespace
