// The setting provider over a storage service on a test card: defaults for
// missing and refused values, migrations, saves that refuse, writes only
// when the document changed, secrets kept out of the log, and round trips
// through the file.
#include "settings_test_support.h"

#include <toolbox/setting_provider.h>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using settings_test::get;
using settings_test::LogCapture;
using settings_test::put;
using settings_test::run;

constexpr const char* kPath = "/ext/settings/settings.json";

// ---- The settings of a made-up radio service, one field of every type.

enum Band { Band24 = 24, Band5 = 5 };

struct Link {
    bool enabled;
    int port;
};

struct RadioSettings {
    bool autoconnect;
    int retries;
    float gain;
    // Seven characters and the terminator. The size given in kSsid has to match this array.
    char ssid[8];
    // A pointer to a string object, unlike the array above, so it must be allocated before use.
    // Radio below owns it.
    ZelkString* passphrase;
    Band band;
    Link link;
};

bool retries_valid(const SettingProviderSetting*, int value) { return value >= 0 && value <= 10; }
bool gain_valid(const SettingProviderSetting*, float value) { return value >= 0.0f && value <= 1.0f; }
bool ssid_valid(const SettingProviderSetting*, const char* value) { return strchr(value, ' ') == nullptr; }
// Empty is allowed because it is the default; otherwise the length must be 8 to 63. The secrecy
// test uses 64 and 5 characters to miss both ends.
bool passphrase_valid(const SettingProviderSetting*, const ZelkString* value) {
    const size_t size = zelk_string_size(value);
    return size == 0 || (size >= 8 && size <= 63);
}
bool band_serialize(const SettingProviderSetting*, ZelkString* out, const void* value) {
    const Band band = *static_cast<const Band*>(value);
    // A value outside the enumeration has no text, so serializing fails. The save test relies on
    // this when it stores Band(7).
    if(band != Band24 && band != Band5) return false;
    zelk_string_set_str(out, band == Band24 ? "2.4GHz" : "5GHz");
    return true;
}
// A text that is not known leaves the value untouched and returns false. The table of refused
// values expects the default to follow.
bool band_deserialize(const SettingProviderSetting*, void* value, const ZelkString* in) {
    if(zelk_string_equal_str(in, "2.4GHz")) {
        *static_cast<Band*>(value) = Band24;
    } else if(zelk_string_equal_str(in, "5GHz")) {
        *static_cast<Band*>(value) = Band5;
    } else {
        return false;
    }
    return true;
}
// A link that is on needs a port.
bool link_valid(const SettingProviderSetting*, const void* value) {
    const Link* link = static_cast<const Link*>(value);
    // A link that is off may have port 0. The rule needs both members together, so it sits on the
    // structure and not on the port.
    return !link->enabled || link->port != 0;
}

const SettingProviderBoolInterface kAutoconnect = {true};
const SettingProviderIntInterface kRetries = {3, retries_valid};
const SettingProviderFloatInterface kGain = {0.5f, gain_valid};
// The default, the check and the size of the array in bytes, terminator included. A stored text of
// seven characters fits, one of eight is refused.
const SettingProviderStringInterface kSsid = {"kivo", ssid_valid, 8};
const SettingProviderZelkStringInterface kPassphrase = {"", passphrase_valid};
// Kept as a named constant because kBand refers to the default by address and has to find it there
// whenever a default is loaded.
const Band kBandDefault = Band24;
const SettingProviderCustomInterface kBand = {&kBandDefault, band_serialize, band_deserialize, sizeof(Band)};
const SettingProviderBoolInterface kLinkEnabled = {false};
// With no check function, each port number passes on its own. Port 0 can then be refused just by
// link_valid.
const SettingProviderIntInterface kLinkPort = {80, nullptr};
// These offsets count from the start of Link, not of RadioSettings. The structure entry "link" in
// kMembers adds the position of the Link itself.
const SettingProviderSetting kLinkMembers[] = {
    {"enabled", &kLinkEnabled, nullptr, offsetof(Link, enabled), SettingProviderSettingTypeBool, false},
    {"port", &kLinkPort, nullptr, offsetof(Link, port), SettingProviderSettingTypeInt, false},
};
const SettingProviderStructureInterface kLink = {kLinkMembers, 2, link_valid};
// The order of this table is the order in which defaults appear in a new file. The last field is
// true for the passphrase alone and keeps its value out of the log.
const SettingProviderSetting kMembers[] = {
    {"autoconnect", &kAutoconnect, nullptr, offsetof(RadioSettings, autoconnect), SettingProviderSettingTypeBool,
     false},
    {"retries", &kRetries, nullptr, offsetof(RadioSettings, retries), SettingProviderSettingTypeInt, false},
    {"gain", &kGain, nullptr, offsetof(RadioSettings, gain), SettingProviderSettingTypeFloat, false},
    {"ssid", &kSsid, nullptr, offsetof(RadioSettings, ssid), SettingProviderSettingTypeString, false},
    {"passphrase", &kPassphrase, nullptr, offsetof(RadioSettings, passphrase), SettingProviderSettingTypeZelkString,
     true},
    {"band", &kBand, nullptr, offsetof(RadioSettings, band), SettingProviderSettingTypeCustom, false},
    {"link", &kLink, nullptr, offsetof(RadioSettings, link), SettingProviderSettingTypeStructure, false},
};
// The 7 must follow the number of entries in kMembers, as the 2 in kLink follows kLinkMembers. The
// array is passed as a pointer and carries no length.
const SettingProviderStructureInterface kRoot = {kMembers, 7, nullptr};
// The root has no name and offset 0, so its members are the members of "values" and its data
// pointer is the RadioSettings itself.
const SettingProviderSetting kSettings = {nullptr, &kRoot, nullptr, 0, SettingProviderSettingTypeStructure, false};

