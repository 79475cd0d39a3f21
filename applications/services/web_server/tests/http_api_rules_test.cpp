// The rules of the API that need no connection: the JSON and header
// escaping of outside text, the JSON texts clients send, the storage path parameter, the files that hold
// secrets under every spelling the card accepts, the version header, the
// access verdict, the texts of the device state routes and the update routes' origin rule and
// status answer.
#include "http_api/http_api.h"
#include "http_api/http_api_json.h"
#include "http_api/http_api_paths.h"
#include "http_api/http_api_state.h"
#include "http_api/http_api_update.h"
#include "http_reply.h"

#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <string>

namespace {

// Runs tables of inputs through the API's helper functions, without a server or a connection.
// escaped(), storage_path() and update_status() each allocate a ZelkString, call one function,
// copy the text out and free it, so a row can be compared as std::string. Where a rule reads a
// request, the Request class has mongoose parse a real head, so queries and headers arrive as they
// would from a client. JSON is checked by parsing it back with cJSON as well as by its exact text.
std::string escaped(const std::string& text) {
    ZelkString* out = zelk_string_alloc();
    http_json_escape_append(out, text.data(), text.size());
    std::string result = zelk_string_get_cstr(out);
    zelk_string_free(out);
    return result;
}

// The text as a JSON string member, parsed back by an independent parser.
std::string round_trip(const std::string& text) {
    // The text is put between quotes by hand, so one quote left unescaped would end the string
    // early and show up as invalid JSON or as a changed value.
    const std::string document = "{\"error\":\"" + escaped(text) + "\"}";
    cJSON* root = cJSON_Parse(document.c_str());
    // The document is part of the result, so a failed comparison prints what was built.
    if(!root) return "<invalid JSON: " + document + ">";
    const cJSON* value = cJSON_GetObjectItem(root, "error");
    // valuestring ends at the first NUL, so a text with a NUL inside cannot be checked this way.
    std::string result = cJSON_IsString(value) ? value->valuestring : "<not a string>";
    cJSON_Delete(root);
    return result;
}

TEST(HttpJsonParse, TakesOnlyWholeValidDocuments) {
    using namespace std::string_literals;
    // The "s" suffix makes std::string literals that keep the bytes after a "\0"; from a plain
    // literal the text would end there. In the second row the JSON holds two backslashes before
    // u0000: an escaped backslash followed by ordinary letters, not a NUL, so it is valid.
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {R"({"name":"Desk 7"})", true},
        {" \r\n\t{\"name\":\"a\\u0001\\\\u0000\\\"\"}\n"s, true},
        {"{\"name\":\"Desk\0 7\"}"s, false},    // a raw NUL would end the name there
        {R"({"name":"Desk\u0000 7"})", false},  // and so would an escaped one
        {"{\"name\":\"two\nlines\"}"s, false},
        {"{\"name\":\"tab\there\"}"s, false},
        {"{\"name\":\"x\"}\0"s, false},
        {R"({"name":"x"} {"name":"y"})", false},
        {R"({"name":"x")", false},
        {"", false},
    };
    for(const auto& c : cases) {
        cJSON* value = http_api_json_parse(c.text.data(), c.text.size());
        EXPECT_EQ(value != nullptr, c.valid) << c.text;
        // cJSON_Delete() accepts null, so refused rows need no branch.
        cJSON_Delete(value);
    }
    // Only the bytes given count: what follows them in the buffer is not read.
    const std::string buffer = R"({"name":"x"}garbage)";
    // Leaves off the 7 letters of "garbage", so the length ends right after the closing brace.
    cJSON* value = http_api_json_parse(buffer.data(), buffer.size() - 7);
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(cJSON_GetObjectItem(value, "name")->valuestring, "x");
    cJSON_Delete(value);
}

TEST(HttpJsonEscape, OutsideTextStaysInsideItsString) {
    // Unescaped, the fifth text would close its string and add a member "x" of its own. The last
    // one holds control characters, two of which JSON allows only in escaped form.
    for(const std::string text : {"plain text", "a\"b", "back\\slash", "line\r\nbreak\ttab", "\"}, \"x\":\"",
                                  "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\x01\x1f\x7f"}) {
        EXPECT_EQ(round_trip(text), text) << escaped(text);
    }
    EXPECT_EQ(escaped("access.json"), "access.json");
    EXPECT_EQ(escaped("caf\xc3\xa9"), "caf\xc3\xa9");
    // The length of 3 keeps the NUL in the std::string. The escaped form is compared directly,
    // because a round trip would lose what follows it.
    EXPECT_EQ(escaped(std::string("a\0b", 3)), "a\\u0000b");
}

