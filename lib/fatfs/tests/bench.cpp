// Sequential throughput of a 64 MiB file in 64 KiB transfers through the
// file system on an image file, beside plain file I/O on the same host
// file system in the same run, and the time to list a folder of 1000 files.

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "ff.h"
#include "ff_image.h"

namespace {

// The file is an exact multiple of the chunk, 1024 transfers, so no loop needs a shorter last one.
constexpr size_t kFile = 64u << 20, kChunk = 64u << 10;

// A steady clock, because a wall clock adjusted during the run would distort the differences.
double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Unlike assert(), this is a function whose argument is evaluated in every build, so the measured
// calls can stand inside it.
void check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "bench: %s failed\n", what);
    exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : "/tmp";
  std::string image = dir + "/fatfs-bench.img", plain = dir + "/fatfs-bench.raw";
  std::vector<BYTE> buf(kChunk);
  for (size_t i = 0; i < buf.size(); i++) buf[i] = BYTE(i * 7 + 3);

  // Plain file I/O.
  int fd = open(plain.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  check(fd >= 0, "open plain");
  double t0 = now();
  for (size_t off = 0; off < kFile; off += kChunk)
    check(pwrite(fd, buf.data(), kChunk, off_t(off)) == ssize_t(kChunk), "pwrite");
  double t1 = now();
  // Reads back the bytes just written, so buf still holds the same pattern for the f_write loop.
  for (size_t off = 0; off < kFile; off += kChunk)
    check(pread(fd, buf.data(), kChunk, off_t(off)) == ssize_t(kChunk), "pread");
  double t2 = now();
  close(fd);
  unlink(plain.c_str());

  // The card layout: "/ext" on partition 2, exFAT.
  check(ff_image_attach(0, image.c_str(), 1ull << 30) == 0, "image");
  BYTE work[FF_MAX_SS];
  // f_fdisk takes values above 100 as sectors: 0x80000 is 256 MiB at 512 bytes each. The next
  // entry takes the rest of the drive, and the zero ends the list.
  LBA_t parts[4] = {0x80000, 0xFFFFFFFF, 0, 0};
  check(f_fdisk(0, parts, work) == FR_OK, "fdisk");
  MKFS_PARM opt = {FM_EXFAT, 0, 0, 0, 0};
  check(f_mkfs("1:", &opt, work, sizeof work) == FR_OK, "mkfs");
  // f_mount keeps this pointer, so the object must live until the unmount below.
  static FATFS vol;
  // The 1 mounts at once, so a bad volume fails here and not in the first f_open.
  check(f_mount(&vol, "1:", 1) == FR_OK, "mount");
  FIL f;
  UINT n;
  check(f_open(&f, "1:/bench.bin", FA_WRITE | FA_CREATE_ALWAYS) == FR_OK, "f_open");
  double t3 = now();
  for (size_t off = 0; off < kFile; off += kChunk)
    check(f_write(&f, buf.data(), kChunk, &n) == FR_OK && n == kChunk, "f_write");
  // Timed with the writes, since closing flushes cached data and the directory entry.
  check(f_close(&f) == FR_OK, "f_close");
  double t4 = now();
  check(f_open(&f, "1:/bench.bin", FA_READ) == FR_OK, "f_open");
  for (size_t off = 0; off < kFile; off += kChunk)
    check(f_read(&f, buf.data(), kChunk, &n) == FR_OK && n == kChunk, "f_read");
  check(f_close(&f) == FR_OK, "f_close");
  double t5 = now();

  check(f_mkdir("1:/many") == FR_OK, "mkdir");
  for (int i = 0; i < 1000; i++) {
    char p[64];
    // Each name has 20 characters. An exFAT name entry holds 15, so a file takes two of them plus
    // its file and stream entries.
    snprintf(p, sizeof p, "1:/many/file number %04d.txt", i);
    check(f_open(&f, p, FA_WRITE | FA_CREATE_NEW) == FR_OK && f_close(&f) == FR_OK, "create");
  }
  double t6 = now();
  DIR d;
  FILINFO fi;
  int count = 0;
  check(f_opendir(&d, "1:/many") == FR_OK, "opendir");
  while (f_readdir(&d, &fi) == FR_OK && fi.fname[0]) count++;
  f_closedir(&d);
  double t7 = now();
  // The listing loop also stops on an error, which shows only as a short count.
  check(count == 1000, "list count");
  // Unmounted while the drive is still linked, then detached.
  f_mount(nullptr, "1:", 0);
  ff_image_detach(0);
  unlink(image.c_str());

  double mib = double(kFile) / (1 << 20);
  printf("plain  write %8.1f MiB/s  read %8.1f MiB/s\n", mib / (t1 - t0), mib / (t2 - t1));
  printf("fatfs  write %8.1f MiB/s  read %8.1f MiB/s\n", mib / (t4 - t3), mib / (t5 - t4));
  // Times, not speeds, are divided: 0.2 s against 0.1 s prints 2.00x, so above 1 the library is
  // slower.
  printf("ratio  write %8.2fx       read %8.2fx   (time through the file system / plain)\n", (t4 - t3) / (t1 - t0),
         (t5 - t4) / (t2 - t1));
  printf("list 1000 files: %.2f ms\n", (t7 - t6) * 1000);
  return 0;
}
