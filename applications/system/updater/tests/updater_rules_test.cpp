// The updater's rules on their own: the directory's reading, the autoupdate
// window, the battery allowance, the status texts and the progress in 64 bits.
#include "updater_i.h"

#include "runtime_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Checks the updater's rules with fixed inputs and expected results. The directory tests nest the
// file, version and directory helpers to build JSON text, then hand it to parse, which runs the
// real parser inside a kernel task and brings the result back as plain strings. The window,
// allowance, status text and percentage tests call their functions directly. The runtime is
// started once for the whole suite, before its first test.
class UpdaterRules : public ::testing::Test {
protected:
    static void SetUpTestSuite() { runtime_test::start(); }
};

// Holds std::string copies, so the assertions can still read the texts after the task has freed
// the kernel strings.
struct Parsed {
    bool found;
    std::string version, url, id, sha256, changelog;
};

// The defaults match what the helpers usually build, so a test passes a channel or target only
// when it wants a mismatch.
Parsed parse(const std::string& json, const char* channel = "release", const char* target = "m47") {
    Parsed parsed = {};
    kernel_test::run_in_task([&] {
        // The members are filled by position: version, url, id, sha256, changelog. They share one
        // type, so a changed order in UpdateCheckInfo would still compile and mix up the texts.
        UpdateParserMetadata m = {zelk_string_alloc(), zelk_string_alloc(), zelk_string_alloc(), zelk_string_alloc(),
                                  zelk_string_alloc()};
        parsed.found = update_parser_metadata_parse_text(json.data(), json.size(), channel, target, &m);
        // The texts are copied whether or not a version matched, and before the loop below frees
        // the strings they come from.
        parsed.version = zelk_string_get_cstr(m.version);
        parsed.url = zelk_string_get_cstr(m.url);
        parsed.id = zelk_string_get_cstr(m.id);
        parsed.sha256 = zelk_string_get_cstr(m.sha256);
        parsed.changelog = zelk_string_get_cstr(m.changelog);
        for(ZelkString* s : {m.version, m.url, m.id, m.sha256, m.changelog}) zelk_string_free(s);
    });
    return parsed;
}

// Sixteen digits repeated four times give the 64 lower-case characters the parser demands. The
// second constant differs so that a test can tell which version's checksum was taken.
constexpr const char* kSha = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr const char* kOtherSha = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

// The arguments are pasted in without JSON escaping, so they must not contain quotes or
// backslashes.
std::string file(const char* target, const char* url, const char* type = "update_tgz", const char* sha = kSha) {
    return std::string("{\"target\":\"") + target + "\",\"url\":\"" + url + "\",\"type\":\"" + type +
           "\",\"sha256\":\"" + sha + "\"}";
}

// The changelog is derived from the version, so "1.2" carries "log 1.2" and a mix of two versions'
// texts would show. Several files are passed as one comma-separated string without brackets.
std::string version(const char* text, const std::string& files) {
    return std::string("{\"version\":\"") + text + "\",\"changelog\":\"log " + text + "\",\"files\":[" + files + "]}";
}

std::string directory(const char* id, const std::string& versions) {
    return std::string("{\"channels\":[{\"id\":\"") + id + "\",\"versions\":[" + versions + "]}]}";
}

TEST_F(UpdaterRules, DirectoryPicksTheLastMatchingVersionOfTheChannelForThisTarget) {
    // Two matching versions: the later one in the array wins, with every text.
    Parsed p = parse(directory("release", version("1.1", file("m47", "https://h/a.tar")) + "," +
                                              version("1.2", file("m47", "https://h/b.tar", "update_tgz", kOtherSha))));
    ASSERT_TRUE(p.found);
    EXPECT_EQ(p.version, "1.2");
    EXPECT_EQ(p.url, "https://h/b.tar");
    EXPECT_EQ(p.id, "release");
    EXPECT_EQ(p.sha256, kOtherSha);
    EXPECT_EQ(p.changelog, "log 1.2");

    // A later version whose only file is of the wrong type or target does not
    // displace the earlier match; within a version the first fit is taken.
    p = parse(directory("release", version("1.1", file("m46", "https://h/x") + "," + file("m47", "https://h/a") + "," +
                                                      file("m47", "https://h/second")) +
                                       "," + version("1.2", file("m47", "https://h/b", "firmware_bin")) + "," +
                                       version("1.3", file("m48", "https://h/c"))));
    ASSERT_TRUE(p.found);
    EXPECT_EQ(p.version, "1.1");
    EXPECT_EQ(p.url, "https://h/a");
}

