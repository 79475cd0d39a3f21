// Volumes damaged the way cards get damaged: every call on them must come
// back (with an error where the damage shows), never loop for ever. Each
// case runs in a child process with a deadline, so that a hang fails the
// case instead of stalling the suite.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "ff.h"
#include "ff_image.h"

namespace fs = std::filesystem;

namespace {

// Runs `body` in a child that must exit 0 within `seconds`.
::testing::AssertionResult ends_in_time(const std::function<int()>& body, unsigned seconds) {
  pid_t pid = fork();
  if (pid == 0) {
    alarm(seconds);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
    return ::testing::AssertionFailure() << "still running after " << seconds << " s";
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return ::testing::AssertionFailure() << "child failed, status " << status;
  }
  return ::testing::AssertionSuccess();
}

struct Geometry {
  BYTE type;
  BYTE n_fats;
  DWORD fsize;
  LBA_t fatbase;
  LBA_t database;
  WORD csize;
  LBA_t bitbase;  // exFAT
};

class DamagedVolume : public ::testing::Test {
protected:
  fs::path dir;
  fs::path image;
  FATFS vol;
  Geometry geo{};

  void SetUp() override {
    char t[] = "/tmp/fatfs-damaged-XXXXXX";
    dir = mkdtemp(t);
    image = dir / "card.img";
    VolToPart[0] = {0, 0};
  }
  void TearDown() override {
    f_mount(nullptr, "0:", 0);
    ff_image_detach(0);
    VolToPart[0] = {0, 1};
    fs::remove_all(dir);
  }

  void make(uint64_t bytes, BYTE fmt) {
    ASSERT_EQ(ff_image_attach(0, image.c_str(), bytes), 0);
    MKFS_PARM opt = {BYTE(fmt | FM_SFD), 2, 0, 0, 0};
    BYTE work[FF_MAX_SS];
    ASSERT_EQ(f_mkfs("0:", &opt, work, sizeof work), FR_OK);
    ASSERT_EQ(f_mount(&vol, "0:", 1), FR_OK);
    geo = {vol.fs_type, vol.n_fats, vol.fsize, vol.fatbase, vol.database, vol.csize, vol.bitbase};
  }

  // First cluster of a folder ("0:" for the root).
  DWORD cluster_of(const char* path) {
    DIR d;
    EXPECT_EQ(f_opendir(&d, path), FR_OK);
    DWORD c = d.obj.sclust;
    f_closedir(&d);
    return c;
  }

  void unmount() {
    f_mount(nullptr, "0:", 0);
    ff_image_detach(0);
  }

  void poke(uint64_t offset, const void* data, size_t size) {
    int fd = open(image.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, data, size, off_t(offset)), ssize_t(size));
    close(fd);
  }

  // Sets FAT entry `c` to `value` in every FAT copy.
  void set_fat(DWORD c, DWORD value) {
    const uint64_t width = geo.type == FS_FAT16 ? 2 : 4;
    for (BYTE copy = 0; copy < geo.n_fats; copy++) {
      const uint64_t at = (uint64_t(geo.fatbase) + uint64_t(copy) * geo.fsize) * FF_MAX_SS + c * width;
      poke(at, &value, width);
    }
  }

  // Marks cluster `c` in use in the exFAT bitmap (nothing on FAT).
  void mark_in_use(DWORD c) {
    if (geo.type != FS_EXFAT) return;
    const uint64_t at = uint64_t(geo.bitbase) * FF_MAX_SS + (c - 2) / 8;
    BYTE b = 0;
    int fd = open(image.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pread(fd, &b, 1, off_t(at)), 1);
    close(fd);
    b |= BYTE(1u << ((c - 2) % 8));
    poke(at, &b, 1);
  }

  // Turns every free entry of cluster `c` into a deleted one, so that
  // nothing in it marks the end of the folder.
  void fill_with_deleted(DWORD c) {
    const size_t size = size_t(geo.csize) * FF_MAX_SS;
    const uint64_t base = (uint64_t(geo.database) + uint64_t(c - 2) * geo.csize) * FF_MAX_SS;
    std::vector<BYTE> cluster(size);
    int fd = open(image.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pread(fd, cluster.data(), size, off_t(base)), ssize_t(size));
    close(fd);
    for (size_t at = 0; at < size; at += 32) {
      if (cluster[at] != 0) continue;
      cluster[at] = geo.type == FS_EXFAT ? 0x05 : 0xE5;  // a deleted file entry
      if (geo.type != FS_EXFAT) memcpy(&cluster[at + 1], "DELETEDTXT", 10);
    }
    poke(base, cluster.data(), size);
  }

