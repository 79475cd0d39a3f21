// The file system over image files, checked through its own calls and
// independently with dosfstools, exfatprogs and mtools.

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

// One volume layout for the parameterised tests. ManyFiles picks its two formats from the table
// below by index, 1 for FAT16 and 3 for exFAT, so a new row belongs at the end.
struct Format {
  const char* name;
  uint64_t bytes;
  // FM_FAT covers both FAT12 and FAT16 and the volume size decides between them: 4 MiB gives the
  // first, 64 MiB the second.
  BYTE fmt;
  BYTE type;
  UINT align;  // as the card's erase block gives it
};

// clang-format off
const Format formats[] = {
    {"FAT12", 4u << 20, FM_FAT, FS_FAT12, 0},
    {"FAT16", 64u << 20, FM_FAT, FS_FAT16, 0},
    {"FAT32", 300u << 20, FM_FAT32, FS_FAT32, 0},
    {"exFAT", 64u << 20, FM_EXFAT, FS_EXFAT, 0},
    {"FAT16Aligned", 64u << 20, FM_ANY, FS_FAT16, 512},
    {"exFATAligned", 64u << 20, FM_EXFAT, FS_EXFAT, 512},
};
// clang-format on

class EachFormat : public Card, public ::testing::WithParamInterface<Format> {};

// Creates names that stress length, case and Unicode, then remounts and looks them up under other
// spellings, so that matching is tested against what was stored.
TEST_P(EachFormat, NamesKeepCaseMatchIgnoringCaseAndSurviveRemount) {
  make_single(GetParam().bytes, GetParam().fmt, GetParam().align);
  ASSERT_EQ(vol[0].fs_type, GetParam().type);
  ASSERT_EQ(f_mkdir("0:/Folder"), FR_OK);
  ASSERT_EQ(f_mkdir("0:/folder"), FR_EXIST);
  // clang-format off
  std::map<std::string, std::vector<BYTE>> files = {
      {"0:/Folder/" + long_ascii, pattern(5000, 1)},
      {"0:/Folder/" + name255, pattern(1, 2)},
      {"0:/Folder/" + unicode, pattern(70000, 3)},
      {"0:/Folder/lower.txt", pattern(512, 4)},
      {"0:/Folder/MixedCase.Txt", pattern(0, 5)},
      {"0:/Folder/UPPER.TXT", pattern(1023, 6)},
  };
  // clang-format on
  for (auto& [p, d] : files) write_file(p.c_str(), d);
  // A name one byte too long is refused.
  FIL f;
  // 256 characters is one more than a long name may have on either file system.
  EXPECT_EQ(f_open(&f, ("0:/Folder/" + std::string(256, 'z')).c_str(), FA_WRITE | FA_CREATE_NEW), FR_INVALID_NAME);
  EXPECT_EQ(f_open(&f, "0:/Folder/bad?name", FA_WRITE | FA_CREATE_NEW), FR_INVALID_NAME);
  remount();
  std::set<std::string> want;
  for (auto& [p, d] : files) {
    // Drops the ten characters of "0:/Folder/", since a listing gives bare names.
    want.insert(p.substr(10));
    EXPECT_EQ(read_file(p.c_str()), d) << p;
  }
  EXPECT_EQ(list("0:/folder"), want);
  // Other spellings find the same files; a created name keeps its case.
  EXPECT_EQ(read_file("0:/FOLDER/LOWER.TXT"), files["0:/Folder/lower.txt"]);
  // Doubled separators and another case in the same path, with Latin, Greek and Cyrillic letters
  // to fold and an emoji outside the 16-bit range.
  EXPECT_EQ(read_file("0://folder//größe ärger ünd ωmega жук 🎵.TXT"), files["0:/Folder/" + unicode]);
  EXPECT_EQ(f_open(&f, "0:/folder/mixedcase.txt", FA_WRITE | FA_CREATE_NEW), FR_EXIST);
  FILINFO fi;
  ASSERT_EQ(f_stat("0:/folder/mixedcase.txt", &fi), FR_OK);
  EXPECT_STREQ(fi.fname, "MixedCase.Txt");
  ASSERT_EQ(f_stat("0:/FOLDER", &fi), FR_OK);
  EXPECT_TRUE(fi.fattrib & AM_DIR);
  f_mount(nullptr, "0:", 0);
  expect_fsck_clean(0, GetParam().type);
}

