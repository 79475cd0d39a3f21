// kivo-card: makes card images with the device's two volumes and copies
// files and folders into and out of them through the device's own file
// system library.
//
//   kivo-card create IMAGE [--size BYTES]
//   kivo-card put IMAGE HOSTPATH /ext/PATH     (files or whole folders)
//   kivo-card get IMAGE /ext/PATH HOSTPATH
//   kivo-card ls IMAGE /ext/PATH
//   kivo-card mkdir IMAGE /ext/PATH
//   kivo-card rm IMAGE /ext/PATH
//   kivo-card info IMAGE
// "/bkp" is the first partition (drive "0:"), "/ext" the second ("1:").

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ff.h"
#include "ff_image.h"

// The file system library calls this for the time it stamps on entries. It packs local time into
// one word: years since 1980 from bit 25, month from 21, day from 16, hour from 11, minute from 5,
// then seconds in steps of two. tm_year counts from 1900, so 2024 is 124 - 80 = 44, and 31 seconds
// are stored as 15.
extern "C" DWORD get_fattime(void) {
  time_t t = time(nullptr);
  struct tm tm;
  localtime_r(&t, &tm);
  return DWORD(tm.tm_year - 80) << 25 | DWORD(tm.tm_mon + 1) << 21 | DWORD(tm.tm_mday) << 16 | DWORD(tm.tm_hour) << 11 |
         DWORD(tm.tm_min) << 5 | DWORD(tm.tm_sec / 2);
}

