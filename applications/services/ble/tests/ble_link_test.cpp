// The BLE service as the device starts it, behind the real link with the
// co-processor simulator, beside the storage, device name, power and
// network services: its commands and what they save, the status of a
// phone that connects and pairs, callers that meet status reports, the
// bridge with no HTTP server to reach, and a co-processor that reports an
// error. The link lives for the whole process, so the tests share one
// device and run in order.
#include "ble_test_device.h"

#include <board/coprocessor.h>

#include <zelk/core/kernel.h>
#include <zelk/core/record.h>
#include <zelk/core/thread.h>
#include <zelk/core/zelk_string.h>

#include "lwip/sockets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace intercom_test;

constexpr const char* kSettings = "/ext/apps_data/ble/settings.json";

Storage* s_storage = nullptr;
Ble* s_ble = nullptr;

std::string sim_status(const std::string& key) {
    for(const std::string& line : control("status")) {
        if(line.rfind(key + ": ", 0) == 0) return line.substr(key.size() + 2);
    }
    return "";
}

// How many of the simulator's traced Ble messages contain `text`.
size_t traced(const std::string& text) {
    size_t n = 0;
    for(const std::string& line : control("trace show 1000")) {
        if(line.find(" Ble ") != std::string::npos && line.find(text) != std::string::npos) n++;
    }
    return n;
}

std::string settings_file() {
    std::string bytes;
    storage_test::run_as("test", [&] { bytes = storage_test::read_file(s_storage, kSettings); });
    return bytes;
}

bool saved_enabled(bool enabled) {
    return std::regex_search(settings_file(),
                             std::regex(std::string("\"enabled\":\\s*") + (enabled ? "true" : "false")));
}

// A call of the service's API in a task; its result and its device time.
// A call that has not ended after 10 s fails the test (its task is left).
struct CallEnd {
    std::atomic<bool> ended{false};
    bool result = false;
    int64_t ms = 0;
};

bool timed(std::function<bool()> call, int64_t* ms = nullptr) {
    auto end = std::make_shared<CallEnd>();
    kernel_test::spawn(
        [call, end] {
            const uint32_t start = zelk_get_tick();
            end->result = call();
            end->ms = (int64_t)(zelk_get_tick() - start);
            end->ended = true;
        },
        16, "caller", 2048);
    const int64_t limit = now_ms() + 10000;
    while(!end->ended && now_ms() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if(!end->ended) {
        ADD_FAILURE() << "the call did not end\n" << log_text();
        return false;
    }
    if(ms) *ms = end->ms;
    return end->result;
}

BleStatus status_now() {
    BleStatus status;
    memset(&status, 0xEE, sizeof(status));
    EXPECT_TRUE(timed([&] { return ble_get_status(s_ble, &status); }));
    return status;
}

// Sets the device name from a task.
void set_name(const char* text) {
    kernel_test::run_in_task([text] {
        auto* device_name = static_cast<DeviceName*>(zelk_record_open(RECORD_DEVICE_NAME));
        ZelkString* name = zelk_string_alloc_set_str(text);
        EXPECT_TRUE(device_name_set(device_name, name, nullptr)) << text;
        zelk_string_free(name);
        zelk_record_close(RECORD_DEVICE_NAME);
    });
}

// The Event Flags values the firmware sent, as the trace shows them.
std::vector<std::string> event_flags_sent() {
    std::vector<std::string> out;
    for(const std::string& line : control("trace show 1000")) {
        if(line.find(" rx Ble ") != std::string::npos &&
           line.find("Service Request Update index 4 ") != std::string::npos &&
           line.find(" data 7") != std::string::npos) {
            out.push_back(line);
        }
    }
    return out;
}

// A server on port 80 that takes connections and never reads them: a web
// server held up.
std::atomic<int> s_held_connections{0};

int32_t holding_server(void*) {
    auto* network = static_cast<Network*>(zelk_record_open(RECORD_NETWORK));
    network_init_current_thread(network);
    const int fd = lwip_socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address = {};
    address.sin_len = sizeof(address);
    address.sin_family = AF_INET;
    address.sin_port = lwip_htons(80);
    EXPECT_EQ(lwip_bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(lwip_listen(fd, 4), 0);
    for(;;) {
        if(lwip_accept(fd, nullptr, nullptr) >= 0) s_held_connections++;
    }
    return 0;
}

class BleOverLink : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_storage = ble_test::start_device();
        s_ble = ble_test::start_ble();
    }
};