// The free count is taken on the empty volume, with the file in place, and after everything is
// gone. The steps in between build on each other, so their order matters: the file made first is
// the one renamed, moved and finally removed.
TEST_P(EachFormat, SeekTruncateRenameUnlinkAndFreeSpace) {
  make_single(GetParam().bytes, GetParam().fmt, GetParam().align);
  DWORD free0;
  FATFS* pfs;
  ASSERT_EQ(f_getfree("0:", &free0, &pfs), FR_OK);
  EXPECT_EQ(pfs, &vol[0]);
  uint64_t csz = uint64_t(vol[0].csize) * 512;

  // Seeking past the end in write mode grows the file; writing there keeps the head.
  FIL f;
  UINT n;
  auto head = pattern(3000, 7), tail = pattern(5000, 8);
  ASSERT_EQ(f_open(&f, "0:/grow.bin", FA_READ | FA_WRITE | FA_CREATE_NEW), FR_OK);
  ASSERT_EQ(f_write(&f, head.data(), UINT(head.size()), &n), FR_OK);
  // The gap between 3000 and 200000 is allocated but not cleared, so the test later compares only
  // the head and the tail.
  ASSERT_EQ(f_lseek(&f, 200000), FR_OK);
  EXPECT_EQ(f_size(&f), 200000u);
  ASSERT_EQ(f_write(&f, tail.data(), UINT(tail.size()), &n), FR_OK);
  EXPECT_EQ(f_tell(&f), 205000u);
  EXPECT_TRUE(f_eof(&f));
  ASSERT_EQ(f_sync(&f), FR_OK);
  // Truncate at the pointer.
  ASSERT_EQ(f_lseek(&f, 201000), FR_OK);
  // Cuts at the current position, not at a size passed in: 201000 leaves the first 1000 bytes of
  // the tail.
  ASSERT_EQ(f_truncate(&f), FR_OK);
  EXPECT_EQ(f_size(&f), 201000u);
  ASSERT_EQ(f_close(&f), FR_OK);
  auto got = read_file("0:/grow.bin");
  ASSERT_EQ(got.size(), 201000u);
  EXPECT_TRUE(std::equal(head.begin(), head.end(), got.begin()));
  EXPECT_TRUE(std::equal(tail.begin(), tail.begin() + 1000, got.begin() + 200000));

  // A read-only open cannot grow the file by seeking.
  ASSERT_EQ(f_open(&f, "0:/grow.bin", FA_READ), FR_OK);
  // The call succeeds but stops at the end of the file, as the next line checks.
  ASSERT_EQ(f_lseek(&f, 900000), FR_OK);
  EXPECT_EQ(f_tell(&f), 201000u);
  EXPECT_EQ(f_write(&f, head.data(), 1, &n), FR_DENIED);
  ASSERT_EQ(f_close(&f), FR_OK);

  DWORD free1;
  ASSERT_EQ(f_getfree("0:", &free1, &pfs), FR_OK);
  // Rounds the size up to whole clusters: with 4096-byte clusters, 201000 bytes take 50. The
  // file's entry costs nothing here, because it fits in the space the root directory already has.
  EXPECT_EQ(free0 - free1, (201000 + csz - 1) / csz);

  // Rename within and across folders, also into a changed case.
  ASSERT_EQ(f_mkdir("0:/a"), FR_OK);
  ASSERT_EQ(f_mkdir("0:/a/b"), FR_OK);
  ASSERT_EQ(f_rename("0:/grow.bin", "0:/a/b/Moved.bin"), FR_OK);
  // Old and new name match when case is ignored, so the rename must not take the file itself for
  // an existing target.
  ASSERT_EQ(f_rename("0:/a/b/moved.bin", "0:/a/b/MOVED.bin"), FR_OK);
  EXPECT_EQ(list("0:/a/b"), std::set<std::string>{"MOVED.bin"});
  write_file("0:/other", pattern(10, 9));
  // The same spelling trick with a different file as the source is a real collision and must be
  // refused.
  EXPECT_EQ(f_rename("0:/other", "0:/a/b/moved.BIN"), FR_EXIST);
  EXPECT_EQ(f_rename("0:/a", "0:/a/b/c"), FR_INVALID_NAME);  // a folder cannot go into itself
  // Moves a folder together with its contents to another parent; the file inside must stay
  // reachable under the new path.
  ASSERT_EQ(f_rename("0:/a/b", "0:/b2"), FR_OK);
  EXPECT_EQ(read_file("0:/b2/MOVED.bin").size(), 201000u);
  ASSERT_EQ(f_mkdir("0:/b2/inner"), FR_OK);

  // Unlink: files and empty folders only.
  EXPECT_EQ(f_unlink("0:/b2"), FR_DENIED);
  EXPECT_EQ(f_unlink("0:/nothing"), FR_NO_FILE);
  // A missing last part gives FR_NO_FILE, a missing folder on the way FR_NO_PATH.
  EXPECT_EQ(f_unlink("0:/none/x"), FR_NO_PATH);
  ASSERT_EQ(f_unlink("0:/b2/inner"), FR_OK);
  ASSERT_EQ(f_unlink("0:/b2/MOVED.bin"), FR_OK);
  ASSERT_EQ(f_unlink("0:/b2"), FR_OK);
  ASSERT_EQ(f_unlink("0:/a"), FR_OK);
  ASSERT_EQ(f_unlink("0:/other"), FR_OK);
  EXPECT_TRUE(list("0:/").empty());
  remount();
  DWORD free2;
  ASSERT_EQ(f_getfree("0:", &free2, &pfs), FR_OK);
  // The files, the folders and the clusters gained by seeking must all have been given back. The
  // remount before it keeps a count held in memory from hiding a leak.
  EXPECT_EQ(free2, free0);
  f_mount(nullptr, "0:", 0);
  expect_fsck_clean(0, GetParam().type);
}

