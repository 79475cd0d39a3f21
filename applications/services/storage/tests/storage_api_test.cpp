// The client's composite calls: chunked transfers, seeks, directory reads,
// copy, rename, recursive remove, the "simply" variants and free names.
#include "storage_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using storage_test::run_as;

// gtest builds a new fixture for each test, so the handle is valid between SetUp and TearDown and
// no test inherits another's. The tests store results in locals inside run_as and check them after
// it, so they count on the body having finished by then.
class StorageApi : public ::testing::Test {
protected:
    Storage* storage = nullptr;
    void SetUp() override { storage = storage_test::start(); }
    void TearDown() override { storage_test::stop(); }
};

// Writes text as the whole content of path. Errors are not reported: a failed open shows up later,
// when the test reads the path back. There is no close either, so callers that reopen the path
// count on storage_file_free to end the open.
void put(Storage* s, const char* path, const std::string& text) {
    File* file = storage_file_alloc(s);
    storage_file_open(file, path, FSAM_WRITE, FSOM_CREATE_ALWAYS);
    storage_file_write(file, text.data(), text.size());
    storage_file_free(file);
}

// Reads a whole file in one call. A file that cannot be opened gives "<missing>", which keeps it
// apart from an existing empty file, whose result is "".
std::string get(Storage* s, const char* path) {
    File* file = storage_file_alloc(s);
    std::string text = "<missing>";
    if(storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        text.assign(size_t(storage_file_size(file)), '\0');
        // The buffer is sized from the file first and then cut to the count really read, so a
        // short read gives a shorter text and not one padded with zero bytes.
        text.resize(storage_file_read(file, text.data(), text.size()));
    }
    storage_file_free(file);
    return text;
}

TEST_F(StorageApi, LargeTransfersAreSplitAndComeBackWhole) {
    static std::vector<uint8_t> data(200000);
    // The i * 7 part repeats every 256 bytes; i >> 9 adds one more for each 512-byte block. Byte 0
    // is 0 and byte 512 is 3584 + 1, which is 1 as a byte, so neighbouring blocks differ and a
    // chunk repeated or swapped with its neighbour fails the comparison.
    for(size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 7 + (i >> 9));
    size_t written = 0, read = 0, short_read = 0;
    bool same = false, eof = false;
    Storage* s = storage;
    run_as("shell", [&] {
        File* file = storage_file_alloc(s);
        storage_file_open(file, "/ext/big.bin", FSAM_WRITE, FSOM_CREATE_ALWAYS);
        written = storage_file_write(file, data.data(), data.size());
        storage_file_close(file);
        std::vector<uint8_t> back(data.size() + 100);
        storage_file_open(file, "/ext/big.bin", FSAM_READ, FSOM_OPEN_EXISTING);
        // Asking for more than there is ends at the end with the partial total.
        read = storage_file_read(file, back.data(), back.size());
        eof = storage_file_eof(file);
        short_read = storage_file_read(file, back.data(), 10);
        // Drops the spare bytes behind the data, since the vector comparison below also compares
        // lengths.
        back.resize(read);
        same = back == data;
        storage_file_free(file);
    });
    EXPECT_EQ(written, data.size());
    EXPECT_EQ(read, data.size());
    EXPECT_TRUE(same);
    EXPECT_TRUE(eof);
    EXPECT_EQ(short_read, 0u);
}

