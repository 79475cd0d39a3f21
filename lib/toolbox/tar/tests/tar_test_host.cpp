/*
 * Moves file trees between memory, the host's disk and the storage service, and runs the external
 * programs that the tests compare with. A tree is one sorted map in all three places, so the same
 * value can be written to either side, read back and compared by tree_diff. The host and storage
 * halves mirror each other: a make function writes a tree, and a tree function walks a folder back
 * into a map.
 */
#include "tar_test_host.h"

#include "storage_test_support.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include <stdlib.h>

namespace tar_test {

TempDir::TempDir() {
    // mkdtemp replaces the X characters in the buffer it is given and returns that buffer, so the
    // pattern must be a writable string that lives until the path is copied.
    std::string pattern = (fs::temp_directory_path() / "kivo-tar-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
}

TempDir::~TempDir() {
    // With an error code remove_all reports failure instead of throwing, which a destructor must
    // not do.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

RunResult run(const std::string& command) {
    // The variables and the redirect belong to one simple command; in a pipeline or a list they
    // would reach only part of it.
    std::string full = "LC_ALL=C TZ=UTC " + command + " 2>&1";
    RunResult result{-1, {}};
    FILE* pipe = popen(full.c_str(), "r");
    if(!pipe) return result;
    char buffer[4096];
    size_t n;
    while((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
    // This is the wait status, not the bare exit code: 0 is success, but an exit code of 1 usually
    // reads as 256. -1 is left when the shell could not be started.
    result.status = pclose(pipe);
    return result;
}

std::string read_host(const fs::path& path) {
    // A file that cannot be opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_host(const fs::path& path, const std::string& bytes) {
    // Making the parents here lets a tree list a file without listing its folders.
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

std::string sample_bytes(size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    // Every third run of 64 bytes is noise: bytes 0 to 63 are, 64 to 191 are letters repeating
    // every 23 bytes, and 192 starts noise again. The same size and seed give the same bytes every
    // time.
    for(size_t i = 0; i < size; i++) {
        x = x * 1103515245u + 12345u;
        // Runs of text-like bytes with some noise: compressible, not trivially.
        bytes[i] = (i / 64) % 3 == 0 ? char(x >> 24) : char('a' + (i * 7 + seed) % 23);
    }
    return bytes;
}

Tree host_tree(const fs::path& root) {
    Tree tree;
    for(const auto& entry : fs::recursive_directory_iterator(root)) {
        // Tested first because is_directory follows links and would take a link to a folder for a
        // folder.
        if(entry.is_symlink()) continue;
        std::string name = fs::relative(entry.path(), root).generic_string();
        tree[name] = entry.is_directory() ? kDirMark : read_host(entry.path());
    }
    return tree;
}

void make_host_tree(const fs::path& root, const Tree& tree) {
    fs::create_directories(root);
    for(const auto& [name, content] : tree) {
        // The mark is told apart by its text alone, so a tree cannot hold a file whose content is
        // exactly "<dir>".
        if(content == kDirMark) {
            fs::create_directories(root / name);
        } else {
            write_host(root / name, content);
        }
    }
}

std::string read_storage(Storage* storage, const std::string& path) { return storage_test::read_file(storage, path); }

bool write_storage(Storage* storage, const std::string& path, const std::string& bytes) {
    return storage_test::write_file(storage, path, bytes);
}

namespace {

void walk_storage(Storage* storage, const std::string& root, const std::string& relative, Tree& tree) {
    File* dir = storage_file_alloc(storage);
    // The folder is read to its end and its handle freed before going deeper, so only one is open
    // at a time however deep the tree is.
    std::vector<std::pair<std::string, bool>> entries;
    if(storage_dir_open(dir, (relative.empty() ? root : root + "/" + relative).c_str())) {
        char name[256];
        FileInfo info;
        while(storage_dir_read(dir, &info, name, sizeof name)) entries.emplace_back(name, file_info_is_dir(&info));
    }
    storage_file_free(dir);
    for(const auto& [name, is_dir] : entries) {
        std::string rel = relative.empty() ? name : relative + "/" + name;
        if(is_dir) {
            tree[rel] = kDirMark;
            walk_storage(storage, root, rel, tree);
        } else {
            tree[rel] = read_storage(storage, root + "/" + rel);
        }
    }
}

}  // namespace

Tree storage_tree(Storage* storage, const std::string& root) {
    Tree tree;
    walk_storage(storage, root, "", tree);
    return tree;
}

void make_storage_tree(Storage* storage, const std::string& root, const Tree& tree) {
    storage_simply_mkdir(storage, root.c_str());
    // std::map order puts every folder before what it holds.
    for(const auto& [name, content] : tree) {
        std::string path = root + "/" + name;
        if(content == kDirMark) {
            storage_simply_mkdir(storage, path.c_str());
        } else {
            write_storage(storage, path, content);
        }
    }
}

// In pieces: a firmware thread allocates from the small firmware heap.
bool copy_storage_to_host(Storage* storage, const std::string& from, const fs::path& to) {
    File* file = storage_file_alloc(storage);
    bool ok = storage_file_open(file, from.c_str(), FSAM_READ, FSOM_OPEN_EXISTING);
    if(ok) {
        FILE* out = fopen(to.c_str(), "wb");
        // Static, to keep 64 KiB off the thread's stack; calls therefore share it and must not
        // overlap.
        static char piece[64 * 1024];
        size_t n;
        while(out && (n = storage_file_read(file, piece, sizeof piece)) > 0) ok = fwrite(piece, 1, n, out) == n && ok;
        // fclose writes out what is still buffered, so its result counts too. It stands before
        // `ok` so that the file is closed even after a failed write.
        ok = out && fclose(out) == 0 && ok;
    }
    storage_file_free(file);
    return ok;
}

}  // namespace tar_test

namespace tar_test {

std::string tree_diff(const Tree& got, const Tree& expected) {
    std::string diff;
    // Sizes instead of contents keep the message short; files that differ only in their bytes show
    // the same size twice.
    auto describe = [](const std::string& content) {
        return content == kDirMark ? std::string(kDirMark) : std::to_string(content.size()) + " bytes";
    };
    for(const auto& [name, content] : expected) {
        auto it = got.find(name);
        if(it == got.end())
            diff += "missing " + name + "; ";
        else if(it->second != content)
            diff += "differs " + name + " (" + describe(it->second) + " for " + describe(content) + "); ";
    }
    // The first pass only meets expected names, so names found in `got` alone need this second
    // one.
    for(const auto& [name, content] : got) {
        if(!expected.count(name)) diff += "extra " + name + "; ";
    }
    return diff;
}

}  // namespace tar_test
