// GNU tar as the independent check: what we pack it lists and extracts
// exactly, and what it packs in ustar format (plain, through gzip, or
// through the heatshrink tool) unpacks exactly through us.
#include "tar_archive.h"

#include "tar_test_fixture.h"

#include <gtest/gtest.h>

namespace {

using namespace tar_test;

// Long names as far as ustar takes them: a 150-character folder path and a
// 90-character file name, split between the prefix and name fields.
Tree long_tree() {
    std::string deep = std::string(70, 'd') + "/" + std::string(79, 'e');
    return {
        {"top", kDirMark},
        {"top/small.txt", "small"},
        {"top/empty", ""},
        {"top/chunks.bin", sample_bytes(16384 * 2 + 100, 7)},
        {"top/" + std::string(70, 'd'), kDirMark},
        {"top/" + deep, kDirMark},
        {"top/" + deep + "/" + std::string(90, 'f') + ".bin", sample_bytes(3000, 8)},
        {"other", kDirMark},
        {"other/x.txt", "x"},
    };
}

TEST_F(TarFixture, GnuTarListsAndExtractsWhatWePackExactly) {
    const Tree tree = long_tree();
    bool packed = false;
    run_as("shell", [&] {
        make_storage_tree(storage, "/ext/src", tree);
        TarArchive* archive = tar_archive_alloc(storage);
        packed = tar_archive_open(archive, "/ext/ours.tar", TarOpenModeWrite) &&
                 tar_archive_add_dir(archive, "/ext/src", "") && tar_archive_finalize(archive);
        tar_archive_free(archive);
        copy_storage_to_host(storage, "/ext/ours.tar", dir.path() / "ours.tar");
    });
    ASSERT_TRUE(packed);
    RunResult list = run(std::string(GNU_TAR) + " -tf " + (dir.path() / "ours.tar").string());
    EXPECT_EQ(list.status, 0) << list.out;
    std::set<std::string> names;
    std::istringstream lines(list.out);
    for(std::string line; std::getline(lines, line);) names.insert(line);
    std::set<std::string> expected;
    for(const auto& [name, content] : tree) expected.insert(name);
    EXPECT_EQ(names, expected);

    fs::create_directories(dir.path() / "x");
    RunResult extract = run(std::string(GNU_TAR) + " -xf " + (dir.path() / "ours.tar").string() + " -C " +
                            (dir.path() / "x").string());
    EXPECT_EQ(extract.status, 0) << extract.out;
    EXPECT_EQ(tree_diff(host_tree(dir.path() / "x"), tree), "");
}

TEST_F(TarFixture, GnuUstarArchivesUnpackExactlyPlainAndCompressed) {
    const Tree tree = long_tree();
    make_host_tree(dir.path() / "src", tree);
    const fs::path tar = dir.path() / "gnu.tar";
    RunResult made = run(std::string(GNU_TAR) + " --format=ustar -cf " + tar.string() + " -C " +
                         (dir.path() / "src").string() + " top other");
    ASSERT_EQ(made.status, 0) << made.out;
    run(std::string(GZIP) + " -k -n " + tar.string());

    struct Case {
        std::string name;
        std::string bytes;
        TarOpenMode mode;
    };
    std::vector<Case> cases = {
        {"plain", read_host(tar), TarOpenModeRead},
        {"gzip", read_host(dir.path() / "gnu.tar.gz"), TarOpenModeReadGzip},
        {"gzip by its magic", read_host(dir.path() / "gnu.tar.gz"), TarOpenModeReadAuto},
    };
    // The archive through the heatshrink tool at several settings.
    const std::pair<int, int> settings[] = {{8, 4}, {11, 6}, {14, 5}};
    for(auto [window, lookahead] : settings) {
        fs::path hs = dir.path() / ("gnu.hs" + std::to_string(window));
        RunResult r = run(std::string(HEATSHRINK_TOOL) + " -e -w " + std::to_string(window) + " -l " +
                          std::to_string(lookahead) + " " + tar.string() + " " + hs.string());
        ASSERT_EQ(r.status, 0) << r.out;
        cases.push_back({"heatshrink -w " + std::to_string(window), heatshrink_archive(read_host(hs), window, lookahead),
                         TarOpenModeReadAuto});
    }
    for(const Case& c : cases) {
        bool ok = false;
        Tree out;
        run_as("shell", [&] {
            storage_simply_remove_recursive(storage, "/ext/out");
            storage_simply_mkdir(storage, "/ext/out");
            write_storage(storage, "/ext/in.bin", c.bytes);
            TarArchive* archive = tar_archive_alloc(storage);
            ok = tar_archive_open(archive, "/ext/in.bin", c.mode) && tar_archive_unpack_to(archive, "/ext/out", nullptr);
            tar_archive_free(archive);
            out = storage_tree(storage, "/ext/out");
        });
        EXPECT_TRUE(ok) << c.name;
        EXPECT_EQ(tree_diff(out, tree), "") << c.name;
    }
}

}  // namespace
