// Host-side helpers of the tar tests and the benchmark: scratch folders,
// external programs, host file trees, and copies between the host and a
// storage service (the storage calls must run in a firmware thread).
#pragma once

#include <storage.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace tar_test {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

struct RunResult {
    int status;
    std::string out;  // stdout and stderr
};
// Runs a shell command with LC_ALL=C and TZ=UTC.
RunResult run(const std::string& command);

std::string read_host(const fs::path& path);
void write_host(const fs::path& path, const std::string& bytes);
// Bytes that compress somewhat, different per seed.
std::string sample_bytes(size_t size, unsigned seed);

// A tree as relative path -> content; folders map to "<dir>".
using Tree = std::map<std::string, std::string>;
constexpr const char* kDirMark = "<dir>";
// Symbolic links are left out: the card's volumes have none.
Tree host_tree(const fs::path& root);
// "" when equal, else the names that are missing, extra or different.
std::string tree_diff(const Tree& got, const Tree& expected);
void make_host_tree(const fs::path& root, const Tree& tree);

// Storage side (call from a firmware thread, whose allocations come from the
// firmware heap: keep large contents on the host side).
std::string read_storage(Storage* storage, const std::string& path);
bool write_storage(Storage* storage, const std::string& path, const std::string& bytes);
Tree storage_tree(Storage* storage, const std::string& root);
void make_storage_tree(Storage* storage, const std::string& root, const Tree& tree);
bool copy_storage_to_host(Storage* storage, const std::string& from, const fs::path& to);

}  // namespace tar_test
