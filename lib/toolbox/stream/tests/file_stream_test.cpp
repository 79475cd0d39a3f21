// File streams over a storage service on a card image: seeking rules, the
// copy helpers and the in-place edit through the scratch file.
#include <toolbox/stream/file_stream.h>

#include "storage_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using storage_test::run_as;

// Gives each test its own started storage service and stops it afterwards. The tests do their file
// work inside run_as, store the outcomes in locals and compare them once it has returned.
class FileStreamTest : public ::testing::Test {
protected:
    Storage* storage = nullptr;
    void SetUp() override { storage = storage_test::start(); }
    void TearDown() override { storage_test::stop(); }

    // An ASSERT leaves only the function it stands in, so a failed write is reported but the
    // calling test goes on.
    void put(const char* path, const std::string& bytes) {
        ASSERT_TRUE(storage_test::write_file(storage, path, bytes)) << path;
    }
    std::string get(const char* path) { return storage_test::read_file(storage, path); }
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. The caller
    // owns the stream and must free it, even when the open failed.
    Stream* open(const char* path, FS_AccessMode access = FSAM_READ_WRITE, FS_OpenMode mode = FSOM_OPEN_EXISTING) {
        Stream* stream = file_stream_alloc(storage);
        EXPECT_TRUE(file_stream_open(stream, path, access, mode)) << path;
        return stream;
    }
};

// Makes repeatable bytes that depend on position and seed. The i >> 8 term breaks the 256-byte
// period: with seed 1, byte 0 is 7, byte 256 is 8 and byte 512 is 9, so a chunk copied to the
// wrong place shows up.
std::string pattern(size_t size, unsigned seed = 1) {
    std::string bytes(size, '\0');
    for(size_t i = 0; i < size; i++) bytes[i] = char((i * 31 + seed * 7 + (i >> 8)) & 0xFF);
    return bytes;
}

struct SeekCase {
    int32_t start;  // position before the seek
    int32_t offset;
    StreamOffset kind;
    bool ok;
    size_t position;
};

// Each case first seeks to its start position, then makes the tested seek and records both the
// result and the position. The file has 100 bytes, so -101 from the end gives -1 and clamps to 0,
// while exactly 100 from the start is still a valid target.
TEST_F(FileStreamTest, SeeksClampToTheFileAndReportLeavingIt) {
    const SeekCase cases[] = {
        {0, 150, StreamOffsetFromStart, false, 100},
        {0, 100, StreamOffsetFromStart, true, 100},
        {0, -10, StreamOffsetFromEnd, true, 90},
        {0, -101, StreamOffsetFromEnd, false, 0},
        {0, 1, StreamOffsetFromEnd, false, 100},
        {50, -20, StreamOffsetFromCurrent, true, 30},
        {3, -5, StreamOffsetFromCurrent, false, 0},
        {95, 10, StreamOffsetFromCurrent, false, 100},
        {40, -1, StreamOffsetFromStart, false, 0},
        // An unknown kind; 3 is the largest value the type can hold (its
        // enumerators need two bits), anything above is undefined to load.
        {40, 5, StreamOffset(3), false, 0},
    };
    std::vector<std::pair<bool, size_t>> results;
    std::string read_after;
    run_as("shell", [&] {
        put("/ext/s.bin", pattern(100));
        Stream* stream = open("/ext/s.bin", FSAM_READ);
        for(const SeekCase& c : cases) {
            stream_seek(stream, c.start, StreamOffsetFromStart);
            bool ok = stream_seek(stream, c.offset, c.kind);
            results.emplace_back(ok, stream_tell(stream));
        }
        // A backward seek really moves the read position.
        stream_seek(stream, -10, StreamOffsetFromEnd);
        read_after.resize(20);
        // Reading 20 bytes from position 90 yields 10; the string shrinks to the returned count so
        // that the comparison covers just the bytes read.
        read_after.resize(stream_read(stream, reinterpret_cast<uint8_t*>(read_after.data()), 20));
        stream_free(stream);
    });
    // The sizes must match before the loop indexes results, so this one is an ASSERT.
    ASSERT_EQ(results.size(), std::size(cases));
    for(size_t i = 0; i < std::size(cases); i++) {
        EXPECT_EQ(results[i].first, cases[i].ok) << "case " << i;
        EXPECT_EQ(results[i].second, cases[i].position) << "case " << i;
    }
    EXPECT_EQ(read_after, pattern(100).substr(90));
}

