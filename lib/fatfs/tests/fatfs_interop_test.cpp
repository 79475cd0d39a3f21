// Volumes as others left them, through the library: a file's chain broken by
// a cut under an older write order, names compared by the up-case table of
// the volume, and images made and filled by the Debian tools.

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "card_fixture.h"
#include "ff.h"
#include "ff_image.h"
#include "run_command.h"

using namespace fatfs_test;

namespace {

// A cut under an older write order left a file's chain linking to a free
// cluster. Every change to that file still works, frees exactly the
// clusters that were the file's and leaves a volume the checkers pass.
struct BrokenChainCase {
  const char* name;
  // Format bit for f_mkfs; the test adds FM_SFD to it, while type is what fs_type must read once
  // the volume is mounted.
  BYTE fmt;
  BYTE type;
  const char* op;  // "rewrite", "remove" or "append"
};

// Only FAT32 and exFAT appear because the test forges the link as a four-byte FAT entry, a width
// FAT12 and FAT16 do not use.
const BrokenChainCase broken_chain_cases[] = {
    {"Fat32Rewrite", FM_FAT32, FS_FAT32, "rewrite"}, {"Fat32Remove", FM_FAT32, FS_FAT32, "remove"},
    {"Fat32Append", FM_FAT32, FS_FAT32, "append"},   {"ExfatRewrite", FM_EXFAT, FS_EXFAT, "rewrite"},
    {"ExfatRemove", FM_EXFAT, FS_EXFAT, "remove"},   {"ExfatAppend", FM_EXFAT, FS_EXFAT, "append"},
};

class BrokenChain : public Card, public ::testing::WithParamInterface<BrokenChainCase> {};

// Records the free count of the empty volume, writes two files, forges the bad link in the
// unmounted image, then remounts and runs one operation. The content, the free count and the
// outside checker are then compared with what the operation should leave.
TEST_P(BrokenChain, ChangesToTheFileRepairItsChainWithoutLeaks) {
  const BrokenChainCase& c = GetParam();
  // 40 MiB is 81920 sectors, so with one sector per cluster the volume stays above the 65525
  // clusters that FAT32 needs, even after its FATs are taken off.
  ASSERT_EQ(ff_image_attach(0, image.c_str(), 40u << 20), 0);
  VolToPart[0] = {0, 0};
  // Clusters of 512 bytes make one cluster equal one sector, which the cluster arithmetic below
  // relies on. FM_SFD leaves out the partition table, so the sector numbers of the volume are also
  // offsets into the image.
  MKFS_PARM opt = {BYTE(c.fmt | FM_SFD), BYTE(c.type == FS_EXFAT ? 1 : 2), 0, 0, 512};
  ASSERT_EQ(f_mkfs("0:", &opt, work, sizeof work), FR_OK);
  ASSERT_EQ(f_mount(&vol[0], "0:", 1), FR_OK);
  ASSERT_EQ(vol[0].fs_type, c.type);
  DWORD free_empty;
  FATFS* pfs;
  ASSERT_EQ(f_getfree("0:", &free_empty, &pfs), FR_OK);
  const auto keep = pattern(3000, 71), old = pattern(20 * 512, 72), more = pattern(5000, 73);
  write_file("0:/keep.bin", keep);
  write_file("0:/f.bin", old);
  FIL f;
  ASSERT_EQ(f_open(&f, "0:/f.bin", FA_READ), FR_OK);
  // The old content is exactly 20 clusters, so the last one is 19 past the first. With a first
  // cluster of 10, last is 29 and lost is 129, far beyond what the two small files occupy.
  const DWORD last = f.obj.sclust + 19, lost = last + 100;  // contiguous; lost is free
  ASSERT_EQ(f_close(&f), FR_OK);
  // Taken while the volume is still mounted, since the position and size of the FATs are needed
  // after the unmount below.
  const FATFS geometry = vol[0];
  // The image is edited behind the library's back, so the volume must be unmounted first;
  // otherwise a cached FAT sector could hide the edit or overwrite it.
  f_mount(nullptr, "0:", 0);
  {
    std::fstream img(image, std::ios::in | std::ios::out | std::ios::binary);
    for (int copy = 0; copy < geometry.n_fats; copy++) {
      // FAT entries are four bytes each, so cluster 29 lies 116 bytes into a FAT. Each copy gets
      // the same link, or the result would depend on which copy is read.
      img.seekp(std::streamoff(geometry.fatbase + LBA_t(copy) * geometry.fsize) * 512 + last * 4);
      // Little-endian as on disk: 129 becomes 81 00 00 00 in hex. It replaces the end mark of the
      // chain.
      const char link[4] = {char(lost), char(lost >> 8), char(lost >> 16), char(lost >> 24)};
      img.write(link, 4);
    }
  }
  ASSERT_EQ(f_mount(&vol[0], "0:", 1), FR_OK);
  std::vector<BYTE> now;
  if (!strcmp(c.op, "rewrite")) {
    write_file("0:/f.bin", more);
    now = more;
  } else if (!strcmp(c.op, "remove")) {
    ASSERT_EQ(f_unlink("0:/f.bin"), FR_OK);
  } else {
    // The old size ends exactly on a cluster boundary, so the first appended byte needs a cluster
    // after the last one, just where the false link stands.
    write_file("0:/f.bin", more, FA_WRITE | FA_OPEN_APPEND);
    now = old;
    now.insert(now.end(), more.begin(), more.end());
  }
  // An empty expectation stands for the removed file, as the other two operations leave data
  // behind.
  if (now.empty()) {
    FILINFO fi;
    EXPECT_EQ(f_stat("0:/f.bin", &fi), FR_NO_FILE);
  } else {
    EXPECT_EQ(read_file("0:/f.bin"), now);
  }
  EXPECT_EQ(read_file("0:/keep.bin"), keep);
  DWORD free_now;
  ASSERT_EQ(f_getfree("0:", &free_now, &pfs), FR_OK);
  // One cluster per started 512 bytes: keep.bin takes 6, and f.bin takes 10 after the rewrite,
  // none after the removal and 30 after the append (15240 bytes). The difference must therefore be
  // 16, 6 or 36; a leaked cluster raises it, one freed wrongly lowers it.
  EXPECT_EQ(free_empty - free_now, (keep.size() + 511) / 512 + (now.size() + 511) / 512);
  f_mount(nullptr, "0:", 0);
  expect_fsck_clean(0, c.type);
}

INSTANTIATE_TEST_SUITE_P(Ops, BrokenChain, ::testing::ValuesIn(broken_chain_cases),
                         [](const auto& i) { return std::string(i.param.name); });

// Names as the volume compares them: on exFAT by the up-case table of the
// volume (the one mkfs.exfat writes, the recommended table, which our
// format writes too), on FAT by the library's own.
class VolumeNames : public Card {
protected:
  // Sizes an empty file to 64 MiB, has mkfs.exfat format the whole of it, then attaches and mounts
  // it as volume 0 without a partition table.
  void make_exfat_by_mkfs() {
    if (!have_tool("mkfs.exfat")) GTEST_SKIP() << "mkfs.exfat not installed";
    { std::ofstream(image, std::ios::binary).close(); }
    fs::resize_file(image, 64u << 20);
    std::string out;
    // The second attempt names /usr/sbin outright, because that directory is often not in the PATH
    // of an ordinary user.
    ASSERT_EQ(run("mkfs.exfat " + image.string() + " || /usr/sbin/mkfs.exfat " + image.string(), &out), 0) << out;
    ASSERT_EQ(ff_image_attach(0, image.c_str(), 0), 0);
    VolToPart[0] = {0, 0};
    ASSERT_EQ(f_mount(&vol[0], "0:", 1), FR_OK);
    ASSERT_EQ(vol[0].fs_type, FS_EXFAT);
  }
  // Turns a failure into text such as "error 6", so that results and errors can both be compared
  // and printed as strings.
  static std::string form(const std::string& path) {
    char out[1024];
    FRESULT r = f_canonical(path.c_str(), out, sizeof out);
    return r == FR_OK ? out : "error " + std::to_string(r);
  }
};

// An exFAT lookup compares a hash of the up-cased name before the name itself, so a wrong fold
// would show up either as a file not found or as a second file of the same name.
TEST_F(VolumeNames, ExfatNamesHashAndMatchByTheVolumesTable) {
  make_exfat_by_mkfs();
  std::map<std::string, std::vector<BYTE>> files = {
      {"așa să fie.txt", pattern(100, 81)},
      {"ȘTIRI.txt", pattern(200, 82)},
      {"µ-meter.txt", pattern(300, 83)},
  };
  for (auto& [name, data] : files) write_file(("0:/" + name).c_str(), data);
  ASSERT_EQ(f_mkdir("0:/Țară"), FR_OK);
  // Spellings that differ in the case of a non-ASCII letter name the same file.
  FIL f;
  EXPECT_EQ(f_open(&f, "0:/știri.txt", FA_WRITE | FA_CREATE_NEW), FR_EXIST);
  EXPECT_EQ(f_mkdir("0:/țară"), FR_EXIST);
  // Forces the lookups below to work from what was written to the image.
  remount();
  EXPECT_EQ(read_file("0:/știri.TXT"), files["ȘTIRI.txt"]);
  EXPECT_EQ(read_file("0:/AȘA SĂ FIE.TXT"), files["așa să fie.txt"]);
  // The listing gives back the spelling used at creation, and its four names show that the refused
  // creations above left nothing behind.
  EXPECT_EQ(list("0:/"), (std::set<std::string>{"așa să fie.txt", "ȘTIRI.txt", "µ-meter.txt", "Țară"}));
  // The checker verifies every name's hash against the volume's table.
  f_mount(nullptr, "0:", 0);
  expect_fsck_clean(0, FS_EXFAT);
}

// The up-case table of the exFAT volume in `image` (at its start), entry by
// entry: the clusters of its chain read from the image, runs expanded.
std::vector<uint16_t> exfat_upcase_of(const fs::path& image) {
  const std::string d = slurp(image);
  // Little-endian read at any byte offset. The casts to BYTE matter where char is signed: a byte
  // such as 0x82 would otherwise extend its sign over the upper bits.
  auto u32 = [&](size_t at) {
    return uint32_t(BYTE(d[at])) | uint32_t(BYTE(d[at + 1])) << 8 | uint32_t(BYTE(d[at + 2])) << 16 |
           uint32_t(BYTE(d[at + 3])) << 24;
  };
  // The boot sector stores both sizes as powers of two: shifts of 9 and 3 would mean 512-byte
  // sectors and 4096-byte clusters.
  const size_t sector = size_t(1) << BYTE(d[108]), cluster = sector << BYTE(d[109]);
  // The boot sector gives the offsets of the FAT and of the cluster heap in sectors; both become
  // byte offsets here.
  const size_t fat = u32(80) * sector, heap = u32(88) * sector;
  // Collects clusters until enough bytes are there, stepping by one or through the FAT. The byte
  // count ends the walk, so the end mark is never followed.
  auto chain = [&](uint32_t first, uint64_t bytes, bool contiguous) {
    std::string out;
    for (uint32_t c = first; out.size() < bytes; c = contiguous ? c + 1 : u32(fat + 4 * c)) {
      // Cluster numbers start at 2, so cluster 2 is the first of the heap.
      out += d.substr(heap + (c - 2) * cluster, cluster);
    }
    return out.substr(0, bytes);
  };
  // Asking for one cluster's worth of bytes reads just the first cluster of the root directory,
  // which is where a fresh volume has its up-case entry.
  const std::string root = chain(u32(96), cluster, false);
  for (size_t e = 0; e + 32 <= root.size(); e += 32) {
    // 0x82 is the entry type of the up-case table.
    if (BYTE(root[e]) != 0x82) continue;
    auto r32 = [&](size_t o) {
      return uint32_t(BYTE(root[e + o])) | uint32_t(BYTE(root[e + o + 1])) << 8 |
             uint32_t(BYTE(root[e + o + 2])) << 16 | uint32_t(BYTE(root[e + o + 3])) << 24;
    };
    const bool contiguous = BYTE(root[e + 1]) & 0x02;
    // The entry holds the first cluster at byte 20 and the length at byte 24. The low 32 bits of
    // the length are enough, as a full table is only 128 KiB.
    const std::string packed = chain(r32(20), r32(24), contiguous);
    std::vector<uint16_t> table;
    for (size_t i = 0; i + 1 < packed.size(); i += 2) {
      const uint16_t w = uint16_t(BYTE(packed[i]) | BYTE(packed[i + 1]) << 8);
      // 0xFFFF followed by a count stands for that many characters that map to themselves: FFFF
      // 0061 covers 0 to 0x60, and a following 0041 maps 'a' to 'A'. With no word after it, 0xFFFF
      // is an ordinary value, the mapping of U+FFFF itself.
      if (w == 0xFFFF && i + 3 < packed.size()) {
        const uint16_t run = uint16_t(BYTE(packed[i + 2]) | BYTE(packed[i + 3]) << 8);
        for (uint16_t k = 0; k < run; k++) table.push_back(uint16_t(table.size()));
        // Steps over the count; the loop's own step passes the 0xFFFF.
        i += 2;
      } else {
        table.push_back(w);
      }
    }
    return table;
  }
  // No up-case entry gives an empty table, which the callers' size checks turn into a failure.
  return {};
}

// Expands both tables before comparing them, so two volumes that pack the same mapping differently
// still count as equal.
TEST_F(VolumeNames, OurFormatWritesTheTableMkfsExfatWritesAndFoldsByIt) {
  make_exfat_by_mkfs();
  f_mount(nullptr, "0:", 0);
  // Both volumes use the same image path, so the first is released before ours is made over it.
  ff_image_detach(0);
  const std::vector<uint16_t> recommended = exfat_upcase_of(image);
  // One entry for each 16-bit code unit; a shorter table would make the comparison by index below
  // read past its end.
  ASSERT_EQ(recommended.size(), 0x10000u);
  make_single(64u << 20, FM_EXFAT);
  ASSERT_EQ(vol[0].fs_type, FS_EXFAT);
  f_mount(nullptr, "0:", 0);
  const std::vector<uint16_t> ours = exfat_upcase_of(image);
  ASSERT_EQ(ours.size(), 0x10000u);
  int differing = 0;
  for (size_t c = 0; c < ours.size(); c++) {
    if (ours[c] == recommended[c]) continue;
    // Prints the first ten differences only, but counts them all for the check after the loop.
    if (++differing <= 10)
      ADD_FAILURE() << std::hex << "U+" << c << ": ours " << ours[c] << ", mkfs.exfat " << recommended[c];
  }
  EXPECT_EQ(differing, 0);

  // Folded as on any other card: a name in one case is found in the other,
  // and cannot be made twice.
  ASSERT_EQ(f_mount(&vol[0], "0:", 1), FR_OK);
  const std::vector<BYTE> data = pattern(500, 91);
  write_file("0:/șa.txt", data);
  write_file("0:/șb.txt", pattern(10, 92));
  remount();
  EXPECT_EQ(read_file("0:/ȘA.TXT"), data);
  FIL f;
  EXPECT_EQ(f_open(&f, "0:/ȘB.TXT", FA_WRITE | FA_CREATE_NEW), FR_EXIST);
  EXPECT_EQ(f_mkdir("0:/ȘA.txt"), FR_EXIST);
  EXPECT_EQ(list("0:/"), (std::set<std::string>{"șa.txt", "șb.txt"}));
  f_mount(nullptr, "0:", 0);
  expect_fsck_clean(0, FS_EXFAT);
}

TEST_F(VolumeNames, CanonicalFormsJoinTheSpellingsOfOneName) {
  struct Case {
    const char* a;
    const char* b;
    // Whether a and b must have equal canonical forms, kept apart for FAT and exFAT because the
    // two fold by different tables.
    bool same_fat, same_exfat;
  };
  static const Case cases[] = {
      {"0:/Dir/File.txt", "0:/dir/FILE.TXT", true, true},
      {"0:/dir/file.txt", "0:/dir/file.txt.", true, true},
      {"0:/dir/file.txt", "0:/dir/file.txt . ", true, true},
      {"0:/dir/file.txt", "0:\\dir\\file.txt", true, true},
      {"0:/dir/file.txt", "0://dir///file.txt/", true, true},
      {"0:/dir/file.txt", "dir/file.txt", true, true},
      {"0:/", "0:", true, true},
      {"0:/Жук ärger", "0:/ЖУК ÄRGER", true, true},
      {"0:/știri", "0:/ȘTIRI", false, true},  // a letter only the exFAT table folds
      {"0:/dir/file.txt", "0:/dir/file.txt2", false, false},
      {"0:/dir/file.txt", "0:/dir/.file.txt", false, false},
  };
  for (bool exfat : {false, true}) {
    SCOPED_TRACE(exfat ? "exFAT by mkfs.exfat" : "FAT");
    if (exfat) {
      // The FAT round ran first and still holds the drive, so its volume is released before
      // mkfs.exfat replaces the image.
      f_mount(nullptr, "0:", 0);
      ff_image_detach(0);
      make_exfat_by_mkfs();
    } else {
      make_single(8u << 20, FM_FAT);
    }
    for (const Case& c : cases) {
      std::string fa = form(c.a), fb = form(c.b);
      EXPECT_EQ(fa == fb, exfat ? c.same_exfat : c.same_fat) << c.a << " -> " << fa << ", " << c.b << " -> " << fb;
    }
    // Covers several rules at once: doubled and backward slashes become one forward slash, the
    // trailing dot and space go, and letters are folded up.
    EXPECT_EQ(form("0://a\\b. "), "0:/A/B");
    EXPECT_EQ(form("0:"), "0:");
    EXPECT_EQ(form("0:/a?b"), "error " + std::to_string(FR_INVALID_NAME));
    EXPECT_EQ(form("0:/x/./y"), "error " + std::to_string(FR_INVALID_NAME));
    EXPECT_EQ(form("7:/x"), "error " + std::to_string(FR_INVALID_DRIVE));
    // The result needs ten bytes with its terminator, so six must give an error instead of a
    // cut-off name.
    char small[6];
    EXPECT_EQ(f_canonical("0:/abcdef", small, sizeof small), FR_NOT_ENOUGH_CORE);
  }
}

// Volumes made by the Debian tools and filled by mtools read back through us.
struct ForeignCase {
  const char* name;
  const char* mkfs;  // command with IMG placeholder at the end
  uint64_t bytes;
  BYTE type;
};

// The -F option fixes the FAT width instead of leaving it to the size. Even with 4 KiB clusters,
// 300 MiB gives 76800 of them, above the minimum for FAT32.
const ForeignCase foreign_cases[] = {
    {"FAT12", "mkfs.fat -F 12", 8u << 20, FS_FAT12},
    {"FAT16", "mkfs.fat -F 16", 64u << 20, FS_FAT16},
    {"FAT32", "mkfs.fat -F 32", 300u << 20, FS_FAT32},
    {"exFAT", "mkfs.exfat", 64u << 20, FS_EXFAT},
};

class Foreign : public Card, public ::testing::WithParamInterface<ForeignCase> {};

// On FAT, mtools fills the volume and we read it, then we change it and mtools reads it back.
// mtools does not handle exFAT, so there our own library writes the tree into the foreign volume.
TEST_P(Foreign, ImagesFromDebianToolsWorkBothWays) {
  const ForeignCase& c = GetParam();
  // Takes the first word of the command, so "mkfs.fat -F 12" gives "mkfs.fat". Without a space,
  // find returns npos and substr keeps the whole string.
  std::string tool = std::string(c.mkfs).substr(0, std::string(c.mkfs).find(' '));
  if (!have_tool(tool.c_str())) GTEST_SKIP() << tool << " not installed";
  if (c.type != FS_EXFAT && !have_tool("mcopy")) GTEST_SKIP() << "mtools not installed";
  { std::ofstream(image, std::ios::binary).close(); }
  fs::resize_file(image, c.bytes);
  std::string out;
  ASSERT_EQ(run(std::string(c.mkfs) + " " + image.string(), &out), 0) << out;
  // Host files: long names, nested folders, a file of many clusters.
  fs::path src = dir / "src";
  fs::create_directories(src / "Sub Folder" / "deeper");
  std::map<std::string, std::vector<BYTE>> files = {
      {"Readme First.txt", pattern(100, 51)},
      {"Sub Folder/" + long_ascii.substr(0, 120), pattern(300000, 52)},
      {"Sub Folder/deeper/x.bin", pattern(4097, 53)},
      {"UPPER.TXT", pattern(0, 54)},
  };
  for (auto& [p, d] : files)
    std::ofstream(src / p, std::ios::binary).write(reinterpret_cast<const char*>(d.data()), d.size());
  if (c.type != FS_EXFAT) {
    ASSERT_EQ(run("cd " + src.string() + " && MTOOLS_SKIP_CHECK=1 mcopy -s -i " + image.string() + " * ::/", &out), 0)
        << out;
  }
  ASSERT_EQ(ff_image_attach(0, image.c_str(), 0), 0);
  VolToPart[0] = {0, 0};
  ASSERT_EQ(f_mount(&vol[0], "0:", 1), FR_OK);
  EXPECT_EQ(vol[0].fs_type, c.type);
  if (c.type != FS_EXFAT) {
    for (auto& [p, d] : files) EXPECT_EQ(read_file(("0:/" + p).c_str()), d) << p;
    EXPECT_EQ(list("0:/Sub Folder"), (std::set<std::string>{"deeper", long_ascii.substr(0, 120)}));
  }
  // Our changes to their volume: new files, a grown file, a removal.
  for (auto& [p, d] : files) {
    if (c.type == FS_EXFAT) {
      std::string path = "0:/" + p;
      // Creates each parent folder in turn, starting after "0:/": for the deepest file first
      // "0:/Sub Folder", then "0:/Sub Folder/deeper". The result is ignored because a later file
      // meets folders an earlier one made.
      for (size_t i = 3; (i = path.find('/', i)) != std::string::npos; i++) f_mkdir(path.substr(0, i).c_str());
      write_file(path.c_str(), d);
    }
  }
  write_file("0:/Sub Folder/deeper/x.bin", pattern(9000, 55), FA_WRITE | FA_OPEN_APPEND);
  ASSERT_EQ(f_unlink("0:/Readme First.txt"), FR_OK);
  write_file("0:/Sub Folder/written by us.bin", pattern(123456, 56));
  // Unmounted before other programs open the image, so that they do not share it with a live
  // mount.
  f_mount(nullptr, "0:", 0);
  expect_fsck_clean(0, c.type);
  if (c.type != FS_EXFAT) {
    ASSERT_EQ(run("MTOOLS_SKIP_CHECK=1 mcopy -i " + image.string() + " '::/Sub Folder/written by us.bin' " +
                      (dir / "back.bin").string(),
                  &out),
              0)
        << out;
    auto p = pattern(123456, 56);
    EXPECT_EQ(slurp(dir / "back.bin"), std::string(p.begin(), p.end()));
    ASSERT_EQ(run("MTOOLS_SKIP_CHECK=1 mtype -i " + image.string() + " ::/Sub\\ Folder/deeper/x.bin", &out), 0);
    // 13097 bytes: the 4097 that mcopy put there and the 9000 appended by us.
    EXPECT_EQ(out.size(), 4097u + 9000u);
  } else {
    ASSERT_EQ(f_mount(&vol[0], "0:", 1), FR_OK);
    EXPECT_EQ(read_file("0:/Sub Folder/written by us.bin"), pattern(123456, 56));
  }
}

INSTANTIATE_TEST_SUITE_P(Tools, Foreign, ::testing::ValuesIn(foreign_cases),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