// Sets a label and checks it before and after a remount, and makes sure that it never shows up as
// a file in the root directory.
TEST_P(EachFormat, LabelsAndDirectoryRewind) {
  make_single(GetParam().bytes, GetParam().fmt, GetParam().align);
  char label[40];
  DWORD vsn = 0;
  ASSERT_EQ(f_getlabel("0:", label, &vsn), FR_OK);
  EXPECT_STREQ(label, "");
  ASSERT_EQ(f_setlabel("0:Varnock SD"), FR_OK);
  ASSERT_EQ(f_getlabel("0:", label, nullptr), FR_OK);
  // FAT labels are upper case; exFAT keeps the case.
  EXPECT_STREQ(label, GetParam().type == FS_EXFAT ? "Varnock SD" : "VARNOCK SD");
  // Twenty characters, where a label may have at most eleven.
  EXPECT_EQ(f_setlabel("0:a label far too long"), FR_INVALID_NAME);
  for (int i = 0; i < 5; i++) write_file(("0:/f" + std::to_string(i)).c_str(), pattern(i, i));
  DIR d;
  FILINFO fi;
  ASSERT_EQ(f_opendir(&d, "0:"), FR_OK);
  std::vector<std::string> first, second;
  while (f_readdir(&d, &fi) == FR_OK && fi.fname[0]) first.push_back(fi.fname);
  // A null FILINFO rewinds the directory, so the second pass must give the same names in the same
  // order.
  ASSERT_EQ(f_readdir(&d, nullptr), FR_OK);
  while (f_readdir(&d, &fi) == FR_OK && fi.fname[0]) second.push_back(fi.fname);
  ASSERT_EQ(f_closedir(&d), FR_OK);
  EXPECT_EQ(first.size(), 5u);  // the label is not an entry
  EXPECT_EQ(first, second);
  // Opening a file as a folder gives the same error as a folder that does not exist.
  EXPECT_EQ(f_opendir(&d, "0:/f1"), FR_NO_PATH);
  EXPECT_EQ(f_opendir(&d, "0:/missing"), FR_NO_PATH);
  remount();
  ASSERT_EQ(f_getlabel("0:", label, nullptr), FR_OK);
  EXPECT_STREQ(label, GetParam().type == FS_EXFAT ? "Varnock SD" : "VARNOCK SD");
  f_mount(nullptr, "0:", 0);
  expect_fsck_clean(0, GetParam().type);
  if (GetParam().type != FS_EXFAT && have_tool("mlabel")) {
    std::string out;
    run("MTOOLS_SKIP_CHECK=1 mlabel -s -i " + image.string() + " ::", &out);
    EXPECT_NE(out.find("VARNOCK SD"), std::string::npos) << out;
  }
}

// Fills the volume to the last cluster and checks that the library reports it, loses nothing
// already written, and can use the space again after a removal.
TEST_P(EachFormat, FullVolumeDeniesWritesAndStaysConsistent) {
  // A small volume keeps the filling short, but FAT32 has a minimum cluster count and keeps its
  // full size. At 4 MiB the FAT16 case comes out as FAT12, so fs_type is not checked here.
  make_single(GetParam().type == FS_FAT32 ? GetParam().bytes : 4u << 20, GetParam().fmt, GetParam().align);
  write_file("0:/keep.txt", pattern(777, 11));
  FIL f;
  ASSERT_EQ(f_open(&f, "0:/fill.bin", FA_WRITE | FA_CREATE_NEW), FR_OK);
  auto chunk = pattern(1 << 20, 12);
  uint64_t total = 0;
  FRESULT r;
  UINT n;
  while ((r = f_write(&f, chunk.data(), UINT(chunk.size()), &n)) == FR_OK) total += n;
  // The call that fails still stores what fits and reports it in n. With 2.5 MiB free, two chunks
  // succeed and the third returns FR_DENIED with half a chunk written.
  total += n;
  EXPECT_EQ(r, FR_DENIED);
  // The size must include the partial last write, or the bytes that did fit would be out of reach.
  EXPECT_EQ(f_size(&f), total);
  EXPECT_EQ(f_write(&f, chunk.data(), 1, &n), FR_DENIED);
  EXPECT_EQ(n, 0u);
  ASSERT_EQ(f_close(&f), FR_OK);
  DWORD nfree;
  FATFS* pfs;
  ASSERT_EQ(f_getfree("0:", &nfree, &pfs), FR_OK);
  EXPECT_EQ(nfree, 0u);
  // Creating needs room in a folder: a new folder has no cluster to get.
  EXPECT_EQ(f_mkdir("0:/more"), FR_DENIED);
  remount();
  auto got = read_file("0:/fill.bin");
  ASSERT_EQ(got.size(), total);
  // The file is one chunk repeated, so each piece is compared with the start of the chunk; the
  // minimum shortens the last one.
  for (uint64_t off = 0; off < total; off += chunk.size())
    ASSERT_TRUE(
        std::equal(got.begin() + off, got.begin() + std::min<uint64_t>(total, off + chunk.size()), chunk.begin()));
  EXPECT_EQ(read_file("0:/keep.txt"), pattern(777, 11));
  f_mount(nullptr, "0:", 0);
  expect_fsck_clean(0, GetParam().type);
  // Mounted again after the check to show that removing the large file makes room for the folder
  // refused before.
  remount();
  ASSERT_EQ(f_unlink("0:/fill.bin"), FR_OK);
  ASSERT_EQ(f_mkdir("0:/more"), FR_OK);
}

