// MD5 and SHA-256 of files, checked against md5sum and sha256sum run on the
// same bytes, and the file form of CRC-32 against zlib.
#include "files_test_support.h"

#include <toolbox/crc32_calc_file.h>
#include <toolbox/md5_calc.h>
#include <toolbox/sha256_calc.h>

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

namespace {

using files_test::pattern;
using files_test::write_file;
using storage_test::run_as;

// The first word printed by `tool` (md5sum, sha256sum) for `bytes`.
std::string host_digest(const char* tool, const std::string& bytes) {
    // The process id in the name keeps test processes that run side by side from overwriting each
    // other's file.
    std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("kivo_hash_" + std::to_string(getpid()) + ".bin");
    // The stream is a temporary object, so it is flushed and closed at the end of this statement,
    // before the tool opens the file.
    std::ofstream(file, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    std::string command = std::string(tool) + " '" + file.string() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    char line[256] = {};
    // If the tool cannot be started or prints nothing, the line stays empty and the function
    // returns "", so the caller's comparison fails instead of reading unset text.
    if(pipe == nullptr || fgets(line, sizeof(line), pipe) == nullptr) line[0] = '\0';
    if(pipe) pclose(pipe);
    std::filesystem::remove(file);
    std::string text = line;
    // Both tools print the digest, then spaces, then the file name, so cutting at the first space
    // leaves the bare digest. Without a space, find gives npos and substr keeps the whole text.
    return text.substr(0, text.find(' '));
}

class FileHash : public files_test::StorageTest {};

// Sizes at and around both chunk sizes, plus a file of several MiB.
const std::vector<size_t> kSizes = {0, 1, 511, 512, 513, 32767, 32768, 32769, (3u << 20) + 7};

TEST_F(FileHash, DigestsMatchTheHostTools) {
    for(size_t size : kSizes) {
        // Seeding with the size gives the sizes different contents. Seed 0 works too, because
        // pattern adds 1 and its shift steps need a state other than zero.
        std::string bytes = pattern(size, uint32_t(size));
        std::string md5_text, sha_text;
        bool md5_ok = false, sha_ok = false, written = false;
        FS_Error md5_error = FSE_INTERNAL, sha_error = FSE_INTERNAL;
        Storage* s = storage;
        run_as("shell", [&] {
            written = write_file(s, "/ext/h.bin", bytes);
            File* file = storage_file_alloc(s);
            ZelkString* md5 = zelk_string_alloc();
            ZelkString* sha = zelk_string_alloc();
            md5_ok = md5_string_calc_file(file, "/ext/h.bin", md5, &md5_error);
            sha_ok = sha256_string_calc_file(file, "/ext/h.bin", sha, &sha_error);
            md5_text = zelk_string_get_cstr(md5);
            sha_text = zelk_string_get_cstr(sha);
            zelk_string_free(md5);
            zelk_string_free(sha);
            storage_file_free(file);
        });
        // The checks stand outside the lambda because a failing ASSERT returns from the function
        // it is in: inside, it would leave just the lambda, skip the frees and let the test run
        // on.
        ASSERT_TRUE(written) << size;
        EXPECT_TRUE(md5_ok) << size;
        EXPECT_TRUE(sha_ok) << size;
        EXPECT_EQ(md5_error, FSE_OK) << size;
        EXPECT_EQ(sha_error, FSE_OK) << size;
        EXPECT_EQ(md5_text, host_digest("md5sum", bytes)) << size;
        EXPECT_EQ(sha_text, host_digest("sha256sum", bytes)) << size;
    }
}

TEST_F(FileHash, BinaryDigestsAndTheHandleIsClosedAfterwards) {
    unsigned char md5[16], sha[32];
    std::string md5_text, sha_text;
    bool md5_ok = false, sha_ok = false, open_after = true;
    Storage* s = storage;
    run_as("shell", [&] {
        write_file(s, "/ext/b.txt", "abc");
        File* file = storage_file_alloc(s);
        md5_ok = md5_calc_file(file, "/ext/b.txt", md5, nullptr);
        sha_ok = sha256_calc_file(file, "/ext/b.txt", sha, nullptr);
        // Asked right after the two binary calls, which took a path and a handle that the test did
        // not open itself, so a handle they left open would show here.
        open_after = storage_file_is_open(file);
        ZelkString* hex = zelk_string_alloc();
        md5_string_calc_file(file, "/ext/b.txt", hex, nullptr);
        md5_text = zelk_string_get_cstr(hex);
        // The same string receives the second digest, so the call has to replace the text:
        // appending would give 32 + 64 characters and fail the comparison below.
        sha256_string_calc_file(file, "/ext/b.txt", hex, nullptr);
        sha_text = zelk_string_get_cstr(hex);
        zelk_string_free(hex);
        storage_file_free(file);
    });
    ASSERT_TRUE(md5_ok);
    ASSERT_TRUE(sha_ok);
    EXPECT_FALSE(open_after);
    char hex[65] = {};
    // Each step writes two digits and a terminator that the next step overwrites. After 16 bytes
    // the string ends at hex[32].
    for(int i = 0; i < 16; i++) snprintf(hex + 2 * i, 3, "%02x", md5[i]);
    EXPECT_EQ(std::string(hex), md5_text);
    for(int i = 0; i < 32; i++) snprintf(hex + 2 * i, 3, "%02x", sha[i]);
    EXPECT_EQ(std::string(hex), sha_text);
    EXPECT_EQ(sha_text, host_digest("sha256sum", "abc"));
}

TEST_F(FileHash, FilesThatCannotBeReadAreFalseWithTheirError) {
    // A missing file, and a folder (its error is whatever the storage
    // answers to opening it as a file).
    const char* const paths[2] = {"/ext/missing.bin", "/ext/folder"};
    bool md5_ok[2], sha_ok[2], string_ok[2], open_after[2];
    FS_Error md5_error[2], sha_error[2], expected_folder = FSE_OK;
    std::string text_after[2];
    Storage* s = storage;
    run_as("shell", [&] {
        storage_simply_mkdir(s, "/ext/folder");
        File* probe = storage_file_alloc(s);
        // The folder is opened by hand to learn which error the storage gives, so the test does
        // not fix a particular code. The hash functions must report the same one.
        storage_file_open(probe, "/ext/folder", FSAM_READ, FSOM_OPEN_EXISTING);
        expected_folder = storage_file_get_error(probe);
        storage_file_free(probe);
        for(int i = 0; i < 2; i++) {
            File* file = storage_file_alloc(s);
            unsigned char digest[32];
            md5_ok[i] = md5_calc_file(file, paths[i], digest, &md5_error[i]);
            sha_ok[i] = sha256_calc_file(file, paths[i], digest, &sha_error[i]);
            ZelkString* text = zelk_string_alloc_set_str("untouched");
            // The MD5 form runs once the SHA-256 form has returned false, so a false result here
            // means that both refused.
            string_ok[i] = sha256_string_calc_file(file, paths[i], text, nullptr) ||
                           md5_string_calc_file(file, paths[i], text, nullptr);
            text_after[i] = zelk_string_get_cstr(text);
            open_after[i] = storage_file_is_open(file);
            zelk_string_free(text);
            storage_file_free(file);
        }
    });
    ASSERT_NE(expected_folder, FSE_OK);
    const FS_Error expected[2] = {FSE_NOT_EXIST, expected_folder};
    for(int i = 0; i < 2; i++) {
        SCOPED_TRACE(paths[i]);
        EXPECT_FALSE(md5_ok[i]);
        EXPECT_FALSE(sha_ok[i]);
        EXPECT_FALSE(string_ok[i]);
        EXPECT_EQ(md5_error[i], expected[i]);
        EXPECT_EQ(sha_error[i], expected[i]);
        EXPECT_EQ(text_after[i], "untouched");
        EXPECT_FALSE(open_after[i]);
    }
}

TEST_F(FileHash, Crc32OfAFileMatchesZlibAndReportsProgress) {
    struct Progress {
        std::vector<int> values;
    };
    // No data, less than one 512-byte chunk, exactly one, three chunks plus a single byte, and 128
    // whole chunks.
    for(size_t size : {size_t(0), size_t(100), size_t(512), size_t(1537), size_t(64 * 1024)}) {
        std::string bytes = pattern(size, 7);
        uint32_t crc = 0;
        Progress progress;
        Storage* s = storage;
        run_as("shell", [&] {
            write_file(s, "/ext/c.bin", bytes);
            File* file = storage_file_alloc(s);
            storage_file_open(file, "/ext/c.bin", FSAM_READ, FSOM_OPEN_EXISTING);
            // Start away from the beginning: the whole file counts anyway.
            storage_file_seek(file, uint32_t(size / 2), true);
            crc = crc32_calc_file(
                file,
                [](uint8_t percent, void* context) { static_cast<Progress*>(context)->values.push_back(percent); },
                &progress);
            storage_file_free(file);
        });
        SCOPED_TRACE(size);
        EXPECT_EQ(crc, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), uInt(bytes.size()))));
        // One call per whole 512-byte chunk, rising, with the share read so far.
        ASSERT_EQ(progress.values.size(), size / 512);
        for(size_t i = 0; i < progress.values.size(); i++) {
            // The division truncates: 1537 bytes give 51200 / 1537 = 33, then 66, then 99. The
            // last byte is no whole chunk and brings no further call, so 100 is not reached for
            // that size.
            EXPECT_EQ(progress.values[i], int((i + 1) * 512 * 100 / size));
        }
        if(size && size % 512 == 0) {
            EXPECT_EQ(progress.values.back(), 100);
        }
    }
}

}  // namespace
