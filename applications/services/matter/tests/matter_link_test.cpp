// The Matter service as the device starts it, behind the real link with the
// co-processor simulator, and its shell entered with "matter" from a main
// shell: the switch and start-up words, commissioning with and without an
// answer, events as notifications, the fabric count, a full frame queue and
// frames that break the channel's format. The link lives for the whole
// process, so the tests share one device and run in order.
#include "intercom_link_test_support.h"
#include "kernel_test_support.h"
#include "shell_test_transport.h"

#include "matter.h"

#include "cli/cli_registry.h"

#include <zelk/core/kernel.h>
#include <zelk/core/log.h>
#include <zelk/core/record.h>
#include <zelk/core/semaphore.h>
#include <zelk/core/thread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using cli_test::ShellSession;
using namespace intercom_test;

const std::string kPrompt = "matter>: ";
const std::string kQrCode = "MT:K3.F5Q0C00KA0648G00";
const std::string kManualCode = "20457113946";

MatterSrv* s_matter = nullptr;
CliRegistry* s_cli = nullptr;

// Events of the hub, and a gate that can hold the service thread inside
// its publish.
HubRecorder<MatterEvent> s_events;
std::atomic<bool> s_hold_publish{false};
ZelkSemaphore* s_gate = nullptr;

void record_event(const void* message, void* context) {
    HubRecorder<MatterEvent>::record(message, context);
    if(s_hold_publish) zelk_semaphore_acquire(s_gate, ZelkWaitForever);
}

// A status line of the simulator, "" when it has none with that start.
std::string sim_status(const std::string& start) {
    for(const std::string& line : control("status")) {
        if(line.rfind(start, 0) == 0) return line;
    }
    return "";
}

bool wait_sim_status(const std::string& line, int timeout_ms = 3000) {
    for(int i = 0; i < timeout_ms; i++) {
        if(sim_status(line) == line) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// The last Matter frame the simulator received, as its trace shows it.
std::string last_matter_frame() {
    std::string last;
    for(const std::string& line : control("trace show 100")) {
        if(line.find(" rx Matter ") != std::string::npos) last = line;
    }
    return last;
}

// Hex of a 284-byte frame with `type`, `value` and zeros.
std::string frame_hex(uint8_t type, uint8_t value = 0, size_t size = 284) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for(size_t i = 0; i < size; i++) {
        const uint8_t byte = i == 0 ? type : (i == 1 ? value : 0);
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    return hex;
}

// A main shell that has entered "matter"; the greeting is kept.
class MatterShell {
public:
    MatterShell() {
        kernel_test::run_in_task([this] {
            session_ = new ShellSession(s_cli);
            session_->read_until(">: ");
            session_->type("matter\r");
            greeting_ = session_->read_until(kPrompt);
        });
    }
    ~MatterShell() {
        kernel_test::run_in_task([this] {
            session_->type("exit\r");
            session_->read_until(">: ");
            delete session_;
        });
    }
    // Types the line and returns what follows its echo, prompt included.
    std::string run(const std::string& line) {
        std::string out;
        kernel_test::run_in_task([&] {
            session_->type(line + "\r");
            out = session_->read_until(kPrompt, 5000);
        });
        const std::string echo = line + "\r\n";
        return out.rfind(echo, 0) == 0 ? out.substr(echo.size()) : out;
    }
    std::string read_until(const std::string& marker) {
        std::string out;
        kernel_test::run_in_task([&] { out = session_->read_until(marker, 3000); });
        return out;
    }
    void type(const std::string& text) {
        kernel_test::run_in_task([&] { session_->type(text); });
    }
    const std::string& greeting() const { return greeting_; }

private:
    ShellSession* session_ = nullptr;
    std::string greeting_;
};

std::string notification(const std::string& text) {
    return "\033[1G\033[96m[matter]\033[0m " + text + "\033[0m\033[0K\r\n";
}

class MatterOverLink : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        start_link_with_simulator();
        kernel_test::run_in_task([] {
            s_gate = zelk_semaphore_alloc(1, 0);
            s_cli = cli_registry_alloc();
            cli_registry_add_command_ex(s_cli, "matter", CliCommandFlagDefault, matter_cli_command, nullptr, 2048);
            zelk_thread_start(zelk_thread_alloc_service("MatterSrv", 4096, matter_srv, nullptr));
            s_matter = static_cast<MatterSrv*>(zelk_record_open(RECORD_MATTER));
            zelk_pubsub_subscribe(matter_get_pubsub(s_matter), record_event, &s_events);
        });
        control("matter commission-delay 20");
    }
};