// The values as one compact JSON text, to compare with a file's "values".
struct Radio {
    // The braces zero the settings, so values that a load did not fill in read as false, 0 and
    // empty instead of random memory.
    RadioSettings s{};
    Radio() { s.passphrase = zelk_string_alloc(); }
    ~Radio() { zelk_string_free(s.passphrase); }
    // A copy would hold the same passphrase pointer, and both destructors would free it.
    Radio(const Radio&) = delete;
    Radio& operator=(const Radio&) = delete;

    std::string describe() const {
        char text[512];
        // The values go in without JSON escaping, so this suits texts without quotes or
        // backslashes. %g prints 0.5 as 0.5, and the result can be parsed again by the tests.
        snprintf(text, sizeof(text),
                 R"({"autoconnect":%s,"retries":%d,"gain":%g,"ssid":"%s","passphrase":"%s","band":%d,)"
                 R"("link":{"enabled":%s,"port":%d}})",
                 s.autoconnect ? "true" : "false", s.retries, double(s.gain), s.ssid,
                 zelk_string_get_cstr(s.passphrase), int(s.band), s.link.enabled ? "true" : "false", s.link.port);
        return text;
    }
};

// The defaults as describe prints them. The text differs from the file form below in the band
// alone: memory holds the number 24, the file the text "2.4GHz".
const std::string kDefaults = R"({"autoconnect":true,"retries":3,"gain":0.5,"ssid":"kivo","passphrase":"","band":24,)"
                              R"("link":{"enabled":false,"port":80}})";
const std::string kDefaultValuesJson =
    R"({"autoconnect":true,"retries":3,"gain":0.5,"ssid":"kivo","passphrase":"","band":"2.4GHz",)"
    R"("link":{"enabled":false,"port":80}})";
// A file with every value valid and none of them the default.
const std::string kStoredValues =
    R"({"autoconnect":false,"retries":7,"gain":0.25,"ssid":"desk","passphrase":"correct horse","band":"5GHz",)"
    R"("link":{"enabled":true,"port":8080}})";
// The same stored values as seen in memory, with band 5 where the file says "5GHz".
const std::string kStored =
    R"({"autoconnect":false,"retries":7,"gain":0.25,"ssid":"desk","passphrase":"correct horse","band":5,)"
    R"("link":{"enabled":true,"port":8080}})";

std::string document(int version, const std::string& values) {
    return R"({"version":)" + std::to_string(version) + R"(,"values":)" + values + "}";
}

std::string compact(const cJSON* item) {
    char* printed = cJSON_PrintUnformatted(item);
    std::string text = printed;
    cJSON_free(printed);
    return text;
}

// The file's version and values, or "<not json>".
struct Stored {
    // Values that no sound file gives, so a document that does not parse or lacks a field fails
    // the comparison.
    int version = -1;
    std::string values = "<not json>";
};

Stored stored() {
    Stored out;
    cJSON* root = cJSON_Parse(get(kPath).c_str());
    if(root == nullptr) return out;
    const cJSON* version = cJSON_GetObjectItem(root, "version");
    const cJSON* values = cJSON_GetObjectItem(root, "values");
    if(cJSON_IsNumber(version)) out.version = version->valueint;
    // The text is copied out here because the items belong to the root and go away with it below.
    if(values != nullptr) out.values = compact(values);
    cJSON_Delete(root);
    return out;
}

