// The Wi-Fi service as the device starts it, behind the real link with the
// co-processor simulator and its access points, on a test card and the
// TCP/IP stack: scans, connects with their failures, DHCP leases from the
// simulated network, static addressing, lost, regained and roamed
// associations, reports that pile up during a DHCP wait, the DHCP
// time-out, a co-processor reset, disconnects and malformed messages. The
// link lives for the whole process, so the tests share one device and run
// in order.
#include "intercom_link_test_support.h"
#include "kernel_test_support.h"
#include "storage_test_support.h"

#include "wifi.h"
#include "wifi_i.h"

#include <network.h>
#include <usb_network.h>
#include <zelk_hal_cortex.h>

#include <zelk/core/kernel.h>
#include <zelk/core/record.h>
#include <zelk/core/thread.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace intercom_test;

// Drives the service through its public calls, each run inside a kernel task, while control()
// commands change the simulated radio and network underneath it. Results are read from three
// sides: the service's own info and stored settings, its log lines, and the requests and status
// the simulator reports. The access points, the association and the stored network carry over from
// one test to the next, so moving, adding or dropping a test changes what later ones start from.
// Log and request counts carry over too, which is why many checks compare with a count taken
// beforehand.
constexpr const char* kSettingsFile = "/ext/apps_data/wifi/settings.json";

Wifi* s_wifi = nullptr;
Storage* s_storage = nullptr;
int s_usb_network_stand_in = 0;

WifiInfo info() {
    WifiInfo out;
    // The lambda fills a local by reference, so this relies on run_in_task returning only after
    // the task has finished. The other helpers that capture locals do the same.
    kernel_test::run_in_task([&] { wifi_get_info(s_wifi, &out); });
    return out;
}

// A field filled to its full width has no terminating zero, so the length is bounded by the width.
std::string text(const char* field, size_t width) { return std::string(field, strnlen(field, width)); }

std::string dotted(const WifiIpv4& ip) {
    return std::to_string(ip.bytes[0]) + "." + std::to_string(ip.bytes[1]) + "." + std::to_string(ip.bytes[2]) + "." +
           std::to_string(ip.bytes[3]);
}

WifiIpv4 ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    WifiIpv4 ip;
    ip.bytes[0] = a;
    ip.bytes[1] = b;
    ip.bytes[2] = c;
    ip.bytes[3] = d;
    return ip;
}

WifiIpConfig dhcp() {
    WifiIpConfig ip = {};
    ip.mgmt = WifiIpManagementDynamic;
    return ip;
}

WifiStatus connect(const char* ssid, const char* passphrase, WifiSecurityMode security,
                   const WifiIpConfig& ip_config = dhcp()) {
    WifiCredentials credentials = {};
    // The terminator is not copied: the zeroed struct supplies it for shorter names, and a name as
    // long as the field fills it without one. Anything longer is cut off.
    memcpy(credentials.ssid, ssid, std::min(strlen(ssid), sizeof(credentials.ssid)));
    memcpy(credentials.passphrase, passphrase, std::min(strlen(passphrase), sizeof(credentials.passphrase)));
    credentials.security_mode = security;
    // Preset to a value that no test expects, so a call that sets no status cannot pass for a
    // success.
    WifiStatus status = WifiStatusMax;
    kernel_test::run_in_task([&] { status = wifi_connect(s_wifi, &credentials, &ip_config); });
    return status;
}

WifiStatus disconnect() {
    WifiStatus status = WifiStatusMax;
    kernel_test::run_in_task([&] { status = wifi_disconnect(s_wifi); });
    return status;
}

WifiStatus scan(std::vector<WifiScanResult>* results, uint8_t max_count) {
    results->assign(max_count, WifiScanResult{});
    // A preset that shows whether the service wrote the count: left alone after an Ok scan, it
    // would give 238 results, a size no test expects. After a failed scan the list is emptied
    // instead.
    uint8_t count = 0xEE;
    WifiStatus status = WifiStatusMax;
    kernel_test::run_in_task([&] { status = wifi_scan(s_wifi, results->data(), &count, max_count); });
    results->resize(status == WifiStatusOk ? count : 0);
    return status;
}

