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

// Builds an archive in memory from (name, type, data) entries: the data of
// a link is its target; regular files and the extension entries (GNU 'L'
// and 'K', pax 'x') carry theirs as content.
struct RawEntry {
    // Goes into the fixed name field of the header, so a name longer than that field is cut by
    // snprintf. Longer names need an 'L' or 'x' entry placed before the one they belong to.
    std::string name;
    char type;
    std::string data;
};
// For a type outside this list the header gets size 0 and no content follows. A symbolic or hard
// link puts its data in linkname instead, and the data given for a folder is dropped.
bool carries_data(char type) { return type == MTAR_TREG || type == 'L' || type == 'K' || type == 'x'; }
std::string raw_archive(const std::vector<RawEntry>& entries) {
    MemoryStream stream;
    mtar_t tar;
    // The writer keeps a pointer to stream and sends its bytes there through the ops table, so
    // stream must live until mtar_finalize has run.
    mtar_init(&tar, 'w', &MemoryStream::ops, &stream);
    for(const RawEntry& e : entries) {
        mtar_header_t h{};
        snprintf(h.name, sizeof h.name, "%s", e.name.c_str());
        h.type = unsigned(e.type);
        h.mode = 0644;
        // The size must be final before the header is written, because a reader uses it to find
        // where the data ends and the next header begins.
        h.size = carries_data(e.type) ? unsigned(e.data.size()) : 0;
        if(e.type == MTAR_TSYM || e.type == MTAR_TLNK) snprintf(h.linkname, sizeof h.linkname, "%s", e.data.c_str());
        EXPECT_EQ(mtar_write_header(&tar, &h), MTAR_ESUCCESS) << e.name;
        if(carries_data(e.type)) mtar_write_data(&tar, e.data.data(), unsigned(e.data.size()));
        // Called for entries without data too, so each header is closed the same way before the
        // next one starts.
        mtar_end_data(&tar);
    }
    // Writes the end of the archive, so the bytes must not be copied out of the stream before this
    // call.
    mtar_finalize(&tar);
    return std::string(stream.data.begin(), stream.data.end());
}

// One pax record: "<length> <key>=<value>\n", the length counting itself.
std::string pax_record(const std::string& key, const std::string& value) {
    // The body holds the record without its length digits. For path and a.txt it is a space, 4
    // letters, an equals sign, 5 characters and a newline, 12 bytes in all.
    const std::string body = " " + key + "=" + value + "\n";
    // The length counts its own digits, so it is searched for upwards from one digit. With a body
    // of 12 bytes, 13 fails because 2 + 12 is 14, then 14 matches and the record starts with "14
    // path=". The search cannot step over the answer, since the length minus its digit count grows
    // by at most one per step.
    size_t length = body.size() + 1;
    while(std::to_string(length).size() + body.size() != length) length++;
    return std::to_string(length) + body;
}

// The tree is read back even when ok is false, so a test can also check what a failed unpack left
// behind.
struct Unpacked {
    bool ok = false;
    Tree tree;
};

// Unpacks `bytes` into a fresh /ext/o.
Unpacked unpack_bytes(Storage* storage, const std::string& bytes, TarArchiveNameConverter converter = nullptr) {
    // Set inside the thread body through a reference capture. If the open fails, ok is false and
    // the tree shows the empty folder.
    Unpacked result;
    run_as("shell", [&] {
        storage_simply_remove_recursive(storage, "/ext/o");
        storage_simply_mkdir(storage, "/ext/o");
        // The archive lies beside /ext/o and not in it, so it never shows up in the resulting
        // tree. The hard link test also relies on this place: its target ../in.tar names a file
        // that exists.
        write_storage(storage, "/ext/in.tar", bytes);
        TarArchive* archive = tar_archive_alloc(storage);
        result.ok = tar_archive_open(archive, "/ext/in.tar", TarOpenModeRead) &&
                    tar_archive_unpack_to(archive, "/ext/o", converter);
        tar_archive_free(archive);
        result.tree = storage_tree(storage, "/ext/o");
    });
    return result;
}