struct Session {
    bool close = false;
    bool save = false;
};

// What a service does: alloc, open, load, close, free.
Session load_once(Radio& radio, int version = 1, const SettingProviderMigration* migrations = nullptr,
                  size_t count = 0) {
    // The save result stays false in a session that just loads, so callers look at close alone.
    Session out;
    run([&] {
        SettingProvider* provider = setting_provider_alloc(kPath, version, migrations, count);
        setting_provider_open(provider);
        // The provider gets the description and the base address separately: the offsets in the
        // tables are added to the address of the settings.
        setting_provider_load(provider, &kSettings, &radio.s);
        // The load may have put defaults into the document. Close writes them to the file and
        // reports whether that worked, so it has to come before free.
        out.close = setting_provider_close(provider);
        setting_provider_free(provider);
    });
    return out;
}

Session save_once(const Radio& radio) {
    Session out;
    run([&] {
        SettingProvider* provider = setting_provider_alloc(kPath, 1, nullptr, 0);
        // The document is read from the file again, so the save below compares its values with
        // what is stored and not with an earlier session.
        setting_provider_open(provider);
        out.save = setting_provider_save(provider, &kSettings, &radio.s);
        out.close = setting_provider_close(provider);
        setting_provider_free(provider);
    });
    return out;
}

class SettingProviderFile : public ::testing::Test {
protected:
    settings_test::Card card;
};

TEST_F(SettingProviderFile, NoFileGivesDefaultsAndWritesThemFormatted) {
    LogCapture log;
    Radio radio;
    // The array starts full and without a terminator. Loading the default must write its own
    // terminator, or describe would print past "kivo".
    std::memset(radio.s.ssid, 'x', sizeof(radio.s.ssid));
    const Session session = load_once(radio);
    EXPECT_TRUE(session.close);
    EXPECT_EQ(radio.describe(), kDefaults);
    EXPECT_TRUE(log.has('W', std::string("Failed to open file for read: ") + kPath));
    EXPECT_TRUE(log.has('I', std::string("Resetting settings JSON, file: ") + kPath));
    // The log has its own formats: the float appears with six decimals and the text in quotes. The
    // passphrase and the structure further down are named without a value.
    EXPECT_TRUE(log.has('D', "Loading default for \"retries\": 3"));
    EXPECT_TRUE(log.has('D', "Loading default for \"gain\": 0.500000"));
    EXPECT_TRUE(log.has('D', "Loading default for \"ssid\": \"kivo\""));
    EXPECT_TRUE(log.has('D', "Loading default for \"autoconnect\": true"));
    EXPECT_TRUE(log.has('D', "Loading default for \"band\": 2.4GHz"));
    EXPECT_TRUE(log.has('D', "Loading default for \"link\""));
    EXPECT_TRUE(log.has('D', "Loading default for \"passphrase\""));
    const Stored file = stored();
    EXPECT_EQ(file.version, 1);
    EXPECT_EQ(file.values, kDefaultValuesJson);
    // cJSON's formatted printer: tab-indented, one member per line.
    EXPECT_EQ(get(kPath).rfind("{\n\t\"version\":\t1,\n\t\"values\":\t{\n\t\t\"autoconnect\":\ttrue,\n", 0), 0u);
}

