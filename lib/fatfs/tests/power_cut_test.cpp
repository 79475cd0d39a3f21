// Power cuts between the library's block writes. The volume lives in
// memory and every block write is logged, so that a test can rebuild what
// the card holds after a cut at any block of an operation and check every
// file's cluster chain there: each link leads to a cluster still in use (in
// each FAT copy, and in the exFAT bitmap), and the chain covers the size its
// entry records.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "diskio.h"
#include "ff.h"

namespace {

struct Write {
  LBA_t sector;
  std::vector<BYTE> data;
};

// A disk in memory; while `logging`, each write is also kept.
struct LoggedDisk {
  std::vector<BYTE> bytes;
  bool logging = false;
  std::vector<Write> log;
};

LoggedDisk disk;

DSTATUS mem_status(void*) { return 0; }
DRESULT mem_read(void*, BYTE* buff, LBA_t sector, UINT count) {
  if ((uint64_t(sector) + count) * FF_MAX_SS > disk.bytes.size()) return RES_PARERR;
  memcpy(buff, disk.bytes.data() + size_t(sector) * FF_MAX_SS, size_t(count) * FF_MAX_SS);
  return RES_OK;
}
DRESULT mem_write(void*, const BYTE* buff, LBA_t sector, UINT count) {
  if ((uint64_t(sector) + count) * FF_MAX_SS > disk.bytes.size()) return RES_PARERR;
  memcpy(disk.bytes.data() + size_t(sector) * FF_MAX_SS, buff, size_t(count) * FF_MAX_SS);
  if (disk.logging) disk.log.push_back({sector, std::vector<BYTE>(buff, buff + size_t(count) * FF_MAX_SS)});
  return RES_OK;
}
DRESULT mem_ioctl(void*, BYTE cmd, void* buff) {
  switch (cmd) {
    case CTRL_SYNC: return RES_OK;
    case GET_SECTOR_COUNT: *static_cast<LBA_t*>(buff) = LBA_t(disk.bytes.size() / FF_MAX_SS); return RES_OK;
    case GET_SECTOR_SIZE: *static_cast<WORD*>(buff) = FF_MAX_SS; return RES_OK;
    case GET_BLOCK_SIZE: *static_cast<DWORD*>(buff) = 1; return RES_OK;
    default: return RES_PARERR;
  }
}
const FfDiskDriver mem_driver = {mem_status, mem_status, mem_read, mem_write, mem_ioctl};

DWORD ld32(const BYTE* p) { return DWORD(p[0]) | DWORD(p[1]) << 8 | DWORD(p[2]) << 16 | DWORD(p[3]) << 24; }
WORD ld16(const BYTE* p) { return WORD(p[0] | p[1] << 8); }

// Where a file's entry lies, to read it back from a rebuilt card.
struct EntryAt {
  std::string name;
  LBA_t sector;
  UINT offset;
};

// What a card holds after the first `writes` logged writes, and the damage
// found in the chains of `files` there (empty when sound).
class CutCard {
public:
  CutCard(const FATFS& fs, std::vector<BYTE> image) : fs_(fs), img_(std::move(image)) {}

  void apply(const Write& w) { memcpy(img_.data() + size_t(w.sector) * FF_MAX_SS, w.data.data(), w.data.size()); }

  // Whether the card holds a live entry at `at` (a removed one reads as none).
  bool holds_entry(const EntryAt& at) const {
    const BYTE* e = img_.data() + size_t(at.sector) * FF_MAX_SS + at.offset;
    return fs_.fs_type == FS_EXFAT ? e[0] == 0x85 : e[0] != 0 && e[0] != 0xE5;
  }

  std::string damage(const EntryAt& at) const {
    const BYTE* e = img_.data() + size_t(at.sector) * FF_MAX_SS + at.offset;
    const bool exfat = fs_.fs_type == FS_EXFAT;
    DWORD sclust;
    uint64_t size;
    bool no_chain = false;
    if (exfat) {
      if (e[0] != 0x85 || e[32] != 0xC0) return at.name + ": no entry set";
      no_chain = e[33] & 0x02;
      sclust = ld32(e + 32 + 20);
      size = uint64_t(ld32(e + 32 + 24)) | uint64_t(ld32(e + 32 + 28)) << 32;
    } else {
      if (e[0] == 0 || e[0] == 0xE5) return at.name + ": no entry";
      sclust = ld16(e + 26) | DWORD(ld16(e + 20)) << 16;
      size = ld32(e + 28);
    }
    const uint64_t csz = uint64_t(fs_.csize) * FF_MAX_SS;
    const uint64_t need = (size + csz - 1) / csz;
    if (sclust == 0) return need ? at.name + ": a size without clusters" : "";
    if (no_chain) return "";
    for (int copy = 0; copy < fs_.n_fats; copy++) {
      std::string where = at.name + " (FAT " + std::to_string(copy + 1) + ")";
      uint64_t count = 0;
      for (DWORD c = sclust;;) {
        if (c < 2 || c >= fs_.n_fatent) return where + ": link out of range to " + std::to_string(c);
        if (!in_use(copy, c)) return where + ": links to free cluster " + std::to_string(c);
        if (++count > fs_.n_fatent) return where + ": a loop";
        DWORD v = fat(copy, c);
        if (v >= (exfat ? 0xFFFFFFF8u : 0x0FFFFFF8u)) break;
        c = v;
      }
      if (count < need) {
        return where + ": " + std::to_string(count) + " clusters for " + std::to_string(size) + " bytes";
      }
    }
    return "";
  }

private:
  DWORD fat(int copy, DWORD c) const {
    const BYTE* p = img_.data() + (size_t(fs_.fatbase) + size_t(copy) * fs_.fsize) * FF_MAX_SS + size_t(c) * 4;
    return fs_.fs_type == FS_EXFAT ? ld32(p) : ld32(p) & 0x0FFFFFFF;
  }
  bool in_use(int copy, DWORD c) const {
    if (fat(copy, c) == 0) return false;
    if (fs_.fs_type != FS_EXFAT) return true;
    const BYTE* bitmap = img_.data() + size_t(fs_.bitbase) * FF_MAX_SS;
    return (bitmap[(c - 2) / 8] >> ((c - 2) % 8)) & 1;
  }