TEST(HttpJsonEscape, BytesThatAreNotUtf8BecomeReplacementCharacters) {
    // A lone continuation byte, a cut sequence, an overlong "/" and a surrogate.
    for(const std::string text : {"a\x80z", "a\xe2\x82", "a\xc0\xafz", "a\xed\xa0\x80z"}) {
        const std::string back = round_trip(text);
        // EF BF BD is U+FFFD in UTF-8. It has to stand at index 1, where the bad bytes begin; how
        // many replacements a longer bad sequence yields is left open.
        EXPECT_EQ(back.find("\xef\xbf\xbd"), 1u) << escaped(text);
        EXPECT_EQ(back.front(), 'a');
    }
}

TEST(HttpHeaderQuote, NameCannotEndTheValueOrTheLine) {
    ZelkString* out = zelk_string_alloc();
    http_header_quote_append(out, "a\"b\\c\r\nX-Injected: 1");
    // Quotes and backslashes get a backslash in front, while CR and LF each become "_", hence two
    // of them here. The rest of the name stays inside the quoted value on the same line.
    EXPECT_STREQ(zelk_string_get_cstr(out), "a\\\"b\\\\c__X-Injected: 1");
    zelk_string_free(out);
}

// A parsed request whose text lives as long as the fixture.
class Request {
public:
    // The caller's head ends with the line break of its last header; the one added here is the
    // empty line that completes it. mg_http_parse() returns the length of a complete head, 0 for
    // an unfinished one and a negative number for a bad one.
    explicit Request(const std::string& head) : text_(head + "\r\n") {
        EXPECT_GT(mg_http_parse(text_.data(), text_.size(), &message_), 0) << head;
    }
    struct mg_http_message* get() {
        return &message_;
    }

private:
    // The parsed message points into this string, so the string must not change after the parse,
    // and a copied Request would still point into the original.
    std::string text_;
    // Member initialisers run before the constructor's body, so this clears the message ahead of
    // the parse, not after it.
    struct mg_http_message message_ = {};
};

std::string storage_path(const std::string& query) {
    // The query goes into the request line as it is, so a space or a control character in a row
    // has to be percent-encoded.
    Request request("GET /api/storage/list?" + query + " HTTP/1.1\r\nHost: d\r\n");
    ZelkString* path = zelk_string_alloc();
    // The text is copied into the std::string before the path is freed. An accepted path starts
    // with "/ext", so the marker cannot be mistaken for one.
    std::string result = http_api_storage_path_get(request.get(), path) ? zelk_string_get_cstr(path) : "<refused>";
    zelk_string_free(path);
    return result;
}