// Each stored problem replaces only its own setting (a refused structure
// combination replaces the whole structure); the rest keeps its values.
TEST_F(SettingProviderFile, RefusedOrMistypedValuesAreReplacedByTheirDefaults) {
    struct Case {
        const char* name;
        const char* member;    // replaces this member of the stored values
        const char* value;     // its stored JSON text, or nullptr to drop it
        const char* log_line;  // the Warn line
        const char* loaded;    // the values loaded: kStored with this member changed
        const char* stored;    // and the file's member afterwards
    };
    // clang-format off
    const Case cases[] = {
        {"bool as number", "autoconnect", "1", "Failed to load \"autoconnect\" as bool...", "\"autoconnect\":true",
         "\"autoconnect\":true"},
        {"int as text", "retries", "\"seven\"", "Failed to load \"retries\" as int...", "\"retries\":3",
         "\"retries\":3"},
        {"int refused", "retries", "11", "Invalid \"retries\" value: 11...", "\"retries\":3", "\"retries\":3"},
        {"int missing", "retries", nullptr, "Failed to load \"retries\" as int...", "\"retries\":3", "\"retries\":3"},
        {"float as bool", "gain", "true", "Failed to load \"gain\" as float...", "\"gain\":0.5", "\"gain\":0.5"},
        {"float refused", "gain", "1.5", "Invalid \"gain\" value: 1.500000...", "\"gain\":0.5", "\"gain\":0.5"},
        {"string longest", "ssid", "\"abcdefg\"", nullptr, "\"ssid\":\"abcdefg\"", "\"ssid\":\"abcdefg\""},
        {"string too long", "ssid", "\"abcdefgh\"", "Invalid \"ssid\" value: abcdefgh...", "\"ssid\":\"kivo\"",
         "\"ssid\":\"kivo\""},
        {"string refused", "ssid", "\"a b\"", "Invalid \"ssid\" value: a b...", "\"ssid\":\"kivo\"",
         "\"ssid\":\"kivo\""},
        {"string as object", "ssid", "{}", "Failed to load \"ssid\" as string...", "\"ssid\":\"kivo\"",
         "\"ssid\":\"kivo\""},
        {"zelk string as number", "passphrase", "8", "Failed to load \"passphrase\" as string...",
         "\"passphrase\":\"\"", "\"passphrase\":\"\""},
        {"custom refused", "band", "\"6GHz\"", "Invalid \"band\" value...", "\"band\":24", "\"band\":\"2.4GHz\""},
        {"custom as number", "band", "5", "Failed to load \"band\" as custom...", "\"band\":24",
         "\"band\":\"2.4GHz\""},
        {"structure as array", "link", "[]", "Failed to load \"link\" as structure...",
         "\"link\":{\"enabled\":false,\"port\":80}", "\"link\":{\"enabled\":false,\"port\":80}"},
        // Each member is valid alone; together they are refused, and even the
        // valid "enabled" goes back to its default.
        {"structure refused", "link", R"({"enabled":true,"port":0})", "Invalid \"link\" value...",
         "\"link\":{\"enabled\":false,\"port\":80}", "\"link\":{\"enabled\":false,\"port\":80}"},
        {"structure member mistyped", "link", R"({"enabled":true,"port":"x"})", "Failed to load \"port\" as int...",
         "\"link\":{\"enabled\":true,\"port\":80}", "\"link\":{\"enabled\":true,\"port\":80}"},
    };
    // clang-format on
    auto with_member = [](const std::string& values, const char* member, const char* replacement) {
        cJSON* root = cJSON_Parse(values.c_str());
        if(root == nullptr) return std::string("<not json>");
        // The old member is dropped and the replacement goes to the end, so the order of members
        // changes. That is harmless, because the changed member and the rest are compared
        // separately. With a null replacement the member is just removed, which is how the rest is
        // obtained.
        cJSON_DeleteItemFromObject(root, member);
        if(replacement != nullptr) {
            cJSON* item = cJSON_Parse(replacement);
            // The root takes over the item, so deleting the root frees both.
            cJSON_AddItemToObject(root, member, item);
        }
        std::string text = compact(root);
        cJSON_Delete(root);
        return text;
    };
    auto member_of = [](const std::string& values, const char* member) {
        cJSON* root = cJSON_Parse(values.c_str());
        if(root == nullptr) return std::string("<not json>");
        // Gives one member in the form that the table uses. For retries 3 that is the name in
        // quotes, a colon and 3.
        std::string text = std::string("\"") + member + "\":" + compact(cJSON_GetObjectItem(root, member));
        cJSON_Delete(root);
        return text;
    };
    for(const Case& c : cases) {
        // Take the row "int refused": the file holds retries 11 and is otherwise sound. The load
        // must give 3, the file must hold 3 afterwards, and the other six members must still be
        // the stored ones in both places.
        put(kPath, document(1, with_member(kStoredValues, c.member, c.value)));
        // A new capture for each row, started after the file is in place, so a line from an
        // earlier row cannot satisfy this one.
        LogCapture log;
        Radio radio;
        load_once(radio);
        const std::string loaded = radio.describe();
        EXPECT_EQ(member_of(loaded, c.member), c.loaded) << c.name;
        // With the tested member removed from both sides, what remains must match exactly. This
        // catches a fallback that resets more than it should.
        EXPECT_EQ(with_member(loaded, c.member, nullptr), with_member(kStored, c.member, nullptr)) << c.name;
        if(c.log_line != nullptr) {
            EXPECT_TRUE(log.has('W', c.log_line)) << c.name << "\n" << log.text();
        } else {
            // The row without a log line has seven characters, which just fit the array. It must
            // load with no warning at all.
            EXPECT_FALSE(log.mentions("[W]")) << c.name << "\n" << log.text();
        }
        const Stored file = stored();
        EXPECT_EQ(member_of(file.values, c.member), c.stored) << c.name;
        EXPECT_EQ(with_member(file.values, c.member, nullptr), with_member(kStoredValues, c.member, nullptr)) << c.name;
    }
}

