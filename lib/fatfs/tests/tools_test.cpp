// The card tool, as people and tests use it to seed a device's card.

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "run_command.h"

namespace fs = std::filesystem;

namespace {

// The generator is seeded, so the same size and seed give the same bytes on each run, and a size
// of 0 writes an empty file.
void put_bytes(const fs::path& p, size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(g());
  std::ofstream(p, std::ios::binary) << s;
}

// Each test gets its own temporary folder for the image and the host files, and drives the tool as
// a separate process. What a test sees is therefore the exit status, the printed text and the
// image on disk.
class CardTool : public ::testing::Test {
protected:
  fs::path dir, image;
  std::string tool;

  void SetUp() override {
    const char* t = getenv("KIVO_CARD");
    ASSERT_TRUE(t) << "KIVO_CARD names the tool";
    tool = t;
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/kivo-card-test-XXXXXX";
    dir = mkdtemp(tmpl);
    image = dir / "card.img";
  }
  void TearDown() override { fs::remove_all(dir); }

  // Returns the tool's output together with its error text, and records a failure when the exit
  // status is not the wanted one: 0 for done, 1 for a failed operation, 2 for wrong usage. The
  // arguments go through a shell unquoted, so a path named in them must not contain spaces.
  std::string card(const std::string& args, int want = 0) {
    std::string out;
    EXPECT_EQ(run(tool + " " + args, &out), want) << args << "\n" << out;
    return out;
  }