namespace {

constexpr uint64_t kDefaultSize = 1ull << 30;
constexpr LBA_t kBackupSectors = 0x80000;  // 256 MiB

// The texts are indexed by the FRESULT value, so their order must follow that enum. A value past
// the end reads as "unknown".
const char* result_text(FRESULT r) {
  // clang-format off
  static const char* const texts[] = {"ok", "disk error", "internal error", "not ready", "no file", "no path",
                                      "invalid name", "denied", "exists", "invalid object", "write protected",
                                      "invalid drive", "not enabled", "no file system", "mkfs aborted", "timeout",
                                      "locked", "not enough core", "too many open files", "invalid parameter"};
  // clang-format on
  return unsigned(r) < sizeof texts / sizeof texts[0] ? texts[r] : "unknown";
}

// Returns 1, the exit status of a failed operation, so that callers can report and return in one
// statement.
int fail(const char* what, const std::string& path, FRESULT r) {
  fprintf(stderr, "kivo-card: %s %s: %s\n", what, path.c_str(), result_text(r));
  return 1;
}

// "/ext/a/b" -> "1:/a/b"; empty when the path is on neither volume.
std::string card_path(const std::string& p) {
  // The volume name must end the path or be followed by a slash, so "/extra" is not taken for
  // "/ext".
  auto on = [&](const char* v) { return p.compare(0, 4, v) == 0 && (p.size() == 4 || p[4] == '/'); };
  // Both "/ext" and "/ext/" become "1:/". A volume's root is thus exactly three characters long,
  // which put_tree and get_tree use to recognise it.
  if (on("/ext")) return "1:/" + p.substr(p.size() > 4 ? 5 : 4);
  if (on("/bkp")) return "0:/" + p.substr(p.size() > 4 ? 5 : 4);
  return {};
}

// Adds a slash only where one is missing: "1:/" and "a" give "1:/a", while "1:/a" and "b" give
// "1:/a/b". Host paths are joined the same way.
std::string join(const std::string& a, const std::string& b) {
  return a.empty() || a.back() == '/' ? a + b : a + "/" + b;
}

// The library keeps pointers to these objects while the volumes are mounted, so they must outlive
// every call between mount_all and unmount_all.
FATFS volumes[2];

// The last argument 0 of f_mount puts off reading the volume until its first use. A partition
// without a file system is therefore reported by the first file operation and not here.
bool mount_all(const char* image) {
  if (ff_image_attach(0, image, 0) != 0) {
    fprintf(stderr, "kivo-card: %s: %s\n", image, strerror(errno));
    return false;
  }
  f_mount(&volumes[0], "0:", 0);
  f_mount(&volumes[1], "1:", 0);
  return true;
}

// The volumes are released before the image beneath them is detached.
void unmount_all() {
  f_mount(nullptr, "0:", 0);
  f_mount(nullptr, "1:", 0);
  ff_image_detach(0);
}

int cmd_create(const char* image, uint64_t size) {
  // The smallest size is 0x80000 + 0x10000 sectors, which is 288 MiB: 256 MiB for "/bkp" and about
  // 32 MiB for "/ext".
  if (size < (uint64_t(kBackupSectors) + 0x10000) * FF_MAX_SS) {
    fprintf(stderr, "kivo-card: size must be at least %llu bytes\n",
            (unsigned long long)((uint64_t(kBackupSectors) + 0x10000) * FF_MAX_SS));
    return 1;
  }
  // The sector count must fit the 32-bit fields of the partition table. At 2 TiB the count is
  // 0x100000000, one more than fits.
  if (size / FF_MAX_SS > 0xFFFFFFFFu) {
    fprintf(stderr, "kivo-card: size must be below 2 TiB\n");
    return 1;
  }
  if (ff_image_attach(0, image, size) != 0) {
    fprintf(stderr, "kivo-card: %s: %s\n", image, strerror(errno));
    return 1;
  }
  BYTE work[FF_MAX_SS];
  // The same layout the device makes: a 256 MiB "/bkp", "/ext" the rest, both exFAT.
  LBA_t parts[4] = {kBackupSectors, 0xFFFFFFFF, 0, 0};
  // Entries above 100 are sector counts, smaller ones would be percentages. The oversized second
  // entry is cut to the space left, and the 0 ends the list. This has to come before the two
  // f_mkfs calls, which format inside the partitions it makes.
  FRESULT r = f_fdisk(0, parts, work);
  if (r != FR_OK) return fail("fdisk", image, r);
  // The zeros leave alignment and cluster size to the library's defaults.
  MKFS_PARM opt = {FM_EXFAT, 0, 0, 0, 0};
  if ((r = f_mkfs("0:/", &opt, work, sizeof work)) != FR_OK) return fail("mkfs", "/bkp", r);
  if ((r = f_mkfs("1:/", &opt, work, sizeof work)) != FR_OK) return fail("mkfs", "/ext", r);
  ff_image_detach(0);
  return 0;
}

// Creates every missing folder above path (a card path "N:/...").
FRESULT make_parents(const std::string& path) {
  // The search starts after "N:/" and makes one folder per slash found. For "1:/apps/demo" it
  // makes "1:/apps" and leaves "demo" to the caller; with a slash at the end, "demo" would be made
  // too. Folders that exist already are passed over.
  for (size_t i = 3; (i = path.find('/', i)) != std::string::npos; i++) {
    FRESULT r = f_mkdir(path.substr(0, i).c_str());
    if (r != FR_OK && r != FR_EXIST) return r;
  }
  return FR_OK;
}

// The file goes to a temporary name in the target's folder and is renamed
// over the target only once it is whole: a put that fails (a full volume, a
// read error) leaves the old file, or none, never a cut copy under the name.
int put_file(const std::string& host, const std::string& dst) {
  FILINFO fi;
  // A folder at the target is refused before anything is written. Without this check the f_unlink
  // below could remove an empty folder to make way for the file.
  if (f_stat(dst.c_str(), &fi) == FR_OK && (fi.fattrib & AM_DIR)) return fail("open", dst, FR_DENIED);
  FILE* in = fopen(host.c_str(), "rb");
  if (!in) {
    fprintf(stderr, "kivo-card: %s: %s\n", host.c_str(), strerror(errno));
    return 1;
  }
  // For "1:/apps/a.bin" this gives "1:/apps/~kivo-card.tmp". Since the name is fixed,
  // FA_CREATE_ALWAYS also overwrites one left by an interrupted run.
  const std::string tmp = dst.substr(0, dst.rfind('/') + 1) + "~kivo-card.tmp";
  FIL f;
  FRESULT r = f_open(&f, tmp.c_str(), FA_WRITE | FA_CREATE_ALWAYS);
  if (r != FR_OK) {
    fclose(in);
    return fail("open", dst, r);
  }
  std::vector<char> buf(1 << 20);
  size_t n;
  while (r == FR_OK && (n = fread(buf.data(), 1, buf.size(), in)) > 0) {
    UINT bw;
    r = f_write(&f, buf.data(), UINT(n), &bw);
    // f_write returns FR_OK on a full volume and shows it only by a short count, so the count has
    // to be turned into an error here.
    if (r == FR_OK && bw != n) r = FR_DENIED;  // the volume is full
  }
  // fread returns 0 both at the end and on an error. Only ferror tells them apart, and it must be
  // asked before the stream is closed.
  bool read_error = ferror(in);
  fclose(in);
  // Closing writes out cached data and the directory entry, so it can fail after every write
  // succeeded. It also has to come before the temporary file is removed or renamed.
  FRESULT closed = f_close(&f);
  if (r != FR_OK || closed != FR_OK || read_error) {
    f_unlink(tmp.c_str());
    if (r != FR_OK) return fail("write", dst, r);
    if (closed != FR_OK) return fail("close", dst, closed);
    fprintf(stderr, "kivo-card: read error on %s\n", host.c_str());
    return 1;
  }
  // f_rename does not replace an existing file, so the old one is removed first. For a new name
  // there is nothing to remove and FR_NO_FILE is expected.
  if ((r = f_unlink(dst.c_str())) != FR_OK && r != FR_NO_FILE) {
    f_unlink(tmp.c_str());
    return fail("replace", dst, r);
  }
  if ((r = f_rename(tmp.c_str(), dst.c_str())) != FR_OK) {
    f_unlink(tmp.c_str());
    return fail("rename", dst, r);
  }
  return 0;
}

// Copies depth first and stops at the first error, leaving what was copied before it on the card.
int put_tree(const std::string& host, const std::string& dst) {
  struct stat st;
  if (stat(host.c_str(), &st) != 0) {
    fprintf(stderr, "kivo-card: %s: %s\n", host.c_str(), strerror(errno));
    return 1;
  }
  if (!S_ISDIR(st.st_mode)) return put_file(host, dst);
  // The root always exists and cannot be created. For other folders FR_EXIST is accepted, so a
  // copy merges into a folder already there.
  if (dst.size() > 3) {
    FRESULT r = f_mkdir(dst.c_str());
    if (r != FR_OK && r != FR_EXIST) return fail("mkdir", dst, r);
  }
  std::error_code ec;
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(host, ec)) names.push_back(e.path().filename().string());
  if (ec) {
    fprintf(stderr, "kivo-card: %s: %s\n", host.c_str(), ec.message().c_str());
    return 1;
  }
  for (auto& n : names)
    if (int rc = put_tree(join(host, n), join(dst, n))) return rc;
  return 0;
}

