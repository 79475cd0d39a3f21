// Throughput of packing and unpacking a 32 MiB tree through TarArchive over
// the storage client on a card image, beside GNU tar on host files in the
// same run; and inflate throughput of gzip and heatshrink through
// CompressStreamDecoder (from memory, in a firmware thread) beside `gzip -d`
// and the heatshrink tool. Prints figures; asserts nothing.
#include "compress.h"
#include "tar_archive.h"

#include "storage_test_support.h"
#include "tar_test_host.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <unistd.h>

namespace {

using namespace tar_test;

// 4 folders of 32 files at 256 KiB each make 128 files and exactly 32 MiB, the figure kTreeMiB
// works out to.
constexpr size_t kFolders = 4;
constexpr size_t kFilesPerFolder = 32;
constexpr size_t kFileBytes = 256u << 10;
constexpr double kTreeMiB = double(kFolders * kFilesPerFolder * kFileBytes) / double(1 << 20);
// Used both for the tool's options and for the decoder's config. The raw stream is decoded with
// these values, so the two sides must not drift apart.
constexpr int kHeatshrinkWindow = 10;
constexpr int kHeatshrinkLookahead = 5;

// Elapsed time and not processor time, so waiting for other threads or processes counts. The
// steady clock is not moved by changes to the system time.
double seconds_of(const std::function<void()>& body) {
    auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Both times are in seconds for the same amount of data. With 32 MiB in 4 s against 1 s, it prints
// 8.0 and 32.0 MiB/s and a ratio of 0.25.
void line(const char* what, double mib, double ours, double baseline, const char* baseline_name) {
    printf("%-22s ours %8.1f MiB/s   %-14s %8.1f MiB/s   ratio %.2f\n", what, mib / ours, baseline_name, mib / baseline,
           baseline / ours);
}

// Input side of the decoder: it borrows the string and remembers how far it has been read, so the
// string must outlive the decoder.
struct MemoryInput {
    const std::string* bytes;
    size_t pos = 0;
    static int32_t read(void* context, uint8_t* buffer, size_t size) {
        auto* in = static_cast<MemoryInput*>(context);
        // Never more than what is left, so pos cannot pass the end. Once the input is used up, the
        // callback returns 0.
        size_t n = std::min(size, in->bytes->size() - in->pos);
        memcpy(buffer, in->bytes->data() + in->pos, n);
        in->pos += n;
        return int32_t(n);
    }
};

// Decodes `stream` to its end in 16 KiB reads; the bytes produced.
size_t inflate_all(CompressType type, const std::string& stream, size_t expected) {
    MemoryInput input{&stream};
    CompressConfigHeatshrink config{kHeatshrinkWindow, kHeatshrinkLookahead, 16384};
    CompressStreamDecoder* d = compress_stream_decoder_alloc(type, &config, MemoryInput::read, &input);
    if(!d) return 0;
    // Static, so that the 16 KiB do not come out of the calling thread's stack. Each read
    // overwrites the last one, as only the count matters.
    static uint8_t out[16384];
    size_t done = 0;
    while(done < expected) {
        // The last read is shortened to ask for no more than the stream holds: 40000 bytes are
        // read as 16384, 16384 and 7232.
        size_t n = std::min(sizeof out, expected - done);
        // A failed read adds nothing to the count, even if part of the buffer was filled.
        if(!compress_stream_decoder_read(d, out, n)) break;
        done += n;
    }
    compress_stream_decoder_free(d);
    return done;
}

}  // namespace

int main() {
    TempDir dir;
    Tree tree;
    for(size_t f = 0; f < kFolders; f++) {
        std::string folder = "folder" + std::to_string(f);
        tree[folder] = kDirMark;
        // With i below 32, f * 100 + i gives each file its own seed; folder 1, file 2 gets 102.
        for(size_t i = 0; i < kFilesPerFolder; i++)
            tree[folder + "/file" + std::to_string(i) + ".bin"] = sample_bytes(kFileBytes, unsigned(f * 100 + i));
    }
    make_host_tree(dir.path() / "src", tree);

    // A writable array, because mkstemp replaces the X characters in place.
    char image[] = "/tmp/tar-bench-XXXXXX";
    // Creates the file and closes the descriptor at once, as only the path is needed from here on.
    close(mkstemp(image));
    storage_test::Card card;
    // Room for the source tree, the tar, the .tar.gz and two unpacked trees, each about 32 MiB or
    // less.
    card.total_bytes = 512ull << 20;
    Storage* s = storage_test::start(card, image);

    bool packed = false, unpacked = false, auto_unpacked = false;
    double pack = 0, unpack = 0, unpack_gz = 0;
    size_t archive_bytes = 0;
    storage_test::run_as("bench", [&] {
        make_storage_tree(s, "/ext/src", tree);
        storage_simply_mkdir(s, "/ext/out");
        storage_simply_mkdir(s, "/ext/out_gz");
        TarArchive* archive = tar_archive_alloc(s);
        // The time includes finalizing and freeing the archive, so writes held back until then are
        // counted. Only the allocation is left out.
        pack = seconds_of([&] {
            packed = tar_archive_open(archive, "/ext/a.tar", TarOpenModeWrite) &&
                     tar_archive_add_dir(archive, "/ext/src", "") && tar_archive_finalize(archive);
            tar_archive_free(archive);
        });
        archive = tar_archive_alloc(s);
        unpack = seconds_of([&] {
            unpacked = tar_archive_open(archive, "/ext/a.tar", TarOpenModeRead) &&
                       tar_archive_unpack_to(archive, "/ext/out", nullptr);
            tar_archive_free(archive);
        });
        // Copied outside the timed parts. The host copy is what gzip and the heatshrink tool
        // compress below.
        copy_storage_to_host(s, "/ext/a.tar", dir.path() / "ours.tar");
    });
    // Also the exact number of bytes that both inflate runs must produce.
    archive_bytes = fs::file_size(dir.path() / "ours.tar");

    // GNU tar on host files, same tree, same run.
    fs::create_directories(dir.path() / "gnu_out");
    std::string tar = std::string(GNU_TAR);
    // The baseline times include starting the tool's process, here and in the runs below.
    double gnu_pack = seconds_of([&] {
        run(tar + " -cf " + (dir.path() / "gnu.tar").string() + " -C " + (dir.path() / "src").string() + " .");
    });
    double gnu_unpack = seconds_of(
        [&] { run(tar + " -xf " + (dir.path() / "gnu.tar").string() + " -C " + (dir.path() / "gnu_out").string()); });

    // Compressed forms of our archive.
    const fs::path plain = dir.path() / "ours.tar";
    // The plain tar is kept with -k, since the heatshrink tool reads it next.
    run(std::string(GZIP) + " -k -n -6 " + plain.string());
    run(std::string(HEATSHRINK_TOOL) + " -e -w " + std::to_string(kHeatshrinkWindow) + " -l " +
        std::to_string(kHeatshrinkLookahead) + " " + plain.string() + " " + (dir.path() / "ours.hs").string());
    const std::string gz = read_host(dir.path() / "ours.tar.gz");
    const std::string hs = read_host(dir.path() / "ours.hs");
    const double archive_mib = double(archive_bytes) / double(1 << 20);

    // Filled in inside the thread body and checked only after all timings are done.
    size_t gz_out = 0, hs_out = 0;
    double our_gz = 0, our_hs = 0;
    storage_test::run_as("bench", [&] {
        our_gz = seconds_of([&] { gz_out = inflate_all(CompressTypeGzip, gz, archive_bytes); });
        our_hs = seconds_of([&] { hs_out = inflate_all(CompressTypeHeatshrink, hs, archive_bytes); });
        // End to end: a .tar.gz on the card unpacked through the storage client.
        write_storage(s, "/ext/a.tar.gz", gz);
        // Opened in auto mode, so the time covers format detection, gzip decoding and writing the
        // files through storage.
        TarArchive* archive = tar_archive_alloc(s);
        unpack_gz = seconds_of([&] {
            auto_unpacked = tar_archive_open(archive, "/ext/a.tar.gz", TarOpenModeReadAuto) &&
                            tar_archive_unpack_to(archive, "/ext/out_gz", nullptr);
            tar_archive_free(archive);
        });
    });
    // The output is thrown away, to match inflate_all, which keeps none of its bytes either.
    double gzip_d = seconds_of(
        [&] { run(std::string(GZIP) + " -d -c " + (dir.path() / "ours.tar.gz").string() + " > /dev/null"); });
    double hs_d = seconds_of([&] {
        run(std::string(HEATSHRINK_TOOL) + " -d -w " + std::to_string(kHeatshrinkWindow) + " -l " +
            std::to_string(kHeatshrinkLookahead) + " " + (dir.path() / "ours.hs").string() + " /dev/null");
    });

    // Storage works on the image file, so it is stopped before the file is deleted.
    storage_test::stop();
    unlink(image);

    printf("tree: %zu files, %.1f MiB; archive %.1f MiB; gzip %.1f MiB; heatshrink (-w %d -l %d) %.1f MiB\n",
           kFolders * kFilesPerFolder, kTreeMiB, archive_mib, double(gz.size()) / double(1 << 20), kHeatshrinkWindow,
           kHeatshrinkLookahead, double(hs.size()) / double(1 << 20));
    printf("ours: storage client on a card image; GNU tar, gzip and the heatshrink tool: host files\n");
    printf("ratio = baseline time / our time (1.00 = as fast; below 1 = slower)\n");
    // A failure is only printed. The figures still follow and the exit code stays 0, so read them
    // together with these lines.
    if(!packed || !unpacked || !auto_unpacked)
        printf("FAILED: pack %d unpack %d unpack .tar.gz %d\n", packed, unpacked, auto_unpacked);
    if(gz_out != archive_bytes || hs_out != archive_bytes)
        printf("FAILED: inflated gzip %zu, heatshrink %zu of %zu\n", gz_out, hs_out, archive_bytes);
    // The tar rates count file content only, while the inflate rates use the archive size with its
    // headers and padding.
    line("tar pack", kTreeMiB, pack, gnu_pack, "GNU tar -c");
    line("tar unpack", kTreeMiB, unpack, gnu_unpack, "GNU tar -x");
    line("gzip inflate (memory)", archive_mib, our_gz, gzip_d, "gzip -d");
    line("heatshrink inflate", archive_mib, our_hs, hs_d, "heatshrink -d");
    // Measured against the unpacked archive size, not the smaller .tar.gz, so it can be set beside
    // the rates above.
    printf("%-22s ours %8.1f MiB/s (storage to storage)\n", "unpack .tar.gz", archive_mib / unpack_gz);
    return 0;
}
