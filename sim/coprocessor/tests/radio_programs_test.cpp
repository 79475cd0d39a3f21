// The shell's radio-test programs: their start answer, the lines they keep,
// their reports at the set rate, how they end and their faults.
#include "scripted_device.h"

using namespace coproc_test;

namespace {

std::string cli_text(const std::vector<Frame>& frames) {
    std::string text;
    for(const Frame& f : frames) {
        if(f[0] != IntercomChannelIdCli) continue;
        std::vector<uint8_t> p = payload_of(f);
        text.append(p.begin() + 1, p.end());
    }
    return text;
}

void type(ScriptedDevice& device, const std::string& text) {
    std::vector<uint8_t> message{(uint8_t)(0x80 | text.size())};
    message.insert(message.end(), text.begin(), text.end());
    device.send_frame(IntercomChannelIdCli, message);
}

// A device with its shell open, the prompt taken.
struct Shell {
    ScriptedDevice device;
    Shell() {
        device.sync();
        device.announce(IntercomChannelIdCli);
        device.take_wire();
        device.send_frame(IntercomChannelIdCli, {0x00});
        device.take_frames();
    }
    std::string say(const std::string& line) {
        type(device, line + "\r\n");
        return cli_text(device.take_frames());
    }
    std::string after_ms(uint64_t ms) {
        device.advance_ms(ms);
        return cli_text(device.take_frames());
    }
};

}  // namespace

TEST(RadioPrograms, BleTestAnswersKeepsItsConfigurationReportsAtTheRateAndExitsToThePrompt) {
    Shell s;
    ASSERT_TRUE(s.device.command("cli per rate 4").ok);
    ASSERT_TRUE(s.device.command("cli per values 7 2 30 -55").ok);
    EXPECT_EQ(s.say("ble_per_test"), "ble_per_test\r\nble_per: start_app: 1\r\n");
    // No prompt while the program runs; configuration is taken silently.
    EXPECT_EQ(s.say("channel 5"), "channel 5\r\n");
    EXPECT_EQ(s.say("tx_power 127"), "tx_power 127\r\n");
    EXPECT_EQ(s.after_ms(1000), "");  // no run yet, no report

    EXPECT_EQ(s.say("rx"), "rx\r\n");
    EXPECT_EQ(s.after_ms(249), "");
    EXPECT_EQ(s.after_ms(1), "ble_per: crc_pass_cnt: 30\r\nble_per: crc_fail_cnt: 2\r\nble_per: rssi: -55\r\n");
    EXPECT_EQ(s.after_ms(250), "ble_per: crc_pass_cnt: 30\r\nble_per: crc_fail_cnt: 2\r\nble_per: rssi: -55\r\n");

    // "stop" ends the run only: the next run goes to the same program.
    EXPECT_EQ(s.say("stop"), "stop\r\n");
    EXPECT_EQ(s.after_ms(1000), "");
    EXPECT_EQ(s.say("tx"), "tx\r\n");
    EXPECT_EQ(s.after_ms(250), "ble_per: tx_dones: 7\r\n");
    EXPECT_EQ(s.say("exit"), "exit\r\n\r\n917>: ");
    EXPECT_EQ(s.after_ms(1000), "");

    const Reply shown = s.device.command("cli per");
    ASSERT_TRUE(shown.ok);
    std::vector<std::string> received;
    for(const std::string& line : shown.lines) {
        if(line.rfind("received: ", 0) == 0) received.push_back(line.substr(10));
    }
    EXPECT_EQ(received,
              (std::vector<std::string>{"ble_per_test", "channel 5", "tx_power 127", "rx", "stop", "tx", "exit"}));
    EXPECT_TRUE(has_line(shown, "radio test last program: ble_per_test"));
    EXPECT_EQ(s.say("device_info").find("sl_nwp_firmware: "), 13u);  // the shell again
}

