// The storage adapter as the HTTP library uses it: stat flags of files,
// folders and missing paths, reads, appending writes, seeks, listing,
// removal and folders, and the calls it refuses.
#include "mongoose_glue.h"

#include "log_capture.h"
#include "runtime_test_support.h"
#include "storage_test_support.h"

#include <zelk/core/log.h>
#include <zelk/core/record.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

// Checks the storage adapter through the same function table the HTTP library uses, against a
// storage service started once for the whole suite. The suite set-up keeps the service in
// s_storage and publishes it as a record, which is where the adapter's functions look for it. Each
// test then runs its calls in a task named as the web server and compares the results with what
// the storage helpers write or read directly. Files stay between tests, so the tests mostly use
// paths of their own.
Storage* s_storage = nullptr;

class MgFsVarnock : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_storage = storage_test::start();
        // The record must exist before the first adapter call, since the adapter is never handed
        // s_storage itself.
        kernel_test::run_in_task([] { zelk_record_create(RECORD_STORAGE, s_storage); });
    }
    static void TearDownTestSuite() {}

    // The application name matters for paths under /data, which resolve to that application's
    // folder. A failed ASSERT inside the body leaves only the body, so checks after this call
    // still run.
    static void as_web_server(const std::function<void()>& body) { storage_test::run_as("web_server", body); }

    struct mg_fs* fs = http_fs_get();
};

TEST_F(MgFsVarnock, StatGivesFlagsSizeAndTime) {
    as_web_server([&] {
        ASSERT_TRUE(storage_test::write_file(s_storage, "/ext/index.html", "<html>hello</html>"));
        ASSERT_TRUE(storage_simply_mkdir(s_storage, "/ext/www"));
        size_t size = 0;
        time_t mtime = 0;
        EXPECT_EQ(fs->st("/ext/index.html", &size, &mtime), MG_FS_READ | MG_FS_WRITE);
        // The text counts 6 + 5 + 7 = 18 bytes: opening tag, word and closing tag.
        EXPECT_EQ(size, 18u);
        EXPECT_NE(mtime, 0);
        EXPECT_EQ(fs->st("/ext/www", nullptr, nullptr), MG_FS_READ | MG_FS_WRITE | MG_FS_DIR);
        // A value no stat here would give, to show that a failed stat leaves the output alone.
        size = 77;
        EXPECT_EQ(fs->st("/ext/nothing.txt", &size, nullptr), 0);
        EXPECT_EQ(size, 77u);
    });
}

TEST_F(MgFsVarnock, OpenReadSeekAndClose) {
    as_web_server([&] {
        ASSERT_TRUE(storage_test::write_file(s_storage, "/ext/data.bin", "0123456789"));
        void* fd = fs->op("/ext/data.bin", MG_FS_READ);
        ASSERT_NE(fd, nullptr);
        char buffer[16] = {};
        EXPECT_EQ(fs->rd(fd, buffer, 4), 4u);
        EXPECT_EQ(std::string(buffer, 4), "0123");
        EXPECT_EQ(fs->sk(fd, 7), 1u);  // the storage seek's success
        // Ten bytes less the offset of 7 leave three, so a request for 16 ends in a short read.
        EXPECT_EQ(fs->rd(fd, buffer, sizeof(buffer)), 3u);
        EXPECT_EQ(std::string(buffer, 3), "789");
        fs->cl(fd);
        EXPECT_EQ(fs->op("/ext/absent.bin", MG_FS_READ), nullptr);
        // The failed open freed its file: the path can be written now.
        EXPECT_TRUE(storage_test::write_file(s_storage, "/ext/absent.bin", "x"));
    });
}

TEST_F(MgFsVarnock, WritesCreateAndAppend) {
    as_web_server([&] {
        // Each part goes through its own open and close. The first open creates the file, and the
        // second must continue at its end: an open that truncated would leave just the second
        // part.
        for(const char* part : {"first,", "second"}) {
            void* fd = fs->op("/ext/upload.txt", MG_FS_READ | MG_FS_WRITE);
            ASSERT_NE(fd, nullptr);
            EXPECT_EQ(fs->wr(fd, part, strlen(part)), strlen(part));
            fs->cl(fd);
        }
        EXPECT_EQ(storage_test::read_file(s_storage, "/ext/upload.txt"), "first,second");
    });
}

