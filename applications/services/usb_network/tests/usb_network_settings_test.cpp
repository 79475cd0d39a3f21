// The USB network's settings file: what each key does, and the defaults
// kept for anything missing, mistyped or out of range.
#include <usb_network_settings.h>

#include "runtime_test_support.h"

#include <zelk/core/log.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>

namespace {

// Guards s_log, which the log handler appends to and apply clears and copies.
std::mutex s_mutex;
std::string s_log;

void on_log(const uint8_t* data, size_t size, void*) {
    std::lock_guard<std::mutex> lock(s_mutex);
    s_log.append(reinterpret_cast<const char*>(data), size);
}

struct Result {
    bool parsed;
    std::string hostname, ip, netmask, log;
};

std::string text(const UsbNetworkIp& ip) {
    return std::to_string(ip.a) + "." + std::to_string(ip.b) + "." + std::to_string(ip.c) + "." + std::to_string(ip.d);
}

// Feeds one settings text to the parser and copies out what it left behind, log included. The
// runtime starts and the handler is added on the first call only; a second handler would put each
// piece of log text into s_log twice.
Result apply(const std::string& json) {
    static std::once_flag once;
    std::call_once(once, [] {
        runtime_test::start();
        kernel_test::run_in_task([] { zelk_log_add_handler({on_log, nullptr}); });
    });
    Result r;
    kernel_test::run_in_task([&] {
        // The tests look for "[D]" lines, which need the debug level.
        zelk_log_set_level(ZelkLogLevelDebug);
        {
            // The lock ends with this block. on_log takes the same non-recursive mutex, so holding
            // it across the parse could deadlock on the first log line.
            std::lock_guard<std::mutex> lock(s_mutex);
            s_log.clear();
        }
        r.parsed = usb_network_settings_apply(json.data(), json.size());
        r.hostname = usb_network_settings_get_hostname();
        r.ip = text(usb_network_settings_get_address()->ip);
        r.netmask = text(usb_network_settings_get_address()->netmask);
        // Checked for each input, including the table row with a "gateway" key: that key leaves
        // the gateway at zero.
        const UsbNetworkIp& gw = usb_network_settings_get_address()->gateway;
        EXPECT_EQ(text(gw), "0.0.0.0");
        std::lock_guard<std::mutex> lock(s_mutex);
        r.log = s_log;
    });
    return r;
}

TEST(UsbNetworkSettings, KeysAndDefaults) {
    struct Case {
        const char* json;
        const char* hostname;
        const char* ip;
        const char* netmask;
    };
    // clang-format off
    const Case cases[] = {
        {"{}", "kivobox", "10.0.4.20", "255.255.255.0"},
        {R"({"hostname":"desk","ip":"10.0.7.1","netmask":"255.255.0.0"})", "desk", "10.0.7.1", "255.255.0.0"},
        {R"({"ip":"10.0.4.300"})", "kivobox", "10.0.4.20", "255.255.255.0"},
        {R"({"ip":"10.0.4"})", "kivobox", "10.0.4.20", "255.255.255.0"},
        {R"({"ip":10, "netmask":["255.0.0.0"], "hostname":7})", "kivobox", "10.0.4.20", "255.255.255.0"},
        {R"({"hostname":""})", "kivobox", "10.0.4.20", "255.255.255.0"},
        {R"({"gateway":"10.0.4.1","netmask":"255.255.255.128"})", "kivobox", "10.0.4.20", "255.255.255.128"},
        // A name longer than one DNS label is not taken.
        {R"({"hostname":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})", "kivobox",
         "10.0.4.20", "255.255.255.0"},
    };
    // clang-format on
    for(const Case& c : cases) {
        const Result r = apply(c.json);
        EXPECT_TRUE(r.parsed) << c.json;
        EXPECT_EQ(r.hostname, c.hostname) << c.json;
        EXPECT_EQ(r.ip, c.ip) << c.json;
        EXPECT_EQ(r.netmask, c.netmask) << c.json;
        // The log has to show the values in force, not the text of the file, so a rejected address
        // appears as the default.
        EXPECT_NE(r.log.find(std::string("[D][UsbNetCfg] \x1b[0mHostname: ") + c.hostname + "\r\n"), std::string::npos);
        EXPECT_NE(r.log.find(std::string("[D][UsbNetCfg] \x1b[0mIP: ") + c.ip + "\r\n"), std::string::npos);
        EXPECT_NE(r.log.find(std::string("[D][UsbNetCfg] \x1b[0mNetmask: ") + c.netmask + "\r\n"), std::string::npos);
    }
}

TEST(UsbNetworkSettings, TextThatIsNotJsonKeepsTheDefaults) {
    // The third text lacks its closing brace. Its hostname is complete, yet must not be taken: a
    // file that breaks off changes nothing.
    for(const char* json : {"", "hostname=desk", "{\"hostname\":\"desk\"", "\xff\xfe"}) {
        const Result r = apply(json);
        EXPECT_FALSE(r.parsed) << json;
        EXPECT_EQ(r.hostname, "kivobox");
        EXPECT_NE(r.log.find("[W][UsbNetCfg] \x1b[0mFailed to parse settings file\r\n"), std::string::npos) << r.log;
    }
}

TEST(UsbNetworkSettings, EachReadStartsFromTheDefaults) {
    apply(R"({"hostname":"desk","ip":"10.0.7.1"})");
    const Result r = apply(R"({"netmask":"255.0.0.0"})");
    EXPECT_EQ(r.hostname, "kivobox");
    EXPECT_EQ(r.ip, "10.0.4.20");
    EXPECT_EQ(r.netmask, "255.0.0.0");
}

}  // namespace