TEST(RadioPrograms, WifiTestReportsItsTransmissionAndTxStopEndsIt) {
    Shell s;
    EXPECT_EQ(s.say("wifi_rf_test"), "wifi_rf_test\r\nwifi_rf: start_app: 1\r\n");
    s.say("set_rate 6");
    s.say("tx_start");
    EXPECT_EQ(s.after_ms(500), "wifi_rf: tx_dones: 10\r\n");  // defaults: 2 a second, 10 each
    EXPECT_EQ(s.say("tx_stop"), "tx_stop\r\n\r\n917>: ");
    EXPECT_EQ(s.after_ms(1000), "");
    // The exit that follows reaches the shell, which has nothing to leave.
    EXPECT_EQ(s.say("exit"), "exit\r\n\r\n917>: ");

    // A receiving run: "rx 1000".
    s.say("wifi_rf_test");
    s.say("rx 1000");
    EXPECT_EQ(s.after_ms(500), "wifi_rf: crc_pass_cnt: 9\r\nwifi_rf: crc_fail_cnt: 1\r\nwifi_rf: rssi: -42\r\n");
    // The device's side going away ends the program.
    s.device.send_frame(IntercomChannelIdCli, {0x40});
    s.device.take_frames();
    EXPECT_EQ(s.after_ms(2000), "");
    EXPECT_TRUE(has_line(s.device.command("status"), "radio test: none run idle reports 1 rate 2/s fault none"));
}

TEST(RadioPrograms, FaultsDelayOrWithholdTheStartAndDisguiseTheReports) {
    struct Case {
        const char* fault;
        const char* start_answer;  // right after the command
        uint64_t later_ms;         // then, after this long
        const char* later;         // this arrives
        const char* report;        // and a tx report reads so
    } cases[] = {
        {"none", "wifi_rf: start_app: 1\r\n", 6000, "", "wifi_rf: tx_dones: 10\r\n"},
        {"silent", "", 6000, "", "wifi_rf: tx_dones: 10\r\n"},
        {"late 5500", "", 5500, "wifi_rf: start_app: 1\r\n", "wifi_rf: tx_dones: 10\r\n"},
        {"escape", "wifi_rf: start_app: 1\r\n", 10, "", "\x1b[32mwifi_rf: tx_dones: 10\x1b[0m\r\n"},
        {"long 300", "wifi_rf: start_app: 1\r\n", 10, "", nullptr},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        Shell s;
        ASSERT_TRUE(s.device.command(std::string("cli per fault ") + c.fault).ok);
        EXPECT_EQ(s.say("wifi_rf_test"), std::string("wifi_rf_test\r\n") + c.start_answer);
        if(c.later_ms > 10) {
            EXPECT_EQ(s.after_ms(c.later_ms - 1), "");
        }
        EXPECT_EQ(s.after_ms(c.later_ms > 10 ? 1 : c.later_ms), c.later);
        s.say("tx_start");
        const std::string report = s.after_ms(500);
        if(c.report) {
            EXPECT_EQ(report, c.report);
        } else {
            EXPECT_EQ(report, std::string(300, 'x') + "\r\nwifi_rf: tx_dones: 10\r\n");
        }
    }

    // Split: each line reaches the device in two messages, cut inside the key.
    Shell s;
    ASSERT_TRUE(s.device.command("cli per fault split").ok);
    s.say("ble_per_test");
    s.say("rx");
    s.device.advance_ms(500);
    std::vector<Frame> frames = s.device.take_frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(cli_text(frames), "ble_per: crc");
    s.device.advance_ms(20);
    frames = s.device.take_frames();
    EXPECT_EQ(cli_text(frames), "_pass_cnt: 9\r\nble_per: crc");
    EXPECT_EQ(s.after_ms(40),
              "_fail_cnt: 1\r\nble_per: rss"
              "i: -42\r\n");

    for(const char* bad : {"cli per rate 0", "cli per values 1 2 3", "cli per fault late", "cli per fault loud",
                           "cli per values 1 2 3 2147483648"}) {
        EXPECT_FALSE(s.device.command(bad).ok) << bad;
    }
}