TEST(HttpStoragePath, TheParameterRule) {
    // The value is percent-decoded first and judged afterwards. It must be "/ext" itself or lie
    // below it, so "/extra" fails although it begins alike. Two dots in a row are refused even
    // inside a name, as in "..hidden", while one dot at the end of a name passes. A single closing
    // slash is dropped, so "/ext/a//" keeps one of its two. Bytes that are not UTF-8 and a broken
    // escape such as "%zz" refuse the whole path.
    const struct {
        const char* query;
        const char* path;
    } cases[] = {
        {"path=/ext", "/ext"},
        {"path=/ext/", "/ext"},
        {"path=/ext/a/b.txt", "/ext/a/b.txt"},
        {"path=%2Fext%2Fmy%20file.txt", "/ext/my file.txt"},
        {"path=/ext/a//", "/ext/a/"},
        {"path=/extra", "<refused>"},
        {"path=/bkp/x", "<refused>"},
        {"path=/ext/../bkp", "<refused>"},
        {"path=/ext/a/..hidden", "<refused>"},
        {"path=/ext/a\\..\\..\\bkp", "<refused>"},
        {"path=/ext/a%00.txt", "<refused>"},
        {"path=/ext/%zz", "<refused>"},
        // Names the card refuses, and spellings of names it takes.
        {"path=/ext/./hh", "<refused>"},
        {"path=/ext/al/a.txt/.", "<refused>"},
        {"path=/ext/.", "<refused>"},
        {"path=/ext/al/%20.%20/a.txt", "<refused>"},
        {"path=/ext/%ff%fe", "<refused>"},
        {"path=/ext/%c3%28", "<refused>"},
        {"path=/ext/a%3Ab", "<refused>"},
        {"path=/ext/a*b", "<refused>"},
        {"path=/ext/a%3Fb", "<refused>"},
        {"path=/ext/a%22b", "<refused>"},
        {"path=/ext/a%3Cb", "<refused>"},
        {"path=/ext/a%3Eb", "<refused>"},
        {"path=/ext/a%7Cb", "<refused>"},
        {"path=/ext/a%01b", "<refused>"},
        {"path=/ext//hh", "/ext//hh"},
        {"path=/ext/trail.", "/ext/trail."},
        {"path=/ext/caf%C3%A9.txt", "/ext/caf\xc3\xa9.txt"},
        {"other=/ext", "<refused>"},
        {"path=", "<refused>"},
        // 63 characters pass, 64 count as absent.
        {"path=/ext/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
         "/ext/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
        {"path=/ext/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "<refused>"},
    };
    for(const auto& c : cases) EXPECT_EQ(storage_path(c.query), c.path) << c.query;
}

TEST(HttpSecretFiles, EverySpellingOfASecretFileIsOne) {
    // The path is compared as the card would resolve it: letter case, repeated slashes,
    // backslashes, "." parts and dots or spaces at the end make no difference. Short 8.3 names
    // count too. There the extension keeps three letters, so .json appears as JSO, and the .tmp
    // file beside it as ACCESS~1.TMP. AC12AB~1 is the short form with two letters of the name and
    // four hexadecimal digits.
    for(const char* path : {
            "/ext/apps_data/web_server/access.json",
            "/ext/apps_data/web_server/access.json.tmp",
            "/ext/APPS_DATA/Web_Server/ACCESS.JSON",
            "/ext//apps_data///web_server/access.json",
            "/ext/apps_data\\web_server\\access.json",
            "/ext/./apps_data/./web_server/access.json",
            "/ext/apps_data/web_server/access.json. . ",
            "/ext/apps_data/web_server/ACCESS~1.JSO",
            "/ext/APPS_D~1/WEB_SE~1/ACCESS~1.JSO",
            "/ext/apps_data/web_server/AC12AB~1.JSO",
            "/ext/apps_data/web_server/ACCESS~1.TMP",
            "/ext/apps_data/wifi/settings.json",
            "/ext/apps_data/mqtt_client/session.json",
            "/ext/apps_assets/mqtt_client/device.key",
        }) {
        EXPECT_TRUE(http_api_path_is_secret(path)) << path;
    }
    // The match needs both the directory and the file: access.json of another application is an
    // ordinary file, and so is a different name or extension next to the secret one. A short name
    // counts only with a number after the "~", so ACCESS~X.JSO is not one, and photo~1.png lies
    // outside those directories.
    for(const char* path : {
            "/ext/apps_data/web_server",
            "/ext/apps_data/web_server/access.txt",
            "/ext/apps_data/web_server/access.json.bak",
            "/ext/apps_data/web_server/upload/7.part",
            "/ext/apps_data/web_server/ACCESS~1.TXT",
            "/ext/apps_data/web_server/ACCESS~X.JSO",
            "/ext/apps_data/kivo_timer/access.json",
            "/ext/apps_data/mqtt_client/config.json",
            "/ext/photo~1.png",
            "/ext",
        }) {
        EXPECT_FALSE(http_api_path_is_secret(path)) << path;
    }
}

TEST(HttpApiVersion, TheMajorVersionDecides) {
    // clang-format off
    const struct {
        // Only the digits before the first dot are read: "004.1" is 4, and "4.x" passes although
        // its rest is no number. A major version up to 255 that is not 4 is incompatible; from 256
        // on, or with anything but digits in front, the request is malformed. The eleven-digit row
        // does not fit 32 bits either, so a parser has to stop before its sum overflows.
        const char* text;
        HttpApiVersionCheck check;
    } cases[] = {
        {"4", HttpApiVersionAllowed},         {"4.0.7", HttpApiVersionAllowed},     {"4.9", HttpApiVersionAllowed},
        {"004.1", HttpApiVersionAllowed},     {"4.x", HttpApiVersionAllowed},       {"5.0.0", HttpApiVersionIncompatible},
        {"3", HttpApiVersionIncompatible},    {"255", HttpApiVersionIncompatible}, {"0.4", HttpApiVersionIncompatible},
        {"256", HttpApiVersionBadRequest},    {"x.1", HttpApiVersionBadRequest},   {"", HttpApiVersionBadRequest},
        {".4", HttpApiVersionBadRequest},     {"-4", HttpApiVersionBadRequest},    {"4 ", HttpApiVersionBadRequest},
        {"99999999999", HttpApiVersionBadRequest},
    };
    // clang-format on
    for(const auto& c : cases) EXPECT_EQ(http_api_version_check_text(c.text, strlen(c.text)), c.check) << c.text;
}

TEST(HttpApiAccess, VerdictByModeAndPeer) {
    // clang-format off
    const struct {
        // A plain integer rather than the enum, so that modes the enum does not have can be
        // passed: with 3 and -1 a remote peer is refused, as with Disabled. In the three known
        // modes a local peer is allowed whatever the mode says.
        int32_t mode;
        bool local;
        ApiAccessVerdict verdict;
    } cases[] = {
        {ApiAccessDisabled, true, ApiAccessVerdictAllowed},     {ApiAccessEnabled, true, ApiAccessVerdictAllowed},
        {ApiAccessKeyRequired, true, ApiAccessVerdictAllowed},  {ApiAccessDisabled, false, ApiAccessVerdictRefused},
        {ApiAccessEnabled, false, ApiAccessVerdictAllowed},     {ApiAccessKeyRequired, false, ApiAccessVerdictKeyRequired},
        {3, false, ApiAccessVerdictRefused},                    {-1, false, ApiAccessVerdictRefused},
    };
    // clang-format on
    for(const auto& c : cases) {
        EXPECT_EQ(api_access_verdict_for_mode(c.mode, c.local), c.verdict) << c.mode << " " << c.local;
    }
}

// Both ends of the range and their neighbours: 4 to 10 characters are usable.
TEST(HttpApiAccess, UsableKeyLengths) {
    EXPECT_FALSE(api_access_key_length_is_usable(3));
    EXPECT_TRUE(api_access_key_length_is_usable(4));
    EXPECT_TRUE(api_access_key_length_is_usable(10));
    EXPECT_FALSE(api_access_key_length_is_usable(11));
}

// The update upload's origin rule: a browser page may upload only from the device's own origin.
TEST(HttpUpdateOrigin, OnlyThePageOfTheHostItselfOrNoPageAtAll) {
    const struct {
        const char* headers;
        bool foreign;
    } cases[] = {
        {"Host: 127.0.0.1:8080\r\n", false},  // curl, no Origin
        {"Host: 127.0.0.1:8080\r\nOrigin: http://127.0.0.1:8080\r\n", false},
        {"Host: Kivo.local\r\nOrigin: http://kivo.local\r\n", false},
        {"Host: kivo.local:80\r\nOrigin: http://kivo.local\r\n", false},
        {"Host: KIVO.local\r\nOrigin: HTTP://kivo.LOCAL\r\n", false},
        {"Host: 127.0.0.1:8080\r\nOrigin: http://evil.example\r\n", true},
        {"Host: 127.0.0.1:8080\r\nOrigin: http://127.0.0.1:8081\r\n", true},
        {"Host: kivo.local\r\nOrigin: https://kivo.local\r\n", true},  // another server of that host
        {"Host: kivo.local\r\nOrigin: http://kivo.local.evil.example\r\n", true},
        {"Host: kivo.local\r\nOrigin: null\r\n", true},
        {"Host: kivo.local\r\nOrigin: file://\r\n", true},
        {"Host: kivo.local\r\nOrigin: http://user@kivo.local\r\n", true},
        {"Origin: http://kivo.local\r\n", true},  // no Host to compare with
    };
    for(const auto& c : cases) {
        // Each row's headers bring their own line breaks; Request adds the empty line after them.
        Request request(std::string("POST /api/update HTTP/1.1\r\nContent-Length: 1\r\n") + c.headers);
        EXPECT_EQ(http_api_origin_is_foreign(request.get()), c.foreign) << c.headers;
    }
}

std::string update_status(const UpdaterUpdateState& update, const UpdaterCheckState& check, const char* version) {
    ZelkString* out = zelk_string_alloc();
    // The `true` is the caller's word on whether an install is allowed and comes out as
    // "is_allowed"; the function does not work it out from the two states.
    http_api_update_status_json(out, true, &update, &check, version);
    std::string result = zelk_string_get_cstr(out);
    zelk_string_free(out);
    return result;
}

TEST(HttpUpdateStatus, NamesEveryStateAndEscapesTheUpdatersTexts) {
    // Zeroed, so the status, which is not set below, is the value 0 and has to be named "ok".
    UpdaterUpdateState update = {};
    update.event = UpdaterUpdateEventNone;
    update.action = UpdaterUpdateActionNone;
    const UpdaterCheckState none = {UpdaterCheckResultNone, UpdaterCheckEventNone};
    // Compared as whole text, which also fixes the order of the members and shows that empty
    // fields are written rather than left out.
    EXPECT_EQ(update_status(update, none, ""),
              "{\"install\":{\"is_allowed\":true,\"event\":\"none\",\"action\":\"none\",\"status\":\"ok\","
              "\"detail\":\"\",\"download\":{\"speed_bytes_per_sec\":0,\"received_bytes\":0,\"total_bytes\":0}},"
              "\"check\":{\"available_version\":\"\",\"event\":\"none\",\"status\":\"none\"}}");

    update.event = UpdaterUpdateEventActionProgress;
    update.action = UpdaterUpdateActionDownload;
    update.status = UpdaterStatusBusy;
    // The first value ends up as total_bytes. It is the largest 32-bit number and would come out
    // negative if printed as signed.
    update.as_download = {4294967295u, 1024, 77};
    snprintf(update.detail, sizeof(update.detail), "say \"hi\"\n");
    cJSON* root =
        cJSON_Parse(update_status(update, {UpdaterCheckResultAvailable, UpdaterCheckEventStop}, "1.2\"3").c_str());
    ASSERT_NE(root, nullptr);
    const cJSON* install = cJSON_GetObjectItem(root, "install");
    EXPECT_STREQ(cJSON_GetObjectItem(install, "event")->valuestring, "action_progress");
    EXPECT_STREQ(cJSON_GetObjectItem(install, "action")->valuestring, "download");
    EXPECT_STREQ(cJSON_GetObjectItem(install, "status")->valuestring, "busy");
    EXPECT_STREQ(cJSON_GetObjectItem(install, "detail")->valuestring, "say \"hi\"\n");
    // Read as a double, because cJSON's integer field stops at INT_MAX, far below this number.
    EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetObjectItem(install, "download"), "total_bytes")->valuedouble, 4294967295.0);
    const cJSON* check = cJSON_GetObjectItem(root, "check");
    EXPECT_STREQ(cJSON_GetObjectItem(check, "available_version")->valuestring, "1.2\"3");
    EXPECT_STREQ(cJSON_GetObjectItem(check, "event")->valuestring, "stop");
    EXPECT_STREQ(cJSON_GetObjectItem(check, "status")->valuestring, "available");
    cJSON_Delete(root);

    // Values past a table's end.
    update.event = UpdaterUpdateEvent(7);
    update.action = UpdaterUpdateAction(6);
    update.status = UpdaterStatus(14);
    const std::string past = update_status(update, {UpdaterCheckResult(4), UpdaterCheckEvent(3)}, "");
    EXPECT_NE(past.find("\"event\":\"unknown\",\"action\":\"unknown\",\"status\":\"unknown\""), std::string::npos);
    // The closing braces tie this match to the check object at the end; the install object has an
    // unknown event as well.
    EXPECT_NE(past.find("\"event\":\"unknown\",\"status\":\"unknown\"}}"), std::string::npos);
}

}  // namespace