// First, on a fresh service: the greeting shows the switch it starts with.
TEST_F(MatterOverLink, SwitchWordsSetTheCoprocessorsSwitchOthersPrintTheUsage) {
    MatterShell shell;
    EXPECT_EQ(shell.greeting(),
              "matter\r\n"
              "\r\n\033[30;107m >  Matter \033[0m\r\n\033[30;107m >> CLI    \033[0m\r\n\r\n"
              "  Switch: \033[31mOFF\033[0m\r\n" +
                  std::string("\r\n") + kPrompt);
    const std::string usage = "Usage: switch <state>\r\n  state: on|off\r\n\r\n" + kPrompt;
    struct Case {
        const char* line;
        const char* sim_switch;  // nullptr: the usage, nothing sent
    };
    // clang-format off
    const Case cases[] = {
        {"switch on", "on"},   {"switch OFF", "off"}, {"switch On", "on"}, {"switch off", "off"},
        {"switch", nullptr},   {"switch maybe", nullptr}, {"switch onn", nullptr},
    };
    // clang-format on
    for(const Case& c : cases) {
        const std::string before = last_matter_frame();
        const std::string out = shell.run(c.line);
        if(!c.sim_switch) {
            EXPECT_EQ(out, usage) << c.line;
            EXPECT_EQ(last_matter_frame(), before) << c.line;
            continue;
        }
        EXPECT_EQ(out, "\r\n" + kPrompt) << c.line;
        EXPECT_TRUE(wait_sim_status(std::string("matter switch: ") + c.sim_switch)) << c.line;
    }
    bool state = true;
    kernel_test::run_in_task([&] { state = matter_get_switch_state(s_matter); });
    EXPECT_FALSE(state);
}

