// The file system tests' card: an image file as drive 0 (one whole-drive
// volume or the device's two partitions), the checkers of the Debian tools
// over it, and files written and read through the library's calls.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ff.h"
#include "ff_image.h"
#include "run_command.h"

namespace fatfs_test {

namespace fs = std::filesystem;

inline bool have_tool(const char* name) {
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1 || test -x /usr/sbin/" + name;
  return system(cmd.c_str()) == 0;
}

inline std::vector<BYTE> pattern(size_t n, unsigned seed) {
  std::vector<BYTE> v(n);
  std::mt19937 g(seed);
  for (auto& b : v) b = BYTE(g());
  return v;
}

inline std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class Card : public ::testing::Test {
protected:
  fs::path dir;
  fs::path image;
  FATFS vol[2];
  BYTE work[FF_MAX_SS];

  void SetUp() override {
    char t[] = "/tmp/fatfs-test-XXXXXX";
    dir = mkdtemp(t);
    image = dir / "card.img";
    VolToPart[0] = {0, 1};
    VolToPart[1] = {0, 2};
  }
  void TearDown() override {
    f_mount(nullptr, "0:", 0);
    f_mount(nullptr, "1:", 0);
    ff_image_detach(0);
    VolToPart[0] = {0, 1};
    VolToPart[1] = {0, 2};
    fs::remove_all(dir);
  }

  // A whole-drive volume "0:" of the given size and format.
  void make_single(uint64_t bytes, BYTE fmt, UINT align = 0) {
    ASSERT_EQ(ff_image_attach(0, image.c_str(), bytes), 0);
    VolToPart[0] = {0, 0};
    MKFS_PARM opt = {BYTE(fmt | FM_SFD), 0, align, 0, 0};
    ASSERT_EQ(f_mkfs("0:", &opt, work, sizeof work), FR_OK);
    ASSERT_EQ(f_mount(&vol[0], "0:", 1), FR_OK);
  }

  // Reattaches the image and mounts again, as after a restart.
  void remount() {
    f_mount(nullptr, "0:", 0);
    f_mount(nullptr, "1:", 0);
    ff_image_detach(0);
    ASSERT_EQ(ff_image_attach(0, image.c_str(), 0), 0);
    ASSERT_EQ(f_mount(&vol[0], "0:", 1), FR_OK);
    if (VolToPart[0].pt) {
      ASSERT_EQ(f_mount(&vol[1], "1:", 1), FR_OK);
    }
  }

  // Copies partition pt (0: whole image) into its own file for the checkers.
  fs::path extract(int pt) {
    if (pt == 0) return image;
    std::ifstream f(image, std::ios::binary);
    BYTE mbr[512];
    f.read(reinterpret_cast<char*>(mbr), 512);
    const BYTE* e = mbr + 446 + 16 * (pt - 1);
    uint32_t start = e[8] | e[9] << 8 | e[10] << 16 | uint32_t(e[11]) << 24;
    uint32_t count = e[12] | e[13] << 8 | e[14] << 16 | uint32_t(e[15]) << 24;
    fs::path out = dir / ("part" + std::to_string(pt) + ".img");
    // Large blocks: a partition of a few hundred MiB copied 512 bytes at a time takes minutes on a busy host.
    std::string cmd = "dd if=" + image.string() + " of=" + out.string() +
                      " bs=1M iflag=skip_bytes,count_bytes skip=" + std::to_string(uint64_t(start) * 512) +
                      " count=" + std::to_string(uint64_t(count) * 512) + " conv=sparse status=none";
    EXPECT_EQ(run(cmd), 0);
    return out;
  }

  // fsck of partition pt (0: whole image); the volume must be unmounted or synced.
  void expect_fsck_clean(int pt, BYTE type) {
    const char* tool = type == FS_EXFAT ? "fsck.exfat" : "fsck.fat";
    if (!have_tool(tool)) GTEST_SKIP() << tool << " not installed";
    fs::path p = extract(pt);
    std::string out;
    int rc = run(std::string(tool) + " -n " + p.string(), &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out.find("corrupt"), std::string::npos) << out;
    EXPECT_EQ(out.find("differ"), std::string::npos) << out;
    // FAT32 keeps its free count: neither wrong nor unknown.
    EXPECT_EQ(out.find("Free cluster summary"), std::string::npos) << out;
  }

  static void write_file(const char* path, const std::vector<BYTE>& data, BYTE mode = FA_WRITE | FA_CREATE_ALWAYS) {
    FIL f;
    ASSERT_EQ(f_open(&f, path, mode), FR_OK) << path;
    UINT bw;
    ASSERT_EQ(f_write(&f, data.data(), UINT(data.size()), &bw), FR_OK);
    ASSERT_EQ(bw, data.size());
    ASSERT_EQ(f_close(&f), FR_OK);
  }

  static std::vector<BYTE> read_file(const char* path) {
    FIL f;
    std::vector<BYTE> out;
    EXPECT_EQ(f_open(&f, path, FA_READ), FR_OK) << path;
    out.resize(size_t(f_size(&f)));
    UINT br = 0;
    EXPECT_EQ(f_read(&f, out.data(), UINT(out.size()), &br), FR_OK);
    EXPECT_EQ(br, out.size());
    EXPECT_EQ(f_close(&f), FR_OK);
    return out;
  }

  static std::set<std::string> list(const char* path) {
    DIR d;
    std::set<std::string> names;
    EXPECT_EQ(f_opendir(&d, path), FR_OK) << path;
    FILINFO fi;
    while (f_readdir(&d, &fi) == FR_OK && fi.fname[0]) names.insert(fi.fname);
    f_closedir(&d);
    return names;
  }
};

// Long, full-length and non-ASCII names.
inline const std::string long_ascii =
    "A rather long file name that needs several directory entries " + std::string(150, 'x') + ".data";
inline const std::string name255 = std::string(251, 'n') + ".txt";  // 255 bytes
inline const std::string unicode = "Größe Ärger ünd Ωmega Жук 🎵.txt";

}  // namespace fatfs_test