// clang-format off
const Tree kTree = {
    {"a.txt", "alpha"},
    {"empty.bin", ""},
    {"sub", kDirMark},
    {"sub/big.bin", sample_bytes(40000, 9)},
    {"sub/deeper", kDirMark},
    {"sub/deeper/x.txt", "x marks"},
};
// clang-format on

TEST_F(TarFixture, PackedFolderUnpacksToTheSameTreeUnderItsPrefix) {
    // An empty prefix puts the entries at the root of the archive, a prefix of backup puts them
    // one folder down. Both must give back kTree once it is read from the matching root.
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
            // Emptied for each case, so that files from the round before cannot stand in for ones
            // this round failed to unpack.
            storage_simply_remove_recursive(storage, "/ext/out");
            storage_simply_mkdir(storage, "/ext/out");
            make_storage_tree(storage, "/ext/src", kTree);
            TarArchive* archive = tar_archive_alloc(storage);
            // Packing writes the entries below the prefix; its own folder entry
            // is the caller's, so that unpacking can make it.
            packed = tar_archive_open(archive, "/ext/t.tar", TarOpenModeWrite) &&
                     (c.root.empty() || tar_archive_dir_add_element(archive, c.prefix)) &&
                     tar_archive_add_dir(archive, "/ext/src", c.prefix) && tar_archive_finalize(archive);
            // The writing archive is finalized and freed before the file is copied or opened
            // again, so GNU tar and the unpack below both read the finished file.
            tar_archive_free(archive);
            copy_storage_to_host(storage, "/ext/t.tar", dir.path() / "t.tar");
            archive = tar_archive_alloc(storage);
            unpacked_ok = tar_archive_open(archive, "/ext/t.tar", TarOpenModeRead) &&
                          tar_archive_unpack_to(archive, "/ext/out", nullptr);
            tar_archive_free(archive);
            // Reading from below the prefix makes the keys relative to the packed folder, so one
            // kTree serves for both cases.
            unpacked = storage_tree(storage, c.root.empty() ? "/ext/out" : "/ext/out/" + c.root);
        });
        EXPECT_TRUE(packed) << c.prefix;
        EXPECT_TRUE(unpacked_ok) << c.prefix;
        EXPECT_EQ(tree_diff(unpacked, kTree), "") << c.prefix;
        // The names as another reader sees them.
        RunResult list = run(std::string(GNU_TAR) + " -tf " + (dir.path() / "t.tar").string());
        // A set leaves the order of the entries and repeated names out of the comparison. Only
        // missing, extra or differently spelled names count.
        std::set<std::string> names;
        std::istringstream lines(list.out);
        for(std::string line; std::getline(lines, line);) names.insert(line);
        std::set<std::string> expected;
        if(!c.root.empty()) expected.insert(c.root);
        // Folders are expected without a trailing slash, as in sub and not sub/, because the keys
        // of kTree are written that way.
        for(const auto& [name, content] : kTree) expected.insert(c.root.empty() ? name : c.root + "/" + name);
        EXPECT_EQ(names, expected) << c.prefix;
    }
}

