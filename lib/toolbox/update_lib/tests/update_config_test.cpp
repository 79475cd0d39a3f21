// Validating a bundle for this device, and the pointer file for the update
// boot stage.
#include "storage_test_support.h"

#include <update_config.h>
#include <zelk_hal_version.h>

#include <zelk/core/log.h>
#include <zelk/core/record.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace {

using storage_test::run_as;

// Manifests must name this target to be accepted; the cases below use 3 and 263 as wrong ones.
constexpr uint8_t kDeviceTarget = 7;
const ZelkHalBuildRecord kBuild = {"c0ffee", "main", false, "1.0.0", "01-01-2026", kDeviceTarget, "", ""};

// Guards s_log, which the handler fills while code under run_as logs and which take_log empties
// from the test body.
std::mutex s_log_mutex;
std::string s_log;
const ZelkLogHandler kLogHandler = {[](const uint8_t* data, size_t size, void*) {
                                        std::lock_guard lock(s_log_mutex);
                                        s_log.append(reinterpret_cast<const char*>(data), size);
                                    },
                                    nullptr};

// The swap leaves s_log empty, so each call returns just what was logged since the previous one.
std::string take_log() {
    std::lock_guard lock(s_log_mutex);
    std::string text;
    text.swap(s_log);
    return text;
}

using storage_test::read_file;
using storage_test::write_file;

// Uses zlib directly, so that the expected checksum does not come from the updater's own code.
uint32_t zlib_crc(const std::string& bytes) {
    return uint32_t(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), uInt(bytes.size())));
}

// Eight digits and the terminator fill the nine bytes exactly. Padding and upper case matter
// because the text is searched for inside a log line.
std::string hex8(uint32_t value) {
    char text[9];
    snprintf(text, sizeof(text), "%08X", value);
    return text;
}

// Provides what a bundle check reads: a running storage service published as a record, and a build
// record with the device target. Debug logging is captured as well, because the tests judge
// messages as well as results.
class UpdateConfigTest : public ::testing::Test {
protected:
    Storage* storage = nullptr;
    void SetUp() override {
        storage = storage_test::start();
        zelk_hal_version_set_build_record(&kBuild);
        Storage* s = storage;
        // The test service is not started through its entry point, so the
        // record that update_config_alloc opens is published here.
        run_as("updater", [s] {
            zelk_record_create(RECORD_STORAGE, s);
            zelk_log_set_level(ZelkLogLevelDebug);
            zelk_log_add_handler(kLogHandler);
        });
        // Drops the lines logged during set-up, so that the first take_log in a test starts from
        // an empty log.
        take_log();
    }
    // The handler and the record go first and the storage service stops last, so the published
    // record does not outlive what it points to.
    void TearDown() override {
        run_as("updater", [] {
            zelk_log_remove_handler(kLogHandler);
            zelk_record_destroy(RECORD_STORAGE);
        });
        zelk_hal_version_set_build_record(nullptr);
        storage_test::stop();
    }
};

// 14 + 3000 = 3014 bytes. The tests both checksum this string and write it out as stage.bin, which
// is why a good manifest matches its file.
const std::string kStage = std::string("stage program ") + std::string(3000, 's');

std::string manifest(const std::string& members) { return "{" + members + "}"; }

// The checksum is a parameter so that a case can pass a wrong one. No test writes resources.tar,
// so a bundle counts as valid without that file being there.
std::string good_members(uint32_t crc) {
    return R"("version":1,"target":7,"updater_stage_crc32":)" + std::to_string(crc) +
           R"(,"updater_stage":"stage.bin","updater_resources":"resources.tar","update_name":"test")";
}