// Copies the image right after f_sync with the file still open, and later mounts the copy in place
// of the live image. Data, size and allocation must be complete in it without a close.
TEST_P(EachFormat, SyncWritesEverythingWhileTheFileStaysOpen) {
  make_single(GetParam().bytes, GetParam().fmt, GetParam().align);
  FIL f;
  auto data = pattern(300000, 13);
  UINT n;
  ASSERT_EQ(f_open(&f, "0:/open.bin", FA_WRITE | FA_CREATE_NEW), FR_OK);
  ASSERT_EQ(f_write(&f, data.data(), UINT(data.size()), &n), FR_OK);
  ASSERT_EQ(f_sync(&f), FR_OK);
  // What a reset would find: a copy of the image taken now.
  fs::copy_file(image, dir / "snap.img");
  // Goes to the live image only. If it showed up in the snapshot, the comparison with data below
  // would fail on the length.
  ASSERT_EQ(f_write(&f, data.data(), 100, &n), FR_OK);
  ASSERT_EQ(f_close(&f), FR_OK);
  f_mount(nullptr, "0:", 0);
  // The drive must let go of the old image before the renames, so that the attach below opens the
  // snapshot under the same path.
  ff_image_detach(0);
  fs::rename(image, dir / "live.img");
  fs::rename(dir / "snap.img", image);
  ASSERT_EQ(ff_image_attach(0, image.c_str(), 0), 0);
  ASSERT_EQ(f_mount(&vol[0], "0:", 1), FR_OK);
  EXPECT_EQ(read_file("0:/open.bin"), data);
  f_mount(nullptr, "0:", 0);
  expect_fsck_clean(0, GetParam().type);
}

INSTANTIATE_TEST_SUITE_P(Formats, EachFormat, ::testing::ValuesIn(formats),
                         [](const auto& i) { return std::string(i.param.name); });

// Open modes against a missing and an existing file ("old" holds "12345").
struct ModeCase {
  const char* name;
  BYTE mode;
  // The results expected from f_open itself, for a name that is not there and for one that is.
  FRESULT missing, existing;
  // Null where nothing can be written, either because the open is refused or because the mode
  // lacks FA_WRITE; the old content must then be unchanged.
  const char* after_write;  // content after writing "ab" on the existing file
};

const ModeCase mode_cases[] = {
    {"OpenExisting", FA_READ | FA_WRITE, FR_NO_FILE, FR_OK, "ab345"},
    {"CreateNew", FA_WRITE | FA_CREATE_NEW, FR_OK, FR_EXIST, nullptr},
    {"CreateAlways", FA_WRITE | FA_CREATE_ALWAYS, FR_OK, FR_OK, "ab"},
    {"OpenAlways", FA_WRITE | FA_OPEN_ALWAYS, FR_OK, FR_OK, "ab345"},
    {"OpenAppend", FA_WRITE | FA_OPEN_APPEND, FR_OK, FR_OK, "12345ab"},
    {"ReadOnly", FA_READ, FR_NO_FILE, FR_OK, nullptr},
};

class OpenModes : public Card, public ::testing::WithParamInterface<ModeCase> {};