TEST_F(StorageApi, OpenModesSeeksAndTruncate) {
    std::string appended, truncated;
    uint64_t after_forward = 0, after_absolute = 0;
    FS_Error create_new = FSE_OK;
    Storage* s = storage;
    run_as("shell", [&] {
        File* file = storage_file_alloc(s);
        // Append creates a missing file and writes at the end.
        storage_file_open(file, "/ext/log.txt", FSAM_WRITE, FSOM_OPEN_APPEND);
        storage_file_write(file, "one", 3);
        storage_file_close(file);
        storage_file_open(file, "/ext/log.txt", FSAM_WRITE, FSOM_OPEN_APPEND);
        storage_file_write(file, "two", 3);
        storage_file_close(file);
        appended = get(s, "/ext/log.txt");

        // The file now holds the six bytes "onetwo". Starting the relative seek from 4 makes its
        // result 5, which a seek that wrongly counted from the start would report as 1.
        storage_file_open(file, "/ext/log.txt", FSAM_READ_WRITE, FSOM_OPEN_EXISTING);
        storage_file_seek(file, 4, true);
        storage_file_seek(file, 1, false);  // relative seeks only go forward
        after_forward = storage_file_tell(file);
        storage_file_seek(file, 2, true);
        after_absolute = storage_file_tell(file);
        // Truncation cuts at the current position, not at a given size: with the position at 2,
        // "onetwo" becomes "on". The absolute seek back to 2 therefore has to come first.
        storage_file_truncate(file);
        storage_file_close(file);
        truncated = get(s, "/ext/log.txt");

        storage_file_open(file, "/ext/log.txt", FSAM_WRITE, FSOM_CREATE_NEW);
        // The error belongs to the file object, so it is read after the refused open and before
        // the object is freed. The file exists from the steps above, hence FSE_EXIST.
        create_new = storage_file_get_error(file);
        storage_file_free(file);
    });
    EXPECT_EQ(appended, "onetwo");
    EXPECT_EQ(after_forward, 5u);
    EXPECT_EQ(after_absolute, 2u);
    EXPECT_EQ(truncated, "on");
    EXPECT_EQ(create_new, FSE_EXIST);
}

TEST_F(StorageApi, DirectoryReadsEndWithNotExistAndRewind) {
    std::vector<std::string> names, again;
    FS_Error end = FSE_OK, remove_full = FSE_OK;
    std::string cut;
    bool dir_flag = false;
    uint64_t size = 0;
    Storage* s = storage;
    run_as("shell", [&] {
        storage_common_mkdir(s, "/ext/d");
        put(s, "/ext/d/longer_name.txt", "12345");
        storage_common_mkdir(s, "/ext/d/sub");
        File* dir = storage_file_alloc(s);
        storage_dir_open(dir, "/ext/d");
        char name[64];
        FileInfo info;
        // A false return ends the listing both at the end and on failure, and the error tells the
        // two apart: FSE_NOT_EXIST is the normal end. The expected order is that of creation, the
        // file before the folder.
        while(storage_dir_read(dir, &info, name, sizeof(name))) {
            names.push_back(name);
            if(names.back() == "sub") dir_flag = file_info_is_dir(&info);
            if(names.back() == "longer_name.txt") size = info.size;
        }
        // Taken before the rewind and the next read, which may set a new error on the same object.
        end = storage_file_get_error(dir);
        storage_dir_rewind(dir);
        // A 5-byte buffer takes the first four characters.
        char small[5];
        storage_dir_read(dir, nullptr, small, sizeof(small));
        cut = small;
        storage_file_free(dir);
        // The directory object is freed first, so the refusal comes from the folder's contents and
        // not from an open handle. A plain remove does not descend into a folder that still has
        // entries.
        remove_full = storage_common_remove(s, "/ext/d");
    });
    EXPECT_EQ(names, (std::vector<std::string>{"longer_name.txt", "sub"}));
    EXPECT_EQ(end, FSE_NOT_EXIST);
    EXPECT_TRUE(dir_flag);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(cut, "long");
    EXPECT_EQ(remove_full, FSE_DENIED);
}

