// The bridge as the device starts it, behind the real link with the
// co-processor simulator: one-command exchanges, typed text and output in
// messages of the channel's size, the sl_cli command in two shells, what a
// stalled reader costs the rest of the device, a silent co-processor shell
// and messages that break the channel's format. The link lives for the whole
// process, so the tests of a suite share one device and run in order.
#include "intercom_link_test_support.h"
#include "kernel_test_support.h"
#include "shell_test_transport.h"

#include "cli_intercom.h"
#include "input.h"

#include "cli/cli_registry.h"
#include "containers/pipe.h"

#include <zelk/core/kernel.h>
#include <zelk/core/log.h>
#include <zelk/core/record.h>
#include <zelk/core/thread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using cli_test::ShellSession;
using namespace intercom_test;

const std::string kVersionLine = "sl_nwp_firmware: b0.2.14.0.5.0.1\r\n";

CliIntercom* s_bridge = nullptr;
CliRegistry* s_cli = nullptr;

// Key events as the input service publishes them.
HubRecorder<InputEvent> s_keys;

// The device: the link with the simulator, the main registry (with sl_cli),
// the input service and the bridge, started as on the device.
void start_device(const std::string& simulator_args) {
    static bool started = false;
    ASSERT_FALSE(started) << "one device per process: run one suite at a time";
    started = true;
    start_link_with_simulator(simulator_args);
    zelk_log_set_level(ZelkLogLevelDebug);
    kernel_test::run_in_task([] {
        s_cli = cli_registry_alloc();
        cli_registry_add_command_ex(s_cli, "sl_cli", CliCommandFlagParallelSafe, cli_command_sl_cli, nullptr, 4096);
        zelk_record_create(RECORD_CLI, s_cli);
        zelk_thread_start(zelk_thread_alloc_service("CliIntercomSrv", 2048, cli_intercom_srv, nullptr));
        zelk_thread_start(zelk_thread_alloc_service("InputSrv", 1024, input_srv, nullptr));
        s_bridge = static_cast<CliIntercom*>(zelk_record_open(RECORD_CLI_INTERCOM));
        zelk_pubsub_subscribe(static_cast<ZelkPubSub*>(zelk_record_open(RECORD_INPUT_EVENTS)),
                              HubRecorder<InputEvent>::record, &s_keys);
    });
}

// Task helpers ----------------------------------------------------------------------

std::string read_until(PipeSide* side, const std::string& marker, uint32_t timeout_ms = 3000) {
    return cli_test::read_until(side, marker, timeout_ms);
}

std::string read_count(PipeSide* side, size_t count, uint32_t timeout_ms) {
    std::string out;
    const uint32_t start = zelk_get_tick();
    while(out.size() < count && zelk_get_tick() - start < timeout_ms) {
        const size_t waiting = std::min(pipe_bytes_available(side), count - out.size());
        if(waiting == 0) {
            zelk_delay_ms(1);
            continue;
        }
        const size_t at = out.size();
        out.resize(at + waiting);
        pipe_receive(side, out.data() + at, waiting);
    }
    return out;
}

std::string take_available(PipeSide* side) {
    std::string out(pipe_bytes_available(side), '\0');
    pipe_receive(side, out.data(), out.size());
    return out;
}

// The device's time in ms: what its own time limits count, behind the
// host's time while the host holds the device up.
int64_t device_ms() { return (int64_t)zelk_get_tick(); }

struct Exchange {
    bool ok;
    std::string output;
    int64_t ms;  // of the device's time
};

Exchange exchange(const char* command) {
    Exchange result{false, "", 0};
    kernel_test::run_in_task([&] {
        PipeSideBundle out = pipe_alloc(1024, 1);
        const int64_t start = device_ms();
        result.ok = cli_command_sl_cli_send_command_get_response(out.bobs_side, command);
        result.ms = device_ms() - start;
        result.output = take_available(out.alices_side);
        pipe_free(out.alices_side);
        pipe_free(out.bobs_side);
    });
    return result;
}

// A connection of the test's own: the bridge holds Bob, the test types and
// reads on Alice.
struct Connection {
    PipeSideBundle ends{};
    CliIntercomSpawnStatus status = CliIntercomSpawnStatusTimeout;

