// The Wi-Fi service's fixed rules: the WifiControl layouts byte for byte,
// which state changes are allowed and which requests each state refuses,
// and the settings file read and written through the setting provider.
#include "wifi.h"
#include "wifi_i.h"

#include "runtime_test_support.h"
#include "storage_test_support.h"

#include <zelk/core/record.h>

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>

namespace {

// wifi_settings_load and wifi_settings_save take no path and use WIFI_SETTINGS_PATH,
// "/data/settings.json". The tests rely on that path reaching this file while the code runs as
// "wifi", so a change to either path has to keep them on the same file.
constexpr const char* kFile = "/ext/apps_data/wifi/settings.json";

// ---- layouts

TEST(WifiWire, RequestCarriesTypeSsidPassphraseAndSecurityAtTheirOffsets) {
    WifiRequest request;
    memset(&request, 0, sizeof(request));
    request.type = WifiRequestTypeConnect;
    // The literal has 34 digits, so the copy leaves its terminator behind and the field ends on a
    // real character. The type takes byte 0 and the SSID bytes 1 to 34, which is why the last '3'
    // is expected at byte 34. The passphrase then fills 35 to 98 and the security mode is byte 99,
    // the last of the 100.
    memcpy(request.credentials.ssid, "0123456789012345678901234567890123", WIFI_SSID_SIZE);  // full width
    memset(request.credentials.passphrase, 'p', WIFI_PASSPHRASE_SIZE);
    request.credentials.security_mode = WifiSecurityModeWpa3Transition;
    const auto* bytes = reinterpret_cast<const uint8_t*>(&request);
    EXPECT_EQ(bytes[0], 2);
    EXPECT_EQ(bytes[1], '0');
    EXPECT_EQ(bytes[34], '3');
    EXPECT_EQ(bytes[35], 'p');
    EXPECT_EQ(bytes[98], 'p');
    EXPECT_EQ(bytes[99], 6);
}

TEST(WifiWire, ResponseBodiesReadTheirFieldsLittleEndian) {
    uint8_t bytes[WIFI_RESPONSE_SIZE] = {};
    // BackendInfo: state 2, BSSID at 5, RSSI -50 at 12, channel 0x0102 at 16.
    bytes[0] = WifiRequestTypeBackendInfo;
    // The body starts at byte 4, after type, status and two padding bytes. The state byte pushes
    // the BSSID to 5 to 10, and one more padding byte at 11 puts the RSSI at 12.
    bytes[4] = WifiBackendStateReconnecting;
    const uint8_t bssid[6] = {0xAA, 1, 2, 3, 4, 0xBB};
    memcpy(bytes + 5, bssid, 6);
    // The low byte comes first: CE FF FF FF reads as 0xFFFFFFCE, which is -50 as a signed 32-bit
    // value. Without the three 0xFF bytes it would read as 206.
    bytes[12] = 0xCE;
    bytes[13] = bytes[14] = bytes[15] = 0xFF;
    bytes[16] = 0x02;
    bytes[17] = 0x01;
    WifiResponse response;
    memcpy(&response, bytes, sizeof(bytes));
    EXPECT_EQ(response.backend_info.state, WifiBackendStateReconnecting);
    EXPECT_EQ(memcmp(response.backend_info.bssid, bssid, 6), 0);
    EXPECT_EQ(response.backend_info.rssi, -50);
    EXPECT_EQ(response.backend_info.channel, 0x0102);

    // Scan: entries of 36 bytes from byte 4, the count at byte 1012.
    memset(bytes, 0, sizeof(bytes));
    bytes[0] = WifiRequestTypeScan;
    // The last possible entry, index 27, starts at 4 + 27 * 36 = 976. Its security mode is then at
    // 1010 and its RSSI at 1011, directly before the count. Only four letters are copied; the
    // cleared buffer supplies the terminator that EXPECT_STREQ needs.
    memcpy(bytes + 4 + 27 * 36, "Last", 4);
    bytes[4 + 27 * 36 + 34] = WifiSecurityModeWpa2;
    bytes[4 + 27 * 36 + 35] = 200;
    bytes[1012] = 28;
    memcpy(&response, bytes, sizeof(bytes));
    EXPECT_EQ(response.scan.count, 28);
    EXPECT_STREQ(response.scan.results[27].ssid, "Last");
    EXPECT_EQ(response.scan.results[27].security_mode, WifiSecurityModeWpa2);
    // The scan RSSI is unsigned, unlike the one in BackendInfo: a signed byte would turn 200 into
    // -56.
    EXPECT_EQ(response.scan.results[27].rssi, 200);
}

// ---- state

constexpr WifiState kStates[] = {WifiStateUnknown,    WifiStateDisconnected,  WifiStateConnected,
                                 WifiStateConnecting, WifiStateDisconnecting, WifiStateReconnecting};

// The table is indexed by the enum values themselves, so its order must match both kStates and the
// numbers 0 to 5. No state may change to itself, and none leads back to Unknown.
TEST(WifiState, OnlyTheListedTransitionsAreAllowed) {
    // Row: from; column: to, in the order of kStates.
    const bool allowed[6][6] = {
        /* Unknown       */ {0, 1, 0, 0, 0, 0},
        /* Disconnected  */ {0, 0, 0, 1, 0, 0},
        /* Connected     */ {0, 0, 0, 0, 1, 1},
        /* Connecting    */ {0, 1, 1, 0, 0, 0},
        /* Disconnecting */ {0, 1, 0, 0, 0, 0},
        /* Reconnecting  */ {0, 1, 1, 0, 1, 0},
    };
    for(WifiState from : kStates) {
        for(WifiState to : kStates) {
            EXPECT_EQ(wifi_state_transition_allowed(from, to), allowed[from][to])
                << wifi_state_name(from) << " -> " << wifi_state_name(to);
        }
    }
}

// A request has a single refusal status whatever the state. Connect therefore answers
// AlreadyConnected even while Disconnecting, and Disconnect answers AlreadyDisconnected even while
// Connecting.
TEST(WifiState, EachRequestIsRefusedOutsideItsStatesWithItsStatus) {
    struct Case {
        WifiRequestType type;
        WifiStatus refusal;
        bool allowed[6];  // in the order of kStates
    };
    const Case cases[] = {
        {WifiRequestTypeInit, WifiStatusError, {1, 0, 0, 0, 0, 0}},
        {WifiRequestTypeScan, WifiStatusScanNotPossible, {0, 1, 0, 0, 0, 0}},
        {WifiRequestTypeConnect, WifiStatusAlreadyConnected, {0, 1, 0, 0, 0, 0}},
        {WifiRequestTypeDisconnect, WifiStatusAlreadyDisconnected, {0, 0, 1, 0, 0, 1}},
        {WifiRequestTypeBackendInfo, WifiStatusError, {0, 0, 1, 0, 0, 1}},
    };
    for(const Case& c : cases) {
        for(WifiState state : kStates) {
            EXPECT_EQ(wifi_state_check(state, c.type), c.allowed[state] ? WifiStatusOk : c.refusal)
                << "request " << (int)c.type << " in " << wifi_state_name(state);
        }
    }
}

// ---- settings

Storage* storage() {
    static Storage* s = nullptr;
    static std::once_flag once;
    // The storage is started once and shared by the settings tests, so a file written by one test
    // is still there for the next. The record has to exist before code that looks the storage up
    // by name runs, and the folders before the first write.
    std::call_once(once, [] {
        s = storage_test::start();
        kernel_test::run_in_task([] { zelk_record_create(RECORD_STORAGE, s); });
        storage_test::run_as("wifi", [] {
            storage_simply_mkdir(s, "/ext/apps_data");
            storage_simply_mkdir(s, "/ext/apps_data/wifi");
        });
    });
    return s;
}

WifiSettings read_with(const std::string& json) {
    Storage* s = storage();
    // Left uninitialised on purpose of the check: wifi_settings_load has to fill every field
    // itself, also when the file cannot be parsed.
    WifiSettings settings;
    storage_test::run_as("wifi", [&] {
        EXPECT_TRUE(storage_test::write_file(s, kFile, json));
        wifi_settings_load(&settings);
    });
    return settings;
}

// Both arguments are the inside of a JSON object, without its braces. An ssid of Home and an empty
// second argument give {"version":1,"values":{"credentials":{"ssid":"Home"},"ip_config":{}}}.
std::string values(const std::string& credentials, const std::string& ip_config) {
    return R"({"version":1,"values":{"credentials":{)" + credentials + R"(},"ip_config":{)" + ip_config + "}}}";
}

// The file's text without its layout (the provider indents it).
std::string compact(const std::string& text) {
    std::string out;
    // Blanks inside quoted values go too, so a text searched for in the result must be written
    // without them.
    for(char c : text) {
        if(c != ' ' && c != '\t' && c != '\n' && c != '\r') out += c;
    }
    return out;
}

std::string dotted(const WifiIpv4& ip) {
    return std::to_string(ip.bytes[0]) + "." + std::to_string(ip.bytes[1]) + "." + std::to_string(ip.bytes[2]) + "." +
           std::to_string(ip.bytes[3]);
}

// Each value is judged by itself: a bad security text or address falls back to its default while
// the SSID beside it is kept. Keys that are absent give the same defaults: open, dynamic and
// 0.0.0.0.
TEST(WifiSettingsFile, ReadingTakesTextsWithoutRegardToCaseAndReplacesWhatIsInvalid) {
    struct Case {
        const char* name;
        std::string json;
        WifiSecurityMode security;
        WifiIpManagement mgmt;
        const char* address;
        const char* ssid;
    };
    // The fragment for cases that are not about addressing. It states the default management, so
    // the expected result is the same as with no fragment at all.
    const std::string dhcp = R"("management":"dhcp","type":"v4")";
    const Case cases[] = {
        {"capitals", values(R"("ssid":"Home","passphrase":"pw-12345","security":"WPA2")", dhcp), WifiSecurityModeWpa2,
         WifiIpManagementDynamic, "0.0.0.0", "Home"},
        {"mixed case", values(R"("ssid":"Home","security":"Wpa3_Transition")", R"("management":"STATIC")"),
         WifiSecurityModeWpa3Transition, WifiIpManagementStatic, "0.0.0.0", "Home"},
        {"unknown texts", values(R"("ssid":"Home","security":"wpa4")", R"("management":"auto")"), WifiSecurityModeOpen,
         WifiIpManagementDynamic, "0.0.0.0", "Home"},
        {"address", values(R"("ssid":"Home")", R"("ipv4":{"address":"192.168.1.20"})"), WifiSecurityModeOpen,
         WifiIpManagementDynamic, "192.168.1.20", "Home"},
        {"component above 255", values(R"("ssid":"Home")", R"("ipv4":{"address":"10.0.256.1"})"), WifiSecurityModeOpen,
         WifiIpManagementDynamic, "0.0.0.0", "Home"},
        {"three numbers", values(R"("ssid":"Home")", R"("ipv4":{"address":"10.0.5"})"), WifiSecurityModeOpen,
         WifiIpManagementDynamic, "0.0.0.0", "Home"},
        {"sign and spaces", values(R"("ssid":"Home")", R"("ipv4":{"address":" 10.-1.5.2"})"), WifiSecurityModeOpen,
         WifiIpManagementDynamic, "0.0.0.0", "Home"},
        {"text after it", values(R"("ssid":"Home")", R"("ipv4":{"address":"10.0.5.2x"})"), WifiSecurityModeOpen,
         WifiIpManagementDynamic, "0.0.0.0", "Home"},
        {"full-width SSID", values(R"("ssid":"0123456789012345678901234567890123")", dhcp), WifiSecurityModeOpen,
         WifiIpManagementDynamic, "0.0.0.0", "0123456789012345678901234567890123"},
        {"SSID too long", values(R"("ssid":"01234567890123456789012345678901234")", dhcp), WifiSecurityModeOpen,
         WifiIpManagementDynamic, "0.0.0.0", ""},
        {"not JSON", "{\"version\":1,", WifiSecurityModeOpen, WifiIpManagementDynamic, "0.0.0.0", ""},
    };
    for(const Case& c : cases) {
        const WifiSettings s = read_with(c.json);
        EXPECT_EQ(s.credentials.security_mode, c.security) << c.name;
        EXPECT_EQ(s.ip_config.mgmt, c.mgmt) << c.name;
        EXPECT_EQ(dotted(s.ip_config.ip4.address), c.address) << c.name;
        // The 34-character SSID fills its field and leaves no terminator, so the length must be
        // bounded by strnlen; a plain string read would run on into the passphrase.
        EXPECT_EQ(std::string(s.credentials.ssid, strnlen(s.credentials.ssid, WIFI_SSID_SIZE)), c.ssid) << c.name;
    }
}

TEST(WifiSettingsFile, Ipv6TextsAreAcceptedButLeaveTheValueAtZero) {
    const WifiSettings s = read_with(values(R"("ssid":"Home")", R"("type":"v6","ipv6":{"local":"fe80::1"})"));
    // The type is taken from its own key, so it becomes V6 although the address beside it is not
    // stored.
    EXPECT_EQ(s.ip_config.type, WifiIpTypeV6);
    const WifiIpv6 zero = {};
    EXPECT_EQ(memcmp(&s.ip_config.ip6.local, &zero, sizeof(zero)), 0);
}

TEST(WifiSettingsFile, WritingStoresTextsAndDottedAddressesAndReadsBackTheSame) {
    WifiSettings written = {};
    memcpy(written.credentials.ssid, "Office", 6);
    memset(written.credentials.passphrase, 'k', WIFI_PASSPHRASE_SIZE);  // full width, no terminator
    written.credentials.security_mode = WifiSecurityModeWpaWpa2Mixed;
    written.ip_config.mgmt = WifiIpManagementStatic;
    written.ip_config.ip4.address.bytes[0] = 10;
    written.ip_config.ip4.address.bytes[3] = 40;
    written.ip_config.ip4.mask = {};
    written.ip_config.ip4.mask.bytes[0] = written.ip_config.ip4.mask.bytes[1] = written.ip_config.ip4.mask.bytes[2] =
        255;
    Storage* s = storage();
    std::string file;
    WifiSettings back;
    storage_test::run_as("wifi", [&] {
        // Replaces whatever an earlier test left, so that the texts found afterwards come from
        // this save.
        storage_test::write_file(s, kFile, "{}");
        EXPECT_TRUE(wifi_settings_save(&written));
        file = compact(storage_test::read_file(s, kFile));
        wifi_settings_load(&back);
    });
    for(const char* text :
        {R"("security":"wpa_wpa2_mixed")", R"("management":"static")", R"("type":"v4")", R"("address":"10.0.0.40")",
         R"("mask":"255.255.255.0")", R"("gateway":"0.0.0.0")", R"("local":"notimplemented")", R"("ssid":"Office")"}) {
        EXPECT_NE(file.find(text), std::string::npos) << text << " in " << file;
    }
    // All 64 characters must be found in a row, so a writer that kept the last one for a
    // terminator would fail here.
    EXPECT_NE(file.find(std::string(WIFI_PASSPHRASE_SIZE, 'k')), std::string::npos);
    // WifiCredentials consists of single bytes without gaps, so memcmp is exact. It also requires
    // loading to zero the SSID field beyond its six letters.
    EXPECT_EQ(memcmp(&back.credentials, &written.credentials, sizeof(WifiCredentials)), 0);
    EXPECT_EQ(memcmp(&back.ip_config.ip4, &written.ip_config.ip4, sizeof(WifiIpv4Settings)), 0);
    EXPECT_EQ(back.ip_config.mgmt, WifiIpManagementStatic);

    // An index past the list is written as the default's text; a reset
    // brings every default back.
    written.credentials.security_mode = (WifiSecurityMode)9;
    // The file is read before the reset, so it still shows what the save wrote for mode 9. At this
    // point `back` holds "Office" and static addressing from the load above, which makes the
    // defaults checked below the work of the reset.
    storage_test::run_as("wifi", [&] {
        EXPECT_TRUE(wifi_settings_save(&written));
        file = compact(storage_test::read_file(s, kFile));
        wifi_settings_reset(&back);
    });
    EXPECT_NE(file.find(R"("security":"open")"), std::string::npos) << file;
    EXPECT_EQ(back.credentials.ssid[0], '\0');
    EXPECT_EQ(back.ip_config.mgmt, WifiIpManagementDynamic);
}

}  // namespace