// The stored network's SSID as the service reads it.
std::string stored_ssid() {
    WifiSettings settings;
    storage_test::run_as("wifi", [&] { wifi_settings_load(&settings); });
    return text(settings.credentials.ssid, WIFI_SSID_SIZE);
}

bool wait_info(const std::function<bool(const WifiInfo&)>& done, int timeout_ms) {
    const int64_t end = now_ms() + timeout_ms;
    while(now_ms() < end) {
        if(done(info())) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last look after the deadline, so a change during the final sleep still counts and a
    // time-out of 0 still checks once.
    return done(info());
}

bool wait_state(WifiState state, int timeout_ms = 10000) {
    return wait_info([&](const WifiInfo& i) { return i.state == state; }, timeout_ms);
}

// What the simulator received on WifiControl, as its trace decodes it.
std::vector<std::string> requests_seen() {
    std::vector<std::string> seen;
    for(const std::string& line : control("trace show 1000")) {
        const size_t at = line.find(" rx Wifi ");
        if(at == std::string::npos) continue;
        // Keeps what follows the marker, whose length is 8 characters: a line ending in "| wifi:
        // Scan" gives "Scan".
        seen.push_back(line.substr(line.find("| wifi: ") + 8));
    }
    return seen;
}

size_t count_seen(const std::string& request) {
    size_t n = 0;
    // rfind from position 0 matches only at the start, so "Connect" counts requests with arguments
    // behind the name but not "Disconnect". Each match adds 1.
    for(const std::string& r : requests_seen()) n += r.rfind(request, 0) == 0;
    return n;
}

std::string sim_line(const std::string& start) {
    for(const std::string& line : control("status")) {
        if(line.rfind(start, 0) == 0) return line;
    }
    // An empty answer differs from any line a test expects, so a missing status line fails the
    // comparison.
    return "";
}

// DHCP with the stack's address check takes some seconds of device time.
constexpr int kLeaseMs = 30000;

class WifiOverLink : public ::testing::Test {
protected:
    // Runs once, before the first test. The link, storage and network are set up before the
    // service thread starts, and RECORD_WIFI is opened last because this setup does not create it
    // itself.
    static void SetUpTestSuite() {
        start_link_with_simulator();
        s_storage = storage_test::start();
        kernel_test::run_in_task([] {
            zelk_record_create(RECORD_STORAGE, s_storage);
            network_on_system_start();
            // The USB interface is not part of this test; its record only
            // orders the interfaces.
            zelk_record_create(RECORD_USB_NETWORK, &s_usb_network_stand_in);
            ZelkThread* thread = zelk_thread_alloc_ex("WifiSrv", 4096, wifi_srv, nullptr);
            zelk_thread_set_appid(thread, "wifi");
            zelk_thread_start(thread);
            s_wifi = static_cast<Wifi*>(zelk_record_open(RECORD_WIFI));
        });
    }
};

TEST_F(WifiOverLink, StartsDisconnectedWithoutAStoredNetworkAndRefusesADisconnect) {
    ASSERT_TRUE(wait_state(WifiStateDisconnected));
    EXPECT_GE(wait_log("No SSID specified", 5000), 0);
    EXPECT_EQ(info().rssi, WIFI_RSSI_NONE);
    EXPECT_EQ(disconnect(), WifiStatusAlreadyDisconnected);
    // The refusal comes from the service alone: no request reached the simulator.
    EXPECT_EQ(count_seen("Disconnect"), 0u);
    EXPECT_EQ(count_seen("Init"), 1u);
}

TEST_F(WifiOverLink, ScanListsTheAccessPointsThatAreOnUpToTheCallersRoom) {
    for(int i = 0; i < 30; i++) {
        char line[80];
        // Even numbers are open, odd ones use WPA2, and the signal falls by one per step: Net01
        // gets rssi=-41.
        snprintf(line, sizeof(line), "wifi ap add Net%02d %s%s rssi=-%d", i, i % 2 ? "wpa2" : "open",
                 i % 2 ? " pass-word" : "", 40 + i);
        control(line);
    }
    // Leaves 29 access points on, Net01 to Net29, so the first result below must be Net01.
    control("wifi ap off Net00");
    std::vector<WifiScanResult> results;
    ASSERT_EQ(scan(&results, 5), WifiStatusOk);
    ASSERT_EQ(results.size(), 5u);
    EXPECT_EQ(text(results[0].ssid, WIFI_SSID_SIZE), "Net01");
    EXPECT_EQ(results[0].security_mode, WifiSecurityModeWpa2);
    // Scan results carry the signal as a positive magnitude, 41 for -41, while WifiInfo keeps the
    // sign.
    EXPECT_EQ(results[0].rssi, 41);
    EXPECT_EQ(text(results[1].ssid, WIFI_SSID_SIZE), "Net02");
    EXPECT_EQ(results[1].security_mode, WifiSecurityModeOpen);
    ASSERT_EQ(scan(&results, 40), WifiStatusOk);
    EXPECT_EQ(results.size(), 28u);  // one answer holds 28
    // With room for 40, the list still stops at Net28, and Net29 is the one left out.
    EXPECT_EQ(text(results[27].ssid, WIFI_SSID_SIZE), "Net28");

    // HomeNet and Office stay for the rest of the suite. Later tests rely on their passphrase,
    // security and channel, and the last one on there being exactly two.
    control("wifi ap clear");
    control("wifi ap add HomeNet wpa2 correct-horse rssi=-48 channel=11 bssid=02:aa:00:00:00:01");
    control("wifi ap add Office open rssi=-60 channel=1");
    ASSERT_EQ(scan(&results, 10), WifiStatusOk);
    EXPECT_EQ(results.size(), 2u);
}

TEST_F(WifiOverLink, ConnectGetsALeaseFromTheNetworkAndStoresTheNetwork) {
    ASSERT_EQ(connect("HomeNet", "correct-horse", WifiSecurityModeWpa2), WifiStatusOk);
    const WifiInfo i = info();
    EXPECT_EQ(i.state, WifiStateConnected);
    EXPECT_EQ(text(i.ssid, WIFI_SSID_SIZE), "HomeNet");
    EXPECT_EQ(i.ip_config.mgmt, WifiIpManagementDynamic);
    EXPECT_EQ(dotted(i.ip_config.ip4.address), "10.0.5.15");
    EXPECT_EQ(dotted(i.ip_config.ip4.gateway), "10.0.5.2");
    EXPECT_EQ(dotted(i.ip_config.ip4.mask), "255.255.255.0");
    EXPECT_GE(wait_log("IPv4 address:\t10.0.5.15", 1000), 0);
    // The co-processor's report of the association follows its answer.
    EXPECT_TRUE(
        wait_info([](const WifiInfo& w) { return w.channel == 11 && w.rssi == -48 && w.bssid[0] == 0x02; }, 5000));
    EXPECT_EQ(stored_ssid(), "HomeNet");

    std::vector<WifiScanResult> results;
    // Still connected, so both calls are refused without a request to the co-processor, as the two
    // counts below confirm.
    EXPECT_EQ(scan(&results, 5), WifiStatusScanNotPossible);
    EXPECT_EQ(connect("Office", "", WifiSecurityModeOpen), WifiStatusAlreadyConnected);
    EXPECT_EQ(count_seen("Scan"), 3u);  // those of the test before, none of these
    EXPECT_EQ(count_seen("Connect"), 1u);
}

TEST_F(WifiOverLink, ALostAndRegainedAssociationGetsAFreshLeaseAndRoamingMovesBssidAndChannel) {
    // Earlier tests have logged this line already, so the waits ask for the occurrence after the
    // ones counted here. With one lease so far, they wait for the second and then the third.
    const size_t leases = count_log("Connection success");
    control("wifi drop 200");
    EXPECT_GE(wait_log("Disconnected from \"HomeNet\", trying to reconnect", 5000), 0);
    EXPECT_GE(wait_log("Reconnected to \"HomeNet\"", 5000), 0);
    EXPECT_GE(wait_log("Connection success", kLeaseMs, leases + 1), 0);
    EXPECT_TRUE(wait_state(WifiStateConnected));

    // Moving to another access point also brings a new lease, hence leases + 2, and the service
    // must then show the new BSSID and channel 36.
    control("wifi roam 02:bb:00:00:00:07 36 100");
    EXPECT_GE(wait_log("Connection success", kLeaseMs, leases + 2), 0);
    EXPECT_TRUE(wait_info(
        [](const WifiInfo& w) { return w.state == WifiStateConnected && w.channel == 36 && w.bssid[1] == 0xbb; },
        5000));
}

TEST_F(WifiOverLink, ReportsPilingUpDuringTheDhcpWaitNeitherHoldTheLinkNorTheLease) {
    const size_t leases = count_log("Connection success");
    const size_t waits = count_log("Waiting for IP configuration");
    // DHCP is silenced before the drop, so that the regained association gets stuck waiting for
    // its address. The reports are sent only once that new wait shows in the log.
    control("wifi fault dhcp silent");
    control("wifi drop 50");
    ASSERT_GE(wait_log("Waiting for IP configuration", 5000, waits + 1), 0);
    // More reports than the response queue holds, while the service thread
    // waits for its address.
    control("wifi report connected 5");
    EXPECT_GE(wait_log("BackendInfo report dropped", 5000), 0);
    // The network answers again while the service is still waiting, so the lease must come out of
    // the same wait.
    control("wifi fault dhcp none");
    EXPECT_GE(wait_log("Connection success", kLeaseMs, leases + 1), 0);
    // Counts from the start of the process, so it also requires that no earlier test ran into the
    // DHCP time-out.
    EXPECT_EQ(count_log("Failed to receive IP configuration"), 0u);
    EXPECT_TRUE(wait_state(WifiStateConnected));
}

TEST_F(WifiOverLink, ALostNetworkEndsDisconnectedAndKeepsTheStoredNetwork) {
    control("wifi lose 100");
    // The next test needs this end state, since a connect while connected would only answer
    // WifiStatusAlreadyConnected.
    EXPECT_TRUE(wait_state(WifiStateDisconnected));
    EXPECT_EQ(info().rssi, WIFI_RSSI_NONE);
    EXPECT_EQ(stored_ssid(), "HomeNet");
}

TEST_F(WifiOverLink, FailedConnectsAnswerTheirStatusAndKeepTheStoredNetwork) {
    struct Case {
        const char* ssid;
        const char* passphrase;
        WifiSecurityMode security;
        WifiStatus status;
    };
    // In turn: a passphrase wrong in its last letter, the right passphrase with WPA3 against a
    // WPA2 access point, and a name no access point has.
    const Case cases[] = {
        {"HomeNet", "correct-horsf", WifiSecurityModeWpa2, WifiStatusAuthenticationFailed},
        {"HomeNet", "correct-horse", WifiSecurityModeWpa3, WifiStatusAuthenticationFailed},
        {"Nowhere", "", WifiSecurityModeOpen, WifiStatusAccessPointNotFound},
    };
    for(const Case& c : cases) {
        EXPECT_EQ(connect(c.ssid, c.passphrase, c.security), c.status) << c.ssid;
        const WifiInfo i = info();
        EXPECT_EQ(i.state, WifiStateDisconnected) << c.ssid;
        EXPECT_EQ(text(i.ssid, WIFI_SSID_SIZE), c.ssid);  // the network tried is still shown
        // A network is stored only once its connect succeeds, so not even "Nowhere" replaces the
        // stored name.
        EXPECT_EQ(stored_ssid(), "HomeNet") << c.ssid;
    }
}

TEST_F(WifiOverLink, AStaticConfigurationComesUpAtOnce) {
    const size_t waits = count_log("Waiting for IP configuration");
    WifiIpConfig ip = {};
    ip.mgmt = WifiIpManagementStatic;
    ip.ip4.address = ipv4(10, 0, 5, 40);
    ip.ip4.mask = ipv4(255, 255, 255, 0);
    ip.ip4.gateway = ipv4(10, 0, 5, 2);
    const int64_t start = now_ms();
    ASSERT_EQ(connect("Office", "", WifiSecurityModeOpen, ip), WifiStatusOk);
    // Together with the unchanged count of waits, this shows that a static address skips DHCP
    // rather than getting a quick lease.
    EXPECT_LT(now_ms() - start, 5000);
    EXPECT_EQ(count_log("Waiting for IP configuration"), waits);
    const WifiInfo i = info();
    EXPECT_EQ(i.ip_config.mgmt, WifiIpManagementStatic);
    EXPECT_EQ(dotted(i.ip_config.ip4.address), "10.0.5.40");
    EXPECT_EQ(stored_ssid(), "Office");
    EXPECT_EQ(disconnect(), WifiStatusOk);
    EXPECT_EQ(info().state, WifiStateDisconnected);
    EXPECT_EQ(stored_ssid(), "");  // only a disconnect forgets
}

TEST_F(WifiOverLink, AnAddressThatNeverComesStopsDhcpAndTellsTheCoprocessor) {
    ASSERT_EQ(connect("HomeNet", "correct-horse", WifiSecurityModeWpa2), WifiStatusOk);
    // Taken while connected. The loss that follows sends no Disconnect, so the one extra request
    // counted below must come from the time-out.
    const size_t disconnects = count_seen("Disconnect");
    // Losing the network, unlike wifi_disconnect, keeps it stored. DHCP falls silent only
    // afterwards, because the first connect needed its lease.
    control("wifi lose 0");
    ASSERT_TRUE(wait_state(WifiStateDisconnected));
    control("wifi fault dhcp silent");
    // The association itself succeeds and only the address is missing, so the answer is a time-out
    // and not a failed authentication.
    EXPECT_EQ(connect("HomeNet", "correct-horse", WifiSecurityModeWpa2), WifiStatusTimeout);
    control("wifi fault dhcp none");
    EXPECT_GE(wait_log("Failed to receive IP configuration", 1000), 0);
    EXPECT_EQ(info().state, WifiStateDisconnected);
    EXPECT_EQ(count_seen("Disconnect"), disconnects + 1);
    // The simulator must have let go of the association as well, or the two sides would disagree
    // about the state.
    EXPECT_EQ(sim_line("wifi associated:"), "wifi associated: none");
    EXPECT_EQ(stored_ssid(), "HomeNet");
    // Both sides agree: the next connect is a plain one.
    ASSERT_EQ(connect("HomeNet", "correct-horse", WifiSecurityModeWpa2), WifiStatusOk);
}

TEST_F(WifiOverLink, ACoprocessorResetEndsDisconnected) {
    // The connection comes from the end of the test before. Without it the reset would have
    // nothing to end.
    ASSERT_EQ(info().state, WifiStateConnected);
    kernel_test::run_in_task([] { zelk_hal_power_reset_917(false); });
    EXPECT_GE(wait_log("trying to reconnect", 10000), 0);
    EXPECT_TRUE(wait_state(WifiStateDisconnected));
    EXPECT_EQ(stored_ssid(), "HomeNet");
}

TEST_F(WifiOverLink, MalformedControlMessagesAreDroppedWithALogLine) {
    // Twenty hex digits make the 10 bytes named in the log line, which is dropped for its size.
    control("send 1 00112233445566778899");
    EXPECT_GE(wait_log("WifiControl message of 10 bytes dropped", 5000), 0);
    // One type byte and 1015 zero bytes, 1016 in all. This one gets past the size check and is
    // dropped because no request is waiting for it.
    control("send 1 01" + std::string(2 * 1015, '0'));  // a Scan answer nobody asked for
    EXPECT_GE(wait_log("Response of type 1 dropped: no request is in progress", 5000), 0);
    std::vector<WifiScanResult> results;
    // A real scan still gets its own answer after both messages. It needs the disconnected state
    // that the reset test leaves behind.
    EXPECT_EQ(scan(&results, 5), WifiStatusOk);
    EXPECT_EQ(results.size(), 2u);
}

}  // namespace