// The card file is opened first, so a missing source does not create or empty the host file.
int get_file(const std::string& src, const std::string& host) {
  FIL f;
  FRESULT r = f_open(&f, src.c_str(), FA_READ);
  if (r != FR_OK) return fail("open", src, r);
  FILE* out = fopen(host.c_str(), "wb");
  if (!out) {
    f_close(&f);
    fprintf(stderr, "kivo-card: %s: %s\n", host.c_str(), strerror(errno));
    return 1;
  }
  std::vector<char> buf(1 << 20);
  for (;;) {
    UINT br;
    if ((r = f_read(&f, buf.data(), UINT(buf.size()), &br)) != FR_OK) break;
    // A successful read of 0 bytes marks the end of the file.
    if (br == 0) break;
    if (fwrite(buf.data(), 1, br, out) != br) {
      fclose(out);
      f_close(&f);
      fprintf(stderr, "kivo-card: %s: %s\n", host.c_str(), strerror(errno));
      return 1;
    }
  }
  f_close(&f);
  // fclose stands first in the condition so that it runs after a read error too. Its result
  // matters because buffered data may reach the disk only now.
  if (fclose(out) != 0 || r != FR_OK) return r != FR_OK ? fail("read", src, r) : 1;
  return 0;
}

int get_tree(const std::string& src, const std::string& host) {
  // f_stat has no entry to report for a root folder, so a root is recognised by its length
  // instead.
  bool is_dir = src.size() <= 3;
  if (!is_dir) {
    FILINFO fi;
    FRESULT r = f_stat(src.c_str(), &fi);
    if (r != FR_OK) return fail("stat", src, r);
    is_dir = fi.fattrib & AM_DIR;
  }
  if (!is_dir) return get_file(src, host);
  if (mkdir(host.c_str(), 0755) != 0 && errno != EEXIST) {
    fprintf(stderr, "kivo-card: %s: %s\n", host.c_str(), strerror(errno));
    return 1;
  }
  DIR d;
  FRESULT r = f_opendir(&d, src.c_str());
  if (r != FR_OK) return fail("opendir", src, r);
  std::vector<std::string> names;
  FILINFO fi;
  while ((r = f_readdir(&d, &fi)) == FR_OK && fi.fname[0]) names.push_back(fi.fname);
  // All names are collected and the folder closed before descending, so only one card folder is
  // open at a time however deep the tree is.
  f_closedir(&d);
  if (r != FR_OK) return fail("readdir", src, r);
  for (auto& n : names)
    if (int rc = get_tree(join(src, n), join(host, n))) return rc;
  return 0;
}

