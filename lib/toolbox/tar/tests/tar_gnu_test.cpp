// GNU tar and Python's tarfile as the independent checks: what we pack GNU
// tar lists and extracts exactly, with its times; what either of them packs
// (ustar, GNU and POSIX formats, plain or compressed) unpacks through us to
// what GNU tar extracts from it.
#include "tar_archive.h"

#include "tar_test_fixture.h"

#include <gtest/gtest.h>

namespace {

using namespace tar_test;

// Long names as far as ustar takes them: a 150-character folder path and a
// 90-character file name, split between the prefix and name fields.
Tree long_tree() {
    // The deepest folder comes to 70 + 1 + 79 = 150 characters, and "top/" makes it 154, within
    // the 155 bytes of the ustar prefix field. The file name with ".bin" is 94, within the 100
    // bytes of the name field.
    std::string deep = std::string(70, 'd') + "/" + std::string(79, 'e');
    // Folders are listed as entries of their own because the comparison counts them too: one left
    // out here would be reported as extra. chunks.bin has 32868 bytes, 64 tar blocks of 512 and
    // 100 bytes over, so its last block is a padded one.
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

// Packs through our writer, then asks GNU tar twice: the listing checks the names, the extraction
// checks the contents. Neither step reads the archive back through our own code, so an error
// shared by our reader and writer cannot cancel out.
TEST_F(TarFixture, GnuTarListsAndExtractsWhatWePackExactly) {
    const Tree tree = long_tree();
    bool packed = false;
    // Storage calls need a firmware thread, so the body only records its outcome in `packed`; the
    // checks follow outside, where a failed ASSERT ends the whole test and not just the lambda.
    run_as("shell", [&] {
        make_storage_tree(storage, "/ext/src", tree);
        TarArchive* archive = tar_archive_alloc(storage);
        // The chain stops at the first step that fails, and the archive is freed either way. The
        // empty last argument of the folder call goes with names that start at "top", not at
        // "src".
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
    // One name per line. run() merges stderr into the output, so a warning from tar would land in
    // the set as a name and fail the comparison, as would a folder listed with a trailing slash.
    for(std::string line; std::getline(lines, line);) names.insert(line);
    std::set<std::string> expected;
    for(const auto& [name, content] : tree) expected.insert(name);
    EXPECT_EQ(names, expected);

    // GNU tar does not make the folder given to -C; it has to be there first.
    fs::create_directories(dir.path() / "x");
    RunResult extract =
        run(std::string(GNU_TAR) + " -xf " + (dir.path() / "ours.tar").string() + " -C " + (dir.path() / "x").string());
    EXPECT_EQ(extract.status, 0) << extract.out;
    // tree_diff returns its findings as text, so comparing with "" prints the names at fault when
    // the check fails.
    EXPECT_EQ(tree_diff(host_tree(dir.path() / "x"), tree), "");
}

// The opposite direction: GNU tar packs and we unpack. One tar file is made once and fed to our
// reader plain, gzipped and heatshrink-compressed, and each form must give back the same tree.
TEST_F(TarFixture, GnuUstarArchivesUnpackExactlyPlainAndCompressed) {
    const Tree tree = long_tree();
    make_host_tree(dir.path() / "src", tree);
    const fs::path tar = dir.path() / "gnu.tar";
    // Naming "top other" after -C stores the names just as the tree spells them, with no "./" in
    // front. The ustar format makes GNU tar split the long path between the prefix and name
    // fields.
    RunResult made = run(std::string(GNU_TAR) + " --format=ustar -cf " + tar.string() + " -C " +
                         (dir.path() / "src").string() + " top other");
    ASSERT_EQ(made.status, 0) << made.out;
    // -k keeps gnu.tar, which the plain case and the heatshrink runs below still read; -n leaves
    // the file name and time out of the gzip header.
    run(std::string(GZIP) + " -k -n " + tar.string());

    struct Case {
        std::string name;
        std::string bytes;
        TarOpenMode mode;
    };
    // The gzip bytes appear twice on purpose: once with the mode that names the format, once with
    // the automatic mode, which has to recognise it.
    std::vector<Case> cases = {
        {"plain", read_host(tar), TarOpenModeRead},
        {"gzip", read_host(dir.path() / "gnu.tar.gz"), TarOpenModeReadGzip},
        {"gzip by its magic", read_host(dir.path() / "gnu.tar.gz"), TarOpenModeReadAuto},
    };
    // The archive through the heatshrink tool at several settings.
    const std::pair<int, int> settings[] = {{8, 4}, {11, 6}, {14, 5}};
    // Both numbers are powers of two: -w 8 is a window of 256 bytes and -w 14 one of 16384, while
    // -l 4 allows matches of up to 16 bytes and -l 6 up to 64.
    for(auto [window, lookahead] : settings) {
        fs::path hs = dir.path() / ("gnu.hs" + std::to_string(window));
        RunResult r = run(std::string(HEATSHRINK_TOOL) + " -e -w " + std::to_string(window) + " -l " +
                          std::to_string(lookahead) + " " + tar.string() + " " + hs.string());
        ASSERT_EQ(r.status, 0) << r.out;
        // The tool writes a bare stream that does not say how it was made. The header put before
        // it carries the same window and lookahead the tool was given; other values would make the
        // stream decode to something else.
        cases.push_back({"heatshrink -w " + std::to_string(window),
                         heatshrink_archive(read_host(hs), window, lookahead), TarOpenModeReadAuto});
    }
    // The checks in this loop are EXPECTs labelled with the case name, so one failing format does
    // not keep the others from running.
    for(const Case& c : cases) {
        bool ok = false;
        Tree out;
        run_as("shell", [&] {
            // The output of the previous case goes first: all cases unpack the same tree, so
            // leftovers could make an unpack that wrote nothing look right.
            storage_simply_remove_recursive(storage, "/ext/out");
            storage_simply_mkdir(storage, "/ext/out");
            // Every case uses the same file name, so the automatic mode gets no hint from an
            // extension.
            write_storage(storage, "/ext/in.bin", c.bytes);
            TarArchive* archive = tar_archive_alloc(storage);
            ok =
                tar_archive_open(archive, "/ext/in.bin", c.mode) && tar_archive_unpack_to(archive, "/ext/out", nullptr);
            tar_archive_free(archive);
            out = storage_tree(storage, "/ext/out");
        });
        EXPECT_TRUE(ok) << c.name;
        EXPECT_EQ(tree_diff(out, tree), "") << c.name;
    }
}

// What GNU tar extracts from `archive`, as a tree.
Tree gnu_tar_extracts(const fs::path& archive, const fs::path& into) {
    // `into` should be a folder of its own for each archive, as whatever is already in it ends up
    // in the returned tree.
    fs::create_directories(into);
    RunResult r = run(std::string(GNU_TAR) + " -xf " + archive.string() + " -C " + into.string());
    // An EXPECT, since gtest's ASSERT macros return without a value and cannot be used in a
    // function that returns a tree.
    EXPECT_EQ(r.status, 0) << archive << ": " << r.out;
    return host_tree(into);
}

// A tree with what common archives hold beyond short names: names past the
// header's 100 characters and past ustar's 256, a hard link whose target
// name is long, a symbolic link, an empty folder.
void make_rich_tree(const fs::path& root) {
    // The folder is 120 characters and the deep file's own name 154, so neither fits a
    // 100-character field. The whole path is 4 + 120 + 1 + 150 + 4 = 279 characters, past the 256
    // that ustar can split.
    const std::string folder = "d" + std::string(119, 'l');
    const std::string deep = "top/" + folder + "/" + std::string(150, 'n') + ".txt";
    // top/sub/deeper and the long folder have no entries of their own; writing the files creates
    // them.
    make_host_tree(root, {
                             {"top", kDirMark},
                             {"top/small.txt", "small"},
                             {"top/empty-dir", kDirMark},
                             {"top/sub/deeper/file.bin", sample_bytes(20000, 3)},
                             {deep, "deep and long"},
                             {"top/" + folder + "/hard-b-" + std::string(100, 'h') + ".txt", "linked"},
                         });
    // Sorted, the long name comes first and holds the data; the short one
    // is the link, naming it.
    fs::create_hard_link(root / ("top/" + folder + "/hard-b-" + std::string(100, 'h') + ".txt"),
                         root / "top/hard-a.txt");
    // The target is relative to the folder of the link, so it points at top/small.txt wherever the
    // tree is placed.
    fs::create_symlink("small.txt", root / "top/link-to-small");
}

// Unpacks the archive `bytes` from the card into a fresh /ext/out; whether
// the unpack went through, and the tree it left there.
bool unpack_into_fresh_out(Storage* storage, const std::string& bytes, TarOpenMode mode, Tree* out = nullptr) {
    // /ext/out is removed and not made again, so the unpack starts without its target folder.
    bool ok = false;
    run_as("shell", [&] {
        storage_simply_remove_recursive(storage, "/ext/out");
        write_storage(storage, "/ext/in.tar", bytes);
        TarArchive* a = tar_archive_alloc(storage);
        ok = tar_archive_open(a, "/ext/in.tar", mode) && tar_archive_unpack_to(a, "/ext/out", nullptr);
        tar_archive_free(a);
        // The tree is read here because it takes storage calls; callers that only need the verdict
        // pass no `out`.
        if(out) *out = storage_tree(storage, "/ext/out");
    });
    return ok;
}

// Both sides unpack the same archive and the two results are compared, rather than ours with the
// source tree. That way each tool may store names in its own form, such as absolute paths, and GNU
// tar decides what they should become.
TEST_F(TarFixture, ArchivesOfCommonToolsUnpackAsGnuTarExtractsThem) {
    const fs::path src = dir.path() / "src";
    make_rich_tree(src);
    // A fixed order matters for the hard link: "d..." sorts before "hard-a.txt", so the file that
    // holds the data is packed before the link that names it.
    const std::string tar = std::string(GNU_TAR) + " --sort=name -C " + src.string();
    // Only files are named, so the archive has no folder entries and the unpacker has to make the
    // parents itself. Neither file is a link, hence whole_tree is false for this case.
    const std::string deep_files =
        "top/sub/deeper/file.bin top/d" + std::string(119, 'l') + "/" + std::string(150, 'n') + ".txt";
    const fs::path py = dir.path() / "pack.py";
    // The script takes the archive, the source folder and the format in that order; arcname stores
    // the tree under "top" instead of its full host path.
    write_host(py,
               "import sys, tarfile\n"
               "fmt = {'gnu': tarfile.GNU_FORMAT, 'pax': tarfile.PAX_FORMAT}[sys.argv[3]]\n"
               "with tarfile.open(sys.argv[1], 'w', format=fmt) as t:\n"
               "    t.add(sys.argv[2], arcname='top')\n");
    // OUT in the command stands for the archive's path, which is filled in once the case runs.
    struct Case {
        const char* name;
        std::string command;  // writes OUT
        bool whole_tree;      // with the symbolic link
    };
    // clang-format off
    const Case cases[] = {
        {"GNU tar, gnu format, -C dir .", tar + " --format=gnu -cf OUT .", true},
        {"GNU tar, posix format, -C dir .", tar + " --format=posix -cf OUT .", true},
        {"GNU tar, posix format, gzip", tar + " --format=posix -czf OUT top", true},
        {"GNU tar, files without their folders", tar + " --format=gnu -cf OUT " + deep_files, false},
        {"GNU tar, absolute names", std::string(GNU_TAR) + " --sort=name -P --format=gnu -cf OUT " + (src / "top").string(),
         true},
        {"Python tarfile, gnu format", "python3 " + py.string() + " OUT " + (src / "top").string() + " gnu", true},
        {"Python tarfile, pax format", "python3 " + py.string() + " OUT " + (src / "top").string() + " pax", true},
    };
    // clang-format on
    int index = 0;
    for(const Case& c : cases) {
        // Adds the case name to each failure below, including one raised inside gnu_tar_extracts.
        SCOPED_TRACE(c.name);
        // The increment happens here, so the first archive is a0.tar and is extracted into x1; the
        // numbers differ by one but stay unique for each case.
        const fs::path archive = dir.path() / ("a" + std::to_string(index++) + ".tar");
        std::string command = c.command;
        command.replace(command.find("OUT"), 3, archive.string());
        RunResult made = run(command);
        ASSERT_EQ(made.status, 0) << made.out;
        const Tree expected = gnu_tar_extracts(archive, dir.path() / ("x" + std::to_string(index)));
        // Two empty trees would compare equal, so an extraction that produced nothing must not
        // count as the reference.
        ASSERT_FALSE(expected.empty());

        Tree out;
        // The log is searched below; without clearing it, the message of an earlier case would
        // satisfy this one.
        clear_log();
        EXPECT_TRUE(unpack_into_fresh_out(storage, read_host(archive), TarOpenModeReadAuto, &out));
        EXPECT_EQ(tree_diff(out, expected), "");
        // host_tree leaves symbolic links out, so the comparison above says nothing about them;
        // the log line shows that the entry was met and skipped while the unpack still succeeded.
        if(c.whole_tree) {
            EXPECT_TRUE(log_has("not extracting unsupported type")) << "the symbolic link";
            bool linked = false;
            // Matched by its end, because the archive with absolute names puts the tree below the
            // full path of the scratch folder.
            for(const auto& [name, content] : out) linked = linked || name.ends_with("top/hard-a.txt");
            EXPECT_TRUE(linked) << "the hard link";
        }
    }
}

// Times of the entries we pack: files and folders keep the card's.
TEST_F(TarFixture, PackingKeepsModificationTimesAndNamesWhatItCannotStore) {
    // One entry to create with the clock set to `time`. The folder stands before its file in the
    // table because the entries are made in that order.
    struct Stamped {
        const char* name;
        uint32_t time;
        bool folder;
    };
    // clang-format off
    const Stamped entries[] = {{"d", 1672531198, true},
                               {"d/a.txt", 1714979290, false},
                               {"b.txt", 1672628646, false}};
    // clang-format on
    bool packed = false;
    run_as("shell", [&] {
        storage_simply_mkdir(storage, "/ext/src");
        for(const Stamped& e : entries) {
            // The file system asks for the time while it creates or writes an entry, so the clock
            // has to be set first.
            set_card_time(e.time);
            const std::string path = std::string("/ext/src/") + e.name;
            if(e.folder) {
                storage_simply_mkdir(storage, path.c_str());
            } else {
                // The content is the entry's own name, which makes b.txt 5 bytes long.
                write_storage(storage, path, e.name);
            }
        }
        // The clock moves on to 2026-01-01, a time no entry has, so an archive stamped with the
        // time of packing would fail the checks.
        set_card_time(1767225600);
        TarArchive* archive = tar_archive_alloc(storage);
        // b.txt goes in twice, once with its folder and once alone as single.txt, so both ways of
        // adding a file are checked for the time they store.
        packed = tar_archive_open(archive, "/ext/t.tar", TarOpenModeWrite) &&
                 tar_archive_add_dir(archive, "/ext/src", "") &&
                 tar_archive_add_file(archive, "/ext/src/b.txt", "single.txt", 5) && tar_archive_finalize(archive);
        tar_archive_free(archive);
        copy_storage_to_host(storage, "/ext/t.tar", dir.path() / "t.tar");
    });
    ASSERT_TRUE(packed);
    // --full-time prints the seconds, and run() sets the zone to UTC, so the text can be compared
    // with fixed strings.
    RunResult list = run(std::string(GNU_TAR) + " --full-time -tvf " + (dir.path() / "t.tar").string());
    ASSERT_EQ(list.status, 0) << list.out;
    std::map<std::string, std::string> times;
    std::istringstream lines(list.out);
    for(std::string line; std::getline(lines, line);) {
        std::istringstream f(line);
        std::string perms, owner, size, date, time, name;
        // The columns are split at blanks: permissions, owner and group as one word, size, date,
        // time, name. This works as long as no packed name contains a space.
        f >> perms >> owner >> size >> date >> time >> name;
        times[name] = date + " " + time;
    }
    // Two seconds before the new year, so even a small shift would change the year. The folder
    // must show this time although d/a.txt was written into it later with a 2024 clock.
    EXPECT_EQ(times["d"], "2022-12-31 23:59:58");
    EXPECT_EQ(times["d/a.txt"], "2024-05-06 07:08:10");
    EXPECT_EQ(times["b.txt"], "2023-01-02 03:04:06");
    EXPECT_EQ(times["single.txt"], "2023-01-02 03:04:06");

    // ustar holds 256 characters of name: a deeper entry fails the pack,
    // named in the log.
    const std::string folder = std::string(90, 'f') + "/" + std::string(90, 'g');
    // Each part has 90 characters and would fit alone; together they are 90 + 1 + 90 + 1 + 90 =
    // 272, over the limit of 256.
    const std::string file = std::string(90, 'h');
    // Starts as true so that the check below passes only if the pack really reported a failure.
    bool deep_packed = true;
    clear_log();
    run_as("shell", [&] {
        storage_simply_remove_recursive(storage, "/ext/src");
        make_storage_tree(storage, "/ext/src",
                          {{std::string(90, 'f'), kDirMark}, {folder, kDirMark}, {folder + "/" + file, "x"}});
        TarArchive* archive = tar_archive_alloc(storage);
        deep_packed = tar_archive_open(archive, "/ext/t.tar", TarOpenModeWrite) &&
                      tar_archive_add_dir(archive, "/ext/src", "") && tar_archive_finalize(archive);
        tar_archive_free(archive);
    });
    EXPECT_FALSE(deep_packed);
    EXPECT_TRUE(log_has("Cannot store '" + folder + "/" + file + "' in the archive: name too long"));
}

// A name the card cannot hold ("..." is no name on FAT or exFAT) is refused
// by the card: the unpack stops there at once, saying why.
TEST_F(TarFixture, AnEntryTheCardCannotNameStopsTheUnpackAtOnceWithTheReason) {
    // "..." is an ordinary file name on the host. Sorted by name it comes before b.txt, so an
    // entry is still waiting when the unpack has to stop.
    make_host_tree(dir.path() / "src", {{"top", kDirMark}, {"top/...", "dots"}, {"top/b.txt", "b"}});
    const fs::path tar = dir.path() / "dots.tar";
    RunResult made = run(std::string(GNU_TAR) + " --sort=name --format=gnu -cf " + tar.string() + " -C " +
                         (dir.path() / "src").string() + " top");
    ASSERT_EQ(made.status, 0) << made.out;
    clear_log();
    EXPECT_FALSE(unpack_into_fresh_out(storage, read_host(tar), TarOpenModeRead));
    EXPECT_TRUE(log_has("Cannot open '/ext/out/top/...' for writing: invalid name/path"));
    EXPECT_FALSE(log_has("Failed to open")) << "tried again";
    // The message must carry the error of the failed open, not an OK status.
    EXPECT_FALSE(log_has(": OK"));
}

}  // namespace