  FATFS fs_;
  std::vector<BYTE> img_;
};

struct Layout {
  const char* name;
  MKFS_PARM mkfs;
};
void PrintTo(const Layout& l, std::ostream* os) { *os << l.name; }

// One-sector clusters, so that a few hundred kilobytes span many FAT sectors.
const Layout layouts[] = {
    {"Fat32TwoFats", {FM_FAT32 | FM_SFD, 2, 0, 0, 512}},
    {"Exfat", {FM_EXFAT | FM_SFD, 0, 0, 0, 512}},
};

class PowerCut : public ::testing::TestWithParam<Layout> {
protected:
  FATFS fs{};
  BYTE work[FF_MAX_SS];

  void SetUp() override {
    disk = LoggedDisk{};
    disk.bytes.assign(40u << 20, 0);
    ff_disk_link(0, &mem_driver, nullptr);
    VolToPart[0] = {0, 0};
    ASSERT_EQ(f_mkfs("0:", &GetParam().mkfs, work, sizeof work), FR_OK);
    ASSERT_EQ(f_mount(&fs, "0:", 1), FR_OK);
  }
  void TearDown() override {
    f_mount(nullptr, "0:", 0);
    ff_disk_link(0, nullptr, nullptr);
    VolToPart[0] = {0, 1};
    disk = LoggedDisk{};
  }

  uint64_t cluster_bytes() const { return uint64_t(fs.csize) * FF_MAX_SS; }

  void append(const char* path, uint64_t bytes, BYTE mode = FA_WRITE | FA_OPEN_APPEND) {
    FIL f;
    ASSERT_EQ(f_open(&f, path, mode), FR_OK) << path;
    std::vector<BYTE> chunk(4096, 0x5A);
    while (bytes) {
      UINT n = UINT(std::min<uint64_t>(bytes, chunk.size())), bw;
      ASSERT_EQ(f_write(&f, chunk.data(), n, &bw), FR_OK);
      bytes -= n;
    }
    ASSERT_EQ(f_close(&f), FR_OK);
  }

  EntryAt entry_of(const char* path) {
    FIL f;
    EXPECT_EQ(f_open(&f, path, FA_READ), FR_OK) << path;
    const FFOBJID o = f.obj;
    f_close(&f);
    LBA_t dir = fs.database + LBA_t(o.c_scl - 2) * fs.csize;
    return {path, dir + o.c_ofs / 16, UINT(o.c_ofs % 16) * 32};
  }

  // A file whose last cluster holds the last entry of a FAT sector: the next
  // cluster it gets has its entry in the next sector.
  void file_ending_at_a_fat_sector(const char* path) {
    append(path, 1, FA_WRITE | FA_CREATE_NEW);
    FIL f;
    ASSERT_EQ(f_open(&f, path, FA_READ), FR_OK);
    DWORD first = f.obj.sclust;
    f_close(&f);
    DWORD clusters = 128 - first % 128;
    append(path, clusters * cluster_bytes() - 1);
    ASSERT_EQ(f_open(&f, path, FA_READ), FR_OK);
    EXPECT_EQ(f.obj.sclust, first);
    f_close(&f);
  }

