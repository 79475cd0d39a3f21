// Tar archives on a storage service: packing and unpacking, format
// detection, heatshrink headers, entry filter and converter, and the
// refusals that keep outside archives and packing from doing harm.
#include "tar_archive.h"

#include "storage_test_support.h"
#include "tar_test_fixture.h"

#include <gtest/gtest.h>

#include <microtar.h>

#include "memory_stream.h"

namespace {

using namespace tar_test;

// Builds an archive in memory from (name, type, data) entries.
struct RawEntry {
    std::string name;
    char type;
    std::string data;
};
std::string raw_archive(const std::vector<RawEntry>& entries) {
    MemoryStream stream;
    mtar_t tar;
    mtar_init(&tar, 'w', &MemoryStream::ops, &stream);
    for(const RawEntry& e : entries) {
        mtar_header_t h{};
        snprintf(h.name, sizeof h.name, "%s", e.name.c_str());
        h.type = unsigned(e.type);
        h.mode = 0644;
        h.size = e.type == MTAR_TREG ? unsigned(e.data.size()) : 0;
        if(e.type == MTAR_TSYM) snprintf(h.linkname, sizeof h.linkname, "%s", e.data.c_str());
        EXPECT_EQ(mtar_write_header(&tar, &h), MTAR_ESUCCESS) << e.name;
        if(e.type == MTAR_TREG) mtar_write_data(&tar, e.data.data(), unsigned(e.data.size()));
        mtar_end_data(&tar);
    }
    mtar_finalize(&tar);
    return std::string(stream.data.begin(), stream.data.end());
}

const Tree kTree = {
    {"a.txt", "alpha"},
    {"empty.bin", ""},
    {"sub", kDirMark},
    {"sub/big.bin", sample_bytes(40000, 9)},
    {"sub/deeper", kDirMark},
    {"sub/deeper/x.txt", "x marks"},
};

TEST_F(TarFixture, PackedFolderUnpacksToTheSameTreeUnderItsPrefix) {
    struct Case {
        const char* prefix;
        std::string root;  // where the tree lands below the destination
    };
    const Case cases[] = {{"", ""}, {"backup", "backup"}};
    for(const Case& c : cases) {
        Tree unpacked;
        bool packed = false, unpacked_ok = false;
        std::string listing;
        run_as("shell", [&] {
            storage_simply_remove_recursive(storage, "/ext/out");
            storage_simply_mkdir(storage, "/ext/out");
            make_storage_tree(storage, "/ext/src", kTree);
            TarArchive* archive = tar_archive_alloc(storage);
            // Packing writes the entries below the prefix; its own folder entry
            // is the caller's, so that unpacking can make it.
            packed = tar_archive_open(archive, "/ext/t.tar", TarOpenModeWrite) &&
                     (c.root.empty() || tar_archive_dir_add_element(archive, c.prefix)) &&
                     tar_archive_add_dir(archive, "/ext/src", c.prefix) && tar_archive_finalize(archive);
            tar_archive_free(archive);
            copy_storage_to_host(storage, "/ext/t.tar", dir.path() / "t.tar");
            archive = tar_archive_alloc(storage);
            unpacked_ok = tar_archive_open(archive, "/ext/t.tar", TarOpenModeRead) &&
                          tar_archive_unpack_to(archive, "/ext/out", nullptr);
            tar_archive_free(archive);
            unpacked = storage_tree(storage, c.root.empty() ? "/ext/out" : "/ext/out/" + c.root);
        });
        EXPECT_TRUE(packed) << c.prefix;
        EXPECT_TRUE(unpacked_ok) << c.prefix;
        EXPECT_EQ(tree_diff(unpacked, kTree), "") << c.prefix;
        // The names as another reader sees them.
        RunResult list = run(std::string(GNU_TAR) + " -tf " + (dir.path() / "t.tar").string());
        std::set<std::string> names;
        std::istringstream lines(list.out);
        for(std::string line; std::getline(lines, line);) names.insert(line);
        std::set<std::string> expected;
        if(!c.root.empty()) expected.insert(c.root);
        for(const auto& [name, content] : kTree) expected.insert(c.root.empty() ? name : c.root + "/" + name);
        EXPECT_EQ(names, expected) << c.prefix;
    }
}

TEST_F(TarFixture, AutoModeTellsTheFormatByItsFirstBytes) {
    std::string tar = raw_archive({{"f.txt", MTAR_TREG, "content"}});
    write_host(dir.path() / "f.tar", tar);
    run(std::string(GZIP) + " -k -n " + (dir.path() / "f.tar").string());
    run(std::string(HEATSHRINK_TOOL) + " -e -w 8 -l 4 " + (dir.path() / "f.tar").string() + " " +
        (dir.path() / "f.hs").string());
    write_host(dir.path() / "gnu/f.txt", "content");
    run(std::string(GNU_TAR) + " --format=gnu -cf " + (dir.path() / "gnu.tar").string() + " -C " +
        (dir.path() / "gnu").string() + " f.txt");
    struct Case {
        const char* name;
        std::string bytes;
        const char* line;
    };
    const Case cases[] = {
        {"ustar", tar, "Tarball detected"},
        {"gzip", read_host(dir.path() / "f.tar.gz"), "Gzip detected"},
        {"heatshrink", heatshrink_archive(read_host(dir.path() / "f.hs"), 8, 4), "Heatshrink detected"},
        {"GNU format", read_host(dir.path() / "gnu.tar"), "File format cannot be recognized, assuming TAR"},
    };
    for(const Case& c : cases) {
        bool ok = false;
        std::string content;
        clear_log();
        run_as("shell", [&] {
            storage_simply_remove_recursive(storage, "/ext/out");
            storage_simply_mkdir(storage, "/ext/out");
            write_storage(storage, "/ext/in.bin", c.bytes);
            TarArchive* archive = tar_archive_alloc(storage);
            ok = tar_archive_open(archive, "/ext/in.bin", TarOpenModeReadAuto) &&
                 tar_archive_unpack_to(archive, "/ext/out", nullptr);
            tar_archive_free(archive);
            content = read_storage(storage, "/ext/out/f.txt");
        });
        EXPECT_TRUE(ok) << c.name;
        EXPECT_EQ(content, "content") << c.name;
        EXPECT_TRUE(log_has(c.line)) << c.name;
    }
    bool missing = true;
    clear_log();
    run_as("shell", [&] {
        TarArchive* archive = tar_archive_alloc(storage);
        missing = tar_archive_open(archive, "/ext/none.tar", TarOpenModeReadAuto);
        EXPECT_FALSE(tar_archive_open(archive, "/ext/in.bin", TarOpenMode('x')));
        tar_archive_free(archive);
    });
    EXPECT_FALSE(missing);
    EXPECT_TRUE(log_has("Cannot open file: /ext/none.tar"));
}

TEST_F(TarFixture, HeatshrinkHeadersOutsideTheDecodersRangeFailTheOpen) {
    std::string tar = raw_archive({{"f.txt", MTAR_TREG, "hs"}});
    write_host(dir.path() / "f.tar", tar);
    run(std::string(HEATSHRINK_TOOL) + " -e -w 8 -l 4 " + (dir.path() / "f.tar").string() + " " +
        (dir.path() / "f.hs").string());
    std::string body = read_host(dir.path() / "f.hs");
    struct Case {
        std::string bytes;
        bool opens;
    };
    const Case cases[] = {
        {heatshrink_archive(body, 8, 4), true},   {heatshrink_archive(body, 0, 4), false},
        {heatshrink_archive(body, 16, 4), false}, {heatshrink_archive(body, 8, 8), false},
        {heatshrink_archive(body, 8, 2), false},  {heatshrink_archive(body, 255, 255), false},
        {std::string("HSDS\x01", 5), false},
    };
    for(size_t i = 0; i < std::size(cases); i++) {
        bool opened = false;
        std::string content;
        run_as("shell", [&] {
            storage_simply_mkdir(storage, "/ext/out");
            write_storage(storage, "/ext/in.hs", cases[i].bytes);
            TarArchive* archive = tar_archive_alloc(storage);
            opened = tar_archive_open(archive, "/ext/in.hs", TarOpenModeReadHeatshrink);
            if(opened && tar_archive_unpack_to(archive, "/ext/out", nullptr))
                content = read_storage(storage, "/ext/out/f.txt");
            tar_archive_free(archive);
        });
        EXPECT_EQ(opened, cases[i].opens) << "case " << i;
        if(cases[i].opens) {
            EXPECT_EQ(content, "hs");
        }
    }
}

// Compressed archives cut short fail the unpack; the last file is never
// reported whole with bytes that were not in the archive.
TEST_F(TarFixture, TruncatedCompressedArchivesFailTheUnpack) {
    const std::string last = sample_bytes(30000, 4);
    std::string tar = raw_archive({{"first.txt", MTAR_TREG, "one"}, {"last.bin", MTAR_TREG, last}});
    write_host(dir.path() / "c.tar", tar);
    run(std::string(GZIP) + " -k -n " + (dir.path() / "c.tar").string());
    run(std::string(HEATSHRINK_TOOL) + " -e -w 10 -l 4 " + (dir.path() / "c.tar").string() + " " +
        (dir.path() / "c.hs").string());
    std::string gz = read_host(dir.path() / "c.tar.gz");
    std::string hs = heatshrink_archive(read_host(dir.path() / "c.hs"), 10, 4);
    struct Case {
        const char* name;
        std::string bytes;
    };
    // Both cut inside the data of the last file.
    const Case cases[] = {{"gzip", gz.substr(0, gz.size() * 2 / 3)}, {"heatshrink", hs.substr(0, hs.size() * 2 / 3)}};
    for(const Case& c : cases) {
        bool ok = true;
        std::string got;
        run_as("shell", [&] {
            storage_simply_remove_recursive(storage, "/ext/out");
            storage_simply_mkdir(storage, "/ext/out");
            write_storage(storage, "/ext/cut.bin", c.bytes);
            TarArchive* archive = tar_archive_alloc(storage);
            ok = tar_archive_open(archive, "/ext/cut.bin", TarOpenModeReadAuto) &&
                 tar_archive_unpack_to(archive, "/ext/out", nullptr);
            tar_archive_free(archive);
            got = read_storage(storage, "/ext/out/last.bin");
        });
        EXPECT_FALSE(ok) << c.name;
        if(got != "<missing>") {
            EXPECT_LT(got.size(), last.size()) << c.name;
            EXPECT_EQ(got, last.substr(0, got.size())) << c.name;
        }
    }
}

TEST_F(TarFixture, EntriesLeadingOutOfTheDestinationStopTheUnpack) {
    const char* unsafe[] = {"../evil.txt", "a/../../evil.txt", "/evil.txt", "ok\\..\\..\\evil.txt", "..", "sub/.."};
    for(const char* name : unsafe) {
        for(char type : {char(MTAR_TREG), char(MTAR_TDIR)}) {
            std::string tar = raw_archive({{"before.txt", MTAR_TREG, "b"}, {name, type, "bad"}, {"after.txt", MTAR_TREG, "a"}});
            bool ok = true;
            Tree ext;
            run_as("shell", [&] {
                storage_simply_remove_recursive(storage, "/ext/top");
                storage_simply_mkdir(storage, "/ext/top");
                storage_simply_mkdir(storage, "/ext/top/dest");
                storage_simply_mkdir(storage, "/ext/top/dest/inner");
                write_storage(storage, "/ext/top/in.tar", tar);
                TarArchive* archive = tar_archive_alloc(storage);
                ok = tar_archive_open(archive, "/ext/top/in.tar", TarOpenModeRead) &&
                     tar_archive_unpack_to(archive, "/ext/top/dest/inner", nullptr);
                tar_archive_free(archive);
                storage_simply_remove(storage, "/ext/top/in.tar");
                ext = storage_tree(storage, "/ext/top");
            });
            EXPECT_FALSE(ok) << name << " type " << type;
            // Only what came before the bad entry, and only inside.
            Tree expected = {{"dest", kDirMark}, {"dest/inner", kDirMark}, {"dest/inner/before.txt", "b"}};
            EXPECT_EQ(tree_diff(ext, expected), "") << name << " type " << type;
        }
    }
    // Names that merely look alike still unpack.
    std::string tar = raw_archive({{"a..b/", MTAR_TDIR, ""}, {"a..b/..c.txt", MTAR_TREG, "1"}, {"d..txt", MTAR_TREG, "2"}});
    bool ok = false;
    Tree out;
    run_as("shell", [&] {
        write_storage(storage, "/ext/in.tar", tar);
        storage_simply_mkdir(storage, "/ext/o");
        TarArchive* archive = tar_archive_alloc(storage);
        ok = tar_archive_open(archive, "/ext/in.tar", TarOpenModeRead) && tar_archive_unpack_to(archive, "/ext/o", nullptr);
        tar_archive_free(archive);
        out = storage_tree(storage, "/ext/o");
    });
    EXPECT_TRUE(ok);
    EXPECT_EQ(tree_diff(out, Tree{{"a..b", kDirMark}, {"a..b/..c.txt", "1"}, {"d..txt", "2"}}), "");
}

bool refuse_skip(const char* name, bool, void* context) {
    static_cast<std::vector<std::string>*>(context)->push_back(name);
    return std::string(name).rfind("skip/", 0) != 0;
}

void strip_keep(ZelkString* name) {
    if(zelk_string_start_with_str(name, "keep/")) zelk_string_right(name, 5);
}

TEST_F(TarFixture, FilterConverterAndUnsupportedEntries) {
    std::string tar = raw_archive({
        {"/", MTAR_TDIR, ""},
        {"keep/", MTAR_TDIR, ""},
        {"keep/a.txt", MTAR_TREG, "A"},
        {"skip/", MTAR_TDIR, ""},
        {"skip/b.txt", MTAR_TREG, "B"},
        {"link", MTAR_TSYM, "keep/a.txt"},
        {"c.txt", MTAR_TREG, "C"},
    });
    bool ok = false;
    Tree out;
    std::vector<std::string> asked;
    clear_log();
    run_as("shell", [&] {
        write_storage(storage, "/ext/in.tar", tar);
        storage_simply_mkdir(storage, "/ext/o");
        TarArchive* archive = tar_archive_alloc(storage);
        tar_archive_set_file_callback(archive, refuse_skip, &asked);
        ok = tar_archive_open(archive, "/ext/in.tar", TarOpenModeRead) &&
             tar_archive_unpack_to(archive, "/ext/o", strip_keep);
        tar_archive_free(archive);
        out = storage_tree(storage, "/ext/o");
    });
    EXPECT_TRUE(ok);
    EXPECT_EQ(tree_diff(out, Tree{{"keep", kDirMark}, {"a.txt", "A"}, {"c.txt", "C"}}), "");
    EXPECT_EQ(asked.size(), 7u);
    EXPECT_TRUE(log_has("filter: skipping entry \"skip/b.txt\""));
    EXPECT_TRUE(log_has("not extracting unsupported type \"link\""));
    EXPECT_TRUE(log_has("Restoring '/ext/o'"));
}

TEST_F(TarFixture, PackingTheFolderThatHoldsTheArchiveIsRefused) {
    struct Case {
        const char* archive;
        const char* folder;
        bool refused;
    };
    const Case cases[] = {
        {"/ext/data/self.tar", "/ext/data", true},
        {"/ext/data/sub/self.tar", "/ext/data", true},
        {"/ext/data/self.tar", "/ext", true},
        {"/ext/data2/other.tar", "/ext/data", false},
    };
    for(const Case& c : cases) {
        bool packed = true;
        run_as("shell", [&] {
            storage_simply_remove_recursive(storage, "/ext/data");
            storage_simply_remove_recursive(storage, "/ext/data2");
            make_storage_tree(storage, "/ext/data", {{"f.txt", "f"}, {"sub", kDirMark}});
            storage_simply_mkdir(storage, "/ext/data2");
            TarArchive* archive = tar_archive_alloc(storage);
            packed = tar_archive_open(archive, c.archive, TarOpenModeWrite) && tar_archive_add_dir(archive, c.folder, "") &&
                     tar_archive_finalize(archive);
            tar_archive_free(archive);
        });
        EXPECT_EQ(packed, !c.refused) << c.archive << " in " << c.folder;
    }
}

}  // namespace