TEST_F(SettingProviderFile, BrokenDocumentsAreReplacedByDefaults) {
    struct Case {
        const char* name;
        std::string text;
        const char* log_line;  // Warn, with the path appended
    };
    // The last row holds valid values throughout. Its version 2 is above the supported 1, and that
    // alone discards them.
    const Case cases[] = {
        {"not json", R"({"version":1,"values":{"retries":7)", "Missing or invalid JSON root object, file: "},
        {"array", "[]", "Missing or invalid JSON root object, file: "},
        {"version text", R"({"version":"1","values":{}})", "Missing or invalid \"version\" field, file: "},
        {"no version", R"({"values":{"retries":7}})", "Missing or invalid \"version\" field, file: "},
        {"values array", R"({"version":1,"values":[]})", "Missing or invalid \"values\" field, file: "},
        {"no values", R"({"version":1})", "Missing or invalid \"values\" field, file: "},
        {"newer", document(2, kStoredValues), "Stored version: v2 is newer than supported: v1, file: "},
    };
    for(const Case& c : cases) {
        put(kPath, c.text);
        LogCapture log;
        Radio radio;
        // Close reports success because the replacement document was written, not because the old
        // one was accepted.
        EXPECT_TRUE(load_once(radio).close) << c.name;
        EXPECT_TRUE(log.has('W', std::string(c.log_line) + kPath)) << c.name << "\n" << log.text();
        EXPECT_TRUE(log.has('I', std::string("Resetting settings JSON, file: ") + kPath)) << c.name;
        EXPECT_EQ(radio.describe(), kDefaults) << c.name;
        const Stored file = stored();
        EXPECT_EQ(file.version, 1) << c.name;
        EXPECT_EQ(file.values, kDefaultValuesJson) << c.name;
    }
    // An empty file is reset without a warning about the file (each
    // setting still warns that it is missing).
    put(kPath, "");
    LogCapture log;
    Radio radio;
    load_once(radio);
    EXPECT_TRUE(log.has('I', std::string("Resetting settings JSON, file: ") + kPath));
    // The captured log is new here, so these lines can come from the empty file alone.
    for(const char* line : {"Failed to open file", "Failed to read file", "Missing or invalid"}) {
        EXPECT_FALSE(log.mentions(line)) << line;
    }
    EXPECT_EQ(radio.describe(), kDefaults);
    EXPECT_EQ(stored().values, kDefaultValuesJson);
}

// Version 1 called the retry count "tries"; version 2 scaled the gain from
// percent to a fraction; version 3 renamed "values" itself (from "radio").
bool to_v2(SettingProvider* provider) {
    cJSON* values = setting_provider_get_json_values(provider);
    // Detaching hands the item to the caller without freeing it, so its value can go back in under
    // the new name. If "tries" is absent there is nothing to rename, and the step still succeeds.
    cJSON* tries = cJSON_DetachItemFromObject(values, "tries");
    if(tries != nullptr) cJSON_AddItemToObject(values, "retries", tries);
    return true;
}
bool to_v3(SettingProvider* provider) {
    cJSON* gain = cJSON_GetObjectItem(setting_provider_get_json_values(provider), "gain");
    // A missing gain fails this test too, as cJSON_IsNumber accepts null. Returning false makes
    // the provider reset the document.
    if(!cJSON_IsNumber(gain)) return false;
    // Works on the document in place: 25 becomes 0.25, which gain_valid accepts. Left as 25, the
    // value would be refused at load.
    cJSON_SetNumberValue(gain, gain->valuedouble / 100.0);
    return true;
}
bool fails(SettingProvider*) { return false; }

