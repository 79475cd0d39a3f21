// Flat JSON settings files over a storage service on a test card: defaults
// for missing, mistyped and unreadable values written back, writes,
// one-shot forms, and the recovery from a write cut short.
#include "settings_test_support.h"

#include <toolbox/json_config.h>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cfloat>
#include <string>

namespace {

using settings_test::get;
using settings_test::put;
using settings_test::run;

constexpr const char* kPath = "/ext/settings/config.json";
// The sibling that a write goes through: the target's path with ".tmp" added. The tests plant it
// to imitate a reset and check that it is gone after a normal run.
constexpr const char* kTemp = "/ext/settings/config.json.tmp";

class JsonConfigFile : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so no test sees files that another one left
    // on its card.
    settings_test::Card card;
};

// The file as a canonical compact text, or "<not json>".
std::string canonical(const std::string& text) {
    cJSON* root = cJSON_Parse(text.c_str());
    // Text that does not parse, the empty text of an empty file included, becomes a marker that no
    // expected JSON text can equal.
    if(root == nullptr) return "<not json>";
    char* printed = cJSON_PrintUnformatted(root);
    std::string result = printed;
    // The printed text and the tree are separate allocations of cJSON: the text goes back through
    // cJSON_free, the tree through cJSON_Delete.
    cJSON_free(printed);
    cJSON_Delete(root);
    return result;
}

// The fields start at values that the tests do not expect, Error and -1, so a result that was not
// filled in fails the comparison.
struct Readout {
    JsonConfigStatus open = JsonConfigStatusError;
    JsonConfigStatus brightness_status = JsonConfigStatusError;
    JsonConfigStatus name_status = JsonConfigStatusError;
    JsonConfigStatus free = JsonConfigStatusError;
    int32_t brightness = -1;
    std::string name;
};

// What a display-like module does: two reads with defaults, then free.
Readout read_brightness_and_name() {
    Readout out;
    run([&] {
        JsonConfig* config = json_config_alloc();
        out.open = json_config_open(config, kPath);
        // The default is passed by address, which lets nullptr stand for "no default". Strings
        // need no such step, as their default is already a pointer.
        const int32_t brightness_default = 50;
        out.brightness_status = json_config_read_int(config, "brightness", &out.brightness, &brightness_default);
        ZelkString* name = zelk_string_alloc();
        out.name_status = json_config_read_str(config, "name", name, "kivo");
        out.name = zelk_string_get_cstr(name);
        zelk_string_free(name);
        // No separate save call exists in this sequence, so the defaults must be in the file by
        // the time this returns. That is why the tests look at the file after run has ended.
        out.free = json_config_free(config);
    });
    return out;
}

TEST_F(JsonConfigFile, MissingMistypedAndUnreadableValuesGiveDefaultsThatAreWrittenBack) {
    struct Case {
        const char* name;
        const char* file;  // nullptr: no file
        JsonConfigStatus open;
        int32_t brightness;
        JsonConfigStatus brightness_status;
        const char* value_name;
        JsonConfigStatus name_status;
        const char* after;  // the file afterwards, compact
    };
    // clang-format off
    const Case cases[] = {
        {"no file", nullptr, JsonConfigStatusMissing, 50, JsonConfigStatusMissing, "kivo", JsonConfigStatusMissing,
         R"({"brightness":50,"name":"kivo"})"},
        {"empty file", "", JsonConfigStatusMissing, 50, JsonConfigStatusMissing, "kivo", JsonConfigStatusMissing,
         R"({"brightness":50,"name":"kivo"})"},
        // A truncated write: only the keys read since are kept.
        {"not json", R"({"brightness": 70, "name": "de)", JsonConfigStatusMissing, 50, JsonConfigStatusMissing,
         "kivo", JsonConfigStatusMissing, R"({"brightness":50,"name":"kivo"})"},
        {"array root", "[1, 2]", JsonConfigStatusMissing, 50, JsonConfigStatusMissing, "kivo",
         JsonConfigStatusMissing, R"({"brightness":50,"name":"kivo"})"},
        // Wrong types are replaced; members nobody read stay.
        {"wrong types", R"({"volume": 3, "brightness": "high", "name": 12})", JsonConfigStatusOk, 50,
         JsonConfigStatusMissing, "kivo", JsonConfigStatusMissing, R"({"volume":3,"brightness":50,"name":"kivo"})"},
        {"one missing", R"({"brightness": 20})", JsonConfigStatusOk, 20, JsonConfigStatusOk, "kivo",
         JsonConfigStatusMissing, R"({"brightness":20,"name":"kivo"})"},
        {"fraction", R"({"brightness": 20.75, "name": "desk"})", JsonConfigStatusOk, 20, JsonConfigStatusOk, "desk",
         JsonConfigStatusOk, R"({"brightness":20.75,"name":"desk"})"},
        {"other letter case", R"({"BRIGHTNESS": 31, "Name": "desk"})", JsonConfigStatusOk, 31, JsonConfigStatusOk,
         "desk", JsonConfigStatusOk, R"({"BRIGHTNESS":31,"Name":"desk"})"},
    };
    // clang-format on
    for(const Case& c : cases) {
        // Without this the file written back by one row would be the input of the next, and the
        // row with no file would not start without one.
        settings_test::remove(kPath);
        // A null text means that there is no file, while "" creates an empty one. The table has a
        // row for both.
        if(c.file != nullptr) put(kPath, c.file);
        const Readout out = read_brightness_and_name();
        EXPECT_EQ(out.open, c.open) << c.name;
        EXPECT_EQ(out.brightness, c.brightness) << c.name;
        EXPECT_EQ(out.brightness_status, c.brightness_status) << c.name;
        EXPECT_EQ(out.name, c.value_name) << c.name;
        EXPECT_EQ(out.name_status, c.name_status) << c.name;
        EXPECT_EQ(out.free, JsonConfigStatusOk) << c.name;
        // The compact form ignores layout but keeps the order of members and the spelling of
        // names. In the "fraction" row it also shows that reading 20.75 as 20 does not count as a
        // change: the file keeps 20.75.
        EXPECT_EQ(canonical(get(kPath)), c.after) << c.name;
        EXPECT_FALSE(settings_test::exists(kTemp)) << c.name;
    }
}