// Runs each mode against a missing and an existing file, on a fresh FAT and then a fresh exFAT
// volume, so no round sees files from another.
TEST_P(OpenModes, FollowTheModeBits) {
  const ModeCase& c = GetParam();
  for (BYTE fmt : {BYTE(FM_FAT), BYTE(FM_EXFAT)}) {
    SCOPED_TRACE(fmt == FM_FAT ? "FAT" : "exFAT");
    make_single(8u << 20, fmt);
    std::vector<BYTE> five = {'1', '2', '3', '4', '5'};
    write_file("0:/old", five);
    FIL f;
    UINT n;
    ASSERT_EQ(f_open(&f, "0:/new", c.mode), c.missing);
    // Each mode in the table that creates a missing file also has FA_WRITE, so this write must
    // work.
    if (c.missing == FR_OK) {
      ASSERT_EQ(f_write(&f, "ab", 2, &n), FR_OK);
      ASSERT_EQ(f_close(&f), FR_OK);
      EXPECT_EQ(read_file("0:/new"), (std::vector<BYTE>{'a', 'b'}));
    } else {
      FILINFO fi;
      EXPECT_EQ(f_stat("0:/new", &fi), FR_NO_FILE);
    }
    // Opened under another case to show that the mode bits act on the matching file and do not
    // create a second one.
    ASSERT_EQ(f_open(&f, "0:/OLD", c.mode), c.existing);
    if (c.existing == FR_OK) {
      FRESULT w = f_write(&f, "ab", 2, &n);
      if (c.after_write) {
        ASSERT_EQ(w, FR_OK);
      } else {
        EXPECT_EQ(w, FR_DENIED);
      }
      ASSERT_EQ(f_close(&f), FR_OK);
    }
    // Without append, writing starts at offset 0 and replaces two bytes, "12345" becoming "ab345";
    // append gives "12345ab". With no write expected, the original must still be there.
    std::string want = c.after_write ? c.after_write : "12345";
    EXPECT_EQ(read_file("0:/old"), std::vector<BYTE>(want.begin(), want.end()));
    f_mount(nullptr, "0:", 0);
    ff_image_detach(0);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, OpenModes, ::testing::ValuesIn(mode_cases),
                         [](const auto& i) { return std::string(i.param.name); });

class ManyFiles : public Card, public ::testing::WithParamInterface<Format> {};

// Grows one folder far beyond its first cluster: a 38-character name takes four entries on FAT and
// five on exFAT, so 1200 files need about 150 KB or 190 KB of directory.
TEST_P(ManyFiles, ThousandsInOneFolderListAndCheck) {
  make_single(64u << 20, GetParam().fmt);
  ASSERT_EQ(f_mkdir("0:/many"), FR_OK);
  constexpr int kCount = 1200;
  std::set<std::string> want;
  for (int i = 0; i < kCount; i++) {
    char name[64];
    snprintf(name, sizeof name, "recording_%04d_of_the_long_session.wav", i);
    want.insert(name);
    // Sizes cycle from 0 to 600 bytes, so empty files, which own no cluster, are mixed in with the
    // others.
    write_file(("0:/many/" + std::string(name)).c_str(), pattern(i % 7 * 100, unsigned(i)));
  }
  EXPECT_EQ(list("0:/many"), want);
  // One entry is removed and made again in another case, which keeps the count at 1200 for the
  // mdir check below.
  ASSERT_EQ(f_unlink("0:/many/recording_0500_of_the_long_session.wav"), FR_OK);
  write_file("0:/many/Recording_0500_of_the_long_session.WAV", pattern(5, 5));
  // 1199 % 7 is 2, so the last file has 200 bytes; its seed is its own number, so another file's
  // content would not match.
  EXPECT_EQ(read_file("0:/many/recording_1199_of_the_long_session.wav"), pattern(1199 % 7 * 100, 1199));
  f_mount(nullptr, "0:", 0);
  expect_fsck_clean(0, GetParam().type);
  if (GetParam().type != FS_EXFAT && have_tool("mdir")) {
    std::string out;
    ASSERT_EQ(run("MTOOLS_SKIP_CHECK=1 mdir -b -i " + image.string() + " ::/many | wc -l", &out), 0);
    EXPECT_EQ(std::stoi(out), kCount);
    ASSERT_EQ(
        run("MTOOLS_SKIP_CHECK=1 mtype -i " + image.string() + " ::/many/recording_1199_of_the_long_session.wav", &out),
        0);
    auto p = pattern(1199 % 7 * 100, 1199);
    EXPECT_EQ(out, std::string(p.begin(), p.end()));
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, ManyFiles, ::testing::Values(formats[1], formats[3]),
                         [](const auto& i) { return std::string(i.param.name); });

// Checks that positions and sizes use more than 32 bits all the way through seeking, writing, the
// directory entry and reading.
TEST_F(Card, ExfatFileOverFourGiB) {
  make_single(6ull << 30, FM_EXFAT);
  // Cut to 32 bits this offset would be 12345, inside the 1 MiB head. A truncated position would
  // thus overwrite the head, and the last comparison would show it.
  const FSIZE_t far = (4ull << 30) + 12345;
  auto head = pattern(1 << 20, 21), tail = pattern(3 << 20, 22);
  FIL f;
  UINT n;
  ASSERT_EQ(f_open(&f, "0:/huge.bin", FA_WRITE | FA_CREATE_NEW), FR_OK);
  ASSERT_EQ(f_write(&f, head.data(), UINT(head.size()), &n), FR_OK);
  ASSERT_EQ(f_lseek(&f, far), FR_OK);
  ASSERT_EQ(f_write(&f, tail.data(), UINT(tail.size()), &n), FR_OK);
  ASSERT_EQ(n, tail.size());
  ASSERT_EQ(f_close(&f), FR_OK);
  remount();
  FILINFO fi;
  ASSERT_EQ(f_stat("0:/huge.bin", &fi), FR_OK);
  EXPECT_EQ(fi.fsize, far + tail.size());
  ASSERT_EQ(f_open(&f, "0:/huge.bin", FA_READ), FR_OK);
  std::vector<BYTE> got(tail.size());
  ASSERT_EQ(f_lseek(&f, far), FR_OK);
  ASSERT_EQ(f_read(&f, got.data(), UINT(got.size()), &n), FR_OK);
  EXPECT_EQ(got, tail);
  ASSERT_EQ(f_lseek(&f, 0), FR_OK);
  got.resize(head.size());
  ASSERT_EQ(f_read(&f, got.data(), UINT(got.size()), &n), FR_OK);
  EXPECT_EQ(got, head);
  ASSERT_EQ(f_close(&f), FR_OK);
  f_mount(nullptr, "0:", 0);
  expect_fsck_clean(0, FS_EXFAT);
}

// Every update rewrites an exFAT entry set whole, with its checksum; only a
// set within one sector survives a power cut during that write whole. Sets
// that fit in a sector never straddle one, also when they fill holes left by
// removed files, and the entries skipped for that stay readable past.
TEST_F(Card, ExfatEntrySetsStayWithinOneSector) {
  make_single(64u << 20, FM_EXFAT);
  ASSERT_EQ(f_mkdir("0:/d"), FR_OK);
  std::vector<std::string> names;
  // Names have 1 to 40 letters plus a number, so the sets differ in length and start at many
  // different places in a sector.
  for (int i = 0; i < 60; i++)
    names.push_back("0:/d/" + std::string(1 + (i * 7) % 40, char('a' + i % 26)) + std::to_string(i));
  for (const auto& n : names) write_file(n.c_str(), pattern(100, 1));
  // Removing every third file leaves holes of different sizes between sets that are still in use.
  for (size_t i = 0; i < names.size(); i += 3) ASSERT_EQ(f_unlink(names[i].c_str()), FR_OK);
  for (size_t i = 0; i < names.size(); i += 3) {
    // 25 more characters need one or two more entries, so a new set often does not fit the hole
    // its predecessor left.
    names[i] += "_again_with_a_longer_name";
    write_file(names[i].c_str(), pattern(100, 2));
  }
  for (const auto& n : names) {
    FIL f;
    ASSERT_EQ(f_open(&f, n.c_str(), FA_READ), FR_OK) << n;
    // A set is a file entry, a stream entry and one name entry for each started 15 characters.
    // Five characters of the path are "0:/d/"; a name of 20 gives 2 + 34 / 15 = 4 entries.
    const DWORD first = f.obj.c_ofs, nent = 2 + DWORD(n.size() - 5 + 14) / 15;
    // A 512-byte sector holds 16 entries of 32 bytes, so first and last entry must fall in the
    // same group of 16. Four entries starting at 14 would end at 17, in the next sector, and fail.
    EXPECT_EQ(first / 16, (first + nent - 1) / 16) << n << " at entry " << first;
    ASSERT_EQ(f_close(&f), FR_OK);
  }
  f_mount(nullptr, "0:", 0);
  expect_fsck_clean(0, FS_EXFAT);
}

// Other systems store unfragmented exFAT files without a FAT chain.
TEST_F(Card, ExfatFilesWithoutFatChainReadAndGrow) {
  make_single(64u << 20, FM_EXFAT);
  auto data = pattern(200000, 61);
  write_file("0:/contiguous.bin", data);
  FIL f;
  ASSERT_EQ(f_open(&f, "0:/contiguous.bin", FA_READ), FR_OK);
  // Kept after the close because it tells where the directory entry and the first cluster lie.
  FFOBJID o = f.obj;
  ASSERT_EQ(f_close(&f), FR_OK);
  // c_ofs is used as a count of entries, 16 to a sector: with c_ofs 19 the set starts in the
  // second sector of the directory, at entry 3.
  LBA_t dsect = vol[0].database + LBA_t(o.c_scl - 2) * vol[0].csize + o.c_ofs / 16;
  LBA_t fatbase = vol[0].fatbase;
  DWORD n_cl = DWORD((data.size() + vol[0].csize * 512 - 1) / (vol[0].csize * 512));
  // The 14-character name fits one name entry, so the set is three entries long and may start no
  // later than entry 13 of 16.
  ASSERT_LE(o.c_ofs % 16, 13u);  // the set lies in one sector
  f_mount(nullptr, "0:", 0);
  {
    // Mark the file contiguous and wipe its chain.
    std::fstream img(image, std::ios::in | std::ios::out | std::ios::binary);
    BYTE sec[512];
    img.seekg(std::streamoff(dsect) * 512);
    img.read(reinterpret_cast<char*>(sec), 512);
    BYTE* set = sec + (o.c_ofs % 16) * 32;
    // Makes sure that a file entry (0x85) followed by its stream entry (0xC0) was found before
    // anything is changed.
    ASSERT_EQ(set[0], 0x85);
    ASSERT_EQ(set[32], 0xC0);
    // Bit 0 says clusters are allocated, bit 1 that they are contiguous and the FAT is not to be
    // consulted.
    set[33] = 0x03;
    WORD sum = 0;
    // The checksum rotates a 16-bit sum right by one and adds each byte of the set. Bytes 2 and 3
    // are left out because they hold the checksum itself; set[1] counts the entries after the
    // first, here 2, so 96 bytes are covered.
    for (UINT i = 0; i < (set[1] + 1u) * 32; i++)
      if (i != 2 && i != 3) sum = WORD(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + set[i]);
    set[2] = BYTE(sum);
    set[3] = BYTE(sum >> 8);
    img.seekp(std::streamoff(dsect) * 512);
    img.write(reinterpret_cast<char*>(sec), 512);
    // Clears the four-byte link of each cluster of the file, so a reader that still follows the
    // FAT fails at once.
    for (DWORD c = o.sclust; c < o.sclust + n_cl; c++) {
      img.seekp(std::streamoff(fatbase) * 512 + c * 4);
      img.write("\0\0\0\0", 4);
    }
  }
  // The outside checker confirms that the edited volume is valid before the library is tested on
  // it.
  expect_fsck_clean(0, FS_EXFAT);
  remount();
  EXPECT_EQ(read_file("0:/contiguous.bin"), data);
  write_file("0:/between.bin", pattern(40000, 62));  // the next clusters are taken
  auto more = pattern(100000, 63);
  // With the next clusters occupied the file has to continue elsewhere, so the library must give
  // it a real FAT chain, including the part that had none.
  write_file("0:/contiguous.bin", more, FA_WRITE | FA_OPEN_APPEND);
  auto got = read_file("0:/contiguous.bin");
  ASSERT_EQ(got.size(), data.size() + more.size());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin()));
  EXPECT_TRUE(std::equal(more.begin(), more.end(), got.begin() + data.size()));
  f_mount(nullptr, "0:", 0);
  expect_fsck_clean(0, FS_EXFAT);
}