  // fsck.exfat on partition pt, read from the image at its table offset.
  void expect_clean(int pt) {
    // The skip leaves only this function but marks the whole test as skipped, so callers run this
    // check after their own.
    if (system("command -v fsck.exfat >/dev/null 2>&1 || test -x /usr/sbin/fsck.exfat") != 0)
      GTEST_SKIP() << "fsck.exfat not installed";
    std::ifstream f(image, std::ios::binary);
    unsigned char mbr[512];
    f.read(reinterpret_cast<char*>(mbr), 512);
    // The partition table begins at byte 446 with 16 bytes per entry, so partition 2 is at 462. In
    // an entry, bytes 8 to 11 hold the first sector and 12 to 15 the sector count, both
    // little-endian.
    const unsigned char* e = mbr + 446 + 16 * (pt - 1);
    uint32_t start = e[8] | e[9] << 8 | e[10] << 16 | uint32_t(e[11]) << 24;
    uint32_t count = e[12] | e[13] << 8 | e[14] << 16 | uint32_t(e[15]) << 24;
    fs::path part = dir / "part.img";
    ASSERT_EQ(run("dd if=" + image.string() + " of=" + part.string() + " bs=512 skip=" + std::to_string(start) +
                  " count=" + std::to_string(count) + " conv=sparse status=none"),
              0);
    std::string out;
    EXPECT_EQ(run("fsck.exfat -n " + part.string(), &out), 0) << out;
    fs::remove(part);
  }
};

TEST_F(CardTool, CreatesTheDeviceLayout) {
  card("create " + image.string() + " --size 512M");
  EXPECT_EQ(fs::file_size(image), 512u << 20);
  std::string info = card("info " + image.string());
  // "/bkp" is the 256 MiB first partition, "/ext" the rest; both exFAT.
  EXPECT_NE(info.find("/bkp EXFAT"), std::string::npos) << info;
  EXPECT_NE(info.find("/ext EXFAT"), std::string::npos) << info;
  std::ifstream f(image, std::ios::binary);
  unsigned char mbr[512];
  f.read(reinterpret_cast<char*>(mbr), 512);
  auto ld = [&](int o) { return uint32_t(mbr[o] | mbr[o + 1] << 8 | mbr[o + 2] << 16 | uint32_t(mbr[o + 3]) << 24); };
  // 0x80000 sectors of 512 bytes are 256 MiB. The next two checks say that the second partition
  // starts where the first ends and runs to the image's last sector, 1048576 for 512 MiB.
  EXPECT_EQ(ld(446 + 12), 0x80000u);
  EXPECT_EQ(ld(462 + 8), ld(446 + 8) + 0x80000u);
  EXPECT_EQ(ld(462 + 8) + ld(462 + 12), (512u << 20) / 512);
  EXPECT_EQ(mbr[446 + 4], 0x07);
  EXPECT_EQ(mbr[462 + 4], 0x07);
  card("create " + image.string() + " --size 100M", 1);  // too small for both volumes
}

TEST_F(CardTool, CopiesFoldersInAndOut) {
  card("create " + image.string() + " --size 400M");
  fs::path src = dir / "seed";
  fs::create_directories(src / "assets" / "Sounds and more");
  put_bytes(src / "config.json", 300, 1);
  // At 2500000 bytes this file needs three passes through the tool's 1 MiB copy buffer, the last
  // one partly filled.
  put_bytes(src / "assets" / "Sounds and more" / "a rather long sound name.wav", 2500000, 2);
  put_bytes(src / "assets" / "empty", 0, 3);
  card("put " + image.string() + " " + src.string() + " /ext/apps/demo");
  card("put " + image.string() + " " + (src / "config.json").string() + " /bkp/recovery/update.json");
  std::string ls = card("ls " + image.string() + " /ext/apps/demo");
  EXPECT_NE(ls.find("d            0 assets"), std::string::npos) << ls;
  EXPECT_NE(ls.find("f          300 config.json"), std::string::npos) << ls;
  fs::path back = dir / "back";
  card("get " + image.string() + " /ext/apps/demo " + back.string());
  EXPECT_EQ(run("diff -r " + src.string() + " " + back.string()), 0);
  card("get " + image.string() + " /bkp/recovery/update.json " + (dir / "u.json").string());
  EXPECT_EQ(run("cmp " + (src / "config.json").string() + " " + (dir / "u.json").string()), 0);
  // Names are found in any case.
  card("get " + image.string() + " /EXT/x " + (dir / "x").string(), 2);
  // Only the part below the volume name ignores case. The tool compares "/ext" itself exactly,
  // which is why "/EXT/x" ended as wrong usage with status 2.
  card("get " + image.string() + " /ext/APPS/Demo/CONFIG.JSON " + (dir / "c").string());
  card("rm " + image.string() + " /ext/apps/demo/assets/empty");
  card("rm " + image.string() + " /ext/apps/demo/assets", 1);  // not empty
  card("get " + image.string() + " /ext/missing " + (dir / "m").string(), 1);
  expect_clean(1);
  expect_clean(2);
}

TEST_F(CardTool, AFailedPutLeavesNoCutFileUnderTheName) {
  card("create " + image.string() + " --size 300M");  // "/ext" of about 44 MiB
  put_bytes(dir / "small.bin", 5000, 4);
  { std::ofstream(dir / "big.bin", std::ios::binary).close(); }
  // Growing the file by resizing gives 60 MiB of zeros without writing them, more than "/ext" can
  // hold.
  fs::resize_file(dir / "big.bin", 60u << 20);
  card("put " + image.string() + " " + (dir / "small.bin").string() + " /ext/keep.bin");
  // Onto an existing file and onto a new name: both fail for want of room.
  card("put " + image.string() + " " + (dir / "big.bin").string() + " /ext/keep.bin", 1);
  card("put " + image.string() + " " + (dir / "big.bin").string() + " /ext/new.bin", 1);
  card("get " + image.string() + " /ext/keep.bin " + (dir / "back.bin").string());
  EXPECT_EQ(run("cmp " + (dir / "small.bin").string() + " " + (dir / "back.bin").string()), 0);
  // The whole listing is compared, so a leftover temporary file or a partial new.bin would fail
  // here.
  EXPECT_EQ(card("ls " + image.string() + " /ext"), "f         5000 keep.bin\n");
  // The room the failed puts took is free again.
  put_bytes(dir / "fits.bin", 30u << 20, 5);
  // 30 MiB fits in about 44 MiB only if the clusters of both failed copies were given back.
  card("put " + image.string() + " " + (dir / "fits.bin").string() + " /ext/new.bin");
  expect_clean(2);
}

}  // namespace
