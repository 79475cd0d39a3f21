/*
 * Checks the archive library against itself, with archives kept in memory. Most reading tests
 * build their input with archive_of, which runs write_archive over a list of entries, and walk it
 * with mtar_foreach and the collect callback, which records what it sees in a Walk. The damage
 * tests copy a good archive, change or shorten its bytes and compare the error that ends the walk.
 * Several tests refer to sample entries by index, so the order of sample_entries is part of what
 * they rely on. A stream that has been written or walked must have its position set back to 0
 * before a new reader is put over it.
 */
#include <gtest/gtest.h>
#include <microtar.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "memory_stream.h"

namespace {

struct Entry {
    std::string name;
    unsigned type;
    std::vector<uint8_t> data;
};

// Gives the same bytes for the same seed and size, so the expected data never has to be stored
// apart from the entry. Different seeds keep the content of one entry from passing for that of
// another.
std::vector<uint8_t> bytes_for(size_t seed, size_t size) {
    std::vector<uint8_t> out(size);
    uint32_t x = static_cast<uint32_t>(seed * 2654435761u + 1);
    for(auto& b : out) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return out;
}

// The sizes lie around the 512-byte record: 511 needs one byte of padding, 512 none, and 513 a
// second record that is almost all padding. Other tests use the positions in this list, such as 2
// for the one-byte file, 5 for "top/513" and 6 for the big one, so a new entry belongs at the end.
std::vector<Entry> sample_entries() {
    std::string deep;
    // The 155 characters include the final '/', so the entry that adds 100 'z' has 255 characters
    // in all. It can be split only at that last '/', into a prefix of 154 and a name of 100, since
    // an earlier split would leave more than 100 for the name.
    for(int i = 0; i < 5; i++) deep += std::string(30, char('a' + i)) + "/";  // 155 characters
    // clang-format off
    return {
        {"top", MTAR_TDIR, {}},
        {"top/empty.txt", MTAR_TREG, {}},
        {"top/one", MTAR_TREG, bytes_for(1, 1)},
        {"top/511", MTAR_TREG, bytes_for(2, 511)},
        {"top/512", MTAR_TREG, bytes_for(3, 512)},
        {"top/513", MTAR_TREG, bytes_for(4, 513)},
        {"top/big.bin", MTAR_TREG, bytes_for(5, 70000)},
        {std::string(100, 'n'), MTAR_TREG, bytes_for(6, 10)},                       // fills the name field
        {deep + std::string(100, 'z'), MTAR_TREG, bytes_for(7, 600)},               // 255 + '/' + 100
        {"top/" + std::string(120, 'd') + "/leaf", MTAR_TDIR, {}},                   // split into prefix
    };
    // clang-format on
}

// Returns void because ASSERT needs that. A failed ASSERT leaves only this function, and the
// caller carries on. The archive is finalized here, but closing it is left to the caller.
void write_archive(mtar_t* tar, const std::vector<Entry>& entries) {
    for(const Entry& e : entries) {
        if(e.type == MTAR_TDIR) {
            ASSERT_EQ(mtar_write_dir_header(tar, e.name.c_str()), MTAR_ESUCCESS) << e.name;
        } else {
            ASSERT_EQ(mtar_write_file_header(tar, e.name.c_str(), e.data.size()), MTAR_ESUCCESS) << e.name;
            // Uneven pieces, so padding only follows the last one.
            size_t done = 0;
            while(done < e.data.size()) {
                // 333 does not divide 512, so pieces cross record boundaries: 511 bytes go out as
                // 333 and 178. An empty file skips the loop and goes straight to mtar_end_data.
                size_t n = std::min<size_t>(333, e.data.size() - done);
                ASSERT_EQ(mtar_write_data(tar, e.data.data() + done, n), MTAR_ESUCCESS);
                done += n;
            }
            ASSERT_EQ(mtar_end_data(tar), MTAR_ESUCCESS);
        }
    }
    ASSERT_EQ(mtar_finalize(tar), MTAR_ESUCCESS);
}

MemoryStream archive_of(const std::vector<Entry>& entries) {
    MemoryStream stream;
    mtar_t tar;
    EXPECT_EQ(mtar_init(&tar, 'w', &MemoryStream::ops, &stream), MTAR_ESUCCESS);
    write_archive(&tar, entries);
    EXPECT_EQ(mtar_close(&tar), MTAR_ESUCCESS);
    // Writing leaves the position at the end of the data, while a reader has to begin at the first
    // header.
    stream.pos = 0;
    return stream;
}

// seen and headers grow together, so one index refers to the same entry in both.
struct Walk {
    std::vector<Entry> seen;
    std::vector<mtar_header_t> headers;
    // Entries at these indexes have only their first bytes read; the rest
    // must be skipped without disturbing the next entry.
    std::set<size_t> read_partly;
};

// Callback for mtar_foreach; context must point to a Walk. A failed read is returned and so ends
// the walk, and that entry is then not recorded.
int collect(mtar_t* tar, const mtar_header_t* h, void* context) {
    Walk* walk = static_cast<Walk*>(context);
    Entry e{h->name, h->type, std::vector<uint8_t>(h->size)};
    // The entry is added to seen only at the end, so seen.size() is the index of the current one.
    // A third is rounded down: 511 gives 170, and a size of 1 gives 0, so nothing of that entry is
    // read.
    unsigned want = walk->read_partly.count(walk->seen.size()) ? h->size / 3 : h->size;
    unsigned done = 0;
    while(done < want) {
        unsigned n = std::min(want - done, 1000u);
        if(int err = mtar_read_data(tar, e.data.data() + done, n)) return err;
        done += n;
    }
    // Cut to what was really read, so a partly read entry does not compare equal through unread
    // zeros.
    e.data.resize(want);
    walk->seen.push_back(e);
    walk->headers.push_back(*h);
    return 0;
}

TEST(Microtar, ArchivesReadBackOverAForwardOnlyStream) {
    std::vector<Entry> entries = sample_entries();
    MemoryStream stream = archive_of(entries);
    ASSERT_EQ(stream.data.size() % 512, 0u);
    ASSERT_GE(stream.data.size(), 1024u);
    EXPECT_TRUE(std::all_of(stream.data.end() - 1024, stream.data.end(), [](uint8_t b) { return b == 0; }));

    stream.forward_only = true;
    mtar_t tar;
    ASSERT_EQ(mtar_init(&tar, 'r', &MemoryStream::ops, &stream), MTAR_ESUCCESS);
    Walk walk;
    // Index 3 is the file of 511 bytes and index 6 the one of 70000, so one skip stays within a
    // single record and the other crosses many.
    walk.read_partly = {3, 6};
    ASSERT_EQ(mtar_foreach(&tar, collect, &walk), MTAR_ESUCCESS);
    EXPECT_EQ(stream.backward_seeks, 0);
    ASSERT_EQ(walk.seen.size(), entries.size());
    for(size_t i = 0; i < entries.size(); i++) {
        SCOPED_TRACE(entries[i].name);
        EXPECT_EQ(walk.seen[i].name, entries[i].name);
        EXPECT_EQ(walk.seen[i].type, entries[i].type);
        // The header keeps the full size even where only a third of the data was read.
        EXPECT_EQ(walk.headers[i].size, entries[i].data.size());
        EXPECT_EQ(walk.headers[i].mode, entries[i].type == MTAR_TDIR ? 0775u : 0664u);
        std::vector<uint8_t> expected = entries[i].data;
        if(walk.read_partly.count(i)) expected.resize(expected.size() / 3);
        EXPECT_EQ(walk.seen[i].data, expected);
    }

    // A second pass starts again from the top.
    Walk again;
    // The stream is still forward-only here, so this pass works only because a seek to 0 is
    // allowed.
    ASSERT_EQ(mtar_foreach(&tar, collect, &again), MTAR_ESUCCESS);
    EXPECT_EQ(again.seen.size(), entries.size());
}

TEST(Microtar, HeaderReadsRepeatAndFindLocatesAnEntry) {
    std::vector<Entry> entries = sample_entries();
    MemoryStream stream = archive_of(entries);
    mtar_t tar;
    ASSERT_EQ(mtar_init(&tar, 'r', &MemoryStream::ops, &stream), MTAR_ESUCCESS);

    mtar_header_t first, second;
    ASSERT_EQ(mtar_read_header(&tar, &first), MTAR_ESUCCESS);
    ASSERT_EQ(mtar_read_header(&tar, &second), MTAR_ESUCCESS);
    EXPECT_STREQ(first.name, second.name);

    // The classic loop: header, next, until the end records.
    std::vector<std::string> names;
    mtar_header_t h;
    int err;
    // The first header has been read twice already, yet the loop must still begin with it;
    // otherwise names would come out one short.
    while((err = mtar_read_header(&tar, &h)) == MTAR_ESUCCESS) {
        names.push_back(h.name);
        ASSERT_EQ(mtar_next(&tar), MTAR_ESUCCESS);
    }
    EXPECT_EQ(err, MTAR_ENULLRECORD);
    EXPECT_EQ(names.size(), entries.size());

    // The loop above stopped at the end records, so this succeeds only if the search goes back to
    // the start.
    ASSERT_EQ(mtar_find(&tar, "top/513", &h), MTAR_ESUCCESS);
    EXPECT_EQ(h.size, 513u);
    std::vector<uint8_t> data(513);
    ASSERT_EQ(mtar_read_data(&tar, data.data(), 500), MTAR_ESUCCESS);
    // 13 bytes are left after the first 500. The refused request for 14 must not use up any of
    // them, or the read of 13 that follows would fail.
    EXPECT_EQ(mtar_read_data(&tar, data.data() + 500, 14), MTAR_EFAILURE) << "past the entry's end";
    ASSERT_EQ(mtar_read_data(&tar, data.data() + 500, 13), MTAR_ESUCCESS);
    EXPECT_EQ(data, entries[5].data);

    EXPECT_EQ(mtar_find(&tar, "top/missing", &h), MTAR_ENOTFOUND);
    // The last entry's name is stored in two fields, so the search has to compare the joined name.
    // It also runs without a header to fill.
    EXPECT_EQ(mtar_find(&tar, entries.back().name.c_str(), nullptr), MTAR_ESUCCESS);
}

TEST(Microtar, WritingRefusesWhatWouldCorruptTheArchive) {
    MemoryStream stream;
    mtar_t tar;
    ASSERT_EQ(mtar_init(&tar, 'w', &MemoryStream::ops, &stream), MTAR_ESUCCESS);
    ASSERT_EQ(mtar_write_file_header(&tar, "a", 10), MTAR_ESUCCESS);
    size_t after_header = stream.data.size();
    uint8_t data[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    EXPECT_EQ(mtar_write_data(&tar, data, 11), MTAR_EFAILURE);
    EXPECT_EQ(stream.data.size(), after_header) << "an oversized block writes nothing";
    ASSERT_EQ(mtar_write_data(&tar, data, 4), MTAR_ESUCCESS);
    // Entry a has 4 of its 10 bytes. A header or end record written now would be taken for the
    // missing data by a reader.
    EXPECT_EQ(mtar_write_file_header(&tar, "b", 1), MTAR_EFAILURE) << "entry a is not complete";
    EXPECT_EQ(mtar_finalize(&tar), MTAR_EFAILURE);
    // A short entry is filled so the archive stays readable, but reported.
    EXPECT_EQ(mtar_end_data(&tar), MTAR_EFAILURE);
    // Although mtar_end_data returned an error, the entry counts as closed, and the next header is
    // accepted.
    ASSERT_EQ(mtar_write_file_header(&tar, "b", 1), MTAR_ESUCCESS);
    ASSERT_EQ(mtar_write_data(&tar, data, 1), MTAR_ESUCCESS);
    EXPECT_EQ(mtar_end_data(&tar), MTAR_ESUCCESS);
    ASSERT_EQ(mtar_finalize(&tar), MTAR_ESUCCESS);
    // 3072 bytes in all. The total also shows that the refused header and the refused finalize
    // above left nothing behind.
    EXPECT_EQ(stream.data.size(), 6u * 512);  // two headers, two data records, the end

    stream.pos = 0;
    ASSERT_EQ(mtar_init(&tar, 'r', &MemoryStream::ops, &stream), MTAR_ESUCCESS);
    Walk walk;
    ASSERT_EQ(mtar_foreach(&tar, collect, &walk), MTAR_ESUCCESS);
    ASSERT_EQ(walk.seen.size(), 2u);
    // Four bytes were written, and the six missing ones were filled with zeros.
    EXPECT_EQ(walk.seen[0].data, (std::vector<uint8_t>{1, 2, 3, 4, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(walk.seen[1].data, (std::vector<uint8_t>{1}));
}

TEST(Microtar, NamesThatDoNotFitUstarAreRefused) {
    struct Case {
        std::string name;
        int expected;
    };
    // clang-format off
    const Case cases[] = {
        {std::string(100, 'x'), MTAR_ESUCCESS},
        {std::string(101, 'x'), MTAR_ENAMETOOLONG},  // no '/' to split at
        {std::string(155, 'p') + "/" + std::string(100, 'n'), MTAR_ESUCCESS},
        {std::string(156, 'p') + "/" + std::string(99, 'n'), MTAR_ENAMETOOLONG},  // prefix too long
        {std::string(50, 'p') + "/" + std::string(101, 'n'), MTAR_ENAMETOOLONG},  // last part too long
        {std::string(150, 'p') + "/" + std::string(107, 'n'), MTAR_ENAMETOOLONG},  // 258 characters
        {"/" + std::string(120, 'n'), MTAR_ENAMETOOLONG},                          // empty prefix
        {std::string(120, 'p') + "/", MTAR_ENAMETOOLONG},                          // empty last part
        {"", MTAR_EFAILURE},
    };
    // clang-format on
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name.size());
        MemoryStream stream;
        mtar_t tar;
        ASSERT_EQ(mtar_init(&tar, 'w', &MemoryStream::ops, &stream), MTAR_ESUCCESS);
        // With size 0 the entry is complete as soon as its header is written, so mtar_finalize may
        // follow directly.
        EXPECT_EQ(mtar_write_file_header(&tar, c.name.c_str(), 0), c.expected);
        if(c.expected != MTAR_ESUCCESS) {
            // The name must be checked before the first write, since a refused header may not
            // leave a partial record.
            EXPECT_TRUE(stream.data.empty());
            continue;
        }
        ASSERT_EQ(mtar_finalize(&tar), MTAR_ESUCCESS);
        stream.pos = 0;
        ASSERT_EQ(mtar_init(&tar, 'r', &MemoryStream::ops, &stream), MTAR_ESUCCESS);
        mtar_header_t h;
        ASSERT_EQ(mtar_read_header(&tar, &h), MTAR_ESUCCESS);
        EXPECT_EQ(h.name, c.name);
    }

    mtar_header_t h{};
    std::strcpy(h.name, "link");
    h.type = MTAR_TSYM;
    // 100 characters fill the link name up to its limit, and the zeroed struct still supplies the
    // terminator at index 100. Overwriting that byte below leaves the array with no terminator at
    // all, which has to be reported as too long.
    std::memset(h.linkname, 'l', 100);
    MemoryStream stream;
    mtar_t tar;
    ASSERT_EQ(mtar_init(&tar, 'w', &MemoryStream::ops, &stream), MTAR_ESUCCESS);
    EXPECT_EQ(mtar_write_header(&tar, &h), MTAR_ESUCCESS);
    h.linkname[100] = 'l';
    EXPECT_EQ(mtar_write_header(&tar, &h), MTAR_ENAMETOOLONG);
}

// Sets an octal field and recomputes the checksum, so only the field is bad.
void patch_field(std::vector<uint8_t>& archive, size_t header, size_t offset, const std::string& text) {
    // header is the byte position of the record in the archive, and offset counts from there. Text
    // shorter than the field leaves the rest of the field as it was.
    uint8_t* record = archive.data() + header;
    std::memcpy(record + offset, text.data(), text.size());
    // A ustar checksum is summed with its own eight bytes taken as spaces. The largest possible
    // sum, 512 * 255 = 130560, is 377000 in octal, so six digits are enough; snprintf adds a zero
    // byte, and the eighth byte stays a space.
    std::memset(record + 148, ' ', 8);
    unsigned sum = 0;
    for(size_t i = 0; i < 512; i++) sum += record[i];
    snprintf(reinterpret_cast<char*>(record + 148), 8, "%06o", sum);
}

int walk_all(MemoryStream& stream) {
    stream.pos = 0;
    mtar_t tar;
    mtar_init(&tar, 'r', &MemoryStream::ops, &stream);
    Walk walk;
    return mtar_foreach(&tar, collect, &walk);
}

TEST(Microtar, DamagedArchivesGiveErrors) {
    const MemoryStream good = archive_of(sample_entries());
    // The first end record: an archive cut anywhere before its end is short.
    const size_t end_records = good.data.size() - 1024;

    // From a record boundary the next cut is one byte further, otherwise 97. Since 97 and 512
    // share no factor, the cuts fall at changing places within the records.
    for(size_t cut = 0; cut < good.data.size(); cut += (cut % 512 == 0 ? 1 : 97)) {
        MemoryStream s = good;
        s.data.resize(cut);
        int err = walk_all(s);
        // One complete zero record is enough to end a walk, so losing the second does no harm. A
        // cut exactly at end_records still fails, though all entries are whole, because there is
        // no record left to read.
        if(cut < end_records + 512) {
            EXPECT_EQ(err, MTAR_EREADFAIL) << "cut at " << cut;
        } else {
            EXPECT_EQ(err, MTAR_ESUCCESS) << "cut at " << cut;
        }
    }

    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> damage;
        int expected;
    };
    // The plain byte changes are caught by the checksum; patch_field corrects it, so those cases
    // reach the field checks. "77777777777" is 8 GiB - 1, too much for 32 bits. "00000400000" is
    // 131072, a valid number, but more than the whole archive of 80384 bytes, so only reading the
    // data fails. The header at 512 is the second entry's, as the directory before it has no data.
    const Case cases[] = {
        {"flipped name byte", [](auto& d) { d[1] ^= 0x20; }, MTAR_EBADCHKSUM},
        {"flipped checksum digit", [](auto& d) { d[150] ^= 1; }, MTAR_EBADCHKSUM},
        {"checksum not octal", [](auto& d) { d[149] = '9'; }, MTAR_EBADCHKSUM},
        {"second header damaged", [](auto& d) { d[512 + 130] ^= 1; }, MTAR_EBADCHKSUM},
        {"garbage", [](auto& d) { d = bytes_for(99, 4096); }, MTAR_EBADCHKSUM},
        {"size field not octal", [](auto& d) { patch_field(d, 0, 124, "0000000008x"); }, MTAR_EBADHEADER},
        {"size beyond 32 bits", [](auto& d) { patch_field(d, 0, 124, "77777777777"); }, MTAR_EBADHEADER},
        {"size beyond the data", [](auto& d) { patch_field(d, 512, 124, "00000400000"); }, MTAR_EREADFAIL},
        {"negative base-256 size", [](auto& d) { patch_field(d, 0, 124, "\xff\xff\xff\xff"); }, MTAR_EBADHEADER},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryStream s = good;
        c.damage(s.data);
        EXPECT_EQ(walk_all(s), c.expected);
    }

    // Large sizes may be written base-256; they read like octal ones.
    MemoryStream s = good;
    // The length is given because the text contains zero bytes. The set top bit marks the number
    // as binary, and its value 0 is the directory's true size, so the walk goes on as before.
    patch_field(s.data, 0, 124, std::string("\x80\0\0\0\0\0\0\0\0\0\0\0", 12));
    EXPECT_EQ(walk_all(s), MTAR_ESUCCESS);
}

TEST(Microtar, HookFailuresAreReported) {
    MemoryStream stream = archive_of(sample_entries());
    mtar_ops ops = MemoryStream::ops;
    // The hook's own value is not passed on: it returns -1, and the caller sees MTAR_EREADFAIL. As
    // it never moves the stream, the next part can start without resetting the position.
    ops.read = [](mtar_t*, void*, unsigned) { return -1; };
    mtar_t tar;
    ASSERT_EQ(mtar_init(&tar, 'r', &ops, &stream), MTAR_ESUCCESS);
    mtar_header_t h;
    EXPECT_EQ(mtar_read_header(&tar, &h), MTAR_EREADFAIL);

    // Skipping an entry needs the seek hook.
    ops = MemoryStream::ops;
    ops.seek = nullptr;
    ASSERT_EQ(mtar_init(&tar, 'r', &ops, &stream), MTAR_ESUCCESS);
    Walk walk;
    // Index 2 is the one-byte file, of which a third is 0 bytes. All its data is left over, so
    // moving on needs the missing seek hook. The entry itself was already recorded, which makes
    // three seen.
    walk.read_partly = {2};
    EXPECT_EQ(mtar_foreach(&tar, collect, &walk), MTAR_ESEEKFAIL);
    EXPECT_EQ(walk.seen.size(), 3u);

    ops = MemoryStream::ops;
    ops.write = [](mtar_t*, const void*, unsigned) { return -4; };
    ASSERT_EQ(mtar_init(&tar, 'w', &ops, &stream), MTAR_ESUCCESS);
    EXPECT_EQ(mtar_write_dir_header(&tar, "d"), MTAR_EWRITEFAIL);

    ops.write = nullptr;
    EXPECT_EQ(mtar_init(&tar, 'w', &ops, &stream), MTAR_EFAILURE) << "writing needs a write hook";
    EXPECT_EQ(mtar_init(&tar, 'x', &MemoryStream::ops, &stream), MTAR_EFAILURE);

    // A callback's own error stops the walk and comes back unchanged.
    stream.pos = 0;
    ASSERT_EQ(mtar_init(&tar, 'r', &MemoryStream::ops, &stream), MTAR_ESUCCESS);
    EXPECT_TRUE(mtar_is_open(&tar));
    int calls = 0;
    // 42 is no error code of the library, so it can only have come from the callback. The lambda
    // must not capture anything to serve as a plain function pointer, so the counter travels
    // through context.
    EXPECT_EQ(mtar_foreach(
                  &tar,
                  [](mtar_t*, const mtar_header_t*, void* c) {
                      ++*static_cast<int*>(c);
                      return 42;
                  },
                  &calls),
              42);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(mtar_close(&tar), MTAR_ESUCCESS);
    EXPECT_FALSE(mtar_is_open(&tar));
}

TEST(Microtar, EveryErrorHasItsOwnText) {
    std::set<std::string> texts;
    // Relies on the codes running without a gap from MTAR_EBADHEADER, -10, to 0. The set drops
    // duplicates, so 11 texts mean that no two codes share one. A new code below -10 needs both
    // the loop's start and the count changed.
    for(int err = MTAR_EBADHEADER; err <= MTAR_ESUCCESS; err++) texts.insert(mtar_strerror(err));
    EXPECT_EQ(texts.size(), 11u);
    EXPECT_STREQ(mtar_strerror(-99), "unknown error");
}

}  // namespace