TEST_F(StorageApi, CopyTakesFilesAndTreesButNeverOverwritesOrCopiesIntoItself) {
    // Each result starts at a value its check rejects, FSE_INTERNAL where success is expected and
    // FSE_OK where a refusal is, so a step that did not run cannot pass.
    FS_Error tree = FSE_INTERNAL, onto_file = FSE_OK, into_itself = FSE_OK, into_itself_case = FSE_OK, missing = FSE_OK;
    std::string a, b, kept;
    bool self_copy_made = true;
    Storage* s = storage;
    run_as("shell", [&] {
        storage_common_mkdir(s, "/ext/src");
        storage_common_mkdir(s, "/ext/src/inner");
        put(s, "/ext/src/a.txt", "alpha");
        put(s, "/ext/src/inner/b.txt", "beta");
        tree = storage_common_copy(s, "/ext/src", "/ext/dst");
        a = get(s, "/ext/dst/a.txt");
        b = get(s, "/ext/dst/inner/b.txt");
        put(s, "/ext/exists.txt", "old");
        // An existing target makes the copy fail with FSE_EXIST. Reading the target back shows
        // that it was not emptied before the refusal: it must still hold "old".
        onto_file = storage_common_copy(s, "/ext/src/a.txt", "/ext/exists.txt");
        kept = get(s, "/ext/exists.txt");
        into_itself = storage_common_copy(s, "/ext/src", "/ext/src/inner/copy");
        // A plain text prefix test would miss this one: the source ends in a slash and the target
        // spells the folder in capitals. The check has to treat both spellings as one folder, or
        // the copy would keep finding its own output.
        into_itself_case = storage_common_copy(s, "/ext/src/", "/ext/SRC/copy");
        // The error alone would not show a target folder made before the refusal, so both places
        // where a copy could have started are looked at.
        self_copy_made = storage_common_exists(s, "/ext/src/inner/copy") || storage_common_exists(s, "/ext/src/copy");
        missing = storage_common_copy(s, "/ext/none", "/ext/x");
    });
    EXPECT_EQ(tree, FSE_OK);
    EXPECT_EQ(a, "alpha");
    EXPECT_EQ(b, "beta");
    EXPECT_EQ(onto_file, FSE_EXIST);
    EXPECT_EQ(kept, "old");
    EXPECT_EQ(into_itself, FSE_INVALID_NAME);
    EXPECT_EQ(into_itself_case, FSE_INVALID_NAME);
    EXPECT_FALSE(self_copy_made);
    EXPECT_EQ(missing, FSE_NOT_EXIST);
}

TEST_F(StorageApi, RenameMovesAndRefusesWhatCannotWork) {
    std::vector<FS_Error> errors;
    std::string moved, same_case, onto;
    bool old_gone = false, dir_moved = false;
    Storage* s = storage;
    run_as("shell", [&] {
        put(s, "/ext/a.txt", "A");
        errors.push_back(storage_common_rename(s, "/ext/a.txt", "/ext/b.txt"));
        moved = get(s, "/ext/b.txt");
        old_gone = !storage_common_exists(s, "/ext/a.txt");
        // The same file under another spelling: nothing to do.
        errors.push_back(storage_common_rename(s, "/ext/b.txt", "/ext/B.TXT"));
        // Source and target are one file here. A rename that cleared an existing target first
        // would delete its own source, and this read would then not give "A".
        same_case = get(s, "/ext/b.txt");
        put(s, "/ext/c.txt", "C");
        // Unlike copy and move, rename replaces an existing file: b.txt holds "A" before and "C"
        // after.
        errors.push_back(storage_common_rename(s, "/ext/c.txt", "/ext/b.txt"));
        onto = get(s, "/ext/b.txt");
        errors.push_back(storage_common_rename(s, "/ext/missing", "/ext/m2"));
        storage_common_mkdir(s, "/ext/dir");
        put(s, "/ext/dir/f", "f");
        // A second spelling is accepted for a file but refused for a folder, with
        // FSE_INVALID_NAME. The same error answers a missing source, a target inside the source
        // and a folder renamed onto a file.
        errors.push_back(storage_common_rename(s, "/ext/dir", "/ext/DIR"));
        errors.push_back(storage_common_rename(s, "/ext/dir", "/ext/dir/sub"));
        errors.push_back(storage_common_rename(s, "/ext/dir", "/ext/b.txt"));
        // Comes last because it succeeds and takes "/ext/dir" away. It also shows that the three
        // refusals before it left the folder and its file in place.
        errors.push_back(storage_common_rename(s, "/ext/dir", "/ext/moved"));
        dir_moved = get(s, "/ext/moved/f") == "f" && !storage_common_exists(s, "/ext/dir");
    });
    EXPECT_EQ(errors, (std::vector<FS_Error>{FSE_OK, FSE_OK, FSE_OK, FSE_INVALID_NAME, FSE_INVALID_NAME,
                                             FSE_INVALID_NAME, FSE_INVALID_NAME, FSE_OK}));
    EXPECT_EQ(moved, "A");
    EXPECT_TRUE(old_gone);
    EXPECT_EQ(same_case, "A");
    EXPECT_EQ(onto, "C");
    EXPECT_TRUE(dir_moved);
}

