// The file system core's insides shared by its units: the disk and its
// sector cache, the FAT and bitmap, the volumes and the helpers of
// ff_internal.h (ff.cpp); names and directories (ff_dir.cpp); file data and
// the public calls (ff_file.cpp). Not for use outside the library.
#pragma once

#include "ff_internal.h"

namespace ff {

extern FATFS* volumes[FF_VOLUMES];
extern WORD mount_id;

constexpr BYTE kFileModified = 0x40;
constexpr BYTE kFileDirty = 0x80;
constexpr BYTE kAppendBit = 0x20;
constexpr BYTE kNoChain = 0x02;

enum SlotState : BYTE { SlotEmpty, SlotClean, SlotDirtyAlloc, SlotDirtyDir };
enum FsiState : BYTE { FsiNone, FsiUnknown, FsiCount };

inline const BYTE zeros[4096] = {};

inline bool is_exfat(const FATFS* fs) { return fs->fs_type == FS_EXFAT; }
inline DWORD cluster_bytes(const FATFS* fs) { return DWORD(fs->csize) * FF_MAX_SS; }
inline LBA_t clust2sect(const FATFS* fs, DWORD c) { return fs->database + LBA_t(c - 2) * fs->csize; }

struct DirPos {
  DWORD clust = 0;
  DWORD cidx = 0;
  DWORD mark = 0;  // where the walk stood after its last power-of-two step
};

struct Ent {
  DWORD idx;    // FAT: short entry; exFAT: file entry
  DWORD first;  // first entry of the set
  BYTE nent;
  BYTE attr;
  BYTE stat;
  BYTE ntres;
  bool lfn;
  DWORD sclust;
  FSIZE_t size;
  FSIZE_t vdl;
  DWORD mtime;
  DWORD ctime;
  BYTE sfn[11];
  UINT nlen;
  WCHAR name[256];
};

// Result of walking a path: the directory holding the last segment, its
// entry when it exists, and the segment's name.
struct Walk {
  FFOBJID dir;
  bool root;
  Ent e;
  UINT slen;
  WCHAR seg[256];
};

// ff.cpp
FRESULT dread(FATFS* fs, BYTE* buf, LBA_t s, UINT n);
FRESULT dwrite(FATFS* fs, const BYTE* buf, LBA_t s, UINT n);
FRESULT write_zeros(FATFS* fs, LBA_t s, DWORD n);
FRESULT cache_flush(FATFS* fs, BYTE state);
BYTE* cache_get(FATFS* fs, LBA_t s, BYTE dirty, FRESULT& r);
void cache_drop(FATFS* fs);
FRESULT sync_fs(FATFS* fs, bool dir_first = false);
FRESULT get_fat(FATFS* fs, DWORD c, DWORD& v);
FRESULT next_clust(FATFS* fs, const FFOBJID& obj, DWORD c, DWORD& nx);
FRESULT alloc_clust(FATFS* fs, DWORD prev, DWORD& out);
FRESULT remove_chain(FATFS* fs, const FFOBJID& obj, DWORD c, DWORD prev);
FRESULT make_chain(FATFS* fs, FFOBJID& obj);
void drop_upcase(FATFS* fs);
FRESULT mount_volume(FATFS* fs, bool write);
FRESULT find_volume(const TCHAR** path, FATFS** rfs, bool write);
FRESULT validate(const FFOBJID* o, FATFS** rfs);
FRESULT follow_path(FATFS* fs, const TCHAR* path, Walk& w, DWORD watch = 0, bool* watched = nullptr);
void fill_info(FATFS* fs, const Ent& e, FILINFO* fno);

// ff_dir.cpp
WCHAR sfn_char_upper(WCHAR c);
WCHAR vol_upper(const FATFS* fs, WCHAR c);
FRESULT parse_segment(const TCHAR*& path, WCHAR* out, UINT& n);
bool to_utf8(const WCHAR* s, UINT n, char* out, UINT cap);
UINT sfn_display(const BYTE* sfn, BYTE nt, WCHAR* out);
FFOBJID root_obj(FATFS* fs);
FFOBJID obj_of(const FFOBJID& d, const Ent& e);
BYTE* dir_entry(FATFS* fs, const FFOBJID& d, DirPos& p, DWORD index, bool write, FRESULT& r);
FRESULT dir_read(FATFS* fs, const FFOBJID& d, DirPos& p, DWORD& index, Ent& e, bool want_label);
FRESULT dir_find(FATFS* fs, const FFOBJID& d, const WCHAR* name, UINT nlen, Ent& e);
FRESULT find_free_run(FATFS* fs, FFOBJID& d, UINT n, DWORD& start);
FRESULT write_entries(FATFS* fs, const FFOBJID& d, DWORD index, const BYTE* buf, UINT n);
FRESULT dir_register(FATFS* fs, FFOBJID& d, const WCHAR* name, UINT nlen, Ent& e);
FRESULT dir_remove(FATFS* fs, const FFOBJID& d, DWORD first, UINT n);
FRESULT update_entry(FATFS* fs, const FFOBJID& o, bool touch);

}  // namespace ff