// The same one-file content is wrapped in four ways and opened with the same mode. The log line
// proves which branch was taken, and the content proves that the chosen decoder fits.
TEST_F(TarFixture, AutoModeTellsTheFormatByItsFirstBytes) {
    std::string tar = raw_archive({{"f.txt", MTAR_TREG, "content"}});
    write_host(dir.path() / "f.tar", tar);
    // The -k option keeps f.tar, which the heatshrink tool reads next. With -n the gzip header
    // carries no file name or time.
    run(std::string(GZIP) + " -k -n " + (dir.path() / "f.tar").string());
    // The 8 and 4 given here must be the same as those passed to heatshrink_archive below, since
    // the decoder is set up from that header and not from the compressed data.
    run(std::string(HEATSHRINK_TOOL) + " -e -w 8 -l 4 " + (dir.path() / "f.tar").string() + " " +
        (dir.path() / "f.hs").string());
    write_host(dir.path() / "gnu/f.txt", "content");
    // Running from inside the gnu folder with -C makes the entry name f.txt, so the same output
    // path can be checked for each case.
    run(std::string(GNU_TAR) + " --format=gnu -cf " + (dir.path() / "gnu.tar").string() + " -C " +
        (dir.path() / "gnu").string() + " f.txt");
    struct Case {
        const char* name;
        std::string bytes;
        // Part of the log text that marks the detected format. An archive in GNU format matches no
        // known start and is still read as tar, so its line is the fallback one.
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
        // Without this, a detection line logged by the case before could satisfy the check.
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
    // Starts as true, so the check below fails if the open never ran.
    bool missing = true;
    clear_log();
    run_as("shell", [&] {
        TarArchive* archive = tar_archive_alloc(storage);
        missing = tar_archive_open(archive, "/ext/none.tar", TarOpenModeReadAuto);
        // in.bin is still there and readable from the last case above, so only the unknown mode
        // can make this open fail. It also uses an archive object whose first open has already
        // failed.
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
    // One valid stream made with window 8 and lookahead 4 serves all the full-length cases, so
    // only the two header values differ between them.
    std::string body = read_host(dir.path() / "f.hs");
    // Refused are the windows 0 and 16, a lookahead of 2, a lookahead equal to the window (8 and
    // 8), and both values at 255. The last case ends after five bytes, before a header is
    // complete.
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
            // Unpacking is tried only after a successful open, so content stays empty for the
            // refused headers.
            if(opened && tar_archive_unpack_to(archive, "/ext/out", nullptr))
                content = read_storage(storage, "/ext/out/f.txt");
            tar_archive_free(archive);
        });
        EXPECT_EQ(opened, cases[i].opens) << "case " << i;
        // A header that opens must also decode properly, otherwise a reader that swapped the two
        // values could still pass.
        if(cases[i].opens) {
            EXPECT_EQ(content, "hs");
        }
    }
}

// Compressed archives cut short fail the unpack; the last file is never
// reported whole with bytes that were not in the archive.
TEST_F(TarFixture, TruncatedCompressedArchivesFailTheUnpack) {
    // Nearly the whole archive is this file. Its data starts at offset 1536, after a header, one
    // padded data block and a second header, and runs to 31536, so a cut well into the stream
    // falls inside it.
    const std::string last = sample_bytes(30000, 4);
    std::string tar = raw_archive({{"first.txt", MTAR_TREG, "one"}, {"last.bin", MTAR_TREG, last}});
    write_host(dir.path() / "c.tar", tar);
    run(std::string(GZIP) + " -k -n " + (dir.path() / "c.tar").string());
    // Window 10 and lookahead 4 are repeated in the heatshrink_archive call below. If they
    // differed, the unpack would fail for that reason and not because of the cut.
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
        // Starts as true, so that only an unpack that really reports failure passes the check.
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
        // Two outcomes are accepted: no file at all, or a file shorter than the original whose
        // bytes are an exact beginning of it. A file padded to its full size with zeros or stale
        // buffer content fails the checks.
        if(got != "<missing>") {
            EXPECT_LT(got.size(), last.size()) << c.name;
            // If got were longer than last, substr would stop at the end of last and the
            // comparison would fail without throwing.
            EXPECT_EQ(got, last.substr(0, got.size())) << c.name;
        }
    }
}

