// GNU tar as the independent check: it must list and extract what we write
// exactly, and what it writes in ustar format must read back through us.
#include <gtest/gtest.h>
#include <microtar.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

#include "memory_stream.h"

#ifndef GNU_TAR
#error "GNU_TAR must name the tar program"
#endif

namespace fs = std::filesystem;

namespace {

// status is the raw value of std::system, so it is only compared with 0, which means the shell ran
// and tar itself exited with 0.
struct TarRun {
    int status;
    std::string out;
    std::string err;
};

// Owns a fresh directory and deletes it with all its content at the end of the scope, so paths
// built from path() exist only while the object lives.
class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the X characters in place, so it needs a writable string.
        std::string tmpl = (fs::temp_directory_path() / "mtar-XXXXXX").string();
        path_ = mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The command goes through the shell unquoted, so the paths in args and scratch must hold no
// spaces or shell characters. Each call overwrites the same two files in scratch, so their text is
// read back before returning.
TarRun run(const std::string& args, const fs::path& scratch) {
    fs::path out = scratch / "stdout", err = scratch / "stderr";
    std::string cmd =
        "LC_ALL=C TZ=UTC " + std::string(GNU_TAR) + " " + args + " >" + out.string() + " 2>" + err.string();
    int status = std::system(cmd.c_str());
    return {status, slurp(out), slurp(err)};
}

// mode holds the permission letters without the type letter. For a symbolic link, name still
// includes the " -> target" part.
struct Listed {
    char type;
    std::string mode;
    unsigned long size;
    std::string name;
};

// Lines of `tar -tvf`: "-rw-rw-r-- 0/0   5 1970-01-01 00:00 name".
std::vector<Listed> parse_listing(const std::string& text) {
    std::vector<Listed> out;
    std::istringstream lines(text);
    std::string line;
    while(std::getline(lines, line)) {
        std::istringstream f(line);
        std::string perms, owner, date, time;
        unsigned long size = 0;
        // The >> operator skips the spaces that pad the columns. The name is read as the rest of
        // the line instead, since "tree/with space.txt" would otherwise be cut at its space.
        f >> perms >> owner >> size >> date >> time;
        std::string name;
        std::getline(f >> std::ws, name);
        out.push_back({perms[0], perms.substr(1), size, name});
    }
    return out;
}

// The bytes depend only on seed and size, so a test can compute the expected content again instead
// of keeping it. The top byte is used because the low bits of such a generator repeat after short
// periods.
std::string content(size_t seed, size_t size) {
    std::string s(size, '\0');
    uint32_t x = static_cast<uint32_t>(seed + 7);
    for(char& c : s) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

struct Item {
    std::string name;
    bool dir;
    size_t size;
};

// Ends well inside the 255-character limit with each part split at a '/'.
std::vector<Item> tree() {
    // Each round adds 36 characters, so deep grows from 4 to 148. The file below it then has 239
    // characters, split into a prefix of 148 and a name of 90. Parents stand before their
    // children, because a file can only be created on disk once its directory exists.
    std::string deep = "tree";
    std::vector<Item> items = {{"tree", true, 0}};
    for(int i = 0; i < 4; i++) {
        deep += "/" + std::string(35, char('k' + i));
        items.push_back({deep, true, 0});
    }
    items.push_back({deep + "/" + std::string(90, 'f'), false, 1234});  // prefix + name
    items.push_back({"tree/" + std::string(95, 'x'), false, 513});      // exactly 100
    items.push_back({"tree/empty", false, 0});
    items.push_back({"tree/empty_dir", true, 0});
    // 300000 bytes fill 585 records and 480 bytes of another, which leaves 32 bytes of padding.
    items.push_back({"tree/big", false, 300000});
    items.push_back({"tree/with space.txt", false, 17});
    return items;
}

TEST(MicrotarGnuTar, OurArchivesListAndExtractIdentically) {
    TempDir tmp;
    fs::path archive = tmp.path() / "ours.tar";
    std::vector<Item> items = tree();
    mtar_t tar;
    ASSERT_EQ(mtar_open(&tar, archive.c_str(), "w"), MTAR_ESUCCESS);
    for(size_t i = 0; i < items.size(); i++) {
        const Item& it = items[i];
        if(it.dir) {
            ASSERT_EQ(mtar_write_dir_header(&tar, it.name.c_str()), MTAR_ESUCCESS) << it.name;
            continue;
        }
        // The item's index is the seed, so the check after extraction can rebuild the same bytes.
        // For tree/empty the write below has size 0 and must still succeed.
        std::string data = content(i, it.size);
        ASSERT_EQ(mtar_write_file_header(&tar, it.name.c_str(), data.size()), MTAR_ESUCCESS) << it.name;
        ASSERT_EQ(mtar_write_data(&tar, data.data(), data.size()), MTAR_ESUCCESS);
        ASSERT_EQ(mtar_end_data(&tar), MTAR_ESUCCESS);
    }
    ASSERT_EQ(mtar_finalize(&tar), MTAR_ESUCCESS);
    ASSERT_EQ(mtar_close(&tar), MTAR_ESUCCESS);

    TarRun list = run("-tvf " + archive.string(), tmp.path());
    ASSERT_EQ(list.status, 0) << list.err;
    // GNU tar can warn and still exit with 0, for instance about a lone zero block at the end, so
    // stderr has to be empty as well.
    EXPECT_EQ(list.err, "");
    std::vector<Listed> listed = parse_listing(list.out);
    ASSERT_EQ(listed.size(), items.size()) << list.out;
    for(size_t i = 0; i < items.size(); i++) {
        EXPECT_EQ(listed[i].name, items[i].name);
        EXPECT_EQ(listed[i].type, items[i].dir ? 'd' : '-');
        EXPECT_EQ(listed[i].mode, items[i].dir ? "rwxrwxr-x" : "rw-rw-r--");
        EXPECT_EQ(listed[i].size, items[i].size);
    }

    fs::path out = tmp.path() / "out";
    fs::create_directory(out);
    TarRun extract = run("-xf " + archive.string() + " -C " + out.string(), tmp.path());
    ASSERT_EQ(extract.status, 0) << extract.err;
    EXPECT_EQ(extract.err, "");
    for(size_t i = 0; i < items.size(); i++) {
        fs::path p = out / items[i].name;
        if(items[i].dir) {
            EXPECT_TRUE(fs::is_directory(p)) << p;
        } else {
            EXPECT_EQ(slurp(p), content(i, items[i].size)) << p;
        }
    }
}

// Uses EXPECT because ASSERT cannot leave a function that returns a value. After a failed read the
// caller still gets size bytes to compare.
std::string read_all(mtar_t* tar, unsigned size) {
    std::string data(size, '\0');
    EXPECT_EQ(mtar_read_data(tar, data.data(), size), MTAR_ESUCCESS);
    return data;
}

TEST(MicrotarGnuTar, GnuUstarArchivesReadIdentically) {
    TempDir tmp;
    fs::path src = tmp.path() / "src";
    std::vector<Item> items = tree();
    for(size_t i = 0; i < items.size(); i++) {
        fs::path p = src / items[i].name;
        if(items[i].dir) {
            fs::create_directories(p);
        } else {
            // The temporary stream closes at the end of this statement, so the content is on disk
            // before tar runs.
            std::ofstream(p, std::ios::binary) << content(i, items[i].size);
        }
    }
    // The link is one entry more than items holds, hence the + 1 in the count below.
    fs::create_symlink("empty", src / "tree" / "link");
    fs::path archive = tmp.path() / "gnu.tar";
    TarRun create = run("--format=ustar -cf " + archive.string() + " -C " + src.string() + " tree", tmp.path());
    ASSERT_EQ(create.status, 0) << create.err;
    TarRun list = run("-tvf " + archive.string(), tmp.path());
    ASSERT_EQ(list.status, 0);
    // tar stores a directory's files in the order the file system returns them, not in the order
    // of items. Its own listing therefore serves as the expected sequence for the walk.
    std::vector<Listed> listed = parse_listing(list.out);
    ASSERT_EQ(listed.size(), items.size() + 1);

    // Through stdio, and through a stream that cannot seek backwards.
    std::string bytes = slurp(archive);
    for(bool forward_only : {false, true}) {
        SCOPED_TRACE(forward_only);
        mtar_t tar;
        MemoryStream stream;
        if(forward_only) {
            stream.data.assign(bytes.begin(), bytes.end());
            stream.forward_only = true;
            ASSERT_EQ(mtar_init(&tar, 'r', &MemoryStream::ops, &stream), MTAR_ESUCCESS);
        } else {
            ASSERT_EQ(mtar_open(&tar, archive.c_str(), "r"), MTAR_ESUCCESS);
        }
        size_t index = 0;
        mtar_header_t h;
        int err;
        while((err = mtar_read_header(&tar, &h)) == MTAR_ESUCCESS) {
            ASSERT_LT(index, listed.size());
            const Listed& l = listed[index++];
            std::string name = h.name;
            // GNU tar ends directory names with '/'; its listing does too.
            EXPECT_EQ(name, l.type == 'l' ? l.name.substr(0, l.name.find(" -> ")) : l.name);
            EXPECT_EQ(h.size, l.size);
            fs::path on_disk = src / name;
            if(l.type == 'd') {
                EXPECT_EQ(h.type, unsigned(MTAR_TDIR));
            } else if(l.type == 'l') {
                EXPECT_EQ(h.type, unsigned(MTAR_TSYM));
                EXPECT_STREQ(h.linkname, "empty");
            } else {
                EXPECT_EQ(h.type, unsigned(MTAR_TREG));
                EXPECT_EQ(read_all(&tar, h.size), slurp(on_disk)) << name;
            }
            ASSERT_EQ(mtar_next(&tar), MTAR_ESUCCESS);
        }
        // The loop also stops on a read or checksum error, so the reason for stopping must be the
        // end record.
        EXPECT_EQ(err, MTAR_ENULLRECORD);
        EXPECT_EQ(index, listed.size());
        // The stdio pass never touches stream, so this count tells something only in the
        // forward-only pass.
        EXPECT_EQ(stream.backward_seeks, 0);
        mtar_close(&tar);
    }
}

// The first round appends to a file that does not exist yet, the second to a finished archive.
TEST(MicrotarGnuTar, AppendModeAddsAfterTheExistingEntries) {
    TempDir tmp;
    fs::path archive = tmp.path() / "a.tar";
    for(const char* name : {"first", "second"}) {
        mtar_t tar;
        ASSERT_EQ(mtar_open(&tar, archive.c_str(), "a"), MTAR_ESUCCESS);
        ASSERT_EQ(mtar_write_file_header(&tar, name, 3), MTAR_ESUCCESS);
        ASSERT_EQ(mtar_write_data(&tar, "abc", 3), MTAR_ESUCCESS);
        ASSERT_EQ(mtar_finalize(&tar), MTAR_ESUCCESS);
        ASSERT_EQ(mtar_close(&tar), MTAR_ESUCCESS);
    }
    TarRun list = run("-tf " + archive.string(), tmp.path());
    EXPECT_EQ(list.status, 0);
    // tar stops at the end records, so "second" is listed only if the second round wrote over
    // those left by the first.
    EXPECT_EQ(list.out, "first\nsecond\n");
    EXPECT_EQ(list.err, "");
}

TEST(MicrotarGnuTar, OpeningSomethingElseFails) {
    TempDir tmp;
    mtar_t tar;
    EXPECT_EQ(mtar_open(&tar, (tmp.path() / "missing.tar").c_str(), "r"), MTAR_EOPENFAIL);
    fs::path text = tmp.path() / "text.tar";
    // 2000 bytes are more than one 512-byte record, so opening gets as far as the checksum instead
    // of failing on a short read.
    std::ofstream(text) << content(1, 2000);
    EXPECT_EQ(mtar_open(&tar, text.c_str(), "r"), MTAR_EBADCHKSUM);
}

}  // namespace