TEST_F(UpdaterRules, DirectoryWithoutAFitOrMalformedFindsNothing) {
    // This text would match for channel "release", so the cases that reuse it fail only because of
    // the one thing they change.
    const std::string good = directory("release", version("1.2", file("m47", "https://h/b")));
    struct Case {
        const char* why;
        std::string json;
        const char* channel;
    } cases[] = {
        {"another channel", good, "development"},
        {"channel id differs in case", good, "Release"},
        {"wrong type only", directory("release", version("1.2", file("m47", "u", "update_zip"))), "release"},
        {"wrong target only", directory("release", version("1.2", file("m4", "u"))), "release"},
        {"truncated JSON", good.substr(0, good.size() - 3), "release"},
        {"empty text", "", "release"},
        {"root is an array", "[" + good + "]", "release"},
        {"channels not an array", "{\"channels\":{\"id\":\"release\"}}", "release"},
        {"versions not an array", "{\"channels\":[{\"id\":\"release\",\"versions\":{}}]}", "release"},
        {"version without changelog",
         "{\"channels\":[{\"id\":\"release\",\"versions\":[{\"version\":\"1\",\"files\":[" + file("m47", "u") +
             "]}]}]}",
         "release"},
        {"version is a number",
         "{\"channels\":[{\"id\":\"release\",\"versions\":[{\"version\":1,\"changelog\":\"c\",\"files\":[" +
             file("m47", "u") + "]}]}]}",
         "release"},
        // A checksum the device could not check is no offer at all.
        {"sha256 empty", directory("release", version("1.2", file("m47", "u", "update_tgz", ""))), "release"},
        {"sha256 upper-case",
         directory("release", version("1.2", file("m47", "u", "update_tgz",
                                                  "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef"))),
         "release"},
        {"sha256 short", directory("release", version("1.2", file("m47", "u", "update_tgz", "0123abcd"))), "release"},
        {"file without sha256",
         "{\"channels\":[{\"id\":\"release\",\"versions\":[{\"version\":\"1\",\"changelog\":\"c\",\"files\":[{"
         "\"target\":\"m47\",\"url\":\"u\",\"type\":\"update_tgz\"}]}]}]}",
         "release"},
    };
    // The target stays at the default "m47", which makes the "m4" case prove that a mere prefix is
    // not accepted.
    for(const Case& c : cases) {
        EXPECT_FALSE(parse(c.json, c.channel).found) << c.why;
    }
}

// Times are minutes after midnight, with the start included and the end excluded. For 1380 to 60,
// minute 1380 is admitted, 60 is not, and noon (720) lies outside because it is neither at or
// after 1380 nor before 60.
TEST_F(UpdaterRules, AutoupdateWindow) {
    struct Case {
        int start, end, minutes;
        bool admitted;
    } cases[] = {
        // 23:00 to 01:00, across midnight.
        {1380, 60, 23 * 60 + 30, true},
        {1380, 60, 30, true},
        {1380, 60, 12 * 60, false},
        {1380, 60, 1380, true},
        {1380, 60, 60, false},
        // 02:00 to 05:00: 02:00 to 04:59 inside.
        {120, 300, 119, false},
        {120, 300, 120, true},
        {120, 300, 4 * 60 + 59, true},
        {120, 300, 300, false},
        // An empty window admits nothing.
        {600, 600, 600, false},
    };
    for(const Case& c : cases) {
        EXPECT_EQ(updater_autoupdate_window_admits(c.start, c.end, c.minutes), c.admitted)
            << c.start << ".." << c.end << " at " << c.minutes;
    }
}

// 39 and 40 sit on either side of the threshold. At 39 neither the debug flag nor USB power helps
// alone, while both together admit even a charge of 0.
TEST_F(UpdaterRules, AllowanceNeedsFortyPercentOrDebugWithUsb) {
    struct Case {
        uint8_t charge;
        bool debug, usb;
        UpdaterStatus status;
    } cases[] = {
        {39, false, false, UpdaterStatusBatteryLow}, {40, false, false, UpdaterStatusOk},
        {100, false, false, UpdaterStatusOk},        {39, false, true, UpdaterStatusBatteryLow},
        {39, true, false, UpdaterStatusBatteryLow},  {0, true, true, UpdaterStatusOk},
    };
    for(const Case& c : cases) {
        // The charge is cast to int because a stream would print a uint8_t as a character.
        EXPECT_EQ(updater_allowance_from(c.charge, c.debug, c.usb), c.status)
            << (int)c.charge << "% debug " << c.debug << " usb " << c.usb;
    }
}

TEST_F(UpdaterRules, StatusTexts) {
    EXPECT_STREQ(updater_get_status_string(UpdaterStatusOk), "Success");
    EXPECT_STREQ(updater_get_status_string(UpdaterStatusBatteryLow), "Battery level too low");
    EXPECT_STREQ(updater_get_status_string(UpdaterStatusShaMismatch), "SHA256 checksum verification failed");
    EXPECT_STREQ(updater_get_status_string(UpdaterStatusInstallationPreparePointerSetupFailure),
                 "Failed to write pointer file");
    EXPECT_STREQ(updater_get_status_string(UpdaterStatusUnknownFailure), "Unknown error");
    // 14 is the first value after UpdaterStatusUnknownFailure and 255 the largest the enum's
    // uint8_t can hold, so both ends of the unnamed range are covered.
    EXPECT_STREQ(updater_get_status_string((UpdaterStatus)14), "Unknown error code");
    EXPECT_STREQ(updater_get_status_string((UpdaterStatus)255), "Unknown error code");
}

TEST_F(UpdaterRules, PercentageDoesNotOverflowOnLargeBundles) {
    // 42,949,673 * 100 passes 2^32: a 32-bit product would wrap to 0 %.
    EXPECT_EQ(updater_percentage(42949673u, 42949673u), 100);
    // Both arguments fit in 32 bits, but 3,000,000,000 * 100 does not, so this catches a narrow
    // product with a result other than 100.
    EXPECT_EQ(updater_percentage(3000000000u, 4000000000u), 75);
    // An unknown total must give 0 instead of a division by zero.
    EXPECT_EQ(updater_percentage(0, 0), 0);
    // 5 of 4 would be 125 %, which is capped at 100.
    EXPECT_EQ(updater_percentage(5, 4), 100);
}

}  // namespace