  std::string slurp() {
    std::ifstream in(image, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  void remount() {
    ASSERT_EQ(ff_image_attach(0, image.c_str(), 0), 0);
    ASSERT_EQ(f_mount(&vol, "0:", 1), FR_OK);
  }
};

// A folder whose cluster chain leads back into itself and holds no end
// mark: listing it shows what it holds once and ends with an error, a name
// it holds is found, a look-up of one it does not hold fails with the same
// error instead of reading the loop round up to the most entries a folder
// may hold, and so does making a file in it.
int walk_looping_folder(const char* folder) {
  DIR d;
  if (f_opendir(&d, folder) != FR_OK) return 1;
  FILINFO fi;
  int kept = 0;
  FRESULT r;
  while ((r = f_readdir(&d, &fi)) == FR_OK && fi.fname[0]) kept += std::string(fi.fname) == "kept.txt";
  f_closedir(&d);
  if (r != FR_INT_ERR) return 2;
  if (kept != 1) return 3;
  const std::string name = std::string(folder) + "/kept.txt";
  if (f_stat(name.c_str(), &fi) != FR_OK) return 4;
  const std::string missing = std::string(folder) + "/missing.txt";
  if (f_stat(missing.c_str(), &fi) != FR_INT_ERR) return 5;
  FIL f;
  if (f_open(&f, missing.c_str(), FA_WRITE | FA_CREATE_NEW) != FR_INT_ERR) return 6;
  return 0;
}

struct LoopCase {
  const char* name;
  uint64_t bytes;
  BYTE fmt;
  bool in_root;  // the root's chain (FAT32, exFAT) or a folder's (FAT16 has a fixed root)
  bool tail;     // a chain of three whose last leads back to the second, or one that leads to itself
};

class LoopingChain : public DamagedVolume, public ::testing::WithParamInterface<LoopCase> {};

TEST_P(LoopingChain, FolderWithoutEndMarkEnds) {
  const LoopCase& p = GetParam();
  make(p.bytes, p.fmt);
  if (!p.in_root) {
    ASSERT_EQ(f_mkdir("0:/d"), FR_OK);
  }
  FIL f;
  ASSERT_EQ(f_open(&f, p.in_root ? "0:/kept.txt" : "0:/d/kept.txt", FA_WRITE | FA_CREATE_NEW), FR_OK);
  ASSERT_EQ(f_close(&f), FR_OK);
  const char* folder = p.in_root ? "0:" : "0:/d";
  const DWORD c = cluster_of(folder);
  ASSERT_GE(c, 2u);
  unmount();
  fill_with_deleted(c);
  if (p.tail) {
    // The two clusters after the folder's are free on a volume this new.
    for (DWORD n : {c + 1, c + 2}) {
      std::vector<BYTE> zero(size_t(geo.csize) * FF_MAX_SS);
      poke((uint64_t(geo.database) + uint64_t(n - 2) * geo.csize) * FF_MAX_SS, zero.data(), zero.size());
      fill_with_deleted(n);
      mark_in_use(n);
    }
    set_fat(c, c + 1);
    set_fat(c + 1, c + 2);
    set_fat(c + 2, c + 1);
  } else {
    set_fat(c, c);
  }
  remount();
  EXPECT_TRUE(ends_in_time([&] { return walk_looping_folder(folder); }, 30));
}

INSTANTIATE_TEST_SUITE_P(Formats, LoopingChain,
                         ::testing::Values(LoopCase{"FAT16", 64u << 20, FM_FAT, false, false},
                                           LoopCase{"FAT32", 300u << 20, FM_FAT32, true, false},
                                           LoopCase{"exFAT", 64u << 20, FM_EXFAT, true, false},
                                           LoopCase{"FAT16WithTail", 64u << 20, FM_FAT, false, true},
                                           LoopCase{"FAT32WithTail", 300u << 20, FM_FAT32, true, true},
                                           LoopCase{"exFATWithTail", 64u << 20, FM_EXFAT, true, true}),
                         [](const ::testing::TestParamInfo<LoopCase>& info) { return info.param.name; });

// exFAT entry set checksum over `n` entries (the file entry's own check
// field left out).
void set_checksum(BYTE* set, UINT n) {
  WORD sum = 0;
  for (UINT i = 0; i < n * 32; i++) {
    if (i == 2 || i == 3) continue;
    sum = WORD(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + set[i]);
  }
  set[2] = BYTE(sum);
  set[3] = BYTE(sum >> 8);
}

// A file that claims far more data than the volume holds (its contiguous
// clusters would run past the last one): opening it reports the damage, and
// removing it ends without touching what lies beyond the volume's bitmap.
TEST_F(DamagedVolume, ExfatFileLargerThanTheVolume) {
  make(8u << 20, FM_EXFAT);
  const std::vector<BYTE> kept(5000, 0x3C);
  FIL f;
  UINT n = 0;
  ASSERT_EQ(f_open(&f, "0:/kept.bin", FA_WRITE | FA_CREATE_NEW), FR_OK);
  ASSERT_EQ(f_write(&f, kept.data(), UINT(kept.size()), &n), FR_OK);
  ASSERT_EQ(f_close(&f), FR_OK);
  ASSERT_EQ(f_open(&f, "0:/big.bin", FA_WRITE | FA_CREATE_NEW), FR_OK);
  ASSERT_EQ(f_write(&f, kept.data(), 3000, &n), FR_OK);
  const DWORD entry = f.obj.c_ofs;
  ASSERT_EQ(f_close(&f), FR_OK);
  const DWORD root = cluster_of("0:");
  unmount();

  const uint64_t at = (uint64_t(geo.database) + uint64_t(root - 2) * geo.csize) * FF_MAX_SS + uint64_t(entry) * 32;
  BYTE set[3 * 32];
  int fd = open(image.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pread(fd, set, sizeof set, off_t(at)), ssize_t(sizeof set));
  close(fd);
  ASSERT_EQ(set[0], 0x85);
  ASSERT_EQ(set[1], 2);  // stream extension and one name entry
  set[32 + 1] |= 0x02;   // contiguous, without a FAT chain, as other systems write files
  const uint64_t huge = uint64_t(1) << 40;
  memcpy(set + 32 + 8, &huge, 8);   // valid data length
  memcpy(set + 32 + 24, &huge, 8);  // data length
  set_checksum(set, 3);
  poke(at, set, sizeof set);
  remount();

  EXPECT_EQ(f_open(&f, "0:/big.bin", FA_READ), FR_INT_ERR);
  // Removing it may change the FAT, the bitmap and the root's cluster, and nothing else.
  const LBA_t bitmap = vol.bitbase, bitmap_end = vol.bitbase + ((vol.n_fatent - 2) / 8 + FF_MAX_SS) / FF_MAX_SS;
  const LBA_t root_sector = geo.database + LBA_t(root - 2) * geo.csize;
  const std::string before = slurp();
  // Whatever it answers; the card is looked at afresh afterwards.
  EXPECT_TRUE(ends_in_time(
      [] {
        f_unlink("0:/big.bin");
        f_mount(nullptr, "0:", 0);
        return 0;
      },
      30));
  ff_image_detach(0);
  const std::string after = slurp();
  ASSERT_EQ(after.size(), before.size());
  for (LBA_t sector = 0; sector < after.size() / FF_MAX_SS; sector++) {
    const bool may_change = (sector >= geo.fatbase && sector < geo.fatbase + geo.fsize) ||
                            (sector >= bitmap && sector < bitmap_end) ||
                            (sector >= root_sector && sector < root_sector + geo.csize);
    if (!may_change && after.compare(sector * FF_MAX_SS, FF_MAX_SS, before, sector * FF_MAX_SS, FF_MAX_SS) != 0) {
      ADD_FAILURE() << "sector " << sector << " changed";
      break;
    }
  }
  remount();
  std::vector<BYTE> back(kept.size());
  ASSERT_EQ(f_open(&f, "0:/kept.bin", FA_READ), FR_OK);
  ASSERT_EQ(f_read(&f, back.data(), UINT(back.size()), &n), FR_OK);
  EXPECT_EQ(back, kept);
  f_close(&f);
  FILINFO fi;
  EXPECT_EQ(f_stat("0:/kept.bin", &fi), FR_OK);
}

}  // namespace