TEST_F(JsonConfigFile, WrittenWithTheFormattedPrinter) {
    read_brightness_and_name();
    // The exact text matters here, since canonical would hide the tabs and line breaks that set
    // the formatted printer apart from the compact one.
    EXPECT_EQ(get(kPath), "{\n\t\"brightness\":\t50,\n\t\"name\":\t\"kivo\"\n}");
}

// The file is written only when something changed: a sound file that is
// only read, or written with the values it holds, keeps its own layout.
TEST_F(JsonConfigFile, NothingChangedNothingWritten) {
    // The compact layout is the detector: a rewrite would use the formatted printer and change the
    // text even if the values stayed equal.
    const std::string compact = R"({"brightness":70,"name":"desk","on":true,"gain":0.5})";
    put(kPath, compact);
    JsonConfigStatus free_status = JsonConfigStatusError;
    run([&] {
        JsonConfig* config = json_config_alloc();
        json_config_open(config, kPath);
        int32_t brightness = 0;
        float gain = 0;
        // Both defaults differ from the stored values, so a read that wrongly fell back to them
        // would change the file as well.
        const int32_t brightness_default = 1;
        const float gain_default = 1;
        json_config_read_int(config, "brightness", &brightness, &brightness_default);
        json_config_read_number(config, "gain", &gain, &gain_default);
        // The name is matched without regard to letter case, so this finds "brightness" holding 70
        // and changes nothing. A match by exact case would add a second member.
        json_config_write_int(config, "Brightness", 70);
        json_config_write_str(config, "name", "desk");
        json_config_write_bool(config, "on", true);
        json_config_write_number(config, "gain", 0.5f);
        json_config_delete(config, "absent");
        free_status = json_config_free(config);
    });
    EXPECT_EQ(free_status, JsonConfigStatusOk);
    EXPECT_EQ(get(kPath), compact);
}

TEST_F(JsonConfigFile, WritesReplaceMembersAtTheEndAndDeleteEverySpelling) {
    // The trace: "volume" is taken out and 4 added at the end, both "mode" spellings go and "c" is
    // added, "on" is new, and "gone" is deleted. What was not touched stays in front, which gives
    // brightness, volume, mode, on.
    put(kPath, R"({"volume": 3, "brightness": 70, "mode": "a", "MODE": "b", "gone": 1})");
    int32_t volume = 0;
    JsonConfigStatus free_status = JsonConfigStatusError;
    std::string mode;
    run([&] {
        JsonConfig* config = json_config_alloc();
        json_config_open(config, kPath);
        json_config_write_int(config, "volume", 4);
        // Both spellings go, so the new value is the one found next.
        json_config_write_str(config, "mode", "c");
        json_config_write_bool(config, "on", false);
        json_config_delete(config, "GONE");
        // Reading in the same session shows that writes are visible to later reads at once, before
        // the configuration is freed.
        json_config_read_int(config, "volume", &volume, nullptr);
        ZelkString* text = zelk_string_alloc();
        json_config_read_str(config, "Mode", text, nullptr);
        mode = zelk_string_get_cstr(text);
        zelk_string_free(text);
        free_status = json_config_free(config);
    });
    EXPECT_EQ(free_status, JsonConfigStatusOk);
    EXPECT_EQ(volume, 4);
    EXPECT_EQ(mode, "c");
    EXPECT_EQ(canonical(get(kPath)), R"({"brightness":70,"volume":4,"mode":"c","on":false})");
}