// Loads one small bundle per case and expects both a result code and a log text. Target 263 would
// become 7 if cut to 8 bits (263 - 256), so it must be refused, and the log shows it as 0. The
// oversized case only adds 4000 spaces, which JSON allows after the object, so its length is what
// gets it refused.
TEST_F(UpdateConfigTest, EachRuleRefusesWithItsResultAndLogLine) {
    const uint32_t crc = zlib_crc(kStage);
    struct Case {
        const char* name;
        std::string manifest;  // "<none>": no manifest file
        bool write_stage;
        UpdateConfigValidation result;
        // Needs to appear somewhere in the captured log; other lines may surround it.
        std::string log;
    };
    const std::string dir = "/ext/update/b";
    const std::string path = dir + "/update.json";
    // clang-format off
    const std::vector<Case> cases = {
        {"no manifest", "<none>", true, UpdateConfigValidationManifestPathInvalid,
         "Failed to open manifest '" + path + "'"},
        {"not json", "version=1", true, UpdateConfigValidationManifestInvalid, "Failed to read manifest '" + path + "'"},
        {"empty manifest", "", true, UpdateConfigValidationManifestInvalid, "Failed to read manifest '" + path + "'"},
        {"oversized manifest", manifest(good_members(crc)) + std::string(4000, ' '), true,
         UpdateConfigValidationManifestInvalid, "Failed to read manifest '" + path + "'"},
        {"stage outside the bundle", manifest(R"("version":1,"target":7,"updater_stage":"../../x/stage.bin")"), true,
         UpdateConfigValidationManifestInvalid, "Failed to read manifest '" + path + "'"},
        // The version is checked before the target and the stage.
        {"version 2", manifest(R"("version":2,"target":3)"), false, UpdateConfigValidationOutdatedManifestVersion,
         "Manifest version mismatch: expected 1, got 2"},
        {"no version", manifest(R"("target":7,"updater_stage":"stage.bin")"), true,
         UpdateConfigValidationOutdatedManifestVersion, "Manifest version mismatch: expected 1, got 0"},
        {"other target", manifest(R"("version":1,"target":3,"updater_stage":"stage.bin")"), true,
         UpdateConfigValidationTargetMismatch, "Target mismatch: manifest for '3', device is '7'"},
        {"target beyond 8 bits", manifest(R"("version":1,"target":263,"updater_stage":"stage.bin")"), true,
         UpdateConfigValidationTargetMismatch, "Target mismatch: manifest for '0', device is '7'"},
        {"no stage path", manifest(R"("version":1,"target":7)"), true, UpdateConfigValidationStageMissing,
         "Stage path is empty in manifest"},
        {"no stage file", manifest(good_members(crc)), false, UpdateConfigValidationStageMissing,
         "Failed to open stage file " + dir + "/stage.bin"},
        {"wrong crc", manifest(good_members(crc ^ 1)), true, UpdateConfigValidationStageIntegrityError,
         "Stage " + dir + "/stage.bin CRC mismatch: expected " + hex8(crc ^ 1) + ", got " + hex8(crc)},
        {"valid", manifest(good_members(crc)), true, UpdateConfigValidationOK,
         "Updater stage from manifest: " + dir + "/stage.bin"},
    };
    // clang-format on
    std::vector<UpdateConfigValidation> results;
    std::vector<std::string> logs;
    std::vector<bool> reusable;
    Storage* s = storage;
    for(const Case& c : cases) {
        run_as("updater", [&] {
            // Clears the previous case's files. Without this, "no stage file" would find the
            // stage.bin that "no stage path" wrote just before it.
            storage_simply_remove_recursive(s, "/ext/update");
            storage_simply_mkdir(s, "/ext/update");
            storage_simply_mkdir(s, dir.c_str());
            if(c.manifest != "<none>") write_file(s, path, c.manifest);
            if(c.write_stage) write_file(s, dir + "/stage.bin", kStage);
            UpdateConfig* config = update_config_alloc();
            results.push_back(update_config_load(config, path.c_str()));
            update_config_free(config);
        });
        // Taken after each case, so that a message from one case cannot satisfy the search of
        // another.
        logs.push_back(take_log());
    }
    // The bodies under run_as only collect; the checks run here in the test body, where
    // SCOPED_TRACE adds the case name to a failure.
    for(size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(results[i], cases[i].result) << update_config_validation_get_error_str(results[i]);
        EXPECT_NE(logs[i].find(cases[i].log), std::string::npos) << logs[i];
    }
}

