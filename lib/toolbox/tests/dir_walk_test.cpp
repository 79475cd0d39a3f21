// The directory walker over trees on a card image: order, recursion, the
// filter, deep trees and what happens when the tree changes under it.
#include "files_test_support.h"

#include <toolbox/dir_walk.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using files_test::write_file;
using storage_test::run_as;

// One reported entry. Folders get size 0 on both sides of a comparison, so whatever the file
// system reports for them plays no part.
struct Entry {
    std::string path;
    bool dir;
    uint64_t size;
    bool operator==(const Entry&) const = default;
};

// gtest finds this by its name and prints entries with it when a check fails; a folder shows as
// "/ext/t/a/b/ 0".
void PrintTo(const Entry& e, std::ostream* os) { *os << e.path << (e.dir ? "/" : "") << " " << e.size; }

// Walks `root` to its end; `last` gets the final result.
std::vector<Entry> walk_all(DirWalk* walk, const char* root, DirWalkResult* last) {
    std::vector<Entry> entries;
    if(!dir_walk_open(walk, root)) {
        *last = DirWalkError;
        return entries;
    }
    ZelkString* path = zelk_string_alloc();
    FileInfo info;
    DirWalkResult result;
    // Reads until the result is no longer DirWalkOK. That is either the regular end or an error,
    // and the caller tells them apart through `last`.
    while((result = dir_walk_read(walk, path, &info)) == DirWalkOK)
        entries.push_back(
            {zelk_string_get_cstr(path), file_info_is_dir(&info), file_info_is_dir(&info) ? 0 : info.size});
    *last = result;
    zelk_string_free(path);
    // Closes the walk but leaves it allocated, so the caller can open it again or change its
    // settings before freeing it.
    dir_walk_close(walk);
    return entries;
}

// The same walk done the plain way, one open handle per level: the oracle
// for the listing order of the file system.
void reference_walk(Storage* s, const std::string& folder, bool recursive, std::vector<Entry>* out) {
    // The handle stays open while the sub-folders are walked, so after each one the listing simply
    // goes on from its place. This takes one handle for each level of depth.
    File* dir = storage_file_alloc(s);
    storage_dir_open(dir, folder.c_str());
    char name[256];
    FileInfo info;
    while(storage_dir_read(dir, &info, name, sizeof(name))) {
        std::string path = folder + "/" + name;
        bool is_dir = file_info_is_dir(&info);
        // The folder is recorded before the recursion, which puts it ahead of its content.
        out->push_back({path, is_dir, is_dir ? 0 : info.size});
        if(is_dir && recursive) reference_walk(s, path, recursive, out);
    }
    storage_file_free(dir);
}

class DirWalkTest : public files_test::StorageTest {
protected:
    // Runs the body in a firmware thread, as storage calls require. Results leave through captured
    // variables and are checked afterwards in the test itself.
    void run(const std::function<void(Storage*)>& body) {
        Storage* s = storage;
        run_as("shell", [&] { body(s); });
    }
};

TEST_F(DirWalkTest, FoldersComeBeforeTheirContentInListingOrder) {
    std::vector<Entry> got;
    // Starts as DirWalkOK, a value no finished walk returns, so a result that was never written
    // fails the check.
    DirWalkResult last = DirWalkOK;
    run([&](Storage* s) {
        storage_simply_mkdir(s, "/ext/t");
        storage_simply_mkdir(s, "/ext/t/a");
        storage_simply_mkdir(s, "/ext/t/a/b");
        write_file(s, "/ext/t/a/b/c.txt", "cc");
        write_file(s, "/ext/t/a/d.txt", "ddd");
        DirWalk* walk = dir_walk_alloc(s);
        got = walk_all(walk, "/ext/t/a", &last);
        dir_walk_free(walk);
    });
    // The root itself is not reported, and paths are complete, starting with the folder given to
    // open. The sizes are the lengths of "cc" and "ddd".
    const std::vector<Entry> expected = {
        {"/ext/t/a/b", true, 0}, {"/ext/t/a/b/c.txt", false, 2}, {"/ext/t/a/d.txt", false, 3}};
    EXPECT_EQ(got, expected);
    EXPECT_EQ(last, DirWalkLast);
}

