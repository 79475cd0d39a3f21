// The file system library on a hostile card: the input is a card image,
// which is mounted and walked as the storage service does it (free space,
// label, every directory, a stat, an open and reads of every file), and,
// when asked, changed (a file written and read back, a folder made, a
// rename, removals, a new label).
//
// Whatever the image holds, every call must return, with results that
// agree with each other: a read or a write moves no more than asked, a
// read no more than the file holds, the file pointer follows, and the free
// space is no more than the volume's clusters.
//
// Input: a sparse image, so that a FAT32 or exFAT volume of many megabytes
// fits in a few kilobytes: bytes 0..3 the drive's size in sectors
// (little-endian, at most 2^21), byte 4 the flags (bit 0: the changes; bits
// 1..3: the partition, 0 for the whole drive or the first one found), then
// records of a sector number (4 bytes) and its 512 bytes. Sectors not given
// read as zeros; a record cut short is filled with zeros.
#include "diskio.h"
#include "ff.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr uint32_t kMaxSectors = 1u << 21;  // 1 GiB: bounds the scans of the FAT and the bitmap
constexpr size_t kRecord = 4 + FF_MAX_SS;
constexpr int kMaxDepth = 6;
constexpr int kMaxEntries = 300;
constexpr UINT kMaxRead = 64 * 1024;

using Sector = std::array<BYTE, FF_MAX_SS>;

struct Drive {
  uint32_t sectors = 0;
  std::unordered_map<uint32_t, Sector> data;
} drive;

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

DSTATUS drive_status(void*) { return 0; }
DRESULT drive_read(void*, BYTE* buff, LBA_t sector, UINT count) {
  if (uint64_t(sector) + count > drive.sectors) return RES_PARERR;
  for (UINT i = 0; i < count; i++, buff += FF_MAX_SS) {
    auto it = drive.data.find(sector + i);
    if (it == drive.data.end()) {
      memset(buff, 0, FF_MAX_SS);
    } else {
      memcpy(buff, it->second.data(), FF_MAX_SS);
    }
  }
  return RES_OK;
}
DRESULT drive_write(void*, const BYTE* buff, LBA_t sector, UINT count) {
  if (uint64_t(sector) + count > drive.sectors) return RES_PARERR;
  for (UINT i = 0; i < count; i++, buff += FF_MAX_SS) memcpy(drive.data[sector + i].data(), buff, FF_MAX_SS);
  return RES_OK;
}
DRESULT drive_ioctl(void*, BYTE cmd, void* buff) {
  switch (cmd) {
    case CTRL_SYNC: return RES_OK;
    case GET_SECTOR_COUNT: *static_cast<LBA_t*>(buff) = drive.sectors; return RES_OK;
    case GET_SECTOR_SIZE: *static_cast<WORD*>(buff) = FF_MAX_SS; return RES_OK;
    case GET_BLOCK_SIZE: *static_cast<DWORD*>(buff) = 1; return RES_OK;
    default: return RES_PARERR;
  }
}
constexpr FfDiskDriver kDriver = {drive_status, drive_status, drive_read, drive_write, drive_ioctl};

struct Walk {
  int entries = 0;
  std::string first_file;  // for the removal among the changes
  std::vector<uint8_t> buffer = std::vector<uint8_t>(kMaxRead);
};

// Reads the file whole (up to a bound) and again from its middle.
void read_file(const std::string& path, Walk& walk) {
  FIL file;
  if (f_open(&file, path.c_str(), FA_READ) != FR_OK) return;
  const FSIZE_t size = f_size(&file);
  FSIZE_t total = 0;
  for (;;) {
    UINT got = 0;
    const UINT want = 1 + UINT(total % 700);  // odd pieces across sector and cluster ends
    if (f_read(&file, walk.buffer.data(), want, &got) != FR_OK) break;
    if (got > want) abort();
    total += got;
    if (total > size || f_tell(&file) != total) abort();
    if (got == 0 || total >= kMaxRead) break;
  }
  if (f_lseek(&file, size / 2) == FR_OK) {
    UINT got = 0;
    if (f_read(&file, walk.buffer.data(), 4096, &got) == FR_OK && size / 2 + got > size) abort();
  }
  f_close(&file);
}