TEST_F(SettingProviderFile, MigrationsRunStepByStepOrTheDocumentIsReset) {
    // The number is the version that a step leads to. The table is deliberately not sorted and has
    // two steps to 2: the first match must win, because running the one that fails would reset the
    // document.
    const SettingProviderMigration steps[] = {{3, to_v3}, {2, to_v2}, {2, fails}};
    // The step to 2 succeeds and the step to 3 does not. The half-migrated document must not
    // survive, so the expected values are the defaults.
    const SettingProviderMigration broken[] = {{2, to_v2}, {3, fails}};
    // There is a step to 3 but none to 2, so a document of version 1 cannot reach it.
    const SettingProviderMigration gap[] = {{3, to_v3}};
    const std::string v1 = R"({"tries":7,"gain":25,"ssid":"desk"})";
    const std::string v2 = R"({"retries":7,"gain":25,"ssid":"desk"})";
    struct Case {
        const char* name;
        std::string text;
        int supported;
        const SettingProviderMigration* table;
        size_t count;
        const char* loaded;                     // retries/gain/ssid
        std::vector<std::string> debug, error;  // expected lines
    };
    // clang-format off
    const Case cases[] = {
        {"two steps, first match in table order", document(1, v1), 3, steps, 3, "7/0.25/desk",
         {"Migrating from: v1 to: v2...", "Migrating from: v2 to: v3..."}, {}},
        {"one step", document(2, v2), 3, steps, 3, "7/0.25/desk", {"Migrating from: v2 to: v3..."}, {}},
        {"up to date", document(3, R"({"retries":7,"gain":0.25,"ssid":"desk"})"), 3, steps, 3, "7/0.25/desk",
         {std::string("Version is up to date: v3, file: ") + kPath}, {}},
        {"no migrations", document(0, v1), 1, nullptr, 0, "3/0.5/kivo", {}, {"Missing migration from: v0 to: v1"}},
        {"gap", document(1, v1), 3, gap, 1, "3/0.5/kivo", {}, {"Missing migration from: v1 to: v2"}},
        {"step fails", document(1, v1), 3, broken, 2, "3/0.5/kivo", {"Migrating from: v2 to: v3..."},
         {std::string("Migration from: v2 to: v3 failed, file: ") + kPath}},
    };
    // clang-format on
    for(const Case& c : cases) {
        put(kPath, c.text);
        LogCapture log;
        Radio radio;
        EXPECT_TRUE(load_once(radio, c.supported, c.table, c.count).close) << c.name;
        char loaded[64];
        // Three values are enough to tell the outcomes apart: 7/0.25/desk after a migration,
        // 3/0.5/kivo after a reset.
        snprintf(loaded, sizeof(loaded), "%d/%g/%s", radio.s.retries, double(radio.s.gain), radio.s.ssid);
        EXPECT_STREQ(loaded, c.loaded) << c.name;
        // Lists the lines that must appear; further lines in the log do not fail the test.
        for(const std::string& line : c.debug) EXPECT_TRUE(log.has('D', line)) << c.name << ": " << line;
        for(const std::string& line : c.error) EXPECT_TRUE(log.has('E', line)) << c.name << ": " << line;
        const Stored file = stored();
        EXPECT_EQ(file.version, c.supported) << c.name;
        // A migrated document keeps its (migrated) values and gains the defaults.
        cJSON* values = cJSON_Parse(file.values.c_str());
        const cJSON* retries = cJSON_GetObjectItem(values, "retries");
        // A missing or mistyped count becomes -1, which cannot equal a loaded one, since
        // retries_valid limits those to 0 to 10.
        EXPECT_EQ(cJSON_IsNumber(retries) ? retries->valueint : -1, radio.s.retries) << c.name;
        EXPECT_EQ(cJSON_GetObjectItem(values, "tries"), nullptr) << c.name;
        cJSON_Delete(values);
    }
}