// Copies 1300 bytes from a source that has them all, then asks for the same amount from one that
// holds 600.
TEST_F(FileStreamTest, CopyCountsOnlyCompleteChunks) {
    size_t whole = 0, from_short = 0;
    std::string copied_whole, copied_short;
    run_as("shell", [&] {
        put("/ext/a.bin", pattern(1300));
        put("/ext/short.bin", pattern(600, 2));
        Stream* from = open("/ext/a.bin", FSAM_READ);
        Stream* to = open("/ext/b.bin", FSAM_WRITE, FSOM_CREATE_ALWAYS);
        whole = stream_copy(from, to, 1300);
        // Both streams are freed before the target is read back, so the check sees the closed
        // file.
        stream_free(from);
        stream_free(to);
        from = open("/ext/short.bin", FSAM_READ);
        to = open("/ext/c.bin", FSAM_WRITE, FSOM_CREATE_ALWAYS);
        from_short = stream_copy(from, to, 1300);
        stream_free(from);
        stream_free(to);
        copied_whole = get("/ext/b.bin");
        copied_short = get("/ext/c.bin");
    });
    EXPECT_EQ(whole, 1300u);
    EXPECT_EQ(copied_whole, pattern(1300));
    // The second chunk comes back with 88 bytes only: not counted, not written.
    EXPECT_EQ(from_short, 512u);
    // The target ends at 512 bytes, which shows that the partial chunk did not reach it.
    EXPECT_EQ(copied_short, pattern(600, 2).substr(0, 512));
}

// Both streams start away from 0, the source at 300 and the target at its end. Without the rewinds
// the copy would miss the first 300 bytes and append instead of overwrite.
TEST_F(FileStreamTest, CopyFullRewindsBothAndKeepsTheLongerTargetsTail) {
    size_t copied = 0;
    std::string target;
    run_as("shell", [&] {
        put("/ext/from.bin", pattern(700));
        put("/ext/to.bin", std::string(1000, 'x'));
        Stream* from = open("/ext/from.bin", FSAM_READ);
        Stream* to = open("/ext/to.bin");
        stream_seek(from, 300, StreamOffsetFromStart);
        stream_seek(to, 0, StreamOffsetFromEnd);
        copied = stream_copy_full(from, to);
        stream_free(from);
        stream_free(to);
        target = get("/ext/to.bin");
    });
    EXPECT_EQ(copied, 700u);
    // The 700 copied bytes replace the first 700 of the target's 1000, and the last 300 stay.
    EXPECT_EQ(target, pattern(700) + std::string(300, 'x'));
}

// Covers emptying a file through its stream and reading the error of an open that failed.
TEST_F(FileStreamTest, CleanEmptiesAndErrorsComeFromTheFile) {
    std::string after_clean;
    FS_Error missing = FSE_OK;
    run_as("shell", [&] {
        put("/ext/c.txt", "some text");
        Stream* stream = open("/ext/c.txt");
        stream_clean(stream);
        // Written without a seek in between: the file ends as just these two bytes only if the
        // clean removed the old text and left the position at 0.
        stream_write(stream, reinterpret_cast<const uint8_t*>("ab"), 2);
        stream_free(stream);
        after_clean = get("/ext/c.txt");
        stream = file_stream_alloc(storage);
        EXPECT_FALSE(file_stream_open(stream, "/ext/none.txt", FSAM_READ, FSOM_OPEN_EXISTING));
        // The error lives in the stream's file, so it has to be fetched before the stream is
        // freed.
        missing = file_stream_get_error(stream);
        stream_free(stream);
    });
    EXPECT_EQ(after_clean, "ab");
    EXPECT_EQ(missing, FSE_NOT_EXIST);
}

struct EditCase {
    const char* name;
    std::string content;
    int32_t position;
    size_t delete_size;
    const char* insert;  // NULL: no callback
    std::string expected;
    size_t expected_position;
};

// Edit callback that inserts the C string passed as context. A short write returns false and so
// abandons the edit.
bool write_text(Stream* stream, const void* context) {
    auto* text = static_cast<const char*>(context);
    size_t size = std::char_traits<char>::length(text);
    return stream_write(stream, reinterpret_cast<const uint8_t*>(text), size) == size;
}