TEST_F(TarFixture, EntriesLeadingOutOfTheDestinationStopTheUnpack) {
    // The names climb directly, after going down first, behind a leading slash and with
    // backslashes as separators. The last two have no file part. sub/.. would resolve to the
    // destination itself and is still refused, so the rule is about the segment and not about
    // where the path ends up.
    const char* unsafe[] = {"../evil.txt", "a/../../evil.txt", "/../evil.txt", "ok\\..\\..\\evil.txt", "..", "sub/.."};
    for(const char* name : unsafe) {
        // Each name is tried as a file and as a folder. For the folder, raw_archive drops the text
        // and writes size 0.
        for(char type : {char(MTAR_TREG), char(MTAR_TDIR)}) {
            std::string tar =
                raw_archive({{"before.txt", MTAR_TREG, "b"}, {name, type, "bad"}, {"after.txt", MTAR_TREG, "a"}});
            bool ok = true;
            Tree ext;
            run_as("shell", [&] {
                storage_simply_remove_recursive(storage, "/ext/top");
                storage_simply_mkdir(storage, "/ext/top");
                storage_simply_mkdir(storage, "/ext/top/dest");
                // The destination lies two levels below /ext/top, so a file that escapes by one or
                // two levels still lands where the listing sees it. For example ../evil.txt would
                // appear as dest/evil.txt.
                storage_simply_mkdir(storage, "/ext/top/dest/inner");
                write_storage(storage, "/ext/top/in.tar", tar);
                TarArchive* archive = tar_archive_alloc(storage);
                ok = tar_archive_open(archive, "/ext/top/in.tar", TarOpenModeRead) &&
                     tar_archive_unpack_to(archive, "/ext/top/dest/inner", nullptr);
                tar_archive_free(archive);
                // The archive must go before the listing, or in.tar would count as an unexpected
                // file.
                storage_simply_remove(storage, "/ext/top/in.tar");
                ext = storage_tree(storage, "/ext/top");
            });
            EXPECT_FALSE(ok) << name << " type " << type;
            // Only what came before the bad entry, and only inside.
            Tree expected = {{"dest", kDirMark}, {"dest/inner", kDirMark}, {"dest/inner/before.txt", "b"}};
            // after.txt must be absent as well, which shows that the unpack stopped at the bad
            // entry and did not just skip it.
            EXPECT_EQ(tree_diff(ext, expected), "") << name << " type " << type;
        }
    }
    // Names that merely look alike still unpack.
    std::string tar =
        raw_archive({{"a..b/", MTAR_TDIR, ""}, {"a..b/..c.txt", MTAR_TREG, "1"}, {"d..txt", MTAR_TREG, "2"}});
    // Two dots inside a longer segment, as in a..b, ..c.txt and d..txt, do not climb. A check that
    // only searched for the text .. would refuse these names.
    bool ok = false;
    Tree out;
    run_as("shell", [&] {
        write_storage(storage, "/ext/in.tar", tar);
        storage_simply_mkdir(storage, "/ext/o");
        TarArchive* archive = tar_archive_alloc(storage);
        ok = tar_archive_open(archive, "/ext/in.tar", TarOpenModeRead) &&
             tar_archive_unpack_to(archive, "/ext/o", nullptr);
        tar_archive_free(archive);
        out = storage_tree(storage, "/ext/o");
    });
    EXPECT_TRUE(ok);
    EXPECT_EQ(tree_diff(out, Tree{{"a..b", kDirMark}, {"a..b/..c.txt", "1"}, {"d..txt", "2"}}), "");
}

// Names as archives made by tar tools hold them: a leading "/" trimmed,
// "./" and "." segments dropped, the folders of a file made when the
// archive lists none, and an old-style regular entry ending in "/" taken as
// a folder.
TEST_F(TarFixture, NamesLandBelowTheDestinationAsTheToolsMeantThem) {
    // In the second case the folder entries ./ and . both name the destination itself, so they
    // succeed and add nothing to the expected tree.
    struct Case {
        std::vector<RawEntry> entries;
        Tree expected;
    };
    // clang-format off
    const Case cases[] = {
        {{{"/abs.txt", MTAR_TREG, "a"}, {"//twice/abs.txt", MTAR_TREG, "b"}},
         {{"abs.txt", "a"}, {"twice", kDirMark}, {"twice/abs.txt", "b"}}},
        {{{"./", MTAR_TDIR, ""}, {"./d/", MTAR_TDIR, ""}, {"./d/./x.txt", MTAR_TREG, "x"}, {".", MTAR_TDIR, ""}},
         {{"d", kDirMark}, {"d/x.txt", "x"}}},
        {{{"no/folders/listed/f.txt", MTAR_TREG, "f"}},
         {{"no", kDirMark}, {"no/folders", kDirMark}, {"no/folders/listed", kDirMark}, {"no/folders/listed/f.txt", "f"}}},
        {{{"deep/er/", MTAR_TDIR, ""}}, {{"deep", kDirMark}, {"deep/er", kDirMark}}},
        {{{"old-style/", MTAR_TREG, ""}, {"old-style/in.txt", MTAR_TREG, "i"}},
         {{"old-style", kDirMark}, {"old-style/in.txt", "i"}}},
    };
    // clang-format on
    for(size_t i = 0; i < std::size(cases); i++) {
        Unpacked got = unpack_bytes(storage, raw_archive(cases[i].entries));
        EXPECT_TRUE(got.ok) << "case " << i;
        EXPECT_EQ(tree_diff(got.tree, cases[i].expected), "") << "case " << i;
    }
}