TEST_F(MgFsVarnock, LibraryReadsAWholeFileThroughIt) {
    as_web_server([&] {
        ASSERT_TRUE(storage_test::write_file(s_storage, "/data/page.txt", "served from the card"));
        struct mg_str text = mg_file_read(fs, "/data/page.txt");
        // A std::string must not be built from a null pointer, so a failed read becomes an empty
        // text and a failed comparison instead of a crash.
        EXPECT_EQ(std::string(text.buf ? text.buf : "", text.len), "served from the card");
        mg_free((void*)text.buf);
        // /data is the calling application's own folder.
        EXPECT_EQ(fs->st("/ext/apps_data/web_server/page.txt", nullptr, nullptr), MG_FS_READ | MG_FS_WRITE);
    });
}

TEST_F(MgFsVarnock, ListsEveryEntry) {
    std::set<std::string> names;
    as_web_server([&] {
        ASSERT_TRUE(storage_simply_mkdir(s_storage, "/ext/list"));
        ASSERT_TRUE(storage_simply_mkdir(s_storage, "/ext/list/sub"));
        ASSERT_TRUE(storage_test::write_file(s_storage, "/ext/list/a.png", "a"));
        ASSERT_TRUE(storage_test::write_file(s_storage, "/ext/list/a long name of a file.json", "b"));
        // The listing takes a plain function pointer, so the lambda captures nothing and the set
        // reaches it as the context pointer.
        fs->ls(
            "/ext/list",
            [](const char* name, void* context) { static_cast<std::set<std::string>*>(context)->insert(name); },
            &names);
        // A missing folder lists nothing.
        fs->ls(
            "/ext/no-such-folder", [](const char*, void*) { ADD_FAILURE(); }, nullptr);
    });
    // Comparing whole sets ignores the listing order but still catches an extra entry, a missing
    // one or a name cut short.
    EXPECT_EQ(names, (std::set<std::string>{"sub", "a.png", "a long name of a file.json"}));
}

TEST_F(MgFsVarnock, RemoveAndMakeFolders) {
    as_web_server([&] {
        ASSERT_TRUE(storage_test::write_file(s_storage, "/ext/old.txt", "x"));
        EXPECT_TRUE(fs->rm("/ext/old.txt"));
        // The file is already gone, and removing a missing path counts as failure.
        EXPECT_FALSE(fs->rm("/ext/old.txt"));
        EXPECT_TRUE(fs->mkd("/ext/newdir"));
        // An existing folder is reported as a failure too, and the next call shows that missing
        // parents are not created.
        EXPECT_FALSE(fs->mkd("/ext/newdir"));
        EXPECT_FALSE(fs->mkd("/ext/missing/parent"));
        EXPECT_EQ(fs->st("/ext/newdir", nullptr, nullptr), MG_FS_READ | MG_FS_WRITE | MG_FS_DIR);
    });
}

using log_capture::LogCapture;

TEST_F(MgFsVarnock, RefusesRenameAndFolderOpensWithAWarning) {
    std::string out;
    as_web_server([&] {
        ASSERT_TRUE(storage_test::write_file(s_storage, "/ext/keep.txt", "k"));
        LogCapture capture;
        EXPECT_FALSE(fs->mv("/ext/keep.txt", "/ext/moved.txt"));
        // The folder bit is tested before the storage is asked, so the refusal does not depend on
        // whether this folder exists.
        EXPECT_EQ(fs->op("/ext/www", MG_FS_READ | MG_FS_DIR), nullptr);
        out = capture.text();
        EXPECT_EQ(storage_test::read_file(s_storage, "/ext/keep.txt"), "k");
    });
    EXPECT_NE(out.find("[W][MongooseGlue] \x1b[0mTODO: fs_rename\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[W][MongooseGlue] \x1b[0mTODO: fs_open MG_FS_DIR\r\n"), std::string::npos) << out;
}

TEST_F(MgFsVarnock, DebugLinesNameTheCalls) {
    std::string out;
    as_web_server([&] {
        // The log level is global, so the old one is put back for the tests that follow.
        ZelkLogLevel saved = zelk_log_get_level();
        zelk_log_set_level(ZelkLogLevelDebug);
        LogCapture capture;
        fs->st("/ext/none", nullptr, nullptr);
        void* fd = fs->op("/ext/none", MG_FS_READ | MG_FS_WRITE);  // made by the open
        fs->cl(fd);
        fs->rm("/ext/none");
        out = capture.text();
        zelk_log_set_level(saved);
    });
    // The flags 0x3 are the read and write bits together. The close line is matched only up to its
    // handle, a pointer that differs between runs.
    for(const char* text :
        {"[D][MongooseGlue] \x1b[0mfs_stat: /ext/none\r\n",
         "[D][MongooseGlue] \x1b[0mfs_open: /ext/none (flags: 0x3)\r\n",
         "[D][MongooseGlue] \x1b[0mfs_close: fd=", "[D][MongooseGlue] \x1b[0mfs_remove: /ext/none\r\n"}) {
        EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
    }
}

}  // namespace