    void open(size_t pipe_size) {
        kernel_test::run_in_task([&] {
            ends = pipe_alloc(pipe_size, 1);
            status = cli_intercom_spawn(s_bridge, ends.bobs_side);
        });
    }
    // Frees Alice, which ends the connection; the join must come back.
    void close() {
        kernel_test::run_in_task([&] {
            pipe_free(ends.alices_side);
            cli_intercom_join(s_bridge);
            pipe_free(ends.bobs_side);
        });
    }
};

// The text the simulator's "cli burst" sends: numbered lines.
std::string burst_text(size_t bytes) {
    std::string text;
    char line[80];
    for(unsigned n = 0; text.size() < bytes; n++) {
        snprintf(line, sizeof(line), "burst line %06u ........................................\r\n", n);
        text += line;
    }
    text.resize(bytes);
    return text;
}

// Sizes of the Cli frames the simulator received after its last Spawn.
std::vector<int> cli_frames_since_spawn() {
    std::vector<int> sizes;
    for(const std::string& line : control("trace show 200")) {
        const size_t at = line.find(" rx Cli size ");
        if(at == std::string::npos) continue;
        const int size = atoi(line.c_str() + at + strlen(" rx Cli size "));
        if(line.find("cli: Spawn") != std::string::npos) {
            sizes.clear();
            continue;
        }
        sizes.push_back(size);
    }
    return sizes;
}

// Cli frames the simulator has sent since it started.
long cli_frames_sent() {
    for(const std::string& line : control("stats")) {
        const size_t at = line.find(", tx ");
        if(line.rfind("Cli:", 0) == 0 && at != std::string::npos) return atol(line.c_str() + at + strlen(", tx "));
    }
    return -1;
}

class BridgeOverLink : public ::testing::Test {
protected:
    static void SetUpTestSuite() { start_device(""); }
};

// First, while no connection was ever open: each message is logged and
// dropped, and the bridge works afterwards.
TEST_F(BridgeOverLink, MessagesThatBreakTheFormatAreDroppedWithALogLine) {
    struct Case {
        const char* hex;
        const char* log;
    };
    const Case cases[] = {
        {"00", "Spawn from the co-processor dropped"},
        {"c0", "Message of type 3 dropped"},
        {"c3616263", "Message of type 3 dropped"},
        {"4100", "Disconnect with 1 payload bytes dropped"},
        {"8361", "Message of 2 bytes for length 3 dropped"},
        {"826162632e", "Message of 5 bytes for length 2 dropped"},
        {"80", "Data message without text dropped"},
        {"40", "Disconnect while no connection is open dropped"},
        {"8161", "Dropped 1 bytes of co-processor output: no connection is open"},
    };
    for(const Case& c : cases) {
        const size_t before = count_log(c.log);
        control(std::string("send 4 ") + c.hex);
        EXPECT_GT(wait_log(c.log, 3000, before + 1), 0) << c.hex;
    }
    Exchange after = exchange("device_info");
    EXPECT_TRUE(after.ok);
    EXPECT_EQ(after.output, kVersionLine);
}

// Back to back: each exchange frees the channel for the next.
TEST_F(BridgeOverLink, OneCommandGivesWhatComesBetweenItsEchoAndTheNextPrompt) {
    struct Case {
        const char* command;
        std::string output;
    };
    const Case cases[] = {
        {"device_info", kVersionLine},
        {"device_info", kVersionLine},
        {"bogus", "Unknown command: bogus\r\n"},
        {"help", "ble_per_test\r\ndevice_info\r\nexit\r\nhelp\r\nwifi_rf_test\r\n"},
    };
    for(const Case& c : cases) {
        Exchange result = exchange(c.command);
        EXPECT_TRUE(result.ok) << c.command;
        EXPECT_EQ(result.output, c.output) << c.command;
    }
}

TEST_F(BridgeOverLink, HundredTypedCharactersGoOutAsDataOf63And37Bytes) {
    Connection connection;
    connection.open(1024);
    ASSERT_EQ(connection.status, CliIntercomSpawnStatusOk);
    std::string typed;
    for(int i = 0; i < 100; i++) typed += (char)('0' + i % 10);
    std::string prompt, echo;
    kernel_test::run_in_task([&] {
        prompt = read_until(connection.ends.alices_side, "917>: ");
        pipe_send(connection.ends.alices_side, typed.data(), typed.size());
        echo = read_count(connection.ends.alices_side, typed.size(), 3000);
    });
    EXPECT_EQ(prompt, "\r\n917>: ");
    EXPECT_EQ(echo, typed);
    // Frame sizes are header + payload.
    EXPECT_EQ(cli_frames_since_spawn(), (std::vector<int>{64, 38}));
    connection.close();
}