int cmd_ls(const std::string& src) {
  DIR d;
  FRESULT r = f_opendir(&d, src.c_str());
  // f_opendir answers FR_NO_PATH for a plain file as well as for a missing path. f_stat separates
  // the two: a file gets its own line, and otherwise r still holds the error reported below.
  if (r == FR_NO_PATH) {
    FILINFO fi;
    if (f_stat(src.c_str(), &fi) == FR_OK) {
      printf("f %12llu %s\n", (unsigned long long)fi.fsize, fi.fname);
      return 0;
    }
  }
  if (r != FR_OK) return fail("opendir", src, r);
  FILINFO fi;
  while ((r = f_readdir(&d, &fi)) == FR_OK && fi.fname[0])
    printf("%c %12llu %s\n", (fi.fattrib & AM_DIR) ? 'd' : 'f', (unsigned long long)fi.fsize, fi.fname);
  f_closedir(&d);
  return r == FR_OK ? 0 : fail("readdir", src, r);
}

// A volume that cannot be read sets the exit status to 1 but does not stop the other from being
// shown.
int cmd_info() {
  static const char* const types[] = {"UNKNOWN", "FAT12", "FAT16", "FAT32", "EXFAT"};
  const char* names[2] = {"/bkp", "/ext"};
  const char* drives[2] = {"0:", "1:"};
  int rc = 0;
  for (int v = 0; v < 2; v++) {
    DWORD free;
    FATFS* fs;
    // This call comes first because it mounts the volume if needed and sets fs, which the lines
    // below read.
    FRESULT r = f_getfree(drives[v], &free, &fs);
    if (r != FR_OK) {
      rc = fail("info", names[v], r);
      continue;
    }
    char label[40];
    f_getlabel(drives[v], label, nullptr);
    uint64_t cl = uint64_t(fs->csize) * FF_MAX_SS;
    // The type names are indexed by the library's fs_type number. n_fatent is the cluster count
    // plus 2, as cluster numbers start at 2, hence the subtraction.
    printf("%s %s cluster %llu total %llu free %llu label \"%s\"\n", names[v], types[fs->fs_type < 5 ? fs->fs_type : 0],
           (unsigned long long)cl, (unsigned long long)(uint64_t(fs->n_fatent - 2) * cl),
           (unsigned long long)(uint64_t(free) * cl), label);
  }
  return rc;
}

