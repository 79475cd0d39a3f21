// The standard library's file calls on the storage service: descriptors,
// open flags, seeks and fstat.
#include "storage_test_support.h"

#include <storage_posix.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

using storage_test::run_as;

// The calls under test take no storage handle, so they depend on SetUp having started the service.
class StoragePosixCalls : public ::testing::Test {
protected:
    Storage* storage = nullptr;
    void SetUp() override { storage = storage_test::start(); }
    void TearDown() override { storage_test::stop(); }
};

// Reading has no flag of its own: it is the absence of the two write flags.
constexpr int kRead = 0;
constexpr int kWrite = StoragePosixWriteOnly;
constexpr int kReadWrite = StoragePosixReadWrite;
constexpr int kCreate = StoragePosixCreate;
constexpr int kTruncate = StoragePosixTruncate;
constexpr int kAppend = StoragePosixAppend;

std::string slurp(const char* path) {
    int fd = _open(path, kRead);
    if(fd < 0) return "<none>";
    char buffer[256];
    int got = _read(fd, buffer, sizeof(buffer));
    _close(fd);
    return std::string(buffer, size_t(got));
}

// A failed open is passed over silently, and the test notices it by reading the path back. The
// terminating zero is not written.
void spill(const char* path, int flags, const char* text) {
    int fd = _open(path, flags);
    if(fd < 0) return;
    _write(fd, text, strlen(text));
    _close(fd);
}

TEST_F(StoragePosixCalls, DescriptorsAreLowestFreeFirst) {
    std::vector<int> fds;
    int missing = 0;
    run_as("shell", [&] {
        spill("/ext/a", kWrite | kCreate, "a");
        int a = _open("/ext/a", kRead);
        int b = _open("/ext/a", kRead);
        // Frees number 0, which c must then get while b still holds 1. The failed open after it
        // must not use up a number: if it kept 2, d would be 3 instead of 2.
        _close(a);
        int c = _open("/ext/a", kRead);
        missing = _open("/ext/none", kRead);
        int d = _open("/ext/a", kRead);
        fds = {a, b, c, d};
        _close(b);
        _close(c);
        _close(d);
    });
    EXPECT_EQ(fds, (std::vector<int>{0, 1, 0, 2}));
    EXPECT_EQ(missing, -1);
}

TEST_F(StoragePosixCalls, OpenFlagsDecideCreationTruncationAndAppending) {
    struct Case {
        int flags;
        const char* text;
        const char* after;
    };
    // Each case starts from a file holding "0123456789".
    static const Case cases[] = {
        {kWrite | kCreate | kTruncate, "ab", "ab"},          // "w"
        {kWrite | kCreate | kAppend, "ab", "0123456789ab"},  // "a"
        {kReadWrite, "ab", "ab23456789"},                    // "r+"
        // Create alone opens what is there, like the C library's open.
        {kWrite | kCreate, "ab", "ab23456789"},
        {kWrite | kTruncate, "ab", "ab"},
    };
    std::vector<std::string> got;
    std::string r_plus_missing, create_missing;
    run_as("shell", [&] {
        for(const Case& c : cases) {
            // Restores the ten digits before each case, so no case sees the result of the one
            // before. Without truncation "ab" replaces just the first two bytes and leaves
            // "23456789" behind it.
            spill("/ext/f", kWrite | kCreate | kTruncate, "0123456789");
            spill("/ext/f", c.flags, c.text);
            got.push_back(slurp("/ext/f"));
        }
        // Read-write without the create flag must not make the file, so the later read finds
        // nothing.
        spill("/ext/g", kReadWrite, "x");
        r_plus_missing = slurp("/ext/g");
        spill("/ext/h", kWrite | kCreate, "new");
        create_missing = slurp("/ext/h");
    });
    for(size_t i = 0; i < std::size(cases); i++) EXPECT_EQ(got[i], cases[i].after) << cases[i].flags;
    EXPECT_EQ(r_plus_missing, "<none>");
    EXPECT_EQ(create_missing, "new");
}

TEST_F(StoragePosixCalls, SeeksReportTheNewPositionOrMinusOne) {
    struct Case {
        off_t pos;
        int whence;
        off_t result;
    };
    // On a 100-byte file, each from position 40.
    static const Case cases[] = {
        {0, 2, 100}, {-10, 2, 90}, {5, 0, 5}, {10, 1, 50}, {-10, 1, 30}, {-41, 1, -1}, {-200, 2, -1}, {0, 3, -1},
    };
    std::vector<off_t> got;
    struct stat st;
    int fstat_result = -1;
    run_as("shell", [&] {
        std::string hundred(100, 'x');
        spill("/ext/s", kWrite | kCreate | kTruncate, hundred.c_str());
        int fd = _open("/ext/s", kRead);
        for(const Case& c : cases) {
            // Back to 40 each time, as a successful seek would shift the next relative case. From
            // there -10 gives 30, a backward step that the client's own relative seek does not
            // offer; -41 would land before the start and gives -1, as does the unknown whence 3.
            _lseek(fd, 40, 0);
            got.push_back(_lseek(fd, c.pos, c.whence));
        }
        fstat_result = _fstat(fd, &st);
        _close(fd);
    });
    for(size_t i = 0; i < std::size(cases); i++)
        EXPECT_EQ(got[i], cases[i].result) << cases[i].pos << " whence " << cases[i].whence;
    EXPECT_EQ(fstat_result, 0);
    EXPECT_EQ(st.st_size, 100);
    // 0x8000 is the regular-file type bit; the exact comparison means that no permission bits are
    // set.
    EXPECT_EQ(st.st_mode, 0x8000u);
    EXPECT_EQ(_isatty(0), 0);
}

TEST_F(StoragePosixCalls, ApplicationAliasesWorkThroughTheStandardCalls) {
    std::string seen;
    // "/data" stands for the calling application's own folder. Written as "sound", the file must
    // appear to "shell" under that application's full path, so the alias is resolved by who calls.
    run_as("sound", [&] { spill("/data/audio.json", kWrite | kCreate | kTruncate, "{}"); });
    run_as("shell", [&] { seen = slurp("/ext/apps_data/sound/audio.json"); });
    EXPECT_EQ(seen, "{}");
}

}  // namespace