TEST_F(JsonConfigFile, ReadsWithoutDefaultLeaveTheValueAndTheFile) {
    // One value is absent and the other has the wrong type. Both must answer Missing, and with no
    // default to store the file keeps its exact text, including the space after the colon.
    put(kPath, R"({"name": 5})");
    JsonConfigStatus int_status = JsonConfigStatusOk, str_status = JsonConfigStatusOk;
    int32_t value = 1234;
    std::string name;
    run([&] {
        JsonConfig* config = json_config_alloc();
        json_config_open(config, kPath);
        int_status = json_config_read_int(config, "brightness", &value, nullptr);
        ZelkString* text = zelk_string_alloc_set_str("before");
        str_status = json_config_read_str(config, "name", text, nullptr);
        name = zelk_string_get_cstr(text);
        zelk_string_free(text);
        json_config_free(config);
    });
    EXPECT_EQ(int_status, JsonConfigStatusMissing);
    EXPECT_EQ(str_status, JsonConfigStatusMissing);
    EXPECT_EQ(value, 1234);
    EXPECT_EQ(name, "before");
    EXPECT_EQ(get(kPath), R"({"name": 5})");
}

TEST_F(JsonConfigFile, NumbersNarrowToFloatWithinRange) {
    struct Case {
        const char* text;
        float expected;
    };
    // The last two are far outside the range of float, whose largest value is about 3.4e38. They
    // are clamped to the nearest end instead of becoming infinite, and the status stays Ok. The
    // other two are exact in binary, so comparing with == is sound.
    const Case cases[] = {{"0.25", 0.25f}, {"-3", -3.0f}, {"1e300", FLT_MAX}, {"-1e300", -FLT_MAX}};
    for(const Case& c : cases) {
        put(kPath, std::string(R"({"gain": )") + c.text + "}");
        float value = 0;
        JsonConfigStatus status = JsonConfigStatusError;
        run([&] {
            // The fallback 1 is not among the expected values, so a read that used it cannot pass
            // by accident.
            const float fallback = 1;
            status = json_config_read_single_number(kPath, "gain", &value, &fallback);
        });
        EXPECT_EQ(status, JsonConfigStatusOk) << c.text;
        EXPECT_EQ(value, c.expected) << c.text;
    }
}

