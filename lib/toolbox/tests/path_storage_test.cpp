// Making folders with their parents.
#include "files_test_support.h"

#include <toolbox/path_storage.h>

#include <string>
#include <vector>

namespace {

using storage_test::run_as;

class PathStorage : public files_test::StorageTest {};

TEST_F(PathStorage, RecursiveCreateDir) {
    struct Case {
        const char* path;
        FS_Error result;
        const char* must_exist;  // folder that exists afterwards, or NULL
    };
    const std::vector<Case> cases = {
        {"/ext/a/b/c", FSE_OK, "/ext/a/b/c"},
        {"/ext/a/b/c", FSE_OK, "/ext/a/b/c"},  // already there
        {"/ext/a/b/d/", FSE_OK, "/ext/a/b/d"},
        {"/ext", FSE_OK, nullptr},
        // "/bkp" is read-only until unlocked: its first missing folder fails.
        {"/bkp/r/s", FSE_DENIED, nullptr},
        {"unlock", FSE_OK, nullptr},
        {"/bkp/r/s", FSE_OK, "/bkp/r/s"},
        // A file in the way: the climb stops with the parent's error.
        {"/ext/file.txt/x/y", FSE_EXIST, nullptr},
        // No '/' at all: an error from the storage, not an endless climb.
        {"plain", FSE_INVALID_NAME, nullptr},
    };
    std::vector<FS_Error> results;
    std::vector<bool> exists;
    bool file_still_file = false;
    Storage* s = storage;
    run_as("shell", [&] {
        files_test::write_file(s, "/ext/file.txt", "f");
        for(const Case& c : cases) {
            if(c.path == std::string("unlock")) {
                storage_backup_set_readonly(s, false);
                results.push_back(FSE_OK);
            } else {
                results.push_back(path_recursive_create_dir(s, c.path));
            }
            exists.push_back(c.must_exist == nullptr || storage_dir_exists(s, c.must_exist));
        }
        file_still_file = storage_file_exists(s, "/ext/file.txt");
    });
    for(size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(cases[i].path);
        EXPECT_EQ(results[i], cases[i].result);
        EXPECT_TRUE(exists[i]);
    }
    EXPECT_TRUE(file_still_file);
}

}  // namespace