TEST(HttpApiState, UptimeFields) {
    // The day count has at least two digits and grows when it needs more. The largest value is
    // 49710 days, which make 4294944000 s, and 23295 s more: 6 h, 28 min and 15 s.
    const struct {
        uint32_t seconds;
        const char* text;
    } cases[] = {
        {0, "00d 00h 00m 00s"},
        {86400 + 3600 + 60 + 1, "01d 01h 01m 01s"},
        {86399, "00d 23h 59m 59s"},
        {100 * 86400 + 7 * 3600 + 5, "100d 07h 00m 05s"},
        {UINT32_MAX, "49710d 06h 28m 15s"},
    };
    for(const auto& c : cases) {
        // The function gets no size, so the constant has to cover the longest text: 49710 days
        // give 18 characters plus the terminator.
        char text[HTTP_API_UPTIME_TEXT_SIZE];
        http_api_uptime_text(c.seconds, text);
        EXPECT_STREQ(text, c.text) << c.seconds;
    }
}

TEST(HttpApiState, PowerStateNames) {
    // The second argument matters only while the first is true, where it tells charged from
    // charging. With the first false both answers are "discharging".
    EXPECT_STREQ(http_api_power_state_name(true, true), "charged");
    EXPECT_STREQ(http_api_power_state_name(true, false), "charging");
    EXPECT_STREQ(http_api_power_state_name(false, true), "discharging");
    EXPECT_STREQ(http_api_power_state_name(false, false), "discharging");
}