TEST_F(BleOverLink, StartUpBringsTheServicesAndTheNameWithoutEnabling) {
    const int64_t end = now_ms() + 5000;
    while(sim_status("ble services").find("Device Events") == std::string::npos && now_ms() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const std::string services = sim_status("ble services");
    EXPECT_EQ(std::count(services.begin(), services.end(), ','), 4) << services;
    EXPECT_EQ(sim_status("ble name"), "KIVO Box");
    EXPECT_EQ(status_now().state, BleServiceStateReady);
    EXPECT_EQ(traced("System Request Enable"), 0u);
    EXPECT_TRUE(saved_enabled(false)) << settings_file();  // the default, written back

    // Nothing paired yet, but the co-processor is up: it is asked.
    EXPECT_TRUE(timed([] { return ble_forget(s_ble); }));
    EXPECT_EQ(traced("System Request ForgetPairing"), 1u);
}

TEST_F(BleOverLink, StartAndStopSwitchAdvertisingAndAreSaved) {
    EXPECT_TRUE(timed([] { return ble_start(s_ble); }));
    EXPECT_EQ(sim_status("ble state"), "advertising");
    EXPECT_TRUE(saved_enabled(true)) << settings_file();
    EXPECT_EQ(status_now().state, BleServiceStateAdvertising);

    // Advertising already: done without asking the co-processor.
    const size_t enables = traced("System Request Enable");
    EXPECT_TRUE(timed([] { return ble_start(s_ble); }));
    EXPECT_EQ(traced("System Request Enable"), enables);

    control("ble connect 11:22:33:44:55:66");
    BleStatus status = status_now();
    EXPECT_EQ(status.state, BleServiceStateConnected);
    EXPECT_EQ(status.pairing, BlePairingStateNotPaired);
    EXPECT_STREQ(status.remote_device_address, "11:22:33:44:55:66");
    control("ble pair");
    EXPECT_EQ(status_now().pairing, BlePairingStatePaired);
    control("ble disconnect");
    EXPECT_EQ(status_now().state, BleServiceStateAdvertising);

    // The bridge stops at once: the service thread waits for it meanwhile,
    // and a status report would be lost.
    int64_t ms = 0;
    EXPECT_TRUE(timed([] { return ble_stop(s_ble); }, &ms));
    EXPECT_LT(ms, 300);
    EXPECT_EQ(sim_status("ble state"), "ready");
    EXPECT_TRUE(saved_enabled(false)) << settings_file();
    EXPECT_TRUE(timed([] { return ble_start(s_ble); }));
    EXPECT_EQ(sim_status("ble state"), "advertising");
    EXPECT_EQ(count_log("Packet lost"), 0u);
}

// A caller's command that goes out as the co-processor's status report
// comes in ends like any other.
TEST_F(BleOverLink, CommandsEndWhileStatusReportsArrive) {
    std::atomic<bool> stop{false};
    std::thread phone([&] {
        for(int i = 0; !stop; i++) control(i % 2 ? "ble disconnect" : "ble connect AA:BB:CC:DD:EE:FF");
    });
    int ended = 0;
    for(int i = 0; i < 200; i++) {
        static BleStatus status;  // outlives a call that never ends
        if(!timed([&] { return ble_get_status(s_ble, &status); })) break;
        ended++;
    }
    stop = true;
    phone.join();
    EXPECT_EQ(ended, 200);
    if(sim_status("ble phone") != "none") control("ble disconnect");
}

// Two name changes, the first one's Event Flags value not confirmed: the
// second waits for it, and 500 ms later both go out in one value.
TEST_F(BleOverLink, EventsInFlightAreRestoredAndGoOutWithTheNextOnes) {
    control("ble connect AA:BB:CC:DD:EE:02");
    const size_t sent = event_flags_sent().size();
    const size_t restored = count_log("Events restored");
    control("ble fault tx-done events 1");
    set_name("Desk A");
    set_name("Desk B");
    ASSERT_GE(wait_log("[BleDeviceEvents] \x1b[0mEvents restored", 3000, restored + 1), 0) << log_text();
    const int64_t end = now_ms() + 3000;
    while(event_flags_sent().size() < sent + 2 && now_ms() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const std::vector<std::string> lines = event_flags_sent();
    ASSERT_EQ(lines.size(), sent + 2);
    for(size_t i = sent; i < lines.size(); i++) {
        EXPECT_NE(lines[i].find("check ok: 02 01 03 00 04 00 01 00 07 00 00 00 01 00 04 01"), std::string::npos)
            << lines[i];
    }
    const double apart_ms = (std::stod(lines[sent + 1]) - std::stod(lines[sent])) / 1000;
    EXPECT_GE(apart_ms, 480);  // on the simulator's clock, which meets each message a little late
    EXPECT_LT(apart_ms, 1500);
    // The second value was confirmed: nothing more is restored.
    EXPECT_LT(wait_log("Events restored", 700, restored + 2), 0);
    EXPECT_EQ(event_flags_sent().size(), sent + 2);
    EXPECT_EQ(sim_status("ble name"), "Desk B");
    control("ble disconnect");
}

// In this process no server listens on port 80: each attempt is refused.
TEST_F(BleOverLink, TheBridgeWithoutAServerRetriesOnceASecondAndDropsWrites) {
    const std::string refused = "[BleHttp] \x1b[0msocket error";
    ASSERT_EQ(sim_status("ble state"), "advertising");
    control("ble connect AA:BB:CC:DD:EE:01");
    const size_t first = count_log(refused) + 1;
    const int64_t first_tick = wait_log_tick(refused, 3000, first);
    const uint64_t cpu_before = kernel_test::task_runtime_us("BleHttp");
    ASSERT_GE(first_tick, 0) << log_text();

    // A phone's write waits for a connection, then is dropped. The service
    // thread waits meanwhile: the status reports that come in the while are
    // kept, the latest one, and none is lost.
    const size_t writes = traced("tx Ble size 33 ");
    std::string write_error;
    std::thread writer([&] {
        std::vector<std::string> reply;
        board_coprocessor_control("ble write uart 0 474554202f20485454502f312e310d0a0d0a", &reply, &write_error);
    });
    const int64_t until = now_ms() + 3000;
    while(traced("tx Ble size 33 ") == writes && now_ms() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for(const char* line :
        {"ble disconnect", "ble connect AA:BB:CC:DD:EE:0A", "ble disconnect", "ble connect AA:BB:CC:DD:EE:0B"}) {
        control(line);
    }
    writer.join();
    EXPECT_EQ(write_error, "the phone disconnected");  // before the device took it
    EXPECT_GE(wait_log("Write of 18 bytes dropped: no connection to the server", 5000), 0) << log_text();
    EXPECT_EQ(count_log("Packet lost"), 0u);
    EXPECT_EQ(count_log("Status report lost"), 0u);

    const int64_t last_tick = wait_log_tick(refused, 5000, first + 3);
    ASSERT_GE(last_tick, 0) << log_text();
    const uint64_t cpu_us = kernel_test::task_runtime_us("BleHttp") - cpu_before;
    EXPECT_GE(last_tick - first_tick, 2900);
    EXPECT_LE(last_tick - first_tick, 3500);
    // A tenth of the three seconds: a loaded host stretches the bridge's own share (a sanitizer
    // build or a suite run beside other work reached 108 ms), and a bridge that spins takes them all.
    EXPECT_LT(cpu_us, 300000u) << "over " << last_tick - first_tick << " ms";
    const BleStatus status = status_now();
    EXPECT_EQ(status.state, BleServiceStateConnected);
    EXPECT_STREQ(status.remote_device_address, "AA:BB:CC:DD:EE:0B");
    control("ble disconnect");
}

// A server that takes the bridge's connection and never answers: the
// phone's request gets no answer, and the service and the bridge go on.
TEST_F(BleOverLink, AServerThatNeverAnswersHoldsUpNothingElse) {
    kernel_test::run_in_task(
        [] { zelk_thread_start(zelk_thread_alloc_ex("HeldServer", 4096, holding_server, nullptr)); });
    control("ble connect AA:BB:CC:DD:EE:03");
    const int64_t end = now_ms() + 5000;
    while(s_held_connections == 0 && now_ms() < end) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_GT(s_held_connections.load(), 0) << "the bridge did not connect";

    const uint64_t cpu_before = kernel_test::task_runtime_us("BleHttp");
    std::atomic<bool> answered{false};
    std::string error;
    std::thread phone([&] {
        std::vector<std::string> reply;
        board_coprocessor_control("ble http -t 3000 474554202f6170692f76657273696f6e20485454502f312e310d0a0d0a", &reply,
                                  &error);
        answered = true;
    });
    int64_t slowest = 0;
    while(!answered) {
        int64_t ms = 0;
        BleStatus status;
        EXPECT_TRUE(timed([&] { return ble_get_status(s_ble, &status); }, &ms));
        slowest = std::max(slowest, ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    phone.join();
    EXPECT_EQ(error, "no whole answer within 3000 ms: 0 bytes in 0 notifications");
    EXPECT_LT(slowest, 100);
    // A tenth of the 3 s wait (sanitizer builds on a loaded host are slow): a bridge that spun
    // while it waited would take all of it.
    EXPECT_LT(kernel_test::task_runtime_us("BleHttp") - cpu_before, 300000u);
    control("ble disconnect");
}

// Last: the co-processor's error state stays.
TEST_F(BleOverLink, AnErrorReportedByTheCoprocessorFailsTheCommandsAtOnce) {
    control("ble error");
    ASSERT_GE(wait_log("Remote service error", 3000), 0) << log_text();
    const size_t disables = traced("System Request Disable");
    const size_t forgets = traced("System Request ForgetPairing");
    int64_t ms = 0;
    EXPECT_FALSE(timed([] { return ble_stop(s_ble); }, &ms));
    EXPECT_LT(ms, 100);
    EXPECT_FALSE(timed([] { return ble_start(s_ble); }, &ms));
    EXPECT_LT(ms, 100);
    EXPECT_FALSE(timed([] { return ble_forget(s_ble); }));
    EXPECT_EQ(traced("System Request Disable"), disables);
    EXPECT_EQ(traced("System Request ForgetPairing"), forgets);
}

}  // namespace