TEST_F(Card, TwoPartitionsAsTheDeviceMakesThem) {
  ASSERT_EQ(ff_image_attach(0, image.c_str(), 700ull << 20), 0);
  // 0x80000 sectors of 512 bytes are 256 MiB. The second size exceeds what is left and so means
  // the rest of the card.
  LBA_t parts[4] = {0x80000, 0xFFFFFFFF, 0, 0};
  ASSERT_EQ(f_fdisk(0, parts, work), FR_OK);
  MKFS_PARM exfat = {FM_EXFAT, 0, 0, 0, 0};
  ASSERT_EQ(f_mkfs("0:/", &exfat, work, sizeof work), FR_OK);
  ASSERT_EQ(f_mkfs("1:/", &exfat, work, sizeof work), FR_OK);
  ASSERT_EQ(f_mount(&vol[0], "0:/", 1), FR_OK);
  ASSERT_EQ(f_mount(&vol[1], "1:/", 1), FR_OK);
  EXPECT_EQ(vol[0].fs_type, FS_EXFAT);
  EXPECT_EQ(vol[1].fs_type, FS_EXFAT);
  DWORD nfree;
  FATFS* pfs;
  ASSERT_EQ(f_getfree("0:/", &nfree, &pfs), FR_OK);
  // Cluster numbers start at 2, so n_fatent is two more than the number of clusters.
  uint64_t total0 = uint64_t(pfs->n_fatent - 2) * pfs->csize * 512;
  EXPECT_LE(total0, 256ull << 20);
  EXPECT_GT(total0, 250ull << 20);
  ASSERT_EQ(f_getfree("1:/", &nfree, &pfs), FR_OK);
  // About 444 MiB remain after the first partition; the lower bound leaves room for alignment and
  // for the volume's own structures.
  EXPECT_GT(uint64_t(pfs->n_fatent - 2) * pfs->csize * 512, 430ull << 20);

  // Paths made of the drive path and a storage path have a doubled separator.
  write_file("0://recovery.bin", pattern(4096, 31));
  ASSERT_EQ(f_mkdir("1://update"), FR_OK);
  write_file("1://update//update.json", pattern(300, 32));
  EXPECT_EQ(list("0:/"), std::set<std::string>{"recovery.bin"});
  EXPECT_EQ(list("1:/"), std::set<std::string>{"update"});
  EXPECT_EQ(read_file("1:/update/update.json"), pattern(300, 32));
  f_mount(nullptr, "0:", 0);
  f_mount(nullptr, "1:", 0);
  expect_fsck_clean(1, FS_EXFAT);
  expect_fsck_clean(2, FS_EXFAT);
}