TEST(HttpApiState, TimestampToUtc) {
    // The offset is in minutes and is taken off a local time: 10:00 at 180 is 07:00 UTC, and 12:00
    // at -210 is 15:30. With a "Z" it is ignored, as the first row shows. February 30 becomes
    // March 1 in the leap year 2024 and March 2 in 2023, and 75 seconds carry into the minute. 256
    // seconds are refused instead, since a byte cannot hold them, and so is the year 70000, which
    // is too large for 16 bits.
    const struct {
        const char* text;
        int offset;
        const char* utc;  // nullptr: refused
    } cases[] = {
        // Days beyond the month roll over by the date arithmetic.
        {"2024-02-30T10:00:00Z", 180, "2024-03-01 10:00:00"},
        {"2023-02-30T10:00:00Z", 0, "2023-03-02 10:00:00"},
        // Without "Z" the text is local time.
        {"2024-02-30T10:00:00", 180, "2024-03-01 07:00:00"},
        {"2024-01-01T00:10:00", 60, "2023-12-31 23:10:00"},
        {"2024-06-01T12:00:00", -210, "2024-06-01 15:30:00"},
        {"2024-06-01T10:00:75Z", 0, "2024-06-01 10:01:15"},
        // Missing numbers, and numbers that do not fit their field.
        {"2024-06-01T10:00Z", 0, nullptr},
        {"2024-06-01", 0, nullptr},
        {"", 0, nullptr},
        {"2024-06-01T10:00:256Z", 0, nullptr},
        {"70000-06-01T10:00:00Z", 0, nullptr},
        // Before 1970 once the offset is taken off, and dates the clock
        // cannot hold.
        {"1970-01-01T00:00:00", 60, nullptr},
        {"1970-01-00T00:00:00Z", 0, nullptr},
        {"1999-12-31T23:59:59Z", 0, nullptr},
        {"2100-01-01T00:00:00Z", 0, nullptr},
    };
    for(const auto& c : cases) {
        DateTime utc = {};
        const bool parsed = http_api_timestamp_parse(c.text, c.offset, &utc);
        // Asserted, so that beyond the next line a parsed row is known to have a text to compare
        // with.
        ASSERT_EQ(parsed, c.utc != nullptr) << c.text;
        if(!parsed) continue;
        char text[32];
        snprintf(text, sizeof(text), "%04u-%02u-%02u %02u:%02u:%02u", (unsigned)utc.year, (unsigned)utc.month,
                 (unsigned)utc.day, (unsigned)utc.hour, (unsigned)utc.minute, (unsigned)utc.second);
        EXPECT_STREQ(text, c.utc) << c.text;
    }
}

TEST(HttpApiState, PercentValues) {
    // clang-format off
    const struct {
        // Only whole numbers from 0 to 100 pass; 101, a sign and a word are refused rather than
        // brought into the range.
        const char* text;
        bool valid;
        uint32_t value;
    } cases[] = {
        {"0", true, 0}, {"100", true, 100}, {"57", true, 57}, {"101", false, 0},
        {"-1", false, 0}, {"auto", false, 0}, {"", false, 0}, {"9999", false, 0},
    };
    // clang-format on
    for(const auto& c : cases) {
        // Lies outside 0 to 100, so an accepted text that leaves the value unwritten is noticed.
        // For refused texts the value is not checked.
        uint32_t value = 12345;
        EXPECT_EQ(http_api_percent_parse(c.text, &value), c.valid) << c.text;
        if(c.valid) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}