// A sound file that is loaded, and saved with the values it holds, is not
// rewritten: its own layout survives. A real change rewrites it, keeping
// members that no setting describes.
TEST_F(SettingProviderFile, WritesOnlyWhenSomethingChanged) {
    // Three traits would be lost in a rewrite from the tables: the compact layout, the link's
    // members in reverse order, and a member that no setting describes.
    const std::string values = R"({"autoconnect":false,"retries":7,"gain":0.25,"ssid":"desk",)"
                               R"("passphrase":"correct horse","band":"5GHz","link":{"port":8080,"enabled":true},)"
                               R"("future":"kept"})";
    const std::string file = document(1, values);
    put(kPath, file);
    Radio radio;
    EXPECT_TRUE(load_once(radio).close);
    EXPECT_EQ(radio.describe(), kStored);
    EXPECT_EQ(get(kPath), file);
    // Saving equal values succeeds without marking the document as changed, so the close inside
    // save_once has nothing to write.
    EXPECT_TRUE(save_once(radio).save);
    EXPECT_EQ(get(kPath), file);

    // Two real changes. Clearing the passphrase is valid, as an empty one passes passphrase_valid.
    radio.s.retries = 9;
    zelk_string_set_str(radio.s.passphrase, "");
    const Session session = save_once(radio);
    EXPECT_TRUE(session.save);
    EXPECT_TRUE(session.close);
    // The layout may change now. The checks that follow therefore parse the file instead of
    // comparing its text.
    EXPECT_NE(get(kPath), file);
    const Stored after = stored();
    cJSON* root = cJSON_Parse(after.values.c_str());
    ASSERT_NE(root, nullptr) << after.values;
    EXPECT_EQ(cJSON_GetObjectItem(root, "retries")->valueint, 9);
    EXPECT_STREQ(cJSON_GetObjectItem(root, "passphrase")->valuestring, "");
    EXPECT_STREQ(cJSON_GetObjectItem(root, "future")->valuestring, "kept");
    cJSON_Delete(root);

    // A reset onto a document that holds every default changes nothing.
    const std::string defaults = document(1, kDefaultValuesJson);
    put(kPath, defaults);
    bool reset_close = false;
    run([&] {
        SettingProvider* provider = setting_provider_alloc(kPath, 1, nullptr, 0);
        setting_provider_open(provider);
        // The null data pointer resets the document alone, with no settings in memory to fill.
        setting_provider_reset(provider, &kSettings, nullptr);
        reset_close = setting_provider_close(provider);
        setting_provider_free(provider);
    });
    EXPECT_TRUE(reset_close);
    EXPECT_EQ(get(kPath), defaults);
}

// A refused member anywhere in a structure leaves the whole document as it
// was (earlier members are not stored either), and nothing is written.
TEST_F(SettingProviderFile, RefusedSaveLeavesTheDocumentUnchanged) {
    struct Case {
        const char* name;
        // A plain function pointer is enough, because the lambdas in the table capture nothing and
        // get the settings as an argument.
        void (*spoil)(RadioSettings&);
        const char* log_line;
    };
    // The unterminated text fills all eight bytes, and the log shows exactly eight letters, so the
    // read must stop at the array's size. In the last row the port becomes 0 while the stored link
    // is on, which link_valid refuses.
    const Case cases[] = {
        {"int", [](RadioSettings& s) { s.retries = 12; }, "Invalid \"retries\" save attempt with value: 12"},
        {"float", [](RadioSettings& s) { s.gain = -1.0f; }, "Invalid \"gain\" save attempt with value: -1.000000"},
        {"string refused", [](RadioSettings& s) { strcpy(s.ssid, "a b"); },
         "Invalid \"ssid\" save attempt with value: a b"},
        {"string unterminated", [](RadioSettings& s) { memset(s.ssid, 'z', sizeof(s.ssid)); },
         "Invalid \"ssid\" save attempt with value: zzzzzzzz"},
        {"custom", [](RadioSettings& s) { s.band = Band(7); }, "Invalid \"band\" save attempt"},
        {"structure", [](RadioSettings& s) { s.link.port = 0; }, "Invalid \"link\" save attempt"},
    };
    const std::string file = document(1, kStoredValues);
    for(const Case& c : cases) {
        put(kPath, file);
        Radio radio;
        // Starts from the stored values, so apart from the two changes below there is nothing that
        // a save could store.
        load_once(radio);
        // Earlier members change too, so a partial store would show.
        radio.s.autoconnect = true;
        c.spoil(radio.s);
        // Started after the load, so the warning found below comes from the save.
        LogCapture log;
        const Session session = save_once(radio);
        EXPECT_FALSE(session.save) << c.name;
        // A refused save leaves nothing pending, so the close succeeds without touching the file.
        EXPECT_TRUE(session.close) << c.name;
        EXPECT_TRUE(log.has('W', c.log_line)) << c.name << "\n" << log.text();
        EXPECT_EQ(get(kPath), file) << c.name;
    }
}

// A passphrase, however it is refused, is named in the log but never shown.
TEST_F(SettingProviderFile, SecretValuesNeverReachTheLog) {
    // One character more than the longest accepted passphrase.
    const std::string secret(64, 'k');
    put(kPath, document(1, R"({"passphrase":")" + secret + "\"}"));
    // The same capture stays active through the load and the save, so the two searches at the end
    // cover both refusals.
    LogCapture log;
    Radio radio;
    load_once(radio);
    EXPECT_TRUE(log.has('W', "Invalid \"passphrase\" value..."));
    EXPECT_EQ(zelk_string_get_cstr(radio.s.passphrase), std::string());

    // Five characters, below the minimum of eight, this time refused on the way out.
    zelk_string_set_str(radio.s.passphrase, "short");
    EXPECT_FALSE(save_once(radio).save);
    EXPECT_TRUE(log.has('W', "Invalid \"passphrase\" save attempt"));
    EXPECT_FALSE(log.mentions(secret));
    EXPECT_FALSE(log.mentions("short"));
}