TEST_F(Card, FormattingOneVolumeLeavesTheOtherAlone) {
  ASSERT_EQ(ff_image_attach(0, image.c_str(), 700ull << 20), 0);
  // A size of up to 100 is a percentage, a larger one a sector count; 100 here again takes
  // whatever the first partition leaves.
  LBA_t parts[4] = {0x80000, 100, 0, 0};
  ASSERT_EQ(f_fdisk(0, parts, work), FR_OK);
  MKFS_PARM exfat = {FM_EXFAT, 0, 0, 0, 0}, any = {FM_ANY, 0, 0, 0, 0};
  ASSERT_EQ(f_mkfs("0:", &exfat, work, sizeof work), FR_OK);
  ASSERT_EQ(f_mkfs("1:", &exfat, work, sizeof work), FR_OK);
  ASSERT_EQ(f_mount(&vol[0], "0:", 1), FR_OK);
  ASSERT_EQ(f_mount(&vol[1], "1:", 1), FR_OK);
  write_file("0:/backup.bin", pattern(100000, 41));
  write_file("1:/main.bin", pattern(200000, 42));
  // The volume format of the storage service: any FAT type, then the label.
  ASSERT_EQ(f_mkfs("0:/", &any, work, sizeof work), FR_OK);
  // The old FATFS is still registered, but f_mkfs has voided its mount, so this call mounts the
  // new volume by itself before writing the label.
  ASSERT_EQ(f_setlabel("0:Varnock SD"), FR_OK);
  ASSERT_EQ(f_mount(&vol[0], "0:/", 1), FR_OK);
  EXPECT_EQ(vol[0].fs_type, FS_FAT16);
  FILINFO fi;
  EXPECT_EQ(f_stat("0:/backup.bin", &fi), FR_NO_FILE);
  // Volume 1 has stayed mounted throughout, so this read checks that neither its data nor its
  // mount was disturbed.
  EXPECT_EQ(read_file("1:/main.bin"), pattern(200000, 42));
  write_file("0:/new.bin", pattern(3000, 43));
  f_mount(nullptr, "0:", 0);
  f_mount(nullptr, "1:", 0);
  expect_fsck_clean(1, FS_FAT16);
  expect_fsck_clean(2, FS_EXFAT);
  if (have_tool("mtype")) {
    std::string out;
    // mtools takes the position of the volume after @@; the first partition begins 1 MiB into the
    // image.
    ASSERT_EQ(run("MTOOLS_SKIP_CHECK=1 mtype -i " + image.string() + "@@1M ::/new.bin", &out), 0) << out;
    auto p = pattern(3000, 43);
    EXPECT_EQ(out, std::string(p.begin(), p.end()));
  }
}