// Names in the manifest are relative to its own folder, and loading joins the two: "stage.bin"
// beside /bkp/recovery/update.json becomes "/bkp/recovery/stage.bin".
TEST_F(UpdateConfigTest, AValidBundleKeepsItsManifestWithFullPaths) {
    const uint32_t crc = zlib_crc(kStage);
    UpdateConfigValidation result = UpdateConfigValidationUnspecifiedError;
    std::vector<std::string> paths;
    std::string name;
    uint32_t manifest_crc = 0;
    Storage* s = storage;
    run_as("updater", [&] {
        // Comes first because the folder and both files below are written under /bkp.
        storage_backup_set_readonly(s, false);
        storage_simply_mkdir(s, "/bkp/recovery");
        write_file(s, "/bkp/recovery/update.json", manifest(good_members(crc)));
        write_file(s, "/bkp/recovery/stage.bin", kStage);
        UpdateConfig* config = update_config_alloc();
        result = update_config_load(config, "/bkp/recovery/update.json");
        const UpdateManifest* m = update_config_get_manifest(config);
        // Steps through the path kinds by enum value, so the order of the expected list follows
        // the enum. The texts are copied into std::string while config is still alive.
        for(int p = UpdateManifestPathStage; p <= UpdateManifestPathDfu; p++)
            paths.push_back(zelk_string_get_cstr(updater_manifest_get_path(m, UpdateManifestPath(p))));
        name = zelk_string_get_cstr(m->update_name);
        manifest_crc = updater_manifest_get_updater_stage_crc32(m);
        update_config_free(config);
    });
    EXPECT_EQ(result, UpdateConfigValidationOK);
    // No co-processor images in this bundle: their paths stay empty.
    EXPECT_EQ(paths, (std::vector<std::string>{"/bkp/recovery/stage.bin", "/bkp/recovery/resources.tar", "", "", ""}));
    EXPECT_EQ(name, "test");
    EXPECT_EQ(manifest_crc, crc);
}

// The table is indexed by the numeric code, so reordering the enum without its texts fails here.
// The codes 11 and -1 lie just outside the range on either side and must give the fallback text.
TEST(UpdateConfigValidationText, EveryValueHasItsText) {
    const char* const texts[] = {"OK",
                                 "Manifest path invalid",
                                 "Manifest folder not found",
                                 "Manifest invalid",
                                 "Stage missing",
                                 "Stage integrity error",
                                 "Manifest pointer create error",
                                 "Manifest pointer check error",
                                 "Target mismatch",
                                 "Outdated manifest version",
                                 "Unspecified error"};
    for(int code = 0; code <= 10; code++)
        EXPECT_STREQ(update_config_validation_get_error_str(UpdateConfigValidation(code)), texts[code]) << code;
    EXPECT_STREQ(update_config_validation_get_error_str(UpdateConfigValidation(11)), "Unknown error code");
    EXPECT_STREQ(update_config_validation_get_error_str(UpdateConfigValidation(-1)), "Unknown error code");
}

TEST_F(UpdateConfigTest, PointerFileHoldsExactlyTheManifestPath) {
    bool first = false, second = false;
    std::string after_first, after_second;
    Storage* s = storage;
    run_as("updater", [&] {
        storage_simply_mkdir(s, "/ext/update");
        storage_simply_mkdir(s, "/ext/update/a-much-longer-folder-name");
        // A pointer is refused when its manifest does not exist, so both manifests are made before
        // the calls. "{}" is enough here, although update_config_load would refuse it for its
        // missing version.
        write_file(s, "/ext/update/a-much-longer-folder-name/update.json", "{}");
        storage_backup_set_readonly(s, false);
        storage_simply_mkdir(s, "/bkp/recovery");
        write_file(s, "/bkp/recovery/update.json", "{}");
        first = update_config_write_pointer_file(s, "/ext/update/a-much-longer-folder-name/update.json");
        after_first = read_file(s, UPDATE_CONFIG_POINTER_FILE_PATH);
        // A shorter path replaces the longer one without leaving its tail.
        second = update_config_write_pointer_file(s, "/bkp/recovery/update.json");
        after_second = read_file(s, UPDATE_CONFIG_POINTER_FILE_PATH);
    });
    EXPECT_TRUE(first);
    EXPECT_EQ(after_first, "/ext/update/a-much-longer-folder-name/update.json");
    EXPECT_TRUE(second);
    EXPECT_EQ(after_second, "/bkp/recovery/update.json");
    EXPECT_NE(take_log().find("Saving '/bkp/recovery/update.json' to pointer file"), std::string::npos);
}

