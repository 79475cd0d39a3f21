// The download writer on a real storage service: which paths it takes, and
// that the target only ever holds a whole body (the old one until commit).
#include "fetch_file_save.h"

#include "storage_test_support.h"

#include <zelk/core/record.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// The path rule is checked from a table without any service; the writer itself is then driven
// through commit, remove and free on a running storage service, and the files are read back. One
// service is started for the whole suite and its files outlive a single test, so the tests work on
// separate paths. Writer calls are made inside storage_test::run_as.
TEST(FetchFileSavePath, OnlyFilesInsideExtAndBkp) {
    struct Case {
        const char* path;
        bool allowed;
    };
    // The near misses matter most: "/extra" and "/bkpx" begin with the right letters but lack the
    // slash in fifth place, and "/ext/" is exactly 5 characters long where a file needs more.
    const Case cases[] = {
        {"/ext/a.bin", true},
        {"/bkp/recovery/update.json", true},
        {"/ext/dir/sub/file", true},
        {"/ext/..x", true},  // a name that only starts with dots
        {"/data/a.bin", false},
        {"/extra/a.bin", false},
        {"/bkpx/a.bin", false},
        {"/ext", false},
        {"/ext/", false},
        {"/ext/dir/", false},
        {"/ext/../bkp/a.bin", false},
        {"/ext/dir/../../data/a.bin", false},
        {"/ext/./a.bin", false},
        {"/ext/..", false},
        {"//ext/a.bin", false},
        {"ext/a.bin", false},
        {"/EXT/a.bin", false},
        {"/ext/a:b", false},
        {"", false},
    };
    for(const Case& c : cases) EXPECT_EQ(fetch_file_save_path_allowed(c.path), c.allowed) << c.path;
    EXPECT_FALSE(fetch_file_save_path_allowed(nullptr));
}

class FetchFileSaveTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        storage_ = storage_test::start();
        // The writer finds the service through this record, so it must exist before a test
        // allocates one.
        storage_test::run_as("test", [] { zelk_record_create(RECORD_STORAGE, storage_); });
    }
    static void TearDownTestSuite() { storage_test::stop(); }
    // Enters run_as by itself; code already inside run_as calls storage_test::read_file directly.
    static std::string read(const std::string& path) {
        std::string bytes;
        storage_test::run_as("test", [&] { bytes = storage_test::read_file(storage_, path); });
        return bytes;
    }
    static void write(const std::string& path, const std::string& bytes) {
        // A failed ASSERT_TRUE leaves only the lambda: the failure is recorded, but the calling
        // test goes on.
        storage_test::run_as("test", [&] { ASSERT_TRUE(storage_test::write_file(storage_, path, bytes)); });
    }
    static inline Storage* storage_ = nullptr;
};

// Three rounds on one path, each relying on the file the round before left behind.
TEST_F(FetchFileSaveTest, TheTargetChangesOnlyWhenTheWholeBodyIsCommitted) {
    const std::string path = "/ext/downloads/new/file.bin";
    const std::string temp = path + FETCH_FILE_SAVE_TEMP_SUFFIX;
    storage_test::run_as("test", [&] {
        // Missing folders are made.
        FetchFileSave* fs = fetch_file_save_alloc(path.c_str());
        ASSERT_NE(fs, nullptr);
        EXPECT_TRUE(fetch_file_save_write(fs, reinterpret_cast<const uint8_t*>("first"), 5));
        EXPECT_TRUE(fetch_file_save_commit(fs));
        // The first commit marked the writer finished, so this one and the write after it are
        // refused and the target stays "first".
        EXPECT_FALSE(fetch_file_save_commit(fs));
        EXPECT_FALSE(fetch_file_save_write(fs, reinterpret_cast<const uint8_t*>("x"), 1));
        fetch_file_save_free(fs);
    });
    EXPECT_EQ(read(path), "first");
    EXPECT_EQ(read(temp), "<missing>");

    // Half a body, then an error: the old file stays, nothing else is left.
    storage_test::run_as("test", [&] {
        FetchFileSave* fs = fetch_file_save_alloc(path.c_str());
        ASSERT_NE(fs, nullptr);
        EXPECT_TRUE(fetch_file_save_write(fs, reinterpret_cast<const uint8_t*>("sec"), 3));
        // The new bytes are only in the temporary file at this point.
        EXPECT_EQ(storage_test::read_file(storage_, path), "first");
        fetch_file_save_remove(fs);
        fetch_file_save_free(fs);
    });
    EXPECT_EQ(read(path), "first");
    EXPECT_EQ(read(temp), "<missing>");

    // A leftover temporary file from a cut is replaced; freeing commits.
    write(temp, "stale partial body");
    storage_test::run_as("test", [&] {
        FetchFileSave* fs = fetch_file_save_alloc(path.c_str());
        ASSERT_NE(fs, nullptr);
        EXPECT_TRUE(fetch_file_save_write(fs, reinterpret_cast<const uint8_t*>("second"), 6));
        // No commit was called, so the free does it. Had the 18 stale bytes been kept, the result
        // would differ from "second".
        fetch_file_save_free(fs);
    });
    EXPECT_EQ(read(path), "second");
    EXPECT_EQ(read(temp), "<missing>");
}

TEST_F(FetchFileSaveTest, ARefusedPathOrAFolderInTheWayGivesNoWriter) {
    write("/ext/plain", "a file, not a folder");
    storage_test::run_as("test", [&] {
        EXPECT_EQ(fetch_file_save_alloc("/data/file.bin"), nullptr);
        EXPECT_EQ(fetch_file_save_alloc("/ext/../data/file.bin"), nullptr);
        // The path itself is allowed, but its folder cannot be made because a plain file has that
        // name.
        EXPECT_EQ(fetch_file_save_alloc("/ext/plain/file.bin"), nullptr);
    });
    EXPECT_EQ(read("/ext/plain"), "a file, not a folder");
}

}  // namespace