// Names beyond the header's 100 characters come in an extension entry
// before it (GNU 'L'/'K', pax "path"/"linkpath"); the header keeps only the
// first 100, the same for both files here. Each must land under its whole
// name, never the cut one.
TEST_F(TarFixture, LongNamesFromExtensionEntriesAreNeverCut) {
    // The folder takes 61 characters with its slash, so a cut at 100 leaves 39 of the 60 n
    // characters. The parts that tell the two files apart, -first.txt and -second.txt, lie wholly
    // beyond the cut.
    const std::string folder = std::string(60, 'f') + "/";
    const std::string first = folder + std::string(60, 'n') + "-first.txt";
    const std::string second = folder + std::string(60, 'n') + "-second.txt";
    const std::string cut = first.substr(0, 100);
    // The rest of the test depends on this. If the cut names differed, a reader that ignored the
    // extension entries could still keep the files apart.
    ASSERT_EQ(cut, second.substr(0, 100));
    // Each extension entry applies to the entry right after it. The GNU ones end their name with a
    // NUL byte, while the pax ones use records, the first with an mtime record before the path
    // that must not hide it. The pax case ends with a global header that no file follows.
    struct Case {
        const char* name;
        std::vector<RawEntry> entries;
    };
    const Case cases[] = {
        {"GNU",
         {{"././@LongLink", 'L', first + std::string(1, '\0')},
          {cut, MTAR_TREG, "one"},
          {"././@LongLink", 'L', second + std::string(1, '\0')},
          {cut, MTAR_TREG, "two"},
          {"././@LongLink", 'K', first + std::string(1, '\0')},
          {"copy.txt", MTAR_TLNK, cut}}},
        {"pax",
         {{"PaxHeaders/1", 'x', pax_record("mtime", "1700000000.5") + pax_record("path", first)},
          {cut, MTAR_TREG, "one"},
          {"PaxHeaders/2", 'x', pax_record("path", second)},
          {cut, MTAR_TREG, "two"},
          {"PaxHeaders/3", 'x', pax_record("linkpath", first)},
          {"copy.txt", MTAR_TLNK, cut},
          {"pax_global_header", 'g', ""}}},
    };
    for(const Case& c : cases) {
        Unpacked got = unpack_bytes(storage, raw_archive(c.entries));
        EXPECT_TRUE(got.ok) << c.name;
        // The folder key drops its slash, as tree keys have none. copy.txt must hold one, because
        // its long target is the first file; with the cut target it would name a file that was
        // never unpacked.
        EXPECT_EQ(
            tree_diff(got.tree,
                      Tree{{folder.substr(0, 60), kDirMark}, {first, "one"}, {second, "two"}, {"copy.txt", "one"}}),
            "")
            << c.name;
    }
}

