// Reading "update.json": members, defaults, numbers at their limits, paths
// that try to leave the bundle, prefixing and reading from a file.
#include "runtime_test_support.h"
#include "storage_test_support.h"

#include <update_manifest.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A plain copy of the manifest's values. The manifest is freed inside the task while the checks
// run after it, so nothing here may point into the manifest.
struct Fields {
    bool parsed = false;
    uint32_t version = 0, crc = 0;
    unsigned target = 0;
    std::vector<std::string> paths;  // in UpdateManifestPath order
    std::string name;
};

// Goes through the public getters, so they are tested along with the parser; the name has no
// getter and is read from the struct. `parsed` is only passed along.
Fields fields_of(const UpdateManifest* m, bool parsed) {
    Fields f;
    f.parsed = parsed;
    f.version = updater_manifest_get_version(m);
    f.crc = updater_manifest_get_updater_stage_crc32(m);
    f.target = updater_manifest_get_target(m);
    // Relies on the path values running from 0 to 4 without a gap, so that `paths` gets five
    // entries and can be indexed by UpdateManifestPath.
    for(int p = UpdateManifestPathStage; p <= UpdateManifestPathDfu; p++)
        f.paths.push_back(zelk_string_get_cstr(updater_manifest_get_path(m, UpdateManifestPath(p))));
    f.name = zelk_string_get_cstr(m->update_name);
    return f;
}

// Parses `json` into a manifest that already holds a full earlier manifest,
// so that a refused text shows whether it left the manifest alone.
Fields parse(const std::string& json) {
    // None of these values is 0 or "", so a refused text (1, 9, 5, "old.bin" and "old" remain) can
    // be told from one that was accepted and set everything to its default.
    static const std::string earlier =
        R"({"version":1,"target":9,"updater_stage_crc32":5,"updater_stage":"old.bin","update_name":"old"})";
    Fields f;
    kernel_test::run_in_task([&] {
        UpdateManifest* m = updater_manifest_alloc();
        updater_manifest_init_from_memory(m, earlier.data(), earlier.size());
        // Second parse into the same object. An accepted text overwrites every field, so nothing
        // of the earlier manifest may show in the result; only a refused one leaves it visible.
        bool parsed = updater_manifest_init_from_memory(m, json.data(), json.size());
        f = fields_of(m, parsed);
        updater_manifest_free(m);
    });
    return f;
}

class UpdateManifestTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { runtime_test::start(); }
};

TEST_F(UpdateManifestTest, EveryMemberIsRead) {
    // The CRC is the largest 32-bit value. JSON numbers pass through a double, which holds it
    // exactly, so it must come back as 0xFFFFFFFF.
    Fields f = parse(R"({"version":1,"target":7,"updater_stage_crc32":4294967295,
        "updater_stage":"stage.bin","updater_resources":"res/resources.tar",
        "updater_sil_fw":"sil/fw.rps","updater_sil_radio_fw":"sil/radio.rps",
        "updater_dfu":"fw.dfu","update_name":"2.4.1 release"})");
    EXPECT_TRUE(f.parsed);
    EXPECT_EQ(f.version, 1u);
    EXPECT_EQ(f.target, 7u);
    EXPECT_EQ(f.crc, 0xFFFFFFFFu);
    EXPECT_EQ(f.paths,
              (std::vector<std::string>{"stage.bin", "res/resources.tar", "sil/fw.rps", "sil/radio.rps", "fw.dfu"}));
    EXPECT_EQ(f.name, "2.4.1 release");
}

