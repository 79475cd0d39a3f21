// Fills a card image with the tree of the file system fuzz target's seeds,
// through our own library: mkfs.exfat leaves no way to add files, and our
// own mkfs and writes lay a volume out differently from the other tools.
//
//   fatfs_seed_fill IMAGE [fat|fat32|exfat]
//
// With a format, the whole image is first made into a volume of it.
#include <cstdio>
#include <cstring>
#include <string>

#include "ff.h"
#include "ff_image.h"

namespace {

bool put(const char* path, size_t size) {
  FIL file;
  if (f_open(&file, path, FA_WRITE | FA_CREATE_ALWAYS) != FR_OK) return false;
  std::string data;
  for (size_t i = 0; i < size; i++) data.push_back(char('a' + i % 23));
  UINT written = 0;
  const bool ok = f_write(&file, data.data(), UINT(data.size()), &written) == FR_OK && written == data.size();
  return f_close(&file) == FR_OK && ok;
}

bool fill() {
  for (const char* dir : {"0:/docs", "0:/data", "0:/deep", "0:/deep/a", "0:/deep/a/b", "0:/deep/a/b/c"}) {
    if (f_mkdir(dir) != FR_OK) return false;
  }
  return put("0:/docs/readme.txt", 40) && put("0:/docs/A long file name, with spaces and more.txt", 700) &&
         put("0:/data/blob.bin", 20000) && put("0:/empty.txt", 0) && put("0:/deep/a/b/c/leaf.txt", 3) &&
         put("0:/\xc3\x9cnic\xc3\xb6"
             "de.txt",
             5) &&
         put("0:/deleted.txt", 1500) && f_unlink("0:/deleted.txt") == FR_OK && f_setlabel("0:KIVO") == FR_OK;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: fatfs_seed_fill IMAGE [fat|fat32|exfat]\n");
    return 2;
  }
  if (ff_image_attach(0, argv[1], 0) != 0) {
    perror(argv[1]);
    return 1;
  }
  VolToPart[0] = PARTITION{0, 0};
  if (argc == 3) {
    const BYTE format = !strcmp(argv[2], "fat") ? FM_FAT : !strcmp(argv[2], "fat32") ? FM_FAT32 : FM_EXFAT;
    const MKFS_PARM options = {BYTE(format | FM_SFD), 2, 0, 0, 0};
    BYTE work[FF_MAX_SS];
    if (f_mkfs("0:", &options, work, sizeof work) != FR_OK) {
      fprintf(stderr, "fatfs_seed_fill: mkfs failed\n");
      return 1;
    }
  }
  FATFS fs;
  const bool ok = f_mount(&fs, "0:", 1) == FR_OK && fill();
  f_mount(nullptr, "0:", 0);
  ff_image_detach(0);
  if (!ok) fprintf(stderr, "fatfs_seed_fill: could not fill %s\n", argv[1]);
  return ok ? 0 : 1;
}