// Status 2 tells a wrong command line apart from a failed operation, which gives 1.
int usage() {
  fprintf(stderr,
          "usage: kivo-card create IMAGE [--size BYTES]\n"
          "       kivo-card put IMAGE HOSTPATH /ext/PATH\n"
          "       kivo-card get IMAGE /ext/PATH HOSTPATH\n"
          "       kivo-card ls IMAGE /ext/PATH\n"
          "       kivo-card mkdir IMAGE /ext/PATH\n"
          "       kivo-card rm IMAGE /ext/PATH\n"
          "       kivo-card info IMAGE\n"
          "paths on the card start with /ext or /bkp\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  std::string cmd = argv[1];
  const char* image = argv[2];
  if (cmd == "create") {
    uint64_t size = kDefaultSize;
    for (int i = 3; i < argc; i++) {
      if (!strcmp(argv[i], "--size") && i + 1 < argc) {
        char* end;
        // Base 0 accepts decimal, 0x for hexadecimal and a leading 0 for octal. With "512M", end
        // stops at the M and the shift by 20 gives 536870912 bytes.
        size = strtoull(argv[++i], &end, 0);
        if (*end == 'K' || *end == 'k')
          size <<= 10;
        else if (*end == 'M' || *end == 'm')
          size <<= 20;
        else if (*end == 'G' || *end == 'g')
          size <<= 30;
        else if (*end)
          return usage();
      } else {
        return usage();
      }
    }
    return cmd_create(image, size);
  }
  // Each command below checks the exact argument count, and card paths are converted before
  // mounting, so a wrong command line never opens the image.
  std::string a = argc > 3 ? argv[3] : "", b = argc > 4 ? argv[4] : "";
  int rc;
  if (cmd == "put" && argc == 5) {
    std::string dst = card_path(b);
    if (dst.empty()) return usage();
    if (!mount_all(image)) return 1;
    FRESULT r = make_parents(dst);
    rc = r == FR_OK ? put_tree(a, dst) : fail("mkdir", dst, r);
  } else if (cmd == "get" && argc == 5) {
    std::string src = card_path(a);
    if (src.empty()) return usage();
    if (!mount_all(image)) return 1;
    rc = get_tree(src, b);
  } else if (cmd == "ls" && argc == 4) {
    std::string src = card_path(a);
    if (src.empty()) return usage();
    if (!mount_all(image)) return 1;
    rc = cmd_ls(src);
  } else if (cmd == "mkdir" && argc == 4) {
    std::string dst = card_path(a);
    if (dst.empty()) return usage();
    if (!mount_all(image)) return 1;
    // The added slash makes make_parents create the last folder as well, and an existing folder
    // counts as success.
    FRESULT r = make_parents(dst + "/");
    rc = r == FR_OK ? 0 : fail("mkdir", dst, r);
  } else if (cmd == "rm" && argc == 4) {
    std::string dst = card_path(a);
    if (dst.empty()) return usage();
    if (!mount_all(image)) return 1;
    // The library refuses to remove a folder that is not empty, so this never deletes a tree.
    FRESULT r = f_unlink(dst.c_str());
    rc = r == FR_OK ? 0 : fail("rm", dst, r);
  } else if (cmd == "info" && argc == 3) {
    if (!mount_all(image)) return 1;
    rc = cmd_info();
  } else {
    return usage();
  }
  // Every command that mounted the image comes through here, on success or failure, with its
  // status kept in rc.
  unmount_all();
  return rc;
}