TEST_F(UpdateManifestTest, MissingWrongTypedAndOutOfRangeMembersReadAsZeroOrEmpty) {
    // The numbers in "too large" would look valid if they wrapped: 4294967297 would become version
    // 1 and 263 would become target 7 (263 - 256). They must read as 0 instead. "largest" holds
    // the last values that still fit, and 1e999 overflows a double to infinity, which fails the
    // range check.
    struct Case {
        const char* name;
        const char* json;
        uint32_t version, crc;
        unsigned target;
        const char* stage;
    };
    // clang-format off
    const Case cases[] = {
        {"empty object", "{}", 0, 0, 0, ""},
        {"not an object", "[1,2,3]", 0, 0, 0, ""},
        {"wrong types", R"({"version":"1","target":true,"updater_stage_crc32":null,"updater_stage":5})", 0, 0, 0, ""},
        {"names are case-sensitive", R"({"Version":1,"TARGET":7,"Updater_Stage":"s"})", 0, 0, 0, ""},
        {"negative", R"({"version":-1,"target":-7,"updater_stage_crc32":-1,"updater_stage":"s"})", 0, 0, 0, "s"},
        {"fractional", R"({"version":1.5,"target":7.25,"updater_stage_crc32":3.5})", 0, 0, 0, ""},
        {"too large", R"({"version":4294967297,"target":263,"updater_stage_crc32":4294967296})", 0, 0, 0, ""},
        {"largest", R"({"version":4294967295,"target":255,"updater_stage_crc32":4294967295})", 0xFFFFFFFFu,
         0xFFFFFFFFu, 255, ""},
        {"exponent", R"({"version":1e0,"target":7E0,"updater_stage_crc32":1e3})", 1, 1000, 7, ""},
        {"huge exponent", R"({"version":1e999,"updater_stage_crc32":-1e999})", 0, 0, 0, ""},
    };
    // clang-format on
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fields f = parse(c.json);
        // A bad member does not refuse the text; even an array at the top is accepted and yields
        // only defaults. Rejecting version 0 is left to update_config_load.
        EXPECT_TRUE(f.parsed);
        EXPECT_EQ(f.version, c.version);
        EXPECT_EQ(f.crc, c.crc);
        EXPECT_EQ(f.target, c.target);
        EXPECT_EQ(f.paths[UpdateManifestPathStage], c.stage);
        EXPECT_EQ(f.paths[UpdateManifestPath917], "");
        // No case has an update_name, so an empty name shows that the earlier "old" was
        // overwritten and not kept.
        EXPECT_EQ(f.name, "");
    }
}

TEST_F(UpdateManifestTest, RefusedTextsLeaveTheManifestAsItWas) {
    // The first five texts fail as JSON. The others are valid JSON and fail the path check, one
    // for each of the five paths, with ".." at the start, in the middle, alone, between
    // backslashes (written doubled as JSON escapes) and after a leading slash.
    const char* const cases[] = {
        "",
        "   ",
        "not json",
        R"({"version":1,)",
        R"({"version":1,"updater_stage":"stage.bin")",
        // Paths that climb out of the bundle's folder.
        R"({"version":1,"updater_stage":"../stage.bin"})",
        R"({"version":1,"updater_resources":"res/../../../bkp/x.tar"})",
        R"({"version":1,"updater_sil_fw":".."})",
        R"({"version":1,"updater_sil_radio_fw":"a\\..\\..\\b"})",
        R"({"version":1,"updater_dfu":"/../x.dfu"})",
    };
    for(const char* json : cases) {
        SCOPED_TRACE(json);
        Fields f = parse(json);
        EXPECT_FALSE(f.parsed);
        // These are the values of the earlier manifest in parse(). They survive because the fields
        // are written only after the whole text has been accepted.
        EXPECT_EQ(f.version, 1u);
        EXPECT_EQ(f.target, 9u);
        EXPECT_EQ(f.crc, 5u);
        EXPECT_EQ(f.paths[UpdateManifestPathStage], "old.bin");
        EXPECT_EQ(f.name, "old");
    }
}

TEST_F(UpdateManifestTest, DotsThatAreNotAParentSegmentAreKept) {
    // A segment is refused only when it is exactly "..", so names that merely contain dots, and
    // the single ".", pass unchanged. The name may start with "../" because it is not a path and
    // is left out of the check.
    Fields f = parse(R"({"updater_stage":"..stage.bin","updater_resources":"a..b/c...d/./e",
        "updater_dfu":"x/..y","update_name":"../not a path"})");
    EXPECT_TRUE(f.parsed);
    EXPECT_EQ(f.paths[UpdateManifestPathStage], "..stage.bin");
    EXPECT_EQ(f.paths[UpdateManifestPathResources], "a..b/c...d/./e");
    EXPECT_EQ(f.paths[UpdateManifestPathDfu], "x/..y");
    EXPECT_EQ(f.name, "../not a path");
}

TEST_F(UpdateManifestTest, OnlyTheGivenSizeIsRead) {
    // The object ends inside the size; the text after it is not parsed.
    const std::string text = R"({"version":1,"updater_stage":"s.bin"})";
    Fields f;
    kernel_test::run_in_task([&] {
        std::string padded = text + R"(,"target":7})";
        UpdateManifest* m = updater_manifest_alloc();
        // Passes the size of `text`, not of `padded`, so the byte after the counted range is a
        // comma and not a terminator. The parser has to stop by the count alone.
        bool parsed = updater_manifest_init_from_memory(m, padded.data(), text.size());
        f = fields_of(m, parsed);
        updater_manifest_free(m);
    });
    EXPECT_TRUE(f.parsed);
    EXPECT_EQ(f.target, 0u);
    EXPECT_EQ(f.paths[UpdateManifestPathStage], "s.bin");
}

