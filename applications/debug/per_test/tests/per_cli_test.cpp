// How the packet-error-rate tests read the co-processor's programs and what
// they send them: the line parser, the line splitter and the configuration
// blocks of both tests.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "ble_per_cli.h"
#include "per_cli.h"
#include "wifi_per_cli.h"

namespace {

// Pins down the text exchanged with the co-processor. The parser tests feed whole lines into a
// fresh statistics table and compare the table afterwards; the splitter tests feed raw bytes in
// pieces and collect the finished lines; the configuration tests compare complete command blocks
// byte for byte. Stats and read turn a table into a value that can be compared in one step, and
// feed does the same for the splitter's callback.
struct Stats {
    int32_t start_app, tx_dones, crc_fail, crc_pass, rssi;
    bool operator==(const Stats&) const = default;
};

// Relies on the order of PerCliStatsCmdType: a new or moved index there must be followed here and
// in Stats.
Stats read(const PerCliStats& s) {
    return {s.entries[0].value, s.entries[1].value, s.entries[2].value, s.entries[3].value, s.entries[4].value};
}

}  // namespace

// Each case starts with an empty table and feeds its lines in order, so the expected values are
// totals: tx_dones 5 and then 7 give 12, while rssi -40 and then -42 leave -42. A rejected line
// must also leave the table as it was.
TEST(PerCliParser, PrefixIsDroppedKeysAddRssiReplacesAndOtherLinesChangeNothing) {
    struct Case {
        std::vector<const char*> lines;
        std::vector<bool> parsed;
        Stats after;
    } cases[] = {
        {{"917>: tx_dones: 5", "917>: tx_dones: 7"}, {true, true}, {0, 12, 0, 0, 0}},
        {{"per: rssi: -40", "per: rssi: -42"}, {true, true}, {0, 0, 0, 0, -42}},
        {{"per: crc_pass_cnt: 9", "per: crc_fail_cnt: 1", "per: crc_pass_cnt: 9"},
         {true, true, true},
         {0, 0, 1, 18, 0}},
        {{"ble_per: start_app: 1"}, {true}, {1, 0, 0, 0, 0}},
        // Without a prefix the first word is the prefix: the key is gone.
        {{"tx_dones: 5"}, {false}, {0, 0, 0, 0, 0}},
        // A line with no space is taken whole.
        {{"tx_dones:"}, {true}, {0, 0, 0, 0, 0}},
        {{"per: tx_done: 5", "per: TX_DONES: 5", "per:", "", "per: tx_dones 5"},
         {false, false, false, false, false},
         {0, 0, 0, 0, 0}},
        // A value that is missing or no number counts 0; the key still parsed.
        {{"per: tx_dones: 3", "per: tx_dones:", "per: tx_dones: x5", "per: tx_dones: 5x", "per: rssi: 99999999999"},
         {true, true, true, true, true},
         {0, 3, 0, 0, 0}},
        {{"per:  tx_dones:  4 more words"}, {true}, {0, 4, 0, 0, 0}},
    };
    for(const Case& c : cases) {
        PerCliStats stats = PER_CLI_STATS_INIT;
        for(size_t i = 0; i < c.lines.size(); i++) {
            EXPECT_EQ(per_cli_stats_parse_line(&stats, c.lines[i], ' '), c.parsed[i]) << c.lines[i];
        }
        EXPECT_EQ(read(stats), c.after) << c.lines[0];
    }
}

// Sums are held at the limits and do not wrap: 2147483000 + 1000 would be 2147484000, above
// 2147483647, so tx_dones stays at INT32_MAX, and -2147483648 - 5 stays at INT32_MIN.
TEST(PerCliParser, SumsStopAtTheSigned32BitLimits) {
    PerCliStats stats = PER_CLI_STATS_INIT;
    per_cli_stats_parse_line(&stats, "p: crc_pass_cnt: 2147483647", ' ');
    per_cli_stats_parse_line(&stats, "p: crc_pass_cnt: 2147483647", ' ');
    per_cli_stats_parse_line(&stats, "p: crc_fail_cnt: -2147483648", ' ');
    per_cli_stats_parse_line(&stats, "p: crc_fail_cnt: -5", ' ');
    per_cli_stats_parse_line(&stats, "p: tx_dones: 2147483000", ' ');
    per_cli_stats_parse_line(&stats, "p: tx_dones: 1000", ' ');
    EXPECT_EQ(read(stats), (Stats{0, INT32_MAX, INT32_MIN, INT32_MAX, 0}));
    // The part cut off at the limit is not remembered: subtracting 10 starts from 2147483647 and
    // gives 2147483637.
    per_cli_stats_parse_line(&stats, "p: tx_dones: -10", ' ');
    EXPECT_EQ(stats.entries[PerCliStatsCmdTypeTxDones].value, INT32_MAX - 10);
    per_cli_stats_clear(&stats);
    EXPECT_EQ(read(stats), (Stats{0, 0, 0, 0, 0}));
}

