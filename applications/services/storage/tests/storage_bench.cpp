// Sequential write and read of a 64 MiB file through the storage client in
// 64 KiB transfers, beside plain host file I/O on the same image file in
// the same run, and the time to list a folder of 1000 files. Prints figures;
// asserts nothing.
#include "storage_test_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// The file size must stay a whole multiple of the transfer size, here 1024 transfers: the loops
// below move full transfers and the totals are compared with kFileBytes.
constexpr size_t kFileBytes = 64u << 20;
constexpr size_t kTransfer = 64u << 10;

// The steady clock does not jump when the system time is set, so a clock adjustment cannot distort
// a figure.
double seconds_of(const std::function<void()>& body) {
    auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Holds for runs that moved exactly kFileBytes: 0.5 s gives 128 MiB/s.
double mib_s(double seconds) { return double(kFileBytes) / double(1 << 20) / seconds; }

}  // namespace

int main() {
    // A writable array, because mkstemp puts the real name in place of the X characters. The
    // descriptor is closed at once, as only the name is needed.
    char image[] = "/tmp/storage-bench-XXXXXX";
    close(mkstemp(image));
    storage_test::Card card;
    card.bkp_bytes = 16ull << 20;
    card.total_bytes = 768ull << 20;
    Storage* s = storage_test::start(card, image);

    static std::vector<uint8_t> buffer(kTransfer);
    for(size_t i = 0; i < buffer.size(); i++) buffer[i] = uint8_t(i * 31);
    size_t written = 0, read = 0;
    SDInfo info{};

    double client_write = 0, client_read = 0, listing = 0;
    storage_test::run_as("bench", [&] {
        // The device's own layout: 256 MiB "/bkp" and "/ext", both exFAT.
        storage_backup_set_readonly(s, false);
        if(storage_sd_make_filesystem(s, "/") != FSE_OK) fprintf(stderr, "re-partitioning failed\n");
        // Read after the re-partitioning, so the type and cluster size printed at the end describe
        // the volume that was measured.
        storage_sd_info(s, "/ext", &info);
        File* file = storage_file_alloc(s);
        storage_file_open(file, "/ext/big.bin", FSAM_WRITE, FSOM_CREATE_ALWAYS);
        client_write = seconds_of([&] {
            for(size_t done = 0; done < kFileBytes; done += kTransfer)
                written += storage_file_write(file, buffer.data(), kTransfer);
            // Inside the timed body, so data still held back by the file system counts towards the
            // write time.
            storage_file_sync(file);
        });
        storage_file_close(file);
        storage_file_open(file, "/ext/big.bin", FSAM_READ, FSOM_OPEN_EXISTING);
        client_read = seconds_of([&] {
            for(size_t done = 0; done < kFileBytes; done += kTransfer)
                read += storage_file_read(file, buffer.data(), kTransfer);
        });
        storage_file_close(file);

        storage_common_mkdir(s, "/ext/many");
        char name[64];
        // Creating the files is left out of the listing time, which covers opening, reading and
        // closing the folder.
        for(int i = 0; i < 1000; i++) {
            snprintf(name, sizeof(name), "/ext/many/file_%04d.txt", i);
            storage_file_open(file, name, FSAM_WRITE, FSOM_CREATE_ALWAYS);
            storage_file_close(file);
        }
        size_t entries = 0;
        listing = seconds_of([&] {
            storage_dir_open(file, "/ext/many");
            FileInfo fi;
            while(storage_dir_read(file, &fi, name, sizeof(name))) entries++;
            storage_dir_close(file);
        });
        if(entries != 1000) fprintf(stderr, "listed %zu entries\n", entries);
        storage_file_free(file);
    });
    // The service must be down before the image is written directly below, and the image has to
    // outlast it.
    storage_test::stop(false);
    if(written != kFileBytes || read != kFileBytes) {
        fprintf(stderr, "short transfer: wrote %zu, read %zu\n", written, read);
        return 1;
    }

    // Plain file I/O on the same image file (over the "/ext" data area,
    // where the client's file went), same transfer size.
    int fd = open(image, O_RDWR);
    if(fd < 0) return 1;
    // 0x80000 sectors of 512 bytes are the 256 MiB of "/bkp"; 16 MiB more gives an offset of 272
    // MiB. The 64 MiB written from there end at 336 MiB, inside the 768 MiB card. This overwrites
    // whatever the volume keeps there, so the image is of no use afterwards.
    off_t base = off_t(0x80000) * 512 + (16 << 20);
    double host_write = seconds_of([&] {
        for(size_t done = 0; done < kFileBytes; done += kTransfer)
            if(pwrite(fd, buffer.data(), kTransfer, base + off_t(done)) != ssize_t(kTransfer)) abort();
    });
    double host_read = seconds_of([&] {
        for(size_t done = 0; done < kFileBytes; done += kTransfer)
            if(pread(fd, buffer.data(), kTransfer, base + off_t(done)) != ssize_t(kTransfer)) abort();
    });
    close(fd);
    unlink(image);

    printf("volume /ext: %s, cluster %u sectors\n", sd_api_get_fs_type_text(info.fs_type), info.cluster_size);
    printf("64 MiB in 64 KiB transfers      storage client   host file I/O   ratio\n");
    // The ratio divides times, not rates: 2.00x means the client took twice as long as the host.
    printf("  sequential write  MiB/s       %10.1f       %10.1f   %5.2fx\n", mib_s(client_write), mib_s(host_write),
           client_write / host_write);
    printf("  sequential read   MiB/s       %10.1f       %10.1f   %5.2fx\n", mib_s(client_read), mib_s(host_read),
           client_read / host_read);
    printf("list a folder of 1000 files: %.1f ms\n", listing * 1000.0);
    return 0;
}