  // Runs `op` with every write logged, then checks the chains of `files` on
  // the card as a cut after each write would leave it.
  void expect_sound_at_every_cut(const std::vector<const char*>& files, const std::function<void()>& op) {
    f_mount(nullptr, "0:", 0);
    ASSERT_EQ(f_mount(&fs, "0:", 1), FR_OK);  // a cold cache, as after a start
    const std::vector<BYTE> before = disk.bytes;
    disk.logging = true;
    op();
    disk.logging = false;
    if (HasFailure()) return;
    std::vector<EntryAt> entries;
    for (const char* f : files) entries.push_back(entry_of(f));
    CutCard card(fs, before);
    size_t cuts = 0;
    for (size_t k = 0; k <= disk.log.size(); k++) {
      if (k) card.apply(disk.log[k - 1]);
      for (const EntryAt& e : entries) {
        std::string d = card.damage(e);
        EXPECT_EQ(d, "") << "cut after write " << k << " of " << disk.log.size() << " (sector "
                         << (k ? disk.log[k - 1].sector : 0) << ")";
        if (!d.empty() && ++cuts > 3) return;
      }
    }
  }
};

TEST_P(PowerCut, AFileThatGrowsIntoTheNextFatSector) {
  file_ending_at_a_fat_sector("0:/grow.bin");
  expect_sound_at_every_cut({"0:/grow.bin"}, [&] { append("0:/grow.bin", 3 * cluster_bytes()); });
}

// Far more FAT sectors change than the cache holds: sectors leave it one by
// one, in the order the cache picks.
TEST_P(PowerCut, ALongWriteThroughCacheEvictions) {
  file_ending_at_a_fat_sector("0:/first.bin");
  append("0:/second.bin", 1, FA_WRITE | FA_CREATE_NEW);
  expect_sound_at_every_cut({"0:/first.bin", "0:/second.bin"}, [&] {
    FIL a, b;
    ASSERT_EQ(f_open(&a, "0:/first.bin", FA_WRITE | FA_OPEN_APPEND), FR_OK);
    ASSERT_EQ(f_open(&b, "0:/second.bin", FA_WRITE | FA_OPEN_APPEND), FR_OK);
    // Two files growing in turn, a cluster at a time, over 40 FAT sectors
    // with one sync half way.
    std::vector<BYTE> chunk(size_t(cluster_bytes()), 0xA5);
    UINT bw;
    for (int i = 0; i < 40 * 128 / 2; i++) {
      ASSERT_EQ(f_write(&a, chunk.data(), UINT(chunk.size()), &bw), FR_OK);
      ASSERT_EQ(f_write(&b, chunk.data(), UINT(chunk.size()), &bw), FR_OK);
      if (i == 1000) {
        ASSERT_EQ(f_sync(&a), FR_OK);
        ASSERT_EQ(f_sync(&b), FR_OK);
      }
    }
    ASSERT_EQ(f_close(&a), FR_OK);
    ASSERT_EQ(f_close(&b), FR_OK);
  });
}

TEST_P(PowerCut, TruncateAndRewrite) {
  file_ending_at_a_fat_sector("0:/cut.bin");
  append("0:/cut.bin", 300 * cluster_bytes());
  expect_sound_at_every_cut({"0:/cut.bin"}, [&] {
    FIL f;
    ASSERT_EQ(f_open(&f, "0:/cut.bin", FA_WRITE), FR_OK);
    ASSERT_EQ(f_lseek(&f, 10 * cluster_bytes() + 7), FR_OK);
    ASSERT_EQ(f_truncate(&f), FR_OK);
    ASSERT_EQ(f_close(&f), FR_OK);
    append("0:/cut.bin", 200 * cluster_bytes(), FA_WRITE | FA_CREATE_ALWAYS);
  });
}

// A file moved into another folder (as an upload's temporary file takes its
// target's place) is never on the card under both names: two entries on one
// chain would let the removal of either free what the other still uses.
TEST_P(PowerCut, AMovedFileIsNeverOnTheCardTwice) {
  ASSERT_EQ(f_mkdir("0:/to"), FR_OK);
  ASSERT_EQ(f_mkdir("0:/from"), FR_OK);
  append("0:/from/a-long-temporary-name.part", 5 * cluster_bytes(), FA_WRITE | FA_CREATE_NEW);
  const EntryAt old_entry = entry_of("0:/from/a-long-temporary-name.part");
  f_mount(nullptr, "0:", 0);
  ASSERT_EQ(f_mount(&fs, "0:", 1), FR_OK);
  // The target's folder is read first, into the cache's first slot.
  FILINFO info;
  ASSERT_EQ(f_stat("0:/to/Target File.bin", &info), FR_NO_FILE);
  const std::vector<BYTE> before = disk.bytes;
  disk.logging = true;
  ASSERT_EQ(f_rename("0:/from/a-long-temporary-name.part", "0:/to/Target File.bin"), FR_OK);
  disk.logging = false;
  const EntryAt new_entry = entry_of("0:/to/Target File.bin");
  CutCard card(fs, before);
  for (size_t k = 0; k <= disk.log.size(); k++) {
    if (k) card.apply(disk.log[k - 1]);
    EXPECT_FALSE(card.holds_entry(old_entry) && card.holds_entry(new_entry))
        << "cut after write " << k << " of " << disk.log.size();
  }
  EXPECT_FALSE(card.holds_entry(old_entry));
  EXPECT_EQ(card.damage(new_entry), "");
}

INSTANTIATE_TEST_SUITE_P(Layouts, PowerCut, ::testing::ValuesIn(layouts),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