TEST_F(JsonConfigFile, OneShotFormsRoundTrip) {
    JsonConfigStatus writes[3] = {}, reads[3] = {};
    int32_t brightness = 0;
    float gain = 0;
    std::string url;
    run([&] {
        // Nothing is put on the card first, so this write has to create the file, and it still
        // answers Ok. The two writes after it must keep the members already there, which the final
        // comparison of the whole file proves.
        writes[0] = json_config_write_single_int(kPath, "brightness", -7);
        writes[1] = json_config_write_single_number(kPath, "gain", 0.125f);
        writes[2] = json_config_write_single_str(kPath, "custom_url", "mqtts://example.test:8883");
        const int32_t int_default = 0;
        const float float_default = 0;
        reads[0] = json_config_read_single_int(kPath, "brightness", &brightness, &int_default);
        reads[1] = json_config_read_single_number(kPath, "gain", &gain, &float_default);
        ZelkString* text = zelk_string_alloc();
        reads[2] = json_config_read_single_str(kPath, "custom_url", text, "none");
        url = zelk_string_get_cstr(text);
        zelk_string_free(text);
    });
    for(int i = 0; i < 3; i++) {
        EXPECT_EQ(writes[i], JsonConfigStatusOk) << i;
        EXPECT_EQ(reads[i], JsonConfigStatusOk) << i;
    }
    EXPECT_EQ(brightness, -7);
    EXPECT_EQ(gain, 0.125f);
    EXPECT_EQ(url, "mqtts://example.test:8883");
    EXPECT_EQ(canonical(get(kPath)), R"({"brightness":-7,"gain":0.125,"custom_url":"mqtts://example.test:8883"})");
}

// A folder that does not exist cannot hold the file: reads still hand out
// their defaults, writes say Error, and nothing is left behind.
TEST_F(JsonConfigFile, StorageFailuresGiveErrorAndTheDefault) {
    constexpr const char* kNowhere = "/ext/no_such_folder/config.json";
    // The statuses start at the opposite of what is expected, so a call that did not run cannot
    // pass.
    JsonConfigStatus open_status = JsonConfigStatusOk, read_status = JsonConfigStatusOk,
                     write_status = JsonConfigStatusOk, free_status = JsonConfigStatusError;
    int32_t value = 0;
    std::string text;
    run([&] {
        JsonConfig* config = json_config_alloc();
        // The failed open leaves nothing pending, so the free that follows reports Ok although the
        // folder is missing.
        open_status = json_config_open(config, kNowhere);
        free_status = json_config_free(config);
        const int32_t fallback = 42;
        read_status = json_config_read_single_int(kNowhere, "brightness", &value, &fallback);
        ZelkString* string = zelk_string_alloc();
        json_config_read_single_str(kNowhere, "name", string, "kivo");
        text = zelk_string_get_cstr(string);
        zelk_string_free(string);
        write_status = json_config_write_single_int(kNowhere, "brightness", 1);
    });
    EXPECT_EQ(open_status, JsonConfigStatusError);
    EXPECT_EQ(free_status, JsonConfigStatusOk);  // nothing to write
    EXPECT_EQ(read_status, JsonConfigStatusError);
    EXPECT_EQ(value, 42);
    EXPECT_EQ(text, "kivo");
    EXPECT_EQ(write_status, JsonConfigStatusError);
    EXPECT_FALSE(settings_test::exists(kNowhere));
}

// A file far larger than any settings file is not read into memory; it is
// reported and left as it is.
TEST_F(JsonConfigFile, OversizedFileIsAnErrorAndStaysUntouched) {
    // The text is valid JSON and holds brightness 70. Getting 50 below therefore proves that the
    // file was refused for its size and not parsed.
    std::string big = R"({"brightness": 70, "pad": ")" + std::string(70000, 'x') + "\"}";
    put(kPath, big);
    JsonConfigStatus status = JsonConfigStatusOk;
    int32_t value = 0;
    run([&] {
        const int32_t fallback = 50;
        status = json_config_read_single_int(kPath, "brightness", &value, &fallback);
    });
    EXPECT_EQ(status, JsonConfigStatusError);
    EXPECT_EQ(value, 50);
    // Unlike a missing or broken file, an oversized one does not get the default written back.
    EXPECT_EQ(get(kPath), big);
}

// A reset during a write leaves the card in one of two states: the sibling
// half written with the target intact, or the target half replaced with
// the sibling whole. Either way the next open finds whole values, never the
// defaults.
TEST_F(JsonConfigFile, WriteCutShortAtAnyByteKeepsOldOrNewValues) {
    // The two texts differ in both values, and neither holds the defaults 50 and "kivo", so the
    // result tells which source was used.
    const std::string old_text = "{\n\t\"brightness\":\t20,\n\t\"name\":\t\"old\"\n}";
    const std::string new_text = "{\n\t\"brightness\":\t80,\n\t\"name\":\t\"new\"\n}";
    // The loop stops before the full length, because that would be a finished write. At the last
    // cut just the closing brace is missing, which still makes the text invalid.
    for(size_t cut = 0; cut < new_text.size(); cut++) {
        // Cut while the sibling was written.
        settings_test::remove(kPath);
        put(kPath, old_text);
        put(kTemp, new_text.substr(0, cut));
        Readout out = read_brightness_and_name();
        EXPECT_EQ(out.brightness, 20) << cut;
        EXPECT_EQ(out.name, "old") << cut;
        EXPECT_EQ(get(kPath), old_text) << cut;

        // Cut while the sibling was moved over the target.
        settings_test::remove(kPath);
        // With cut 0 the target is absent rather than empty, as it is between the removal of the
        // old file and the creation of the new one.
        if(cut > 0) put(kPath, new_text.substr(0, cut));
        put(kTemp, new_text);
        out = read_brightness_and_name();
        // Ok and not Missing: a document taken from the sibling counts as a sound file.
        EXPECT_EQ(out.open, JsonConfigStatusOk) << cut;
        EXPECT_EQ(out.brightness, 80) << cut;
        EXPECT_EQ(out.name, "new") << cut;
        EXPECT_EQ(get(kPath), new_text) << cut;
        EXPECT_FALSE(settings_test::exists(kTemp)) << cut;
    }
}

}  // namespace