TEST_F(StorageApi, MoveGivesAClosedFileAFreeNameOnItsVolumeAndRefusesTheRest) {
    std::vector<FS_Error> errors;
    std::string moved, kept, held_kept;
    bool old_gone = false;
    Storage* s = storage;
    run_as("shell", [&] {
        storage_common_mkdir(s, "/ext/from");
        storage_common_mkdir(s, "/ext/to");
        put(s, "/ext/from/a.part", "the content");
        errors.push_back(storage_common_move(s, "/ext/from/a.part", "/ext/to/a.txt"));
        moved = get(s, "/ext/to/a.txt");
        old_gone = !storage_common_exists(s, "/ext/from/a.part");
        put(s, "/ext/from/b.part", "other");
        errors.push_back(storage_common_move(s, "/ext/from/b.part", "/ext/to/a.txt"));  // taken
        kept = get(s, "/ext/to/a.txt");
        errors.push_back(storage_common_move(s, "/ext/from", "/ext/folder"));         // a folder
        errors.push_back(storage_common_move(s, "/ext/from/b.part", "/bkp/b.part"));  // another volume
        errors.push_back(storage_common_move(s, "/ext/none", "/ext/to/none"));
        // Either path open: refused, nothing moves.
        File* held = storage_file_alloc(s);
        storage_file_open(held, "/ext/from/b.part", FSAM_READ, FSOM_OPEN_EXISTING);
        errors.push_back(storage_common_move(s, "/ext/from/b.part", "/ext/to/b.txt"));
        storage_file_free(held);
        held = storage_file_alloc(s);
        storage_file_open(held, "/ext/to/c.txt", FSAM_WRITE, FSOM_CREATE_ALWAYS);
        // The target is both taken and open at this point. The expected answer is FSE_ALREADY_OPEN
        // and not FSE_EXIST, so the open check has to win over the name check.
        errors.push_back(storage_common_move(s, "/ext/from/b.part", "/ext/to/c.txt"));
        storage_file_free(held);
        // By now b.part has been the source of four refused moves: a taken name, another volume,
        // an open source and an open target. Its content must have outlived them all.
        held_kept = get(s, "/ext/from/b.part");
    });
    EXPECT_EQ(errors, (std::vector<FS_Error>{FSE_OK, FSE_EXIST, FSE_INVALID_PARAMETER, FSE_INVALID_PARAMETER,
                                             FSE_NOT_EXIST, FSE_ALREADY_OPEN, FSE_ALREADY_OPEN}));
    EXPECT_EQ(moved, "the content");
    EXPECT_TRUE(old_gone);
    EXPECT_EQ(kept, "the content");
    EXPECT_EQ(held_kept, "other");
}