TEST_F(MatterOverLink, StartupWordsBecomeTheModeByteOfTheFrame) {
    MatterShell shell;
    struct Case {
        const char* line;
        const char* frame_start;  // the trace's first body bytes; nullptr: the usage
    };
    // clang-format off
    const Case cases[] = {
        {"startup toggle", ": 01 02 00 00"}, {"startup OFF", ": 01 00 00 00"}, {"startup On", ": 01 01 00 00"},
        {"startup last", ": 01 03 00 00"},   {"startup", nullptr},             {"startup never", nullptr},
    };
    // clang-format on
    const std::string usage = "Usage: startup <mode>\r\n  mode: off|on|toggle|last\r\n\r\n" + kPrompt;
    for(const Case& c : cases) {
        const std::string before = last_matter_frame();
        const std::string out = shell.run(c.line);
        if(!c.frame_start) {
            EXPECT_EQ(out, usage) << c.line;
            EXPECT_EQ(last_matter_frame(), before) << c.line;
            continue;
        }
        EXPECT_EQ(out, "\r\n" + kPrompt) << c.line;
        std::string frame;
        for(int i = 0; i < 3000 && (frame = last_matter_frame()) == before; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_NE(frame.find(std::string("size 284 check ok") + c.frame_start), std::string::npos)
            << c.line << ": " << frame;
    }
    EXPECT_EQ(sim_status("matter startup mode: "), "matter startup mode: last");
}

TEST_F(MatterOverLink, CommPrintsTheCodesOrFailsInRedWithoutAnAnswerIn200Ms) {
    MatterShell shell;
    EXPECT_EQ(shell.run("comm"), "Manual pairing code : " + kManualCode + "\r\n" + "QR code payload     : " + kQrCode +
                                     "\r\n" + "Ready to pair for   : 900 seconds\r\n\r\n" + kPrompt);
    const std::string failed = "\033[31mfailed to enable commissioning\033[0m\r\n\r\n" + kPrompt;
    // The simulator's delay is host time, the device's 200 ms its own, which
    // stands still while a loaded host holds the device up: the late answer
    // comes three seconds after the request, so that no hold-up short of
    // 2.8 s lets it in before the window closes (a suite run beside other
    // work once held it up for more than 800 ms).
    for(const char* delay : {"3000", "never"}) {
        control(std::string("matter commission-delay ") + delay);
        const size_t timeouts = count_log("Commissioning response timeout");
        EXPECT_EQ(shell.run("comm"), failed) << delay;
        EXPECT_EQ(count_log("Commissioning response timeout"), timeouts + 1) << delay;
        if(strcmp(delay, "3000") == 0) {
            // The answer that comes too late is dropped with a line of its own.
            EXPECT_GT(wait_log("PairingCodes outside a commissioning request dropped", 6000), 0);
        }
    }
    control("matter commission-delay 20");

    // Through the call itself: the window and both texts, or 0 and empty.
    struct Commissioning {
        size_t window = 0;
        std::string qr, manual;
    };
    auto enable = [] {
        Commissioning result;
        kernel_test::run_in_task([&] {
            char qr_code[MATTER_QR_CODE_SIZE] = "stale";
            char manual_code[MATTER_MANUAL_CODE_SIZE] = "stale";
            result.window = matter_enable_commissioning(s_matter, qr_code, manual_code);
            result.qr = qr_code;
            result.manual = manual_code;
        });
        return result;
    };
    Commissioning answered = enable();
    EXPECT_EQ(answered.window, 900u);
    EXPECT_EQ(answered.qr, kQrCode);
    EXPECT_EQ(answered.manual, kManualCode);
    control("matter commission-delay never");
    Commissioning unanswered = enable();
    control("matter commission-delay 20");
    EXPECT_EQ(unanswered.window, 0u);
    EXPECT_EQ(unanswered.qr, "");
    EXPECT_EQ(unanswered.manual, "");

    // The codes go to the caller only.
    const std::string log = log_text();
    EXPECT_EQ(log.find(kQrCode), std::string::npos);
    EXPECT_EQ(log.find(kManualCode), std::string::npos);
}

// The co-processor reports the switch while the service waits for the
// pairing codes: the wait still ends with the codes, and the switch is
// handled after it, notification included.
TEST_F(MatterOverLink, ASwitchStateDuringTheCommissionWaitIsHandledAfterIt) {
    MatterShell shell;
    control("matter commission-delay 190");
    const std::string requests = sim_status("matter commission requests: ");
    const long count = atol(requests.c_str() + strlen("matter commission requests: "));
    const size_t seen = s_events.count();
    control("trace show 1");
    shell.type("comm\r");
    ASSERT_TRUE(wait_sim_status("matter commission requests: " + std::to_string(count + 1)));
    control("matter switch on");
    std::string out = shell.read_until(kPrompt);
    out += shell.read_until("\033[0K\r\n");
    control("matter commission-delay 20");

    // On the wire the switch came first, then the codes.
    std::vector<std::string> trace = control("trace show 20");
    int switch_at = -1, codes_at = -1;
    for(int i = 0; i < (int)trace.size(); i++) {
        if(trace[i].find("tx Matter") == std::string::npos) continue;
        if(trace[i].find("SwitchState on") != std::string::npos) switch_at = i;
        if(trace[i].find("PairingCodes") != std::string::npos) codes_at = i;
    }
    ASSERT_GE(switch_at, 0);
    ASSERT_GT(codes_at, switch_at) << "the switch frame did not come during the wait";

    EXPECT_EQ(out, "comm\r\nManual pairing code : " + kManualCode + "\r\n" + "QR code payload     : " + kQrCode +
                       "\r\n" + "Ready to pair for   : 900 seconds\r\n\r\n" + kPrompt +
                       notification("Switch: \033[32mON\033[0m"));
    ASSERT_TRUE(s_events.wait(seen + 1));
    EXPECT_EQ(s_events.at(seen).event.type, MatterEventTypeSwitchState);
    EXPECT_TRUE(s_events.at(seen).event.switch_state);
    bool state = false;
    kernel_test::run_in_task([&] { state = matter_get_switch_state(s_matter); });
    EXPECT_TRUE(state);
}

TEST_F(MatterOverLink, CoprocessorEventsBecomeNotifications) {
    MatterShell shell;
    struct Case {
        const char* command;
        std::string text;
    };
    const Case cases[] = {
        {"matter status started", "Commissioning status: started"},
        {"matter status complete", "Commissioning status: complete"},
        {"matter status failed", "Commissioning status: failed"},
        {"matter switch off", "Switch: \033[31mOFF\033[0m"},
    };
    for(const Case& c : cases) {
        control(c.command);
        EXPECT_EQ(shell.read_until("\033[0K\r\n"), notification(c.text)) << c.command;
        // The edited line is drawn again below it.
        EXPECT_EQ(shell.read_until("\033[10G"), "\033[1G" + kPrompt + "\033[0K\033[10G") << c.command;
    }
}

TEST_F(MatterOverLink, FabricsFollowsTheCoprocessorsCount) {
    MatterShell shell;
    const std::string none = "device is not commissioned to any fabric\r\n\r\n" + kPrompt;
    const std::string some = "device is commissioned to one or more fabrics\r\n\r\n" + kPrompt;
    EXPECT_EQ(shell.run("fabrics"), none);
    for(const auto& [count, expected] : {std::pair{"2", some}, std::pair{"1", some}, std::pair{"0", none}}) {
        control(std::string("matter fabrics ") + count);
        // The count is taken on the service thread; ask until it is in.
        std::string out;
        for(int i = 0; i < 100 && (out = shell.run("fabrics")) != expected; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(out, expected) << count;
    }
}

TEST_F(MatterOverLink, ResetClearsTheCoprocessorsMatterState) {
    control("matter fabrics 3");
    ASSERT_TRUE(wait_sim_status("matter fabrics: 3"));
    MatterShell shell;
    EXPECT_EQ(shell.run("reset"), "Done. Please do a manual hardware reset of both chips.\r\n\r\n" + kPrompt);
    EXPECT_TRUE(wait_sim_status("matter fabrics: 0"));
}

// The service thread is held inside a publish while the co-processor keeps
// sending: what does not fit the queue of 4 is logged and dropped, the link
// goes on, and the queued frames are handled once the thread is free.
bool wait_commissioned(bool expected) {
    bool commissioned = !expected;
    for(int i = 0; i < 300 && commissioned != expected; i++) {
        kernel_test::run_in_task([&] { commissioned = matter_is_commissioned(s_matter); });
        if(commissioned != expected) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return commissioned == expected;
}

TEST_F(MatterOverLink, AFullFrameQueueDropsWithALogLineAndTheServiceGoesOn) {
    control("matter fabrics 0");
    ASSERT_TRUE(wait_commissioned(false));
    const size_t seen = s_events.count();
    const size_t drops = count_log("Frame queue full");
    s_hold_publish = true;
    control("matter switch on");
    ASSERT_TRUE(s_events.wait(seen + 1));
    for(int i = 1; i <= 7; i++) control("matter fabrics " + std::to_string(i));
    EXPECT_GT(wait_log("Frame queue full, frame of type 6 dropped", 3000, drops + 3), 0);
    s_hold_publish = false;
    kernel_test::run_in_task([] { zelk_semaphore_release(s_gate); });
    EXPECT_TRUE(wait_commissioned(true));
    control("matter fabrics 0");
    EXPECT_TRUE(wait_commissioned(false));
}

TEST_F(MatterOverLink, FramesThatBreakTheFormatAreDroppedWithALogLine) {
    struct Case {
        std::string hex;
        const char* log;
    };
    const Case cases[] = {
        {frame_hex(0, 0, 283), "Frame of 283 bytes dropped"},
        {frame_hex(0, 0, 285), "Frame of 285 bytes dropped"},
        {"00", "Frame of 1 bytes dropped"},
        {frame_hex(0, 2), "SwitchState with value 2 dropped"},
        {frame_hex(5, 3), "CommissionStatus 3 dropped"},
        {frame_hex(1, 1), "Frame of type 1 from the co-processor dropped"},
        {frame_hex(2), "Frame of type 2 from the co-processor dropped"},
        {frame_hex(3), "Frame of type 3 from the co-processor dropped"},
        {frame_hex(4), "PairingCodes outside a commissioning request dropped"},
        {frame_hex(7), "Frame of type 7 from the co-processor dropped"},
        {frame_hex(255), "Frame of type 255 from the co-processor dropped"},
    };
    const size_t events = s_events.count();
    for(const Case& c : cases) {
        const size_t before = count_log(c.log);
        control("send 8 " + c.hex);
        EXPECT_GT(wait_log(c.log, 3000, before + 1), 0) << c.log;
    }
    EXPECT_EQ(s_events.count(), events);
    MatterShell shell;
    EXPECT_EQ(shell.run("switch on"), "\r\n" + kPrompt);
    EXPECT_TRUE(wait_sim_status("matter switch: on"));
}

}  // namespace