// A hard link becomes a copy of the file it names; a link to itself (GNU
// tar writes one for a file given twice) changes nothing; a link whose
// target was not unpacked fails, and so does one that climbs out.
TEST_F(TarFixture, HardLinksBecomeCopiesOfTheirTargets) {
    struct Case {
        const char* name;
        std::vector<RawEntry> entries;
        bool ok;
        // Empty for the two failing links, so no empty or partial b.txt may be left behind.
        Tree expected;
        // Null where the link succeeds and no message is checked. The target ../in.tar does exist
        // beside the destination, so that case must fail by refusal and not because nothing was
        // found.
        const char* line;
    };
    // clang-format off
    const Case cases[] = {
        {"copy into a new folder",
         {{"a.txt", MTAR_TREG, "A"}, {"sub/b.txt", MTAR_TLNK, "./a.txt"}, {"a.txt", MTAR_TREG, "A2"}},
         true,
         {{"a.txt", "A2"}, {"sub", kDirMark}, {"sub/b.txt", "A"}},
         nullptr},
        {"over an earlier file",
         {{"a.txt", MTAR_TREG, "A"}, {"b.txt", MTAR_TREG, "old"}, {"b.txt", MTAR_TLNK, "a.txt"}},
         true,
         {{"a.txt", "A"}, {"b.txt", "A"}},
         nullptr},
        {"to itself", {{"a.txt", MTAR_TREG, "A"}, {"./a.txt", MTAR_TLNK, "a.txt"}}, true, {{"a.txt", "A"}}, nullptr},
        {"to nothing", {{"b.txt", MTAR_TLNK, "missing.txt"}}, false, {}, "its link target '/ext/o/missing.txt' was not unpacked"},
        {"out of the destination", {{"b.txt", MTAR_TLNK, "../in.tar"}}, false, {}, "refusing entry \"b.txt\""},
    };
    // clang-format on
    for(const Case& c : cases) {
        clear_log();
        Unpacked got = unpack_bytes(storage, raw_archive(c.entries));
        EXPECT_EQ(got.ok, c.ok) << c.name;
        EXPECT_EQ(tree_diff(got.tree, c.expected), "") << c.name;
        if(c.line) {
            EXPECT_TRUE(log_has(c.line)) << c.name;
        }
    }
}

// Every failed unpack says why, naming the entry where it stopped.
TEST_F(TarFixture, AFailedUnpackLogsWhyAndNamesTheEntry) {
    // The layout that the cuts below count on: first header at 0, its data at 512, second header
    // at 1024, and the 3000 bytes of second.bin from 1536.
    const std::string good =
        raw_archive({{"first.txt", MTAR_TREG, "1"}, {"second.bin", MTAR_TREG, sample_bytes(3000, 2)}});
    std::string bad_checksum = good;
    // The byte changed is the second letter of second.bin, e becoming E. The sum of the header
    // bytes drops by 32 and no longer matches the stored checksum.
    bad_checksum[1024 + 1] ^= 0x20;  // the second header
    // The header of big.bin itself gives a size of 1, so the refusal shows that the pax size takes
    // its place. 9000000000 is beyond 32 bits, and cutting it down would make the reader look for
    // the next header in the wrong place.
    std::string size_too_big =
        raw_archive({{"PaxHeaders/big", 'x', pax_record("size", "9000000000")}, {"big.bin", MTAR_TREG, "b"}});
    // The record is really 14 bytes long. A length of 12 ends it after a.tx, where no newline
    // stands, so it is malformed.
    std::string malformed = raw_archive({{"PaxHeaders/bad", 'x', "12 path=a.txt\n"}, {"a.txt", MTAR_TREG, "a"}});
    std::string huge_name = raw_archive({{"././@LongLink", 'L', std::string(20000, 'n')}, {"n", MTAR_TREG, "n"}});
    // The explicit length 3 keeps the NUL and the b after it; built from the literal alone, the
    // string would end after the a.
    std::string nul_in_path =
        raw_archive({{"PaxHeaders/nul", 'x', pax_record("path", std::string("a\0b", 3))}, {"a", MTAR_TREG, ""}});
    // The first cut leaves 1000 of the 3000 data bytes, the second leaves 100 of the 512 header
    // bytes, so one fails while reading data and the other while reading a header. The name . is
    // accepted for a folder, as it means the destination, but a file needs a name of its own.
    struct Case {
        const char* name;
        std::string bytes;
        const char* line;
    };
    // clang-format off
    const Case cases[] = {
        {"bad header checksum", bad_checksum, "Cannot read the entry after \"first.txt\": bad checksum"},
        {"cut inside the data", good.substr(0, 1024 + 512 + 1000), "Cannot read the data of \"second.bin\": could not read"},
        {"cut at a header", good.substr(0, 1024 + 100), "Cannot read the entry after \"first.txt\": could not read"},
        {"garbage", std::string(2048, 'g'), "Cannot read the first entry: bad checksum"},
        {"refused entry", raw_archive({{"../x.txt", MTAR_TREG, "x"}}), "refusing entry \"../x.txt\""},
        {"file with no name", raw_archive({{".", MTAR_TREG, "x"}, {"x", MTAR_TREG, "x"}}),
         "refusing entry \".\": it names no file"},
        {"pax size beyond the reader", size_too_big, "refusing entry \"big.bin\": its size does not fit"},
        {"malformed pax records", malformed, "Cannot read the extended header \"PaxHeaders/bad\": its records are malformed"},
        {"NUL inside a pax path", nul_in_path, "Cannot read the extended header \"PaxHeaders/nul\": its records are malformed"},
        {"long name beyond the buffer", huge_name, "Cannot read the extended header \"././@LongLink\": 20000 bytes"},
    };
    // clang-format on
    for(const Case& c : cases) {
        // Several cases expect nearly the same text, so lines left from an earlier case must not
        // count.
        clear_log();
        Unpacked got = unpack_bytes(storage, c.bytes);
        EXPECT_FALSE(got.ok) << c.name;
        EXPECT_TRUE(log_has(c.line)) << c.name;
    }
}