TEST_F(StorageApi, RecursiveRemoveClearsTreesAndStopsAtWhatItCannotRemove) {
    bool removed = false, gone = false, blocked = true, still_there = false, missing = false;
    bool mkdir_twice = false, remove_missing = false;
    Storage* s = storage;
    run_as("shell", [&] {
        storage_common_mkdir(s, "/ext/t");
        storage_common_mkdir(s, "/ext/t/a");
        storage_common_mkdir(s, "/ext/t/a/b");
        put(s, "/ext/t/a/b/deep.txt", "d");
        put(s, "/ext/t/a/x.txt", "x");
        put(s, "/ext/t/y.txt", "y");
        storage_common_mkdir(s, "/ext/t/c");
        // The trailing slash is deliberate: the path must work with it. The tree has files at
        // several depths and an empty folder, so contents have to go before the folder that holds
        // them.
        removed = storage_simply_remove_recursive(s, "/ext/t/");
        gone = !storage_common_exists(s, "/ext/t");

        storage_common_mkdir(s, "/ext/u");
        put(s, "/ext/u/held.txt", "h");
        File* held = storage_file_alloc(s);
        storage_file_open(held, "/ext/u/held.txt", FSAM_READ, FSOM_OPEN_EXISTING);
        // The variable holds the call's return value, so false is the expected result: an open
        // file stops the removal and stays on the volume.
        blocked = storage_simply_remove_recursive(s, "/ext/u");
        still_there = storage_file_exists(s, "/ext/u/held.txt");
        storage_file_free(held);

        // The "simply" calls report whether the wanted state holds, not whether they changed
        // anything. Removing what is not there and making a folder that exists both count as
        // success.
        missing = storage_simply_remove_recursive(s, "/ext/none");
        storage_simply_mkdir(s, "/ext/twice");
        mkdir_twice = storage_simply_mkdir(s, "/ext/twice");
        remove_missing = storage_simply_remove(s, "/ext/none");
    });
    EXPECT_TRUE(removed);
    EXPECT_TRUE(gone);
    EXPECT_FALSE(blocked);
    EXPECT_TRUE(still_there);
    EXPECT_TRUE(missing);
    EXPECT_TRUE(mkdir_twice);
    EXPECT_TRUE(remove_missing);
}

TEST_F(StorageApi, NextFilenameCountsPastTakenNames) {
    struct Case {
        const char* name;
        uint8_t max_len;
        const char* next;
    };
    // With log.txt and log1.txt taken, "log" moves on to "log2". With a limit of 3 the four
    // characters of "log2" do not fit and "log" comes back although it is taken, so a result is
    // not proof of a free name. "new" is free and stays as it is. The number in "log1" is not
    // parsed: a counter is added behind it, giving "log11".
    static const Case cases[] = {{"log", 255, "log2"}, {"log", 3, "log"}, {"new", 255, "new"}, {"log1", 255, "log11"}};
    std::vector<std::string> got;
    std::string empty_folder;
    Storage* s = storage;
    run_as("shell", [&] {
        storage_common_mkdir(s, "/ext/logs");
        put(s, "/ext/logs/log.txt", "");
        put(s, "/ext/logs/log1.txt", "");
        ZelkString* next = zelk_string_alloc();
        // One string serves all cases, so the call has to replace its content and not append to
        // it. The extension is used for the lookup but is not part of the result.
        for(const Case& c : cases) {
            storage_get_next_filename(s, "/ext/logs", c.name, ".txt", next, c.max_len);
            got.push_back(zelk_string_get_cstr(next));
        }
        storage_common_mkdir(s, "/ext/empty");
        storage_get_next_filename(s, "/ext/empty", "log", ".txt", next, 255);
        empty_folder = zelk_string_get_cstr(next);
        zelk_string_free(next);
    });
    for(size_t i = 0; i < std::size(cases); i++) EXPECT_EQ(got[i], cases[i].next) << cases[i].name;
    EXPECT_EQ(empty_folder, "log");
}

}  // namespace