// Walks through the states in order, from no work area through no drive and a blank card to a
// failing drive, so each error comes from the one thing still lacking at that step.
TEST_F(Card, MissingVolumesAndDisksReportThemselves) {
  FIL f;
  EXPECT_EQ(f_open(&f, "0:/x", FA_READ), FR_NOT_ENABLED);
  EXPECT_EQ(f_open(&f, "7:/x", FA_READ), FR_INVALID_DRIVE);
  // Option 0 only registers the work area and puts off the real mount, so it succeeds although no
  // drive is attached.
  ASSERT_EQ(f_mount(&vol[0], "0:", 0), FR_OK);
  EXPECT_EQ(f_open(&f, "0:/x", FA_READ), FR_NOT_READY);  // no drive linked
  ASSERT_EQ(ff_image_attach(0, image.c_str(), 8u << 20), 0);
  EXPECT_EQ(f_mount(&vol[0], "0:", 1), FR_NO_FILESYSTEM);  // blank card
  VolToPart[0] = {0, 0};
  MKFS_PARM opt = {FM_FAT | FM_SFD, 0, 0, 0, 0};
  ASSERT_EQ(f_mkfs("0:", &opt, work, sizeof work), FR_OK);
  ASSERT_EQ(f_mount(&vol[0], "0:", 1), FR_OK);
  write_file("0:/x", pattern(2000, 1));
  ASSERT_EQ(f_open(&f, "0:/x", FA_READ), FR_OK);
  ff_image_set_failing(0, 1);
  std::vector<BYTE> buf(2000);
  UINT n;
  EXPECT_EQ(f_read(&f, buf.data(), 2000, &n), FR_DISK_ERR);
  ff_image_set_failing(0, 0);
  EXPECT_EQ(f_read(&f, buf.data(), 2000, &n), FR_DISK_ERR);  // the error sticks to the file
  // The error belongs to the open file object, not to the volume: a fresh open reads the same
  // data.
  EXPECT_EQ(read_file("0:/x"), pattern(2000, 1));
  // An older mount's objects are rejected.
  ASSERT_EQ(f_mount(&vol[0], "0:", 1), FR_OK);
  // Mounting again gives the volume a new id, which the old object no longer matches. That is
  // checked before the object's stored error, hence this code and not FR_DISK_ERR.
  EXPECT_EQ(f_read(&f, buf.data(), 1, &n), FR_INVALID_OBJECT);
}

}  // namespace