namespace {

std::vector<std::string> feed(PerCliLine& line, const std::string& bytes) {
    std::vector<std::string> lines;
    // The lambda captures nothing, so it converts to the plain function pointer; the vector
    // travels through context. push_back copies the text into a string of its own, so the result
    // does not depend on the splitter's buffer, which later lines reuse.
    per_cli_line_feed(
        &line, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
        [](const char* text, void* context) { static_cast<std::vector<std::string>*>(context)->push_back(text); },
        &lines);
    return lines;
}

}  // namespace

TEST(PerCliLines, SplitLinesAreJoinedCarriageReturnsSkippedAndEscapeEndsALine) {
    PerCliLine line{};
    // No line end has come yet, so nothing is reported and the nine bytes wait in line for the
    // next call.
    EXPECT_EQ(feed(line, "per: tx_d"), std::vector<std::string>{});
    EXPECT_EQ(feed(line, "ones: 5\r\nper: rs"), std::vector<std::string>{"per: tx_dones: 5"});
    // A carriage return is dropped even inside a number and does not end the line: "-4", "\r", "2"
    // become "-42".
    EXPECT_EQ(feed(line, "si: -4\r2\n"), std::vector<std::string>{"per: rssi: -42"});
    // A colour sequence: its ESC ends the line before it, and the next one
    // ends the line it began.
    EXPECT_EQ(feed(line, "\x1b[32mper: tx_dones: 1\x1b[0m\r\n"),
              (std::vector<std::string>{"", "[32mper: tx_dones: 1", "[0m"}));
    PerCliStats stats = PER_CLI_STATS_INIT;
    // The rest of the colour sequence sticks to the prefix, which ends at the first space, so it
    // is dropped with the prefix and the value still counts.
    EXPECT_TRUE(per_cli_stats_parse_line(&stats, "[32mper: tx_dones: 1", ' '));
    EXPECT_EQ(stats.entries[PerCliStatsCmdTypeTxDones].value, 1);
}

TEST(PerCliLines, ALineLongerThanTheBufferIsCutAndTheNextLineIsWhole) {
    PerCliLine line{};
    const std::string flood(100000, 'x');
    std::vector<std::string> lines = feed(line, flood);
    EXPECT_TRUE(lines.empty());
    // The text array has one byte more than this limit, which leaves room for the terminating
    // zero.
    EXPECT_LE(line.length, (size_t)PER_CLI_LINE_MAX);
    lines = feed(line, "\nper: tx_dones: 3\n");
    // The newline ends the cut line and clears the way for the next one, hence two lines from one
    // call.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::string(PER_CLI_LINE_MAX, 'x'));
    EXPECT_EQ(lines[1], "per: tx_dones: 3");
}

// The closing "tx" or "rx" follows the enumerator in the second field; the other fields become one
// numbered command each, in a fixed order with "\r\n" after each.
TEST(PerCliConfiguration, BleBlocksForRxAndTx) {
    BlePerCliSettings s = {0, BLEPerCliSettingsModeTx, 0, 1, 32, 0, 0, 127};  // the application's defaults
    char block[256];
    ble_per_cli_config_block(&s, block, sizeof(block));
    EXPECT_STREQ(block,
                 "channel 0\r\nphy_rate 1\r\npayload_len 32\r\npayload_type 0\r\nmode 0\r\nhopping 0\r\n"
                 "tx_power 127\r\ntx\r\n");
    s = {2, BLEPerCliSettingsModeRx, 39, 3, 255, 7, 2, 10};
    ble_per_cli_config_block(&s, block, sizeof(block));
    EXPECT_STREQ(block,
                 "channel 39\r\nphy_rate 3\r\npayload_len 255\r\npayload_type 7\r\nmode 2\r\nhopping 2\r\n"
                 "tx_power 10\r\nrx\r\n");
}

// The closing command differs in form as well: Tx sends a bare "tx_start", Rx sends "rx" with the
// number 1000.
TEST(PerCliConfiguration, WifiBlocksForRxAndTx) {
    WifiPerCliSettings s = {"burst", WifiPerCliSettingsModeTx, 1, "6", 127};  // the application's defaults
    char block[256];
    wifi_per_cli_config_block(&s, block, sizeof(block));
    EXPECT_STREQ(block, "set_power 127\r\nset_rate 6\r\nset_channel 1\r\nset_mode burst\r\ntx_start\r\n");
    s = {"cw_high", WifiPerCliSettingsModeRx, 14, "802.11b_5.5", 2};
    wifi_per_cli_config_block(&s, block, sizeof(block));
    EXPECT_STREQ(block, "set_power 2\r\nset_rate 802.11b_5.5\r\nset_channel 14\r\nset_mode cw_high\r\nrx 1000\r\n");
}