TEST_F(BridgeOverLink, OutputLargerThanThePipeArrivesWholeAndInOrder) {
    const size_t kBurst = 5000;  // the pipe holds 128, the bridge's buffer 252
    Connection connection;
    connection.open(128);
    ASSERT_EQ(connection.status, CliIntercomSpawnStatusOk);
    const size_t drops_before = count_log("Co-processor output dropped");
    static std::string received;
    static std::atomic<bool> reading, done;
    static PipeSide* s_side;
    s_side = connection.ends.alices_side;
    received.clear();
    reading = done = false;
    kernel_test::run_in_task([] { read_until(s_side, "917>: "); });
    kernel_test::spawn(
        [] {
            reading = true;
            received = read_count(s_side, 5000, 10000);
            done = true;
        },
        16, "reader");
    while(!reading) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    control("cli burst " + std::to_string(kBurst));
    while(!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(received.size(), kBurst);
    EXPECT_TRUE(received == burst_text(kBurst)) << "output differs from the burst";
    EXPECT_EQ(count_log("Co-processor output dropped"), drops_before);
    connection.close();
}

// The reader of the co-processor shell stops reading in the middle of a
// long output: key reports on the same link still reach the input service
// on time, and the bridge does not spin on the full pipe.
TEST_F(BridgeOverLink, AStalledReaderHoldsNeitherKeysNorTheProcessor) {
    Connection connection;
    connection.open(128);
    ASSERT_EQ(connection.status, CliIntercomSpawnStatusOk);
    kernel_test::run_in_task([&] { read_until(connection.ends.alices_side, "917>: "); });
    const size_t drops_before = count_log("Co-processor output dropped");
    const long sent_before = cli_frames_sent();
    control("cli burst 50000");
    // Well past what the pipe (128) and the bridge's buffer (252) hold.
    for(int i = 0; i < 5000 && cli_frames_sent() < sent_before + 40; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GE(cli_frames_sent(), sent_before + 40);

    // While the burst still runs: a press and a release, each forwarded as
    // soon as the previous event was seen. A receive thread that waited for
    // the reader would hold them for ever, or for the rest of the burst (the
    // hundreds of messages queued ahead of the key, at the bridge's 100 ms
    // wait each: over a minute). The press comes behind those messages,
    // which the device takes in about 150 ms of its time (under a second in
    // the thread-checking build); the window, of the device's time, leaves
    // room for slower builds and stays far below a minute.
    const size_t first = s_keys.count();
    const uint32_t sent = kern_tick_count();
    control("key press ok");
    ASSERT_TRUE(s_keys.wait(first + 1, 20000));
    const uint32_t press_latency = s_keys.at(first).tick - sent;
    control("key release ok");
    // Short, or Long when the host delayed the release past 300 ms, then
    // Release.
    auto released = [first] {
        for(size_t i = first; i < s_keys.count(); i++) {
            if(s_keys.at(i).event.type == InputTypeRelease) return true;
        }
        return false;
    };
    for(int i = 0; i < 2000 && !released(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(released());
    EXPECT_EQ(s_keys.at(first).event.type, InputTypePress);
    EXPECT_EQ(s_keys.at(first).event.key, InputKeyOk);
    EXPECT_EQ(s_keys.at(s_keys.count() - 1).event.type, InputTypeRelease);
    EXPECT_LT(press_latency, 5000u) << "the key report waited behind the co-processor's output";
    EXPECT_GT(wait_log("Co-processor output dropped", 1000, drops_before + 1), 0);

    // The bridge's share of the processor while the pipe stays full.
    float cpu = -1;
    kernel_test::run_in_task([&] {
        ZelkThreadList* list = zelk_thread_list_alloc();
        zelk_thread_enumerate(list);
        zelk_delay_ms(500);
        zelk_thread_enumerate(list);
        for(size_t i = 0; i < zelk_thread_list_size(list); i++) {
            ZelkThreadListItem* item = zelk_thread_list_get_at(list, i);
            if(strcmp(item->name, "CliIntercomSrv") == 0) cpu = item->cpu;
        }
        zelk_thread_list_free(list);
    });
    EXPECT_GE(cpu, 0.0f);
    EXPECT_LT(cpu, 10.0f);

    connection.close();
    Exchange after = exchange("device_info");
    EXPECT_TRUE(after.ok);
    EXPECT_EQ(after.output, kVersionLine);
}

// sl_cli in one shell; a second shell is refused at once; the co-processor
// ends the first, a hang-up ends the second, and the bridge is free after.
TEST_F(BridgeOverLink, SlCliHoldsTheChannelUntilEitherSideEndsIt) {
    static ShellSession* a;
    static ShellSession* b;
    static std::string a_prompt, b_refused, a_answer, a_back, b_prompt;
    static int64_t b_ms;
    kernel_test::run_in_task([] {
        a = new ShellSession(s_cli);
        a->read_until(">: ");
        a->type("sl_cli\r");
        a_prompt = a->read_until("917>: ");
        b = new ShellSession(s_cli);
        b->read_until(">: ");
        const int64_t start = device_ms();
        b->type("sl_cli\r");
        b_refused = b->read_until(">: ");
        b_ms = device_ms() - start;
        a->type("device_info\r");
        a_answer = a->read_until("917>: ");
    });
    EXPECT_EQ(a_prompt, "sl_cli\r\n\r\n917>: ");
    EXPECT_NE(b_refused.find("The co-processor shell is in use by another session"), std::string::npos) << b_refused;
    EXPECT_LT(b_ms, 1000);
    EXPECT_EQ(a_answer, "device_info\r\n" + kVersionLine + "\r\n917>: ");

    control("cli disconnect");
    kernel_test::run_in_task([] {
        a_back = a->read_until(">: ");
        b->type("sl_cli\r");
        b_prompt = b->read_until("917>: ");
    });
    EXPECT_EQ(a_back, "\r\n>: ");
    EXPECT_EQ(b_prompt, "sl_cli\r\n\r\n917>: ");

    // The hang-up releases sl_cli's join, so the shell ends and frees.
    static std::atomic<bool> b_gone;
    b_gone = false;
    kernel_test::spawn(
        [] {
            delete b;
            b_gone = true;
        },
        16, "hangup");
    for(int i = 0; i < 3000 && !b_gone; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(b_gone);

    Exchange after = exchange("device_info");
    EXPECT_TRUE(after.ok);
    EXPECT_EQ(after.output, kVersionLine);
    kernel_test::run_in_task([] { delete a; });
}

// A co-processor shell that never answers ends the exchange within its time
// limit; once it answers again, so does the bridge.
TEST_F(BridgeOverLink, ASilentCoprocessorShellFailsTheExchangeInTime) {
    control("fault no-answer on");
    Exchange silent = exchange("device_info");
    control("fault none");
    EXPECT_FALSE(silent.ok);
    EXPECT_EQ(silent.output, "");
    EXPECT_GE(silent.ms, 2900);
    EXPECT_LT(silent.ms, 6000);
    Exchange after = exchange("device_info");
    EXPECT_TRUE(after.ok);
    EXPECT_EQ(after.output, kVersionLine);
}

// A co-processor firmware that never opens its shell channel: every spawn
// times out and leaves the pipe side to its owner.
class BridgeWithoutCoprocessorShell : public ::testing::Test {
protected:
    static void SetUpTestSuite() { start_device("--hold-channel 4"); }
};

TEST_F(BridgeWithoutCoprocessorShell, SpawnTimesOutAndTheChannelStaysFree) {
    CliIntercomSpawnStatus first = CliIntercomSpawnStatusOk, second = CliIntercomSpawnStatusOk;
    int64_t first_ms = 0;
    kernel_test::run_in_task([&] {
        PipeSideBundle ends = pipe_alloc(128, 1);
        const int64_t start = device_ms();
        first = cli_intercom_spawn(s_bridge, ends.bobs_side);
        first_ms = device_ms() - start;
        second = cli_intercom_spawn(s_bridge, ends.bobs_side);
        // Detached: both sides may be freed at once.
        pipe_free(ends.alices_side);
        pipe_free(ends.bobs_side);
    });
    EXPECT_EQ(first, CliIntercomSpawnStatusTimeout);
    EXPECT_EQ(second, CliIntercomSpawnStatusTimeout);
    EXPECT_LT(first_ms, 1000);

    Exchange result = exchange("device_info");
    EXPECT_FALSE(result.ok);

    static std::string refused;
    kernel_test::run_in_task([] {
        ShellSession session(s_cli);
        session.read_until(">: ");
        session.type("sl_cli\r");
        refused = session.read_until(">: ");
    });
    EXPECT_NE(refused.find("The co-processor shell does not answer"), std::string::npos) << refused;
}

}  // namespace