// Runs each edit on a freshly written file and checks the content, the final position and that no
// scratch file stays behind. The cases cover both ends of the file, a deletion longer than the
// rest, and an edit without a callback.
TEST_F(FileStreamTest, DeleteAndInsertReplacesAStretchInPlace) {
    // In the long case the head of 1200 and the tail of 1100 bytes each need several 512-byte
    // chunks. The tail starts at 1200 + 700 = 1900, and the position ends at 1202, after the two
    // inserted bytes.
    const std::string big = pattern(3000, 5);
    const EditCase cases[] = {
        {"replace in the middle", "hello cruel world", 6, 5, "kind", "hello kind world", 10},
        {"delete past the end deletes the rest", "0123456789AB", 10, 5, nullptr, "0123456789", 10},
        {"insert at the start", "world", 0, 0, "hello ", "hello world", 6},
        {"append at the end", "abc", 3, 0, "def", "abcdef", 6},
        {"delete only", "abcdef", 1, 3, nullptr, "aef", 1},
        {"longer than one copy chunk", big, 1200, 700, "<>", big.substr(0, 1200) + "<>" + big.substr(1900), 1202},
    };
    for(const EditCase& c : cases) {
        bool ok = false;
        size_t position = 0;
        std::string result;
        std::vector<std::string> leftovers;
        run_as("shell", [&] {
            put("/ext/edit.bin", c.content);
            Stream* stream = open("/ext/edit.bin");
            stream_seek(stream, c.position, StreamOffsetFromStart);
            ok = stream_delete_and_insert(stream, c.delete_size, c.insert ? write_text : nullptr, c.insert);
            position = stream_tell(stream);
            stream_free(stream);
            result = get("/ext/edit.bin");
            // With no file in the way the first name is expected to be used; the second is checked
            // as well, in case the edit moved on to it.
            for(const char* scratch : {"/ext/.scratch.pad", "/ext/.scratch1.pad"})
                if(storage_common_exists(storage, scratch)) leftovers.push_back(scratch);
        });
        EXPECT_TRUE(ok) << c.name;
        EXPECT_EQ(result, c.expected) << c.name;
        EXPECT_EQ(position, c.expected_position) << c.name;
        EXPECT_TRUE(leftovers.empty()) << c.name;
    }
}

// Writes some bytes before refusing, so the test shows that a partly filled scratch file does not
// reach the source.
bool refuse(Stream* stream, const void*) {
    stream_write(stream, reinterpret_cast<const uint8_t*>("junk"), 4);
    return false;
}

// A refused edit and a successful one run on the same file while the first scratch name is taken.
// The source must survive the refusal, and the foreign file must survive both edits.
TEST_F(FileStreamTest, FailedEditLeavesTheSourceAndAnExistingScratchNameAlone) {
    // The flags start out opposite to the expected values, so the checks fail if the body does not
    // run.
    bool refused = true, edited = false;
    std::string after_refusal, after_edit, foreign;
    bool second_scratch_left = true;
    run_as("shell", [&] {
        // Someone else's file holds the first scratch name.
        put("/ext/.scratch.pad", "not ours");
        put("/ext/edit.txt", "keep me as I am");
        Stream* stream = open("/ext/edit.txt");
        stream_seek(stream, 5, StreamOffsetFromStart);
        refused = stream_delete_and_insert(stream, 2, refuse, nullptr);
        stream_free(stream);
        after_refusal = get("/ext/edit.txt");
        // A new stream is opened for the second edit, so it does not depend on where the refused
        // one left the position.
        stream = open("/ext/edit.txt");
        stream_seek(stream, 5, StreamOffsetFromStart);
        // Replaces the two bytes "me" at position 5 with "ME", so the length stays the same.
        edited = stream_delete_and_insert(stream, 2, write_text, "ME");
        stream_free(stream);
        after_edit = get("/ext/edit.txt");
        foreign = get("/ext/.scratch.pad");
        second_scratch_left = storage_common_exists(storage, "/ext/.scratch1.pad");
    });
    EXPECT_FALSE(refused);
    EXPECT_EQ(after_refusal, "keep me as I am");
    EXPECT_TRUE(edited);
    EXPECT_EQ(after_edit, "keep ME as I am");
    EXPECT_EQ(foreign, "not ours");
    EXPECT_FALSE(second_scratch_left);
}

}  // namespace