// A tree with a deep chain, siblings on both sides of sub-folders, an empty
// folder and a name of the longest length: recursive and flat walks give
// what the plain walk gives, and a walk can be run again.
TEST_F(DirWalkTest, RecursiveAndFlatWalksOfADeepTreeMatchThePlainWalk) {
    std::vector<Entry> recursive, again, flat, expected_recursive, expected_flat;
    DirWalkResult last_recursive = DirWalkOK, last_again = DirWalkOK, last_flat = DirWalkOK;
    // 255 characters is the longest name FAT and exFAT allow.
    const std::string long_name(255, 'n');
    run([&](Storage* s) {
        storage_simply_mkdir(s, "/ext/w");
        write_file(s, "/ext/w/first.txt", "1");
        std::string deep = "/ext/w/deep";
        // Each level holds one file and the next folder: level 1 is /ext/w/deep/d0 with f1 of 2
        // bytes. Sizes grow by one per level, so entries of different levels cannot be mistaken
        // for each other.
        for(int level = 0; level < 12; level++) {
            storage_simply_mkdir(s, deep.c_str());
            write_file(s, (deep + "/f" + std::to_string(level)).c_str(), std::string(level + 1, 'x'));
            deep += "/d" + std::to_string(level);
        }
        storage_simply_mkdir(s, "/ext/w/empty");
        storage_simply_mkdir(s, "/ext/w/other");
        write_file(s, ("/ext/w/other/" + long_name).c_str(), "long");
        write_file(s, "/ext/w/other/z.bin", std::string(1000, 'z'));
        write_file(s, "/ext/w/last.txt", "last");

        DirWalk* walk = dir_walk_alloc(s);
        recursive = walk_all(walk, "/ext/w", &last_recursive);
        // The same walk object is opened a second time, so state left over from the first pass
        // would show up as a difference.
        again = walk_all(walk, "/ext/w", &last_again);
        dir_walk_set_recursive(walk, false);
        flat = walk_all(walk, "/ext/w", &last_flat);
        dir_walk_free(walk);
        reference_walk(s, "/ext/w", true, &expected_recursive);
        reference_walk(s, "/ext/w", false, &expected_flat);
    });
    // first.txt, 12 folders with a file each, empty, other with its two files, and last.txt make
    // 30. Counting the reference guards against two walks that agree only because both missed
    // something.
    ASSERT_EQ(expected_recursive.size(), 1u + 12 * 2 + 1 + 1 + 2 + 1);
    EXPECT_EQ(recursive, expected_recursive);
    EXPECT_EQ(again, expected_recursive);
    EXPECT_EQ(flat, expected_flat);
    // first.txt, deep, empty, other and last.txt: the flat walk still reports the folders but does
    // not enter them.
    EXPECT_EQ(flat.size(), 5u);
    EXPECT_EQ(last_recursive, DirWalkLast);
    EXPECT_EQ(last_again, DirWalkLast);
    EXPECT_EQ(last_flat, DirWalkLast);
    // The long name comes back whole.
    bool found_long = false;
    for(const Entry& e : recursive) found_long = found_long || e.path == "/ext/w/other/" + long_name;
    EXPECT_TRUE(found_long);
}

TEST_F(DirWalkTest, FilterChoosesEntriesButRefusedFoldersAreStillWalked) {
    struct Seen {
        std::vector<std::string> names;
    };
    std::vector<Entry> got;
    Seen seen;
    DirWalkResult last = DirWalkOK;
    run([&](Storage* s) {
        storage_simply_mkdir(s, "/ext/f");
        storage_simply_mkdir(s, "/ext/f/sub");
        write_file(s, "/ext/f/sub/in.txt", "i");
        write_file(s, "/ext/f/skip.bin", "s");
        write_file(s, "/ext/f/top.txt", "t");
        DirWalk* walk = dir_walk_alloc(s);
        // The callback captures nothing, so that it converts to a plain function pointer; it
        // reaches `seen` through the context argument, which must outlive the walk.
        dir_walk_set_filter_cb(
            walk,
            [](const char* name, FileInfo* info, void* context) {
                // Recorded before the decision, so refused entries are noted as well.
                static_cast<Seen*>(context)->names.push_back(name);
                std::string text = name;
                // Refuses all folders and takes only names ending in ".txt". The length test keeps
                // the subtraction from wrapping around on shorter names.
                return !file_info_is_dir(info) && text.size() > 4 && text.substr(text.size() - 4) == ".txt";
            },
            &seen);
        got = walk_all(walk, "/ext/f", &last);
        dir_walk_free(walk);
    });
    // sub is refused and therefore absent, yet the file inside it is reported.
    const std::vector<Entry> expected = {{"/ext/f/sub/in.txt", false, 1}, {"/ext/f/top.txt", false, 1}};
    EXPECT_EQ(got, expected);
    EXPECT_EQ(last, DirWalkLast);
    // The filter sees bare names, every entry once.
    EXPECT_EQ(seen.names, (std::vector<std::string>{"sub", "in.txt", "skip.bin", "top.txt"}));
}

TEST_F(DirWalkTest, MissingFolderAndAParentThatShrankAreErrors) {
    bool opened_missing = true;
    FS_Error missing_error = FSE_OK;
    std::vector<std::string> before;
    DirWalkResult after_removal = DirWalkOK;
    run([&](Storage* s) {
        DirWalk* walk = dir_walk_alloc(s);
        opened_missing = dir_walk_open(walk, "/ext/nowhere");
        // The error is read before the walk is closed; the same object is then used again for the
        // second half of the test.
        missing_error = dir_walk_get_error(walk);
        dir_walk_close(walk);

        storage_simply_mkdir(s, "/ext/s");
        write_file(s, "/ext/s/x.txt", "x");
        storage_simply_mkdir(s, "/ext/s/a");
        write_file(s, "/ext/s/a/f.txt", "f");
        ZelkString* path = zelk_string_alloc();
        dir_walk_open(walk, "/ext/s");
        // Three reads give x.txt, a and a/f.txt, which leaves the walk inside the sub-folder, with
        // the parent still to be returned to. The entry details are not needed, hence the null
        // pointer.
        for(int i = 0; i < 3 && dir_walk_read(walk, path, nullptr) == DirWalkOK; i++)
            before.push_back(zelk_string_get_cstr(path));
        // The parent loses an entry that was already read: going back up
        // cannot find its place again.
        storage_common_remove(s, "/ext/s/x.txt");
        after_removal = dir_walk_read(walk, path, nullptr);
        zelk_string_free(path);
        dir_walk_free(walk);
    });
    EXPECT_FALSE(opened_missing);
    EXPECT_EQ(missing_error, FSE_NOT_EXIST);
    EXPECT_EQ(before, (std::vector<std::string>{"/ext/s/x.txt", "/ext/s/a", "/ext/s/a/f.txt"}));
    // A changed parent must not pass for a regular end, which would be DirWalkLast.
    EXPECT_EQ(after_removal, DirWalkError);
}

}  // namespace