TEST_F(UpdateConfigTest, PointerFileIsKeptWhenTheManifestIsMissingAndNotLeftHalfWritten) {
    // Both flags start as true, the value that fails below, so a call that never ran cannot pass
    // for a refusal.
    bool missing = true, blocked = true;
    std::string kept;
    bool pointer_is_dir = false;
    std::string log_missing, log_blocked;
    Storage* s = storage;
    run_as("updater", [&] {
        write_file(s, "/ext/old.json", "{}");
        // Gives the refused call an earlier pointer that it could spoil; the file must still hold
        // this path afterwards.
        update_config_write_pointer_file(s, "/ext/old.json");
        missing = update_config_write_pointer_file(s, "/ext/update/none/update.json");
        kept = read_file(s, UPDATE_CONFIG_POINTER_FILE_PATH);
    });
    log_missing = take_log();
    run_as("updater", [&] {
        // A folder in the pointer file's place cannot be opened as a file.
        storage_common_remove(s, UPDATE_CONFIG_POINTER_FILE_PATH);
        storage_simply_mkdir(s, UPDATE_CONFIG_POINTER_FILE_PATH);
        blocked = update_config_write_pointer_file(s, "/ext/old.json");
        // Clean-up after a failed open must not remove whatever occupies the path, so the folder
        // has to survive.
        pointer_is_dir = storage_dir_exists(s, UPDATE_CONFIG_POINTER_FILE_PATH);
    });
    log_blocked = take_log();
    EXPECT_FALSE(missing);
    EXPECT_EQ(kept, "/ext/old.json");
    EXPECT_NE(log_missing.find("Manifest path '/ext/update/none/update.json' does not exist"), std::string::npos)
        << log_missing;
    EXPECT_FALSE(blocked);
    EXPECT_TRUE(pointer_is_dir);
    EXPECT_NE(log_blocked.find("Failed to open pointer file /ext/.sys_update.txt for writing: "), std::string::npos)
        << log_blocked;
}

// A full card: the pointer file gets no data, and an empty or cut pointer
// file must not stay behind for the boot stage.
class UpdatePointerOnFullCard : public ::testing::Test {
protected:
    Storage* storage = nullptr;
    // The card has 16 + 2 = 18 MiB in total, of which 16 MiB are set aside as bkp_bytes, so little
    // is left to fill. No storage record is published here, because the test hands the storage
    // pointer to each call itself.
    void SetUp() override {
        storage_test::Card card;
        card.bkp_bytes = 16ull << 20;
        card.total_bytes = card.bkp_bytes + (2ull << 20);
        storage = storage_test::start(card);
        run_as("updater", [] { zelk_log_add_handler(kLogHandler); });
        take_log();
    }
    void TearDown() override {
        run_as("updater", [] { zelk_log_remove_handler(kLogHandler); });
        storage_test::stop();
    }
};

TEST_F(UpdatePointerOnFullCard, AFailedWriteLeavesNoPointerFile) {
    // The flags start at the values that fail the checks, so the body has to change each of them.
    bool written = true, filled = false, pointer_exists = true;
    Storage* s = storage;
    run_as("updater", [&] {
        storage_backup_set_readonly(s, false);
        storage_simply_mkdir(s, "/bkp/recovery");
        // The manifest lies under /bkp and is written before /ext is filled, so the write that
        // meets the full card is that of the pointer file in /ext.
        write_file(s, "/bkp/recovery/update.json", "{}");
        File* file = storage_file_alloc(s);
        storage_file_open(file, "/ext/fill.bin", FSAM_WRITE, FSOM_CREATE_ALWAYS);
        static char block[4096];
        // A count below 4096 ends the loop: the last block no longer fitted whole, or the write
        // failed. That alone does not prove a full card, so the free space is queried afterwards.
        while(storage_file_write(file, block, sizeof(block)) == sizeof(block)) {
        }
        storage_file_free(file);
        // Free space starts at 1, so a query that stores nothing cannot pass for a full card.
        uint64_t total = 0, free_space = 1;
        bool read_only = false;
        storage_common_fs_info(s, "/ext", &total, &free_space, &read_only);
        filled = free_space == 0;
        written = update_config_write_pointer_file(s, "/bkp/recovery/update.json");
        pointer_exists = storage_file_exists(s, UPDATE_CONFIG_POINTER_FILE_PATH);
    });
    // With space left, the pointer write could succeed and the checks below would say nothing
    // about a full card, so the test stops here.
    ASSERT_TRUE(filled);
    EXPECT_FALSE(written);
    EXPECT_FALSE(pointer_exists);
    EXPECT_NE(take_log().find("Failed to write to pointer file /ext/.sys_update.txt: "), std::string::npos);
}

}  // namespace