void walk_dir(const std::string& path, int depth, Walk& walk) {
  DIR dir;
  if (depth > kMaxDepth || f_opendir(&dir, path.c_str()) != FR_OK) return;
  FILINFO info;
  while (walk.entries < kMaxEntries && f_readdir(&dir, &info) == FR_OK && info.fname[0] != 0) {
    walk.entries++;
    if (strlen(info.fname) > FF_LFN_BUF) abort();
    const std::string child = path + "/" + info.fname;
    FILINFO again;
    f_stat(child.c_str(), &again);
    if (info.fattrib & AM_DIR) {
      walk_dir(child, depth + 1, walk);
    } else {
      if (walk.first_file.empty()) walk.first_file = child;
      read_file(child, walk);
    }
  }
  f_closedir(&dir);
}

// A new file: written, then read as any other. (Read back as written it
// need not be: a damaged FAT may call a directory's cluster free, and the
// library, like any, then hands it out.)
void write_file(const char* path, Walk& walk) {
  std::vector<uint8_t> data(3000);
  for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 31 + 7);
  FIL file;
  if (f_open(&file, path, FA_WRITE | FA_CREATE_ALWAYS) != FR_OK) return;
  UINT written = 0;
  f_write(&file, data.data(), UINT(data.size()), &written);
  if (written > data.size() || f_tell(&file) != written) abort();
  f_close(&file);
  read_file(path, walk);
}

void change(Walk& walk) {
  write_file("0:/fuzz_new.txt", walk);
  f_mkdir("0:/fuzz_dir");
  f_rename("0:/fuzz_new.txt", "0:/fuzz_dir/moved.txt");
  f_unlink("0:/fuzz_dir/moved.txt");
  f_unlink("0:/fuzz_dir");
  if (!walk.first_file.empty()) {
    // Rewritten as create-always does it, then removed.
    FIL file;
    if (f_open(&file, walk.first_file.c_str(), FA_WRITE | FA_CREATE_ALWAYS) == FR_OK) f_close(&file);
    f_unlink(walk.first_file.c_str());
  }
  f_setlabel("0:FUZZ");
  DWORD free_clusters = 0;
  FATFS* fs = nullptr;
  f_getfree("0:", &free_clusters, &fs);
}

}  // namespace

extern "C" DWORD get_fattime(void) { return DWORD(45) << 25 | 1u << 21 | 1u << 16; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  drive.sectors = le32(data);
  if (drive.sectors == 0 || drive.sectors > kMaxSectors) return 0;
  const uint8_t flags = data[4];
  drive.data.clear();
  for (size_t at = 5; at + 4 < size; at += kRecord) {
    const uint32_t lba = le32(data + at);
    if (lba >= drive.sectors) continue;
    Sector& sector = drive.data[lba];
    sector.fill(0);
    memcpy(sector.data(), data + at + 4, std::min(size - at - 4, size_t(FF_MAX_SS)));
  }

  ff_disk_link(0, &kDriver, nullptr);
  VolToPart[0] = PARTITION{0, BYTE((flags >> 1 & 7) % 5)};
  FATFS fs;
  if (f_mount(&fs, "0:", 1) == FR_OK) {
    DWORD free_clusters = 0;
    FATFS* mounted = nullptr;
    if (f_getfree("0:", &free_clusters, &mounted) == FR_OK && free_clusters > mounted->n_fatent - 2) abort();
    char label[34];
    DWORD serial = 0;
    f_getlabel("0:", label, &serial);
    Walk walk;
    walk_dir("0:", 0, walk);
    if (flags & 1) change(walk);
  }
  f_mount(nullptr, "0:", 0);
  ff_disk_link(0, nullptr, nullptr);
  return 0;
}