TEST_F(SettingProviderFile, SavedValuesLoadBackAndResetRestoresDefaults) {
    Radio radio;
    load_once(radio);
    radio.s.autoconnect = false;
    // The values sit on the edges of what is accepted: 0 retries, a gain of 1 and an ssid of seven
    // characters.
    radio.s.retries = 0;
    radio.s.gain = 1.0f;
    strcpy(radio.s.ssid, "abcdefg");
    zelk_string_set_str(radio.s.passphrase, "correct horse battery");
    radio.s.band = Band5;
    radio.s.link = {true, 1883};
    const Session session = save_once(radio);
    EXPECT_TRUE(session.save);
    EXPECT_TRUE(session.close);

    // A separate object, so equal descriptions prove that the values went through the file.
    Radio back;
    load_once(back);
    EXPECT_EQ(back.describe(), radio.describe());

    bool closed = false, reclosed = false;
    run([&] {
        SettingProvider* provider = setting_provider_alloc(kPath, 1, nullptr, 0);
        setting_provider_open(provider);
        // With a data pointer given, the defaults go into the document and into the settings in
        // memory. Both are checked below.
        setting_provider_reset(provider, &kSettings, &back.s);
        closed = setting_provider_close(provider);
        // The document stays in memory after close and takes further calls.
        setting_provider_reset(provider, &kMembers[1], nullptr);
        // The member reset just before already held its default, so this close has nothing new to
        // store and still reports success.
        reclosed = setting_provider_close(provider);
        setting_provider_free(provider);
    });
    EXPECT_TRUE(closed);
    EXPECT_TRUE(reclosed);
    EXPECT_EQ(back.describe(), kDefaults);
    EXPECT_EQ(stored().values, kDefaultValuesJson);
}

// The write goes through a sibling file that is moved into place: a reset
// while the target was being replaced leaves the sibling, which the next
// open takes instead of the defaults.
TEST_F(SettingProviderFile, WriteCutShortKeepsTheNewValues) {
    const std::string text = document(1, kStoredValues);
    const std::string temp = std::string(kPath) + ".tmp";
    // No target at all, one byte, half of the text, and all but the closing brace.
    for(size_t cut : {size_t(0), size_t(1), text.size() / 2, text.size() - 1}) {
        settings_test::remove(kPath);
        if(cut > 0) put(kPath, text.substr(0, cut));
        put(temp.c_str(), text);
        Radio radio;
        load_once(radio);
        EXPECT_EQ(radio.describe(), kStored) << cut;
        // The values from the sibling are now in the target itself, so a further open would not
        // depend on the sibling.
        EXPECT_EQ(stored().values, kStoredValues) << cut;
        EXPECT_FALSE(settings_test::exists(temp.c_str())) << cut;
    }
    // A half-written sibling beside a sound target changes nothing.
    put(kPath, text);
    // Twenty bytes end inside the document, so the sibling does not parse and the sound target is
    // used.
    put(temp.c_str(), text.substr(0, 20));
    Radio radio;
    load_once(radio);
    EXPECT_EQ(radio.describe(), kStored);
}

TEST_F(SettingProviderFile, CloseReportsAFailedWrite) {
    constexpr const char* kNowhere = "/ext/no_such_folder/settings.json";
    LogCapture log;
    // Both start at the opposite of the expected result.
    bool first = true, second = false;
    run([&] {
        SettingProvider* provider = setting_provider_alloc(kNowhere, 1, nullptr, 0);
        setting_provider_open(provider);
        // No load or save took place, so the pending change comes from open, which replaced the
        // document it could not read. Writing it fails because the folder does not exist.
        first = setting_provider_close(provider);
        // The pending mark is cleared even when the write failed.
        second = setting_provider_close(provider);
        setting_provider_free(provider);
    });
    EXPECT_FALSE(first);
    EXPECT_TRUE(second);
    EXPECT_TRUE(log.has('E', std::string("Failed to open file for write: ") + kNowhere)) << log.text();
}

}  // namespace