TEST_F(UpdateManifestTest, PrefixJoinsNonEmptyPathsOnlyAndOtherPathValuesAreNull) {
    Fields f;
    bool null_for_other = false;
    kernel_test::run_in_task([&] {
        // The resources path has a slash at both ends: joining must not double the first one, and
        // it drops the last, giving "/ext/update/staging/res/r.tar". The empty dfu path must stay
        // empty and not turn into the folder itself.
        const std::string json =
            R"({"updater_stage":"stage.bin","updater_resources":"/res/r.tar/","updater_dfu":"","update_name":"n"})";
        UpdateManifest* m = updater_manifest_alloc();
        updater_manifest_init_from_memory(m, json.data(), json.size());
        updater_manifest_prefix_paths(m, "/ext/update/staging/");
        f = fields_of(m, true);
        // 5 is the first value after UpdateManifestPathDfu. As a text index it would select the
        // update name, so the getter has to refuse it before the lookup.
        null_for_other = updater_manifest_get_path(m, UpdateManifestPath(5)) == nullptr;
        updater_manifest_free(m);
    });
    EXPECT_EQ(f.paths,
              (std::vector<std::string>{"/ext/update/staging/stage.bin", "/ext/update/staging/res/r.tar", "", "", ""}));
    EXPECT_EQ(f.name, "n");
    EXPECT_TRUE(null_for_other);
}

class UpdateManifestFile : public ::testing::Test {
protected:
    Storage* storage = nullptr;
    // Runs before each test, with TearDown after it, so the storage pointer is valid for one test
    // only.
    void SetUp() override { storage = storage_test::start(); }
    void TearDown() override { storage_test::stop(); }
};

TEST_F(UpdateManifestFile, ReadsWholeFilesUpToTheBootStageLimit) {
    const std::string body = R"({"version":1,"updater_stage":"s.bin"})";
    // `bytes` is the whole file content. The two middle sizes are UPDATE_MANIFEST_MAX_SIZE and one
    // more, which pins the limit as inclusive; "large" adds a megabyte of spaces.
    struct Case {
        const char* name;
        std::string bytes;
        bool parsed;
    };
    // White space pads a valid manifest to the sizes around the limit.
    const std::vector<Case> cases = {
        {"empty", "", false},
        {"small", body, true},
        {"at the limit", body + std::string(UPDATE_MANIFEST_MAX_SIZE - body.size(), ' '), true},
        {"one past the limit", body + std::string(UPDATE_MANIFEST_MAX_SIZE + 1 - body.size(), ' '), false},
        {"large", body + std::string(1 << 20, ' '), false},
        {"not json", "version: 1", false},
    };
    // Results are collected inside the task and compared after it, one entry per case in the same
    // order.
    std::vector<bool> parsed;
    std::vector<std::string> stage;
    Storage* s = storage;
    storage_test::run_as("updater", [&] {
        File* file = storage_file_alloc(s);
        UpdateManifest* m = updater_manifest_alloc();
        for(const Case& c : cases) {
            // Creating always empties the file first. Otherwise the short "not json" text would be
            // followed by the tail of the megabyte written by the case before it.
            storage_file_open(file, "/ext/update.json", FSAM_WRITE, FSOM_CREATE_ALWAYS);
            storage_file_write(file, c.bytes.data(), c.bytes.size());
            storage_file_close(file);
            // One manifest serves all the cases and a refused file leaves it untouched. Without
            // this reset, "one past the limit" would still show the "s.bin" that "at the limit"
            // read.
            zelk_string_reset(m->updater_stage);
            storage_file_open(file, "/ext/update.json", FSAM_READ, FSOM_OPEN_EXISTING);
            parsed.push_back(updater_manifest_init_from_file(m, file));
            storage_file_close(file);
            stage.push_back(zelk_string_get_cstr(m->updater_stage));
        }
        updater_manifest_free(m);
        storage_file_free(file);
    });
    for(size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(parsed[i], cases[i].parsed);
        EXPECT_EQ(stage[i], cases[i].parsed ? "s.bin" : "");
    }
}

}  // namespace