// Entry filter: records each name it is asked about in the vector given as context, then answers
// false for those to be left out.
bool refuse_skip(const char* name, bool, void* context) {
    static_cast<std::vector<std::string>*>(context)->push_back(name);
    // Searching backwards from position 0 can only match at the very start. skip/b.txt gives 0 and
    // is refused, keep/a.txt gives npos and passes.
    return std::string(name).rfind("skip/", 0) != 0;
}

// Name converter that edits the string in place. Dropping the first 5 characters, the length of
// keep/, turns keep/a.txt into a.txt; other names stay as they are.
void strip_keep(ZelkString* name) {
    if(zelk_string_start_with_str(name, "keep/")) zelk_string_right(name, 5);
}

TEST_F(TarFixture, FilterConverterAndUnsupportedEntries) {
    // The symbolic link stands before c.txt, so c.txt in the result shows that an unsupported
    // entry is passed over and does not end the unpack.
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
        // Set before the unpack so that the first entry is already filtered. The vector is written
        // through this pointer and outlives the archive.
        tar_archive_set_file_callback(archive, refuse_skip, &asked);
        ok = tar_archive_open(archive, "/ext/in.tar", TarOpenModeRead) &&
             tar_archive_unpack_to(archive, "/ext/o", strip_keep);
        tar_archive_free(archive);
        out = storage_tree(storage, "/ext/o");
    });
    EXPECT_TRUE(ok);
    // The folder keep is still expected under its own name, while the file inside it loses the
    // prefix and lands at the top.
    EXPECT_EQ(tree_diff(out, Tree{{"keep", kDirMark}, {"a.txt", "A"}, {"c.txt", "C"}}), "");
    // Seven is the number of entries in the archive, so the filter is asked about folders, the
    // bare slash and the unsupported link too.
    EXPECT_EQ(asked.size(), 7u);
    EXPECT_TRUE(log_has("filter: skipping entry \"skip/b.txt\""));
    EXPECT_TRUE(log_has("not extracting unsupported type \"link\""));
    EXPECT_TRUE(log_has("Restoring '/ext/o'"));
}

TEST_F(TarFixture, PackingTheFolderThatHoldsTheArchiveIsRefused) {
    // The last case guards against comparing paths as plain text: /ext/data2/other.tar begins with
    // /ext/data but lies in a sibling folder, so packing must work.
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
            // The folder sub must exist, or the second case would fail when the archive is opened
            // and never reach the refusal.
            make_storage_tree(storage, "/ext/data", {{"f.txt", "f"}, {"sub", kDirMark}});
            storage_simply_mkdir(storage, "/ext/data2");
            TarArchive* archive = tar_archive_alloc(storage);
            // Opening knows only the archive path. The conflict can be found only once
            // tar_archive_add_dir is given the folder.
            packed = tar_archive_open(archive, c.archive, TarOpenModeWrite) &&
                     tar_archive_add_dir(archive, c.folder, "") && tar_archive_finalize(archive);
            tar_archive_free(archive);
        });
        EXPECT_EQ(packed, !c.refused) << c.archive << " in " << c.folder;
    }
}

}  // namespace
