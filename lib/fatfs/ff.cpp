// FAT12/16/32 and exFAT: mounting, clusters, directories and the file calls.
//
// Metadata (boot sectors, FAT, exFAT bitmap, directories) goes through a
// small per-volume sector cache; file data goes through the file's own
// sector buffer, and whole sectors of it straight to the disk. Every call
// that changes metadata leaves the cache written back before it returns,
// except the allocation state of files still open for writing, which their
// sync or close writes. Allocation is written before the directory entry
// that refers to it; entries are removed before the clusters they held are
// freed, so an interrupted call can lose clusters but never cross-link them.
// Within the FAT, a cluster's new entry reaches the card before a link to it
// (and, on exFAT, the bitmap before the FAT), and a chain's new end before
// the clusters cut off it are freed: a cut at any block leaves every chain
// ending in clusters that are still allocated.

#include <stdlib.h>
#include <string.h>

#include "ff_internal.h"

PARTITION VolToPart[FF_VOLUMES] = {{0, 1}, {0, 2}};

extern "C" __attribute__((weak)) DWORD get_fattime(void) {
  return DWORD(2026 - 1980) << 25 | DWORD(1) << 21 | DWORD(1) << 16;
}

namespace ff {
namespace {

FATFS* volumes[FF_VOLUMES];
WORD mount_id;

constexpr BYTE kFileModified = 0x40;
constexpr BYTE kFileDirty = 0x80;
constexpr BYTE kAppendBit = 0x20;
constexpr BYTE kNoChain = 0x02;

enum SlotState : BYTE { SlotEmpty, SlotClean, SlotDirtyAlloc, SlotDirtyDir };
enum FsiState : BYTE { FsiNone, FsiUnknown, FsiCount };

const BYTE zeros[4096] = {};

bool is_exfat(const FATFS* fs) { return fs->fs_type == FS_EXFAT; }
DWORD cluster_bytes(const FATFS* fs) { return DWORD(fs->csize) * FF_MAX_SS; }
LBA_t clust2sect(const FATFS* fs, DWORD c) { return fs->database + LBA_t(c - 2) * fs->csize; }

// ---- disk and cache ----

FRESULT dread(FATFS* fs, BYTE* buf, LBA_t s, UINT n) {
  return disk_read(fs->pdrv, buf, s, n) == RES_OK ? FR_OK : FR_DISK_ERR;
}

void cache_invalidate(FATFS* fs, LBA_t s, UINT n) {
  for (int i = 0; i < FF_CACHE_SLOTS; i++)
    if (fs->c_state[i] != SlotEmpty && fs->c_sect[i] >= s && fs->c_sect[i] - s < n) fs->c_state[i] = SlotEmpty;
}

// Data written past the cache replaces whatever copy it holds.
FRESULT dwrite(FATFS* fs, const BYTE* buf, LBA_t s, UINT n) {
  cache_invalidate(fs, s, n);
  return disk_write(fs->pdrv, buf, s, n) == RES_OK ? FR_OK : FR_DISK_ERR;
}

FRESULT write_zeros(FATFS* fs, LBA_t s, DWORD n) {
  constexpr UINT per = sizeof zeros / FF_MAX_SS;
  while (n) {
    UINT k = n < per ? UINT(n) : per;
    FRESULT r = dwrite(fs, zeros, s, k);
    if (r != FR_OK) return r;
    s += k;
    n -= k;
  }
  return FR_OK;
}

bool in_fat(const FATFS* fs, LBA_t s) { return s >= fs->fatbase && s - fs->fatbase < fs->fsize; }

bool in_bitmap(const FATFS* fs, LBA_t s) {
  return is_exfat(fs) && s >= fs->bitbase && s - fs->bitbase < (fs->n_fatent - 2 + FF_MAX_SS * 8 - 1) / (FF_MAX_SS * 8);
}

// Rewrites the FSInfo free count and next-free hint in place (FAT32).
FRESULT fsinfo_write(FATFS* fs, DWORD free_count) {
  BYTE b[FF_MAX_SS];
  LBA_t s = fs->volbase + 1;
  if (disk_read(fs->pdrv, b, s, 1) != RES_OK) return FR_DISK_ERR;
  if (ld32(b) != 0x41615252 || ld32(b + 484) != 0x61417272) return FR_OK;
  st32(b + 488, free_count);
  st32(b + 492, fs->last_clst);
  return disk_write(fs->pdrv, b, s, 1) == RES_OK ? FR_OK : FR_DISK_ERR;
}

FRESULT slot_write(FATFS* fs, int i) {
  LBA_t s = fs->c_sect[i];
  if (in_fat(fs, s)) {
    // What a FAT sector relies on goes first: on exFAT the bitmap bits of
    // the clusters it links; on FAT32 the free count it would make stale,
    // which is marked unknown until the sync that ends this change.
    if (is_exfat(fs)) {
      for (int j = 0; j < FF_CACHE_SLOTS; j++) {
        // A bitmap sector that a damaged volume also places in the FAT
        // (itself included) has no order to keep: writing it here would
        // recurse without end.
        if (j == i || fs->c_state[j] < SlotDirtyAlloc || !in_bitmap(fs, fs->c_sect[j]) || in_fat(fs, fs->c_sect[j]))
          continue;
        FRESULT r = slot_write(fs, j);
        if (r != FR_OK) return r;
      }
    } else if (fs->fsi_state == FsiCount) {
      FRESULT r = fsinfo_write(fs, kNone);
      if (r != FR_OK) return r;
      fs->fsi_state = FsiUnknown;
      fs->fsi_flag = 1;
    }
  }
  if (disk_write(fs->pdrv, fs->c_buf[i], s, 1) != RES_OK) return FR_DISK_ERR;
  if (fs->fs_type != FS_EXFAT && fs->n_fats == 2 && in_fat(fs, s)) {
    if (disk_write(fs->pdrv, fs->c_buf[i], s + fs->fsize, 1) != RES_OK) return FR_DISK_ERR;
  }
  fs->c_state[i] = SlotClean;
  return FR_OK;
}

FRESULT cache_flush(FATFS* fs, BYTE state) {
  for (int i = 0; i < FF_CACHE_SLOTS; i++) {
    if (fs->c_state[i] != state) continue;
    FRESULT r = slot_write(fs, i);
    if (r != FR_OK) return r;
  }
  return FR_OK;
}

// Returns the cached sector s, read on a miss. dirty: SlotDirtyAlloc or
// SlotDirtyDir when the caller is about to change it.
BYTE* cache_get(FATFS* fs, LBA_t s, BYTE dirty, FRESULT& r) {
  int found = -1, victim = 0;
  for (int i = 0; i < FF_CACHE_SLOTS; i++) {
    if (fs->c_state[i] != SlotEmpty && fs->c_sect[i] == s) {
      found = i;
      break;
    }
    if (fs->c_state[i] == SlotEmpty) {
      if (fs->c_state[victim] != SlotEmpty || i < victim) victim = i;
    } else if (fs->c_state[victim] != SlotEmpty && fs->c_used[i] < fs->c_used[victim]) {
      victim = i;
    }
  }
  if (found < 0) {
    found = victim;
    if (fs->c_state[found] == SlotDirtyDir) {
      // A directory sector never reaches the disk before the allocation it refers to.
      if ((r = cache_flush(fs, SlotDirtyAlloc)) != FR_OK) return nullptr;
    }
    if (fs->c_state[found] >= SlotDirtyAlloc && (r = slot_write(fs, found)) != FR_OK) return nullptr;
    fs->c_state[found] = SlotEmpty;
    if (disk_read(fs->pdrv, fs->c_buf[found], s, 1) != RES_OK) {
      r = FR_DISK_ERR;
      return nullptr;
    }
    fs->c_sect[found] = s;
    fs->c_state[found] = SlotClean;
  }
  fs->c_used[found] = ++fs->c_tick;
  if (dirty && fs->c_state[found] == SlotClean) fs->c_state[found] = dirty;
  r = FR_OK;
  return fs->c_buf[found];
}

void cache_drop(FATFS* fs) {
  for (int i = 0; i < FF_CACHE_SLOTS; i++) fs->c_state[i] = SlotEmpty;
}

// Writes sector s back now if the cache holds it changed: a change about to
// be made elsewhere must not reach the card before it.
FRESULT write_now(FATFS* fs, LBA_t s) {
  for (int i = 0; i < FF_CACHE_SLOTS; i++)
    if (fs->c_state[i] >= SlotDirtyAlloc && fs->c_sect[i] == s) return slot_write(fs, i);
  return FR_OK;
}

// Writes back the metadata: allocation first, then directories (or the other
// way round when entries were removed), then the FSInfo hints (once the FAT
// on the card matches them), then a disk sync.
FRESULT sync_fs(FATFS* fs, bool dir_first = false) {
  FRESULT r;
  if (dir_first) {
    if ((r = cache_flush(fs, SlotDirtyDir)) != FR_OK) return r;
    if ((r = cache_flush(fs, SlotDirtyAlloc)) != FR_OK) return r;
  } else {
    if ((r = cache_flush(fs, SlotDirtyAlloc)) != FR_OK) return r;
    if ((r = cache_flush(fs, SlotDirtyDir)) != FR_OK) return r;
  }
  if (fs->fsi_state != FsiNone && fs->fsi_flag) {
    if ((r = fsinfo_write(fs, fs->free_clst)) != FR_OK) return r;
    fs->fsi_state = fs->free_clst == kNone ? FsiUnknown : FsiCount;
    fs->fsi_flag = 0;
  }
  return disk_ioctl(fs->pdrv, CTRL_SYNC, nullptr) == RES_OK ? FR_OK : FR_DISK_ERR;
}

// ---- FAT and bitmap ----

DWORD eoc(const FATFS* fs) {
  switch (fs->fs_type) {
    case FS_FAT12: return 0xFFF;
    case FS_FAT16: return 0xFFFF;
    case FS_FAT32: return 0x0FFFFFFF;
    default: return 0xFFFFFFFF;
  }
}

FRESULT get_fat(FATFS* fs, DWORD c, DWORD& v) {
  if (c < 2 || c >= fs->n_fatent) return FR_INT_ERR;
  FRESULT r;
  BYTE* p;
  switch (fs->fs_type) {
    case FS_FAT12: {
      DWORD bo = c + c / 2;
      if (!(p = cache_get(fs, fs->fatbase + bo / FF_MAX_SS, 0, r))) return r;
      WORD w = p[bo % FF_MAX_SS];
      bo++;
      if (!(p = cache_get(fs, fs->fatbase + bo / FF_MAX_SS, 0, r))) return r;
      w = WORD(w | p[bo % FF_MAX_SS] << 8);
      v = (c & 1) ? w >> 4 : w & 0xFFF;
      return FR_OK;
    }
    case FS_FAT16:
      if (!(p = cache_get(fs, fs->fatbase + c / 256, 0, r))) return r;
      v = ld16(p + (c % 256) * 2);
      return FR_OK;
    case FS_FAT32:
      if (!(p = cache_get(fs, fs->fatbase + c / 128, 0, r))) return r;
      v = ld32(p + (c % 128) * 4) & 0x0FFFFFFF;
      return FR_OK;
    default:
      if (!(p = cache_get(fs, fs->fatbase + c / 128, 0, r))) return r;
      v = ld32(p + (c % 128) * 4);
      return FR_OK;
  }
}

FRESULT put_fat(FATFS* fs, DWORD c, DWORD v) {
  if (c < 2 || c >= fs->n_fatent) return FR_INT_ERR;
  FRESULT r;
  BYTE* p;
  switch (fs->fs_type) {
    case FS_FAT12: {
      DWORD bo = c + c / 2;
      if (!(p = cache_get(fs, fs->fatbase + bo / FF_MAX_SS, SlotDirtyAlloc, r))) return r;
      BYTE* b = p + bo % FF_MAX_SS;
      *b = (c & 1) ? BYTE((*b & 0x0F) | (v & 0x0F) << 4) : BYTE(v);
      bo++;
      if (!(p = cache_get(fs, fs->fatbase + bo / FF_MAX_SS, SlotDirtyAlloc, r))) return r;
      b = p + bo % FF_MAX_SS;
      *b = (c & 1) ? BYTE(v >> 4) : BYTE((*b & 0xF0) | ((v >> 8) & 0x0F));
      return FR_OK;
    }
    case FS_FAT16:
      if (!(p = cache_get(fs, fs->fatbase + c / 256, SlotDirtyAlloc, r))) return r;
      st16(p + (c % 256) * 2, WORD(v));
      return FR_OK;
    case FS_FAT32:
      if (!(p = cache_get(fs, fs->fatbase + c / 128, SlotDirtyAlloc, r))) return r;
      p += (c % 128) * 4;
      st32(p, (ld32(p) & 0xF0000000) | (v & 0x0FFFFFFF));
      return FR_OK;
    default:
      if (!(p = cache_get(fs, fs->fatbase + c / 128, SlotDirtyAlloc, r))) return r;
      st32(p + (c % 128) * 4, v);
      return FR_OK;
  }
}

// The FAT sectors holding the entry of cluster c (two for a FAT12 entry
// that straddles a sector boundary).
struct EntrySectors {
  LBA_t first, last;
  bool operator==(const EntrySectors&) const = default;
};

EntrySectors entry_sectors(const FATFS* fs, DWORD c) {
  switch (fs->fs_type) {
    case FS_FAT12: {
      DWORD bo = c + c / 2;
      return {fs->fatbase + bo / FF_MAX_SS, fs->fatbase + (bo + 1) / FF_MAX_SS};
    }
    case FS_FAT16: return {fs->fatbase + c / 256, fs->fatbase + c / 256};
    default: return {fs->fatbase + c / 128, fs->fatbase + c / 128};
  }
}

FRESULT write_entry_now(FATFS* fs, DWORD c) {
  EntrySectors e = entry_sectors(fs, c);
  FRESULT r = write_now(fs, e.first);
  if (r == FR_OK && e.last != e.first) r = write_now(fs, e.last);
  return r;
}

FRESULT bitmap_get(FATFS* fs, DWORD c, bool& used) {
  DWORD bit = c - 2;
  FRESULT r;
  const BYTE* p = cache_get(fs, fs->bitbase + bit / (FF_MAX_SS * 8), 0, r);
  if (!p) return r;
  used = (p[(bit / 8) % FF_MAX_SS] >> (bit % 8)) & 1;
  return FR_OK;
}

// Whether cluster c belongs to some chain: its FAT entry is not 0, and on
// exFAT its bitmap bit is set too.
FRESULT cluster_in_use(FATFS* fs, DWORD c, bool& used) {
  DWORD v;
  FRESULT r = get_fat(fs, c, v);
  if (r != FR_OK) return r;
  used = v != 0;
  if (used && is_exfat(fs)) r = bitmap_get(fs, c, used);
  return r;
}

// Cluster after c in the chain of obj; 0 at the end of the chain. A link
// that leads nowhere valid (out of range, or to a cluster not in use, as a
// power cut on an older write order could leave) ends the chain at c, the
// way the checkers cut it: walks stop there, a chain that grows relinks c
// and a removal frees only what is the chain's own.
FRESULT next_clust(FATFS* fs, const FFOBJID& obj, DWORD c, DWORD& nx) {
  if (is_exfat(fs) && (obj.stat & kNoChain)) {
    QWORD n = (obj.objsize + cluster_bytes(fs) - 1) / cluster_bytes(fs);
    nx = (QWORD(c) + 1 < QWORD(obj.sclust) + n) ? c + 1 : 0;
    // A size that runs past the last cluster is damage; following it would
    // reach (and, when freeing, clear) bits beyond the bitmap.
    if (nx >= fs->n_fatent) return FR_INT_ERR;
    return FR_OK;
  }
  DWORD v;
  FRESULT r = get_fat(fs, c, v);
  if (r != FR_OK) return r;
  nx = 0;
  DWORD end = fs->fs_type == FS_FAT12   ? 0xFF8
              : fs->fs_type == FS_FAT16 ? 0xFFF8
              : fs->fs_type == FS_FAT32 ? 0x0FFFFFF8
                                        : 0xFFFFFFF8;
  if (v >= end || v < 2 || v >= fs->n_fatent) return FR_OK;
  bool used;
  if ((r = cluster_in_use(fs, v, used)) != FR_OK) return r;
  if (used) nx = v;
  return FR_OK;
}

FRESULT bitmap_set(FATFS* fs, DWORD c, DWORD n, bool used) {
  DWORD bit = c - 2;
  while (n) {
    FRESULT r;
    BYTE* p = cache_get(fs, fs->bitbase + bit / (FF_MAX_SS * 8), SlotDirtyAlloc, r);
    if (!p) return r;
    do {
      BYTE m = BYTE(1u << (bit % 8));
      BYTE& b = p[(bit / 8) % FF_MAX_SS];
      b = used ? BYTE(b | m) : BYTE(b & ~m);
      bit++;
      n--;
    } while (n && bit % (FF_MAX_SS * 8));
  }
  return FR_OK;
}

// Finds a free cluster at or after start (wrapping); 0 when the volume is full.
FRESULT find_free(FATFS* fs, DWORD start, DWORD& out) {
  DWORD total = fs->n_fatent - 2;
  if (start < 2 || start >= fs->n_fatent) start = 2;
  DWORD c = start;
  for (DWORD k = 0; k < total;) {
    if (is_exfat(fs)) {
      DWORD bit = c - 2;
      FRESULT r;
      BYTE* p = cache_get(fs, fs->bitbase + bit / (FF_MAX_SS * 8), 0, r);
      if (!p) return r;
      BYTE b = p[(bit / 8) % FF_MAX_SS];
      if (b == 0xFF && bit % 8 == 0 && c + 8 <= fs->n_fatent) {
        c += 8;
        k += 8;
      } else {
        if (!(b & (1u << (bit % 8)))) {
          out = c;
          return FR_OK;
        }
        c++;
        k++;
      }
    } else {
      DWORD v;
      FRESULT r = get_fat(fs, c, v);
      if (r != FR_OK) return r;
      if (v == 0) {
        out = c;
        return FR_OK;
      }
      c++;
      k++;
    }
    if (c >= fs->n_fatent) c = 2;
  }
  out = 0;
  return FR_OK;
}

// Allocates one cluster as the end of a chain and links it after prev (if any).
FRESULT alloc_clust(FATFS* fs, DWORD prev, DWORD& out) {
  if (fs->free_clst == 0) return FR_DENIED;
  DWORD c;
  FRESULT r = find_free(fs, prev ? prev + 1 : fs->last_clst + 1, c);
  if (r != FR_OK) return r;
  if (c == 0) {
    fs->free_clst = 0;
    return FR_DENIED;
  }
  if (is_exfat(fs) && (r = bitmap_set(fs, c, 1, true)) != FR_OK) return r;
  if ((r = put_fat(fs, c, eoc(fs))) != FR_OK) return r;
  // Taken from here on, even if the link below fails: then it is lost, not
  // counted free.
  fs->last_clst = c;
  if (fs->free_clst <= fs->n_fatent - 2) fs->free_clst--;
  fs->fsi_flag = 1;
  if (prev) {
    // The cache writes sectors back in its own order: an end mark in another
    // sector than the link to it goes to the card first.
    if (!(entry_sectors(fs, prev) == entry_sectors(fs, c)) && (r = write_entry_now(fs, c)) != FR_OK) return r;
    if ((r = put_fat(fs, prev, c)) != FR_OK) return r;
  }
  out = c;
  return FR_OK;
}

// Frees the chain of obj from cluster c on; prev (if any) becomes its end.
// Only clusters in use are freed (and counted): a chain that starts at or
// links to a free cluster ends before it.
FRESULT remove_chain(FATFS* fs, const FFOBJID& obj, DWORD c, DWORD prev) {
  FRESULT r;
  const bool chained = !(is_exfat(fs) && (obj.stat & kNoChain));
  if (prev && chained) {
    if ((r = put_fat(fs, prev, eoc(fs))) != FR_OK) return r;
    // The new end reaches the card before any cluster cut off is freed.
    if ((r = write_entry_now(fs, prev)) != FR_OK) return r;
  }
  if (c < 2 || c >= fs->n_fatent) return FR_OK;
  bool used = true;
  if (chained && (r = cluster_in_use(fs, c, used)) != FR_OK) return r;
  if (!used) return FR_OK;
  while (c) {
    DWORD nx;
    if ((r = next_clust(fs, obj, c, nx)) != FR_OK) return r;
    if (is_exfat(fs)) {
      if ((r = bitmap_get(fs, c, used)) != FR_OK) return r;
      if (used && (r = bitmap_set(fs, c, 1, false)) != FR_OK) return r;
      if (chained && (r = put_fat(fs, c, 0)) != FR_OK) return r;
    } else if ((r = put_fat(fs, c, 0)) != FR_OK) {
      return r;
    }
    if (used && fs->free_clst < fs->n_fatent - 2) fs->free_clst++;
    fs->fsi_flag = 1;
    c = nx;
  }
  return FR_OK;
}

// Gives a contiguous exFAT object a FAT chain, so that it can grow anywhere.
FRESULT make_chain(FATFS* fs, FFOBJID& obj) {
  if (!is_exfat(fs) || !(obj.stat & kNoChain)) return FR_OK;
  if (obj.sclust) {
    DWORD n = DWORD((obj.objsize + cluster_bytes(fs) - 1) / cluster_bytes(fs));
    for (DWORD i = 0; i < n; i++) {
      FRESULT r = put_fat(fs, obj.sclust + i, i + 1 < n ? obj.sclust + i + 1 : eoc(fs));
      if (r != FR_OK) return r;
    }
  }
  obj.stat &= BYTE(~kNoChain);
  return FR_OK;
}

// ---- names ----

WCHAR sfn_char_upper(WCHAR c) { return (c >= 'a' && c <= 'z') ? WCHAR(c - 32) : c; }

// Upper case as the volume compares names: by its own up-case table on
// exFAT, where the name hashes depend on it, else by the built-in map.
WCHAR vol_upper(const FATFS* fs, WCHAR c) {
  if (!fs->upcase) return wupper(c);
  const DWORD key = DWORD(c) << 16;
  UINT lo = 0, hi = fs->n_upcase;
  while (lo < hi) {
    UINT mid = (lo + hi) / 2;
    DWORD e = fs->upcase[mid];
    if ((e & 0xFFFF0000u) == key) return WCHAR(e);
    if (e < key)
      lo = mid + 1;
    else
      hi = mid;
  }
  return c;
}

bool names_equal(const FATFS* fs, const WCHAR* a, UINT na, const WCHAR* b, UINT nb) {
  if (na != nb) return false;
  for (UINT i = 0; i < na; i++)
    if (a[i] != b[i] && vol_upper(fs, a[i]) != vol_upper(fs, b[i])) return false;
  return true;
}

// Decodes one UTF-8 path segment up to a separator; FR_INVALID_NAME for
// bad characters, bad encoding or more than 255 UTF-16 units.
FRESULT parse_segment(const TCHAR*& path, WCHAR* out, UINT& n) {
  const BYTE* p = reinterpret_cast<const BYTE*>(path);
  n = 0;
  while (*p && *p != '/' && *p != '\\') {
    DWORD cp = *p++;
    int more = 0;
    if (cp >= 0xF0 && cp < 0xF5) {
      cp &= 7;
      more = 3;
    } else if (cp >= 0xE0 && cp < 0xF0) {
      cp &= 15;
      more = 2;
    } else if (cp >= 0xC2 && cp < 0xE0) {
      cp &= 31;
      more = 1;
    } else if (cp >= 0x80) {
      return FR_INVALID_NAME;
    }
    for (int i = 0; i < more; i++) {
      if ((*p & 0xC0) != 0x80) return FR_INVALID_NAME;
      cp = cp << 6 | (*p++ & 0x3F);
    }
    if ((more == 2 && cp < 0x800) || (more == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp < 0xE000))
      return FR_INVALID_NAME;
    if (cp < 0x20 || cp == 0x7F || (cp < 0x80 && strchr("\"*:<>?|", int(cp)))) return FR_INVALID_NAME;
    if (cp >= 0x10000) {
      if (n + 2 > 255) return FR_INVALID_NAME;
      cp -= 0x10000;
      out[n++] = WCHAR(0xD800 | cp >> 10);
      out[n++] = WCHAR(0xDC00 | (cp & 0x3FF));
    } else {
      if (n + 1 > 255) return FR_INVALID_NAME;
      out[n++] = WCHAR(cp);
    }
  }
  while (n && (out[n - 1] == ' ' || out[n - 1] == '.')) n--;
  while (*p == '/' || *p == '\\') p++;
  path = reinterpret_cast<const TCHAR*>(p);
  return n ? FR_OK : FR_INVALID_NAME;
}

// UTF-16 to UTF-8; false when it does not fit in cap bytes with terminator.
bool to_utf8(const WCHAR* s, UINT n, char* out, UINT cap) {
  UINT o = 0;
  for (UINT i = 0; i < n; i++) {
    DWORD cp = s[i];
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      i++;
    }
    BYTE b[4];
    UINT k;
    if (cp < 0x80) {
      b[0] = BYTE(cp);
      k = 1;
    } else if (cp < 0x800) {
      b[0] = BYTE(0xC0 | cp >> 6);
      b[1] = BYTE(0x80 | (cp & 0x3F));
      k = 2;
    } else if (cp < 0x10000) {
      b[0] = BYTE(0xE0 | cp >> 12);
      b[1] = BYTE(0x80 | ((cp >> 6) & 0x3F));
      b[2] = BYTE(0x80 | (cp & 0x3F));
      k = 3;
    } else {
      b[0] = BYTE(0xF0 | cp >> 18);
      b[1] = BYTE(0x80 | ((cp >> 12) & 0x3F));
      b[2] = BYTE(0x80 | ((cp >> 6) & 0x3F));
      b[3] = BYTE(0x80 | (cp & 0x3F));
      k = 4;
    }
    if (o + k + 1 > cap) return false;
    memcpy(out + o, b, k);
    o += k;
  }
  out[o] = 0;
  return true;
}

BYTE sfn_sum(const BYTE* sfn) {
  BYTE s = 0;
  for (int i = 0; i < 11; i++) s = BYTE(((s & 1) << 7) + (s >> 1) + sfn[i]);
  return s;
}

WORD name_hash(const FATFS* fs, const WCHAR* n, UINT len) {
  WORD h = 0;
  for (UINT i = 0; i < len; i++) {
    WCHAR u = vol_upper(fs, n[i]);
    h = sum16(h, BYTE(u));
    h = sum16(h, BYTE(u >> 8));
  }
  return h;
}

// Short name as shown: "NAME.EXT", lower-cased per the NT case bits.
UINT sfn_display(const BYTE* sfn, BYTE nt, WCHAR* out) {
  UINT n = 0;
  for (int i = 0; i < 8 && sfn[i] != ' '; i++) {
    WCHAR c = (i == 0 && sfn[0] == 0x05) ? 0xE5 : sfn[i];
    out[n++] = (nt & 0x08) && c >= 'A' && c <= 'Z' ? WCHAR(c + 32) : c;
  }
  if (sfn[8] != ' ') {
    out[n++] = '.';
    for (int i = 8; i < 11 && sfn[i] != ' '; i++)
      out[n++] = (nt & 0x10) && sfn[i] >= 'A' && sfn[i] <= 'Z' ? WCHAR(sfn[i] + 32) : sfn[i];
  }
  return n;
}

bool sfn_valid_char(WCHAR c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         (c < 0x80 && c > 0x20 && strchr("!#$%&'()-@^_`{}~", int(c)));
}

// The name as a short name with case bits, when it is one.
bool plain_sfn(const WCHAR* n, UINT len, BYTE* sfn, BYTE& nt) {
  memset(sfn, ' ', 11);
  nt = 0;
  UINT body = 0, ext = 0;
  bool in_ext = false;
  int body_case = 0, ext_case = 0;  // bit 0 lower seen, bit 1 upper seen
  for (UINT i = 0; i < len; i++) {
    WCHAR c = n[i];
    if (c == '.') {
      if (in_ext || body == 0) return false;
      in_ext = true;
      continue;
    }
    if (!sfn_valid_char(c)) return false;
    int& cs = in_ext ? ext_case : body_case;
    if (c >= 'a' && c <= 'z') cs |= 1;
    if (c >= 'A' && c <= 'Z') cs |= 2;
    if (in_ext) {
      if (ext == 3) return false;
      sfn[8 + ext++] = BYTE(sfn_char_upper(c));
    } else {
      if (body == 8) return false;
      sfn[body++] = BYTE(sfn_char_upper(c));
    }
  }
  if (in_ext && ext == 0) return false;
  if (body_case == 3 || ext_case == 3) return false;
  if (body_case == 1) nt |= 0x08;
  if (ext_case == 1) nt |= 0x10;
  return true;
}

// Lossy short-name base of a long name (without numeric tail).
void sfn_base(const WCHAR* n, UINT len, BYTE* sfn) {
  memset(sfn, ' ', 11);
  int dot = -1;
  for (UINT i = 0; i < len; i++)
    if (n[i] == '.') dot = int(i);
  if (dot == 0) dot = -1;
  UINT b = 0;
  for (UINT i = 0; i < (dot < 0 ? len : UINT(dot)) && b < 8; i++) {
    WCHAR c = n[i];
    if (c == ' ' || c == '.') continue;
    sfn[b++] = sfn_valid_char(c) ? BYTE(sfn_char_upper(c)) : '_';
  }
  if (b == 0) sfn[0] = '_';
  if (dot >= 0) {
    UINT e = 0;
    for (UINT i = UINT(dot) + 1; i < len && e < 3; i++) {
      WCHAR c = n[i];
      if (c == ' ') continue;
      sfn[8 + e++] = sfn_valid_char(c) ? BYTE(sfn_char_upper(c)) : '_';
    }
  }
}

void sfn_with_tail(const BYTE* base, const WCHAR* n, UINT len, DWORD seq, BYTE* out) {
  memcpy(out, base, 11);
  char tail[16];
  UINT tl = 0;
  DWORD num = seq;
  if (seq > 4) {
    // Past a few plain numbers, a hash of the long name keeps tails apart.
    DWORD h = seq;
    for (UINT i = 0; i < len; i++) h = h * 31 + n[i];
    static const char hex[] = "0123456789ABCDEF";
    UINT keep = 0;
    while (keep < 2 && out[keep] != ' ') keep++;
    for (int i = 0; i < 4; i++) out[keep + i] = BYTE(hex[(h >> (12 - 4 * i)) & 15]);
    for (UINT i = keep + 4; i < 8; i++) out[i] = ' ';
    num = 1 + (seq - 5) / 0x10000;
  }
  char digits[12];
  UINT nd = 0;
  do {
    digits[nd++] = char('0' + num % 10);
    num /= 10;
  } while (num);
  tail[tl++] = '~';
  while (nd) tail[tl++] = digits[--nd];
  UINT bl = 0;
  while (bl < 8 && out[bl] != ' ') bl++;
  if (bl > 8 - tl) bl = 8 - tl;
  memcpy(out + bl, tail, tl);
  for (UINT i = bl + tl; i < 8; i++) out[i] = ' ';
}

// ---- directories ----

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

bool fixed_root(const FATFS* fs, const FFOBJID& d) { return fs->fs_type < FS_FAT32 && d.sclust == 0; }

FFOBJID root_obj(FATFS* fs) {
  FFOBJID o{};
  o.fs = fs;
  o.id = fs->id;
  o.attr = AM_DIR;
  o.sclust = fs->fs_type >= FS_FAT32 ? DWORD(fs->dirbase) : 0;
  o.c_ofs = kNone;
  return o;
}

FFOBJID obj_of(const FFOBJID& d, const Ent& e) {
  FFOBJID o{};
  o.fs = d.fs;
  o.id = d.fs->id;
  o.attr = e.attr;
  o.stat = e.stat;
  o.sclust = e.sclust;
  o.objsize = e.size;
  o.vdl = e.vdl;
  o.c_scl = d.sclust;
  o.c_stat = d.stat;
  o.c_size = d.objsize;
  o.c_ofs = e.idx;
  return o;
}

FFOBJID container_of(const FFOBJID& o) {
  FFOBJID d{};
  d.fs = o.fs;
  d.id = o.id;
  d.attr = AM_DIR;
  d.sclust = o.c_scl;
  d.stat = o.c_stat;
  d.objsize = o.c_size;
  d.c_ofs = kNone;
  return d;
}

// The most entries a folder may hold: 2 MiB of them on FAT, 256 MiB on
// exFAT, and never more than the volume's clusters hold. A damaged chain
// that leads back into the folder ends there instead of going round for ever.
DWORD max_dir_entries(const FATFS* fs) {
  const QWORD on_volume = QWORD(fs->n_fatent - 2) * fs->csize * (FF_MAX_SS / 32);
  const QWORD by_format = (is_exfat(fs) ? 0x10000000u : 0x200000u) / 32;
  return DWORD(on_volume < by_format ? on_volume : by_format);
}

// Sector of entry index of directory d; FR_NO_FILE past its end.
FRESULT dir_sect(FATFS* fs, const FFOBJID& d, DirPos& p, DWORD index, LBA_t& sect) {
  if (fixed_root(fs, d)) {
    if (index >= fs->n_rootdir) return FR_NO_FILE;
    sect = fs->dirbase + index / 16;
    return FR_OK;
  }
  if (d.sclust == 0 || index >= max_dir_entries(fs)) return FR_NO_FILE;
  DWORD epc = DWORD(fs->csize) * 16;
  DWORD ci = index / epc;
  if (!p.clust || p.cidx > ci) {
    p.clust = d.sclust;
    p.cidx = 0;
    p.mark = d.sclust;
  }
  while (p.cidx < ci) {
    DWORD nx;
    FRESULT r = next_clust(fs, d, p.clust, nx);
    if (r != FR_OK) return r;
    if (!nx) return FR_NO_FILE;
    // A damaged chain that comes back on itself meets the mark again within
    // twice its length; without this, each look-up in such a folder would
    // read it round and round up to the most entries a folder may hold.
    if (nx == p.mark) return FR_INT_ERR;
    p.clust = nx;
    p.cidx++;
    if ((p.cidx & (p.cidx - 1)) == 0) p.mark = nx;
  }
  sect = clust2sect(fs, p.clust) + (index % epc) / 16;
  return FR_OK;
}

BYTE* dir_entry(FATFS* fs, const FFOBJID& d, DirPos& p, DWORD index, bool write, FRESULT& r) {
  LBA_t s;
  if ((r = dir_sect(fs, d, p, index, s)) != FR_OK) return nullptr;
  BYTE* b = cache_get(fs, s, write ? SlotDirtyDir : 0, r);
  return b ? b + (index % 16) * 32 : nullptr;
}

FRESULT update_entry(FATFS* fs, const FFOBJID& o, bool touch);

// Appends a zeroed cluster to directory d; FR_DENIED once it has the most
// entries a folder may hold.
FRESULT dir_stretch(FATFS* fs, FFOBJID& d) {
  if (fixed_root(fs, d) || d.sclust == 0) return FR_DENIED;
  FRESULT r = make_chain(fs, d);
  if (r != FR_OK) return r;
  const DWORD most = max_dir_entries(fs) / (DWORD(fs->csize) * 16);  // in clusters
  DWORD last = d.sclust, nx, count = 1;
  for (;;) {
    if ((r = next_clust(fs, d, last, nx)) != FR_OK) return r;
    if (!nx) break;
    if (++count > most) return FR_INT_ERR;  // a chain that loops
    last = nx;
  }
  if (count >= most) return FR_DENIED;
  DWORD c;
  if ((r = alloc_clust(fs, last, c)) != FR_OK) return r;
  if ((r = write_zeros(fs, clust2sect(fs, c), fs->csize)) != FR_OK) return r;
  if (is_exfat(fs) && d.c_ofs != kNone) {
    d.objsize += cluster_bytes(fs);
    d.vdl = d.objsize;
    if ((r = update_entry(fs, d, false)) != FR_OK) return r;
  }
  return FR_OK;
}

// Reads the next named entry at or after index (skipping dot entries, and
// everything but the volume label when want_label). FR_NO_FILE at the end.
FRESULT dir_read(FATFS* fs, const FFOBJID& d, DirPos& p, DWORD& index, Ent& e, bool want_label) {
  static const BYTE lfn_ofs[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  FRESULT r;
  if (!is_exfat(fs)) {
    BYTE ord = 0xFF, chk = 0;
    DWORD lfn_first = 0;
    for (;; index++) {
      const BYTE* q = dir_entry(fs, d, p, index, false, r);
      if (!q) return r;
      BYTE c = q[0];
      if (c == 0) return FR_NO_FILE;
      if (c == 0xE5) {
        ord = 0xFF;
        continue;
      }
      BYTE a = q[11] & 0x3F;
      if (a == 0x0F) {
        BYTE n = c & 0x3F;
        if (c & 0x40) {
          if (n == 0 || n > 20) {
            ord = 0xFF;
            continue;
          }
          chk = q[13];
          lfn_first = index;
          e.nlen = n * 13;
          for (int k = 0; k < 13; k++) {
            WCHAR w = ld16(q + lfn_ofs[k]);
            if (w == 0) {
              e.nlen = (n - 1) * 13 + k;
              break;
            }
          }
          if (e.nlen > 255 || e.nlen == 0) {
            ord = 0xFF;
            continue;
          }
          ord = n;
        } else if (ord != 0xFF && n == ord - 1 && q[13] == chk) {
          ord = n;
        } else {
          ord = 0xFF;
          continue;
        }
        for (int k = 0; k < 13; k++) {
          UINT pos = (ord - 1) * 13 + k;
          if (pos < e.nlen) e.name[pos] = ld16(q + lfn_ofs[k]);
        }
        continue;
      }
      if (a & 0x08) {
        if (want_label && !(a & 0x10)) {
          memcpy(e.sfn, q, 11);
          UINT n = 11;
          while (n && q[n - 1] == ' ') n--;
          for (UINT i = 0; i < n; i++) e.name[i] = q[i];
          e.nlen = n;
          e.idx = e.first = index;
          e.nent = 1;
          index++;
          return FR_OK;
        }
        ord = 0xFF;
        continue;
      }
      if (c == '.' || want_label) {
        ord = 0xFF;
        continue;
      }
      memcpy(e.sfn, q, 11);
      e.ntres = q[12];
      e.attr = q[11];
      e.stat = 0;
      e.sclust = ld16(q + 26) | (fs->fs_type == FS_FAT32 ? DWORD(ld16(q + 20)) << 16 : 0);
      e.size = ld32(q + 28);
      e.vdl = e.size;
      e.mtime = ld32(q + 22);
      e.ctime = ld32(q + 14);
      if (ord == 1 && sfn_sum(q) == chk) {
        e.lfn = true;
        e.first = lfn_first;
      } else {
        e.lfn = false;
        e.first = index;
        e.nlen = sfn_display(e.sfn, e.ntres, e.name);
      }
      e.idx = index;
      e.nent = BYTE(index - e.first + 1);
      index++;
      return FR_OK;
    }
  }
  for (;;) {
    const BYTE* q = dir_entry(fs, d, p, index, false, r);
    if (!q) return r;
    BYTE c = q[0];
    if (c == 0) return FR_NO_FILE;
    if (want_label) {
      if (c == 0x83) {
        UINT n = q[1] > 11 ? 11 : q[1];
        for (UINT i = 0; i < n; i++) e.name[i] = ld16(q + 2 + 2 * i);
        e.nlen = n;
        e.idx = e.first = index;
        e.nent = 1;
        index++;
        return FR_OK;
      }
      index++;
      continue;
    }
    if (c != 0x85 || q[1] < 2 || q[1] > 18) {
      index++;
      continue;
    }
    BYTE sc = q[1];
    e.attr = BYTE(ld16(q + 4));
    e.ctime = ld32(q + 8);
    e.mtime = ld32(q + 12);
    DWORD first = index;
    if (!(q = dir_entry(fs, d, p, index + 1, false, r))) return r;
    if (q[0] != 0xC0) {
      index++;
      continue;
    }
    e.stat = q[1] & kNoChain;
    e.nlen = q[3];
    e.vdl = ld64(q + 8);
    e.sclust = ld32(q + 20);
    e.size = ld64(q + 24);
    UINT got = 0;
    for (DWORD k = 2; k <= sc && got < e.nlen; k++) {
      if (!(q = dir_entry(fs, d, p, index + k, false, r))) return r;
      if (q[0] != 0xC1) break;
      for (UINT i = 0; i < 15 && got < e.nlen; i++) e.name[got++] = ld16(q + 2 + 2 * i);
    }
    index += sc + 1;
    if (got < e.nlen || e.nlen == 0) continue;
    e.idx = e.first = first;
    e.nent = BYTE(sc + 1);
    e.lfn = true;
    return FR_OK;
  }
}

FRESULT dir_find(FATFS* fs, const FFOBJID& d, const WCHAR* name, UINT nlen, Ent& e) {
  DirPos p;
  DWORD index = 0;
  for (;;) {
    FRESULT r = dir_read(fs, d, p, index, e, false);
    if (r != FR_OK) return r;
    if (names_equal(fs, e.name, e.nlen, name, nlen)) return FR_OK;
    if (e.lfn && !is_exfat(fs)) {
      WCHAR s[13];
      UINT n = sfn_display(e.sfn, 0, s);
      if (names_equal(fs, s, n, name, nlen)) return FR_OK;
    }
  }
}

FRESULT sfn_exists(FATFS* fs, const FFOBJID& d, const BYTE* sfn, bool& exists) {
  DirPos p;
  FRESULT r;
  for (DWORD i = 0;; i++) {
    const BYTE* q = dir_entry(fs, d, p, i, false, r);
    if (!q) {
      exists = false;
      return r == FR_NO_FILE ? FR_OK : r;
    }
    if (q[0] == 0) break;
    if (q[0] != 0xE5 && (q[11] & 0x3F) != 0x0F && !memcmp(q, sfn, 11)) {
      exists = true;
      return FR_OK;
    }
  }
  exists = false;
  return FR_OK;
}

// First index of n consecutive free entries, growing the directory as needed.
// An exFAT entry set that fits in one sector is kept within one: the set is
// rewritten whole (with its checksum) on every update, and only a
// single-sector write is whole after a power cut.
FRESULT find_free_run(FATFS* fs, FFOBJID& d, UINT n, DWORD& start) {
  constexpr UINT kPerSector = FF_MAX_SS / 32;
  const bool one_sector = is_exfat(fs) && n <= kPerSector;
  DirPos p;
  FRESULT r;
  UINT run = 0;
  for (DWORD i = 0;;) {
    const BYTE* q = dir_entry(fs, d, p, i, false, r);
    if (!q) {
      if (r != FR_NO_FILE) return r;
      if ((r = dir_stretch(fs, d)) != FR_OK) return r;
      p = DirPos{};
      continue;
    }
    bool free = is_exfat(fs) ? !(q[0] & 0x80) : (q[0] == 0 || q[0] == 0xE5);
    if (free && run == 0 && one_sector && i % kPerSector + n > kPerSector) {
      // No room before the sector ends: the set goes to the next one. The
      // end-of-directory marks left behind become unused entries, or the
      // set after them would be out of reach.
      for (DWORD k = i; k % kPerSector; k++) {
        BYTE* w = dir_entry(fs, d, p, k, false, r);
        if (!w) return r;
        if (w[0] == 0 && !(w = dir_entry(fs, d, p, k, true, r))) return r;
        if (w[0] == 0) w[0] = 0x05;  // a deleted file entry
      }
      i += kPerSector - i % kPerSector;
      run = 0;
      continue;
    }
    if (free) {
      if (run++ == 0) start = i;
      if (run == n) return FR_OK;
    } else {
      run = 0;
    }
    i++;
  }
}

FRESULT write_entries(FATFS* fs, const FFOBJID& d, DWORD index, const BYTE* buf, UINT n) {
  DirPos p;
  FRESULT r;
  for (UINT k = 0; k < n; k++) {
    BYTE* q = dir_entry(fs, d, p, index + k, true, r);
    if (!q) return r;
    memcpy(q, buf + 32 * k, 32);
  }
  return FR_OK;
}

FRESULT read_entries(FATFS* fs, const FFOBJID& d, DWORD index, BYTE* buf, UINT n) {
  DirPos p;
  FRESULT r;
  for (UINT k = 0; k < n; k++) {
    const BYTE* q = dir_entry(fs, d, p, index + k, false, r);
    if (!q) return r == FR_NO_FILE ? FR_INT_ERR : r;
    memcpy(buf + 32 * k, q, 32);
  }
  return FR_OK;
}

void set_checksum(BYTE* set, UINT n) {
  WORD s = 0;
  for (UINT i = 0; i < n * 32; i++)
    if (i != 2 && i != 3) s = sum16(s, set[i]);
  st16(set + 2, s);
}

// Adds an entry named name to directory d describing e's properties
// (attr, stat, sclust, size, vdl, times); e's position fields are set.
FRESULT dir_register(FATFS* fs, FFOBJID& d, const WCHAR* name, UINT nlen, Ent& e) {
  FRESULT r;
  if (is_exfat(fs)) {
    UINT ne = 2 + (nlen + 14) / 15;
    BYTE set[19 * 32];
    memset(set, 0, ne * 32);
    set[0] = 0x85;
    set[1] = BYTE(ne - 1);
    st16(set + 4, e.attr);
    st32(set + 8, e.ctime);
    st32(set + 12, e.mtime);
    st32(set + 16, e.mtime);
    BYTE* s = set + 32;
    s[0] = 0xC0;
    s[1] = BYTE(0x01 | (e.stat & kNoChain));
    s[3] = BYTE(nlen);
    st16(s + 4, name_hash(fs, name, nlen));
    st64(s + 8, e.vdl);
    st32(s + 20, e.sclust);
    st64(s + 24, e.size);
    for (UINT i = 0; i < nlen; i++) {
      BYTE* ne_ = set + 64 + (i / 15) * 32;
      ne_[0] = 0xC1;
      st16(ne_ + 2 + (i % 15) * 2, name[i]);
    }
    set_checksum(set, ne);
    DWORD idx;
    if ((r = find_free_run(fs, d, ne, idx)) != FR_OK) return r;
    if ((r = write_entries(fs, d, idx, set, ne)) != FR_OK) return r;
    e.idx = e.first = idx;
    e.nent = BYTE(ne);
  } else {
    BYTE sfn[11], nt;
    bool need_lfn = !plain_sfn(name, nlen, sfn, nt);
    if (need_lfn) {
      BYTE base[11];
      sfn_base(name, nlen, base);
      nt = 0;
      for (DWORD seq = 1;; seq++) {
        if (seq > 100) return FR_DENIED;
        sfn_with_tail(base, name, nlen, seq, sfn);
        bool ex;
        if ((r = sfn_exists(fs, d, sfn, ex)) != FR_OK) return r;
        if (!ex) break;
      }
    }
    UINT nl = need_lfn ? (nlen + 12) / 13 : 0;
    UINT ne = nl + 1;
    BYTE set[21 * 32];
    memset(set, 0, ne * 32);
    BYTE sum = sfn_sum(sfn);
    static const BYTE lfn_ofs[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    for (UINT k = nl; k >= 1; k--) {
      BYTE* q = set + (nl - k) * 32;
      q[0] = BYTE(k | (k == nl ? 0x40 : 0));
      q[11] = 0x0F;
      q[13] = sum;
      for (UINT j = 0; j < 13; j++) {
        UINT pos = (k - 1) * 13 + j;
        st16(q + lfn_ofs[j], pos < nlen ? name[pos] : pos == nlen ? 0 : 0xFFFF);
      }
    }
    BYTE* q = set + nl * 32;
    memcpy(q, sfn, 11);
    if (q[0] == 0xE5) q[0] = 0x05;
    q[11] = e.attr;
    q[12] = nt;
    st32(q + 14, e.ctime);
    st16(q + 18, WORD(e.mtime >> 16));
    st16(q + 20, fs->fs_type == FS_FAT32 ? WORD(e.sclust >> 16) : 0);
    st32(q + 22, e.mtime);
    st16(q + 26, WORD(e.sclust));
    st32(q + 28, (e.attr & AM_DIR) ? 0 : DWORD(e.size));
    DWORD idx;
    if ((r = find_free_run(fs, d, ne, idx)) != FR_OK) return r;
    if ((r = write_entries(fs, d, idx, set, ne)) != FR_OK) return r;
    e.first = idx;
    e.idx = idx + nl;
    e.nent = BYTE(ne);
    memcpy(e.sfn, sfn, 11);
  }
  return FR_OK;
}

FRESULT dir_remove(FATFS* fs, const FFOBJID& d, DWORD first, UINT n) {
  DirPos p;
  FRESULT r;
  for (UINT k = 0; k < n; k++) {
    BYTE* q = dir_entry(fs, d, p, first + k, true, r);
    if (!q) return r;
    q[0] = is_exfat(fs) ? BYTE(q[0] & 0x7F) : 0xE5;
  }
  return FR_OK;
}

// Writes the object's start, size and attributes into its directory entry.
FRESULT update_entry(FATFS* fs, const FFOBJID& o, bool touch) {
  if (o.c_ofs == kNone) return FR_OK;
  FFOBJID d = container_of(o);
  FRESULT r;
  DWORD tm = touch ? get_fattime() : 0;
  if (!is_exfat(fs)) {
    DirPos p;
    BYTE* q = dir_entry(fs, d, p, o.c_ofs, true, r);
    if (!q) return r;
    if (!(o.attr & AM_DIR)) {
      q[11] = BYTE(o.attr | AM_ARC);
      st32(q + 28, DWORD(o.objsize));
    }
    st16(q + 20, fs->fs_type == FS_FAT32 ? WORD(o.sclust >> 16) : 0);
    st16(q + 26, WORD(o.sclust));
    if (touch) {
      st32(q + 22, tm);
      st16(q + 18, WORD(tm >> 16));
    }
    return FR_OK;
  }
  BYTE set[19 * 32];
  if ((r = read_entries(fs, d, o.c_ofs, set, 2)) != FR_OK) return r;
  UINT n = set[1] + 1u;
  if (set[0] != 0x85 || n < 3 || n > 19 || set[32] != 0xC0) return FR_INT_ERR;
  if ((r = read_entries(fs, d, o.c_ofs, set, n)) != FR_OK) return r;
  if (!(o.attr & AM_DIR)) st16(set + 4, WORD(o.attr | AM_ARC));
  if (touch) {
    st32(set + 12, tm);
    st32(set + 16, tm);
    set[21] = 0;
    set[23] = 0;
  }
  BYTE* s = set + 32;
  s[1] = BYTE(0x01 | (o.stat & kNoChain));
  st64(s + 8, o.vdl);
  st32(s + 20, o.sclust);
  st64(s + 24, o.objsize);
  set_checksum(set, n);
  return write_entries(fs, d, o.c_ofs, set, n);
}

// ---- volumes ----

void drop_upcase(FATFS* fs) {
  free(fs->upcase);
  fs->upcase = nullptr;
  fs->n_upcase = 0;
}

// Reads the exFAT up-case table (size bytes from cluster clust, compressed
// or not; contiguous, as other systems read it too) into fs->upcase. A
// table that is missing, fails its checksum or changes more letters than
// any real one leaves the built-in map; only a disk error is an error.
FRESULT load_upcase(FATFS* fs, DWORD clust, QWORD size, DWORD checksum) {
  constexpr UINT kMaxPairs = 4096;  // tables in use change about 900 letters
  if (size < 2 || size > 2 * 0x10000 || clust < 2 || clust >= fs->n_fatent) return FR_OK;
  if (clust + (size - 1) / cluster_bytes(fs) >= fs->n_fatent) return FR_OK;
  const LBA_t first = clust2sect(fs, clust);
  UINT pairs = 0, n = 0;
  for (int pass = 0; pass < 2; pass++) {
    DWORD sum = 0, idx = 0;
    n = 0;
    bool skip = false;
    for (QWORD done = 0; done < size;) {
      FRESULT r;
      const BYTE* p = cache_get(fs, first + LBA_t(done / FF_MAX_SS), 0, r);
      if (!p) return r;
      UINT len = size - done < FF_MAX_SS ? UINT(size - done) : FF_MAX_SS;
      for (UINT i = 0; i < len; i++) sum = sum32(sum, p[i]);
      for (UINT i = 0; i + 1 < len; i += 2) {
        WCHAR v = ld16(p + i);
        if (skip) {
          idx += v;  // a run of letters that stay as they are
          skip = false;
        } else if (v == 0xFFFF) {
          skip = true;
        } else {
          if (idx < 0x10000 && v != idx) {
            if (pass && n < pairs) fs->upcase[n] = idx << 16 | v;
            n++;
          }
          idx++;
        }
      }
      done += len;
    }
    if (pass == 0) {
      if (sum != checksum || n > kMaxPairs) return FR_OK;
      pairs = n;
      fs->upcase = static_cast<DWORD*>(malloc((pairs ? pairs : 1) * sizeof(DWORD)));
      if (!fs->upcase) return FR_OK;
    }
  }
  fs->n_upcase = n < pairs ? n : pairs;  // sorted: the table is in letter order
  return FR_OK;
}

FRESULT locate_partition(BYTE pdrv, BYTE pt, BYTE* buf, LBA_t& base) {
  if (disk_read(pdrv, buf, 0, 1) != RES_OK) return FR_DISK_ERR;
  BootKind k = boot_kind(buf);
  if (pt == 0) {
    if (k == BootFat || k == BootExfat) {
      base = 0;
      return FR_OK;
    }
    if (k != BootOther) return FR_NO_FILESYSTEM;
    for (int i = 0; i < 4; i++) {
      const BYTE* e = buf + 446 + 16 * i;
      if (e[4] && ld32(e + 8)) {
        base = ld32(e + 8);
        return FR_OK;
      }
    }
    return FR_NO_FILESYSTEM;
  }
  if (k != BootOther || pt > 4) return FR_NO_FILESYSTEM;
  const BYTE* e = buf + 446 + 16 * (pt - 1);
  if (!e[4] || !ld32(e + 8)) return FR_NO_FILESYSTEM;
  base = ld32(e + 8);
  return FR_OK;
}

FRESULT mount_volume(FATFS* fs, bool write) {
  if (fs->fs_type) {
    DSTATUS st = disk_status(fs->pdrv);
    if (!(st & STA_NOINIT)) {
      if (write && (st & STA_PROTECT)) return FR_WRITE_PROTECTED;
      return FR_OK;
    }
  }
  fs->fs_type = 0;
  cache_drop(fs);
  drop_upcase(fs);
  fs->pdrv = VolToPart[fs->ldrv].pd;
  DSTATUS st = disk_initialize(fs->pdrv);
  if (st & STA_NOINIT) return FR_NOT_READY;
  if (write && (st & STA_PROTECT)) return FR_WRITE_PROTECTED;
  WORD ss = FF_MAX_SS;
  if (disk_ioctl(fs->pdrv, GET_SECTOR_SIZE, &ss) == RES_OK && ss != FF_MAX_SS) return FR_NO_FILESYSTEM;
  BYTE* b = fs->c_buf[0];
  LBA_t base;
  FRESULT r = locate_partition(fs->pdrv, VolToPart[fs->ldrv].pt, b, base);
  if (r != FR_OK) return r;
  if (dread(fs, b, base, 1) != FR_OK) return FR_DISK_ERR;
  BootKind k = boot_kind(b);
  fs->volbase = base;
  fs->free_clst = kNone;
  fs->last_clst = 1;
  fs->fsi_flag = 0;
  fs->fsi_state = FsiNone;
  if (k == BootExfat) {
    if (b[108] != 9 || b[109] > 15 || b[110] != 1) return FR_NO_FILESYSTEM;
    fs->csize = WORD(1u << b[109]);
    fs->csize_shift = b[109];
    fs->n_fats = 1;
    fs->fatbase = base + ld32(b + 80);
    fs->fsize = ld32(b + 84);
    fs->database = base + ld32(b + 88);
    DWORD ncl = ld32(b + 92);
    if (ncl == 0 || ncl > 0x7FFFFFFD || fs->fsize < (QWORD(ncl) + 2) * 4 / FF_MAX_SS) return FR_NO_FILESYSTEM;
    fs->n_fatent = ncl + 2;
    fs->dirbase = ld32(b + 96);
    fs->n_rootdir = 0;
    fs->fs_type = FS_EXFAT;  // needed by the directory walk below
    FFOBJID root = root_obj(fs);
    DirPos p;
    fs->bitmap_clst = 0;
    DWORD up_clst = 0, up_sum = 0;
    QWORD up_size = 0;
    for (DWORD i = 0; !fs->bitmap_clst || !up_clst; i++) {
      const BYTE* q = dir_entry(fs, root, p, i, false, r);
      if (!q || q[0] == 0) break;
      if (q[0] == 0x81 && !(q[1] & 1) && !fs->bitmap_clst) {
        fs->bitmap_clst = ld32(q + 20);
        if (ld64(q + 24) < (QWORD(ncl) + 7) / 8) fs->bitmap_clst = 1;  // too short: refused below
      } else if (q[0] == 0x82 && !up_clst) {
        up_sum = ld32(q + 4);
        up_clst = ld32(q + 20);
        up_size = ld64(q + 24);
      }
    }
    if (fs->bitmap_clst < 2 || fs->bitmap_clst >= fs->n_fatent) {
      fs->fs_type = 0;
      cache_drop(fs);
      return r == FR_DISK_ERR ? r : FR_NO_FILESYSTEM;
    }
    fs->bitbase = clust2sect(fs, fs->bitmap_clst);
    if ((r = load_upcase(fs, up_clst, up_size, up_sum)) != FR_OK) {
      fs->fs_type = 0;
      cache_drop(fs);
      return r;
    }
  } else if (k == BootFat) {
    DWORD spc = b[13], rsvd = ld16(b + 14), nf = b[16], nroot = ld16(b + 17);
    DWORD tot = ld16(b + 19) ? ld16(b + 19) : ld32(b + 32);
    DWORD fsz16 = ld16(b + 22);
    DWORD fsz = fsz16 ? fsz16 : ld32(b + 36);
    if (!spc || (spc & (spc - 1)) || !rsvd || !nf || nf > 2 || !fsz) return FR_NO_FILESYSTEM;
    DWORD rootsecs = (nroot * 32 + FF_MAX_SS - 1) / FF_MAX_SS;
    QWORD sys = QWORD(rsvd) + QWORD(fsz) * nf + rootsecs;
    if (tot <= sys) return FR_NO_FILESYSTEM;
    DWORD ncl = DWORD((tot - sys) / spc);
    if (!ncl) return FR_NO_FILESYSTEM;
    BYTE type = fsz16 == 0 ? FS_FAT32 : ncl <= 4084 ? FS_FAT12 : FS_FAT16;
    if (type == FS_FAT32 && nroot) return FR_NO_FILESYSTEM;
    if (type != FS_FAT32 && !nroot) return FR_NO_FILESYSTEM;
    QWORD need = type == FS_FAT12 ? (QWORD(ncl) + 2) * 3 / 2 + 1 : (QWORD(ncl) + 2) * (type == FS_FAT16 ? 2 : 4);
    if (QWORD(fsz) * FF_MAX_SS < need) return FR_NO_FILESYSTEM;
    fs->csize = WORD(spc);
    fs->n_fats = BYTE(nf);
    fs->n_rootdir = WORD(nroot);
    fs->n_fatent = ncl + 2;
    fs->fsize = fsz;
    fs->fatbase = base + rsvd;
    fs->database = base + sys;
    if (type == FS_FAT32) {
      fs->dirbase = ld32(b + 44);
      if (fs->dirbase < 2 || fs->dirbase >= fs->n_fatent) return FR_NO_FILESYSTEM;
      if (ld16(b + 48) == 1) {
        BYTE* f = fs->c_buf[1];
        if (dread(fs, f, base + 1, 1) == FR_OK && ld32(f) == 0x41615252 && ld32(f + 484) == 0x61417272) {
          DWORD nx = ld32(f + 492);
          if (nx >= 2 && nx < fs->n_fatent) fs->last_clst = nx;
          // The card's count is kept: it is marked unknown before any FAT
          // change reaches the card and rewritten once the change is whole,
          // so a count found here is true.
          DWORD nf_ = ld32(f + 488);
          fs->fsi_state = nf_ == kNone ? FsiUnknown : FsiCount;
          if (nf_ <= fs->n_fatent - 2) fs->free_clst = nf_;
        }
      }
    } else {
      fs->dirbase = base + rsvd + fsz * nf;
    }
    fs->fs_type = type;
  } else {
    return FR_NO_FILESYSTEM;
  }
  fs->id = ++mount_id;
  cache_drop(fs);
  return FR_OK;
}

FRESULT find_volume(const TCHAR** path, FATFS** rfs, bool write) {
  int vol = parse_drive(path);
  if (vol < 0) return FR_INVALID_DRIVE;
  FATFS* fs = volumes[vol];
  if (!fs) return FR_NOT_ENABLED;
  *rfs = fs;
  return mount_volume(fs, write);
}

FRESULT validate(const FFOBJID* o, FATFS** rfs) {
  if (!o || !o->fs || !o->fs->fs_type || o->id != o->fs->id) return FR_INVALID_OBJECT;
  if (disk_status(o->fs->pdrv) & STA_NOINIT) return FR_NOT_READY;
  *rfs = o->fs;
  return FR_OK;
}

// Result of walking a path: the directory holding the last segment, its
// entry when it exists, and the segment's name.
struct Walk {
  FFOBJID dir;
  bool root;
  Ent e;
  UINT slen;
  WCHAR seg[256];
};

FRESULT follow_path(FATFS* fs, const TCHAR* path, Walk& w, DWORD watch = 0, bool* watched = nullptr) {
  w.dir = root_obj(fs);
  w.root = false;
  while (*path == '/' || *path == '\\') path++;
  if (!*path) {
    w.root = true;
    return FR_OK;
  }
  for (;;) {
    FRESULT r = parse_segment(path, w.seg, w.slen);
    if (r != FR_OK) return r;
    bool last = !*path;
    r = dir_find(fs, w.dir, w.seg, w.slen, w.e);
    if (r == FR_NO_FILE) return last ? FR_NO_FILE : FR_NO_PATH;
    if (r != FR_OK) return r;
    if (last) return FR_OK;
    if (!(w.e.attr & AM_DIR)) return FR_NO_PATH;
    w.dir = obj_of(w.dir, w.e);
    if (watch && watched && w.dir.sclust == watch) *watched = true;
  }
}

void fill_info(FATFS* fs, const Ent& e, FILINFO* fno) {
  fno->fsize = (e.attr & AM_DIR) ? 0 : e.size;
  fno->fattrib = BYTE(e.attr & 0x3F);
  fno->fdate = WORD(e.mtime >> 16);
  fno->ftime = WORD(e.mtime);
  fno->altname[0] = 0;
  if (!is_exfat(fs)) {
    WCHAR s[13];
    UINT n = sfn_display(e.sfn, e.lfn ? 0 : e.ntres, s);
    to_utf8(s, n, fno->altname, sizeof fno->altname);
    if (!to_utf8(e.name, e.nlen, fno->fname, sizeof fno->fname)) memcpy(fno->fname, fno->altname, sizeof fno->altname);
  } else if (!to_utf8(e.name, e.nlen, fno->fname, sizeof fno->fname)) {
    fno->fname[0] = '?';
    fno->fname[1] = 0;
  }
}

// ---- file data ----

// Cluster number of cluster index ci of the file, allocating on the way
// when alloc. fp->clust/cidx follow the walk, also when it stops early.
FRESULT file_clust(FIL* fp, DWORD ci, bool alloc, DWORD& out) {
  FATFS* fs = fp->obj.fs;
  FRESULT r;
  if (alloc && (fp->obj.stat & kNoChain)) {
    if ((r = make_chain(fs, fp->obj)) != FR_OK) return r;
    fp->flag |= kFileModified;
  }
  if (!fp->clust || fp->cidx > ci) {
    if (!fp->obj.sclust) {
      if (!alloc) return FR_INT_ERR;
      DWORD c;
      if ((r = alloc_clust(fs, 0, c)) != FR_OK) return r;
      fp->obj.sclust = c;
      fp->flag |= kFileModified;
    }
    fp->clust = fp->obj.sclust;
    fp->cidx = 0;
  }
  while (fp->cidx < ci) {
    DWORD nx;
    if ((r = next_clust(fs, fp->obj, fp->clust, nx)) != FR_OK) return r;
    if (!nx) {
      if (!alloc) return FR_INT_ERR;
      if ((r = alloc_clust(fs, fp->clust, nx)) != FR_OK) return r;
    }
    fp->clust = nx;
    fp->cidx++;
  }
  out = fp->clust;
  return FR_OK;
}

// How many sectors, up to `want`, can move in one transfer from cluster `c`
// (entered `off` bytes in): the rest of that cluster plus the clusters that
// follow it on disk. Extends the file's chain when `alloc` is set.
UINT contiguous_sectors(FIL* fp, DWORD c, DWORD off, UINT want, bool alloc) {
  FATFS* fs = fp->obj.fs;
  UINT ns = fs->csize - off / FF_MAX_SS;
  if (ns > want) ns = want;
  DWORD last = c;
  while (ns < want) {
    DWORD nc;
    if (file_clust(fp, fp->cidx + 1, alloc, nc) != FR_OK || nc != last + 1) break;
    last = nc;
    ns += want - ns < fs->csize ? want - ns : fs->csize;
  }
  return ns;
}

FRESULT flush_buf(FIL* fp) {
  if (fp->flag & kFileDirty) {
    FRESULT r = dwrite(fp->obj.fs, fp->buf, fp->sect, 1);
    if (r != FR_OK) return r;
    fp->flag &= BYTE(~kFileDirty);
  }
  return FR_OK;
}

// Loads sector sect (holding file offset pos) into the file's buffer.
FRESULT load_buf(FIL* fp, LBA_t sect, FSIZE_t pos) {
  if (fp->sect == sect) return FR_OK;
  FRESULT r = flush_buf(fp);
  if (r != FR_OK) return r;
  FSIZE_t start = pos - pos % FF_MAX_SS;
  FSIZE_t valid = is_exfat(fp->obj.fs) ? fp->obj.vdl : fp->obj.objsize;
  if (start >= valid) {
    memset(fp->buf, 0, FF_MAX_SS);
  } else if ((r = dread(fp->obj.fs, fp->buf, sect, 1)) != FR_OK) {
    fp->sect = 0;
    return r;
  }
  fp->sect = sect;
  return FR_OK;
}

FRESULT write_core(FIL* fp, const BYTE* src, UINT btw, UINT* bw) {
  FATFS* fs = fp->obj.fs;
  DWORD csz = cluster_bytes(fs);
  while (btw) {
    DWORD ci = DWORD(fp->fptr / csz);
    DWORD off = DWORD(fp->fptr % csz);
    DWORD c;
    FRESULT r = file_clust(fp, ci, true, c);
    if (r != FR_OK) return r;
    LBA_t sect = clust2sect(fs, c) + off / FF_MAX_SS;
    UINT soff = UINT(fp->fptr % FF_MAX_SS);
    UINT n;
    if (soff == 0 && btw >= FF_MAX_SS) {
      UINT ns = contiguous_sectors(fp, c, off, btw / FF_MAX_SS, true);
      if (fp->sect >= sect && fp->sect < sect + ns) {
        fp->sect = 0;
        fp->flag &= BYTE(~kFileDirty);
      }
      if ((r = dwrite(fs, src, sect, ns)) != FR_OK) return r;
      n = ns * FF_MAX_SS;
    } else {
      if ((r = load_buf(fp, sect, fp->fptr)) != FR_OK) return r;
      n = FF_MAX_SS - soff;
      if (n > btw) n = btw;
      memcpy(fp->buf + soff, src, n);
      fp->flag |= kFileDirty;
    }
    fp->fptr += n;
    src += n;
    btw -= n;
    *bw += n;
    if (fp->fptr > fp->obj.objsize) fp->obj.objsize = fp->fptr;
    if (fp->fptr > fp->obj.vdl) fp->obj.vdl = fp->fptr;
    fp->flag |= kFileModified;
  }
  return FR_OK;
}

FRESULT file_sync(FIL* fp) {
  FATFS* fs = fp->obj.fs;
  FRESULT r = flush_buf(fp);
  if (r != FR_OK) return r;
  if (fp->flag & kFileModified) {
    if ((r = cache_flush(fs, SlotDirtyAlloc)) != FR_OK) return r;
    if ((r = update_entry(fs, fp->obj, true)) != FR_OK) return r;
    fp->flag &= BYTE(~kFileModified);
  }
  return sync_fs(fs);
}

}  // namespace

// ---- shared helpers ----

WCHAR wupper(WCHAR c) {
  if (c < 0x61) return c;
  if (c <= 0x7A) return WCHAR(c - 0x20);
  if (c < 0xB5) return c;
  if (c == 0xB5) return 0x39C;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return WCHAR(c - 0x20);
  if (c == 0xFF) return 0x178;
  if (c >= 0x100 && c <= 0x17F) {
    if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177))
      return (c & 1) ? WCHAR(c - 1) : c;
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c : WCHAR(c - 1);
    return c;
  }
  if (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) return WCHAR(c - 0x20);
  if (c == 0x3C2) return 0x3A3;
  if (c == 0x3AC) return 0x386;
  if (c >= 0x3AD && c <= 0x3AF) return WCHAR(c - 0x25);
  if (c == 0x3CC) return 0x38C;
  if (c == 0x3CD || c == 0x3CE) return WCHAR(c - 0x3F);
  if (c >= 0x430 && c <= 0x44F) return WCHAR(c - 0x20);
  if (c >= 0x450 && c <= 0x45F) return WCHAR(c - 0x50);
  if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F))
    return (c & 1) ? WCHAR(c - 1) : c;
  if (c >= 0x561 && c <= 0x586) return WCHAR(c - 0x30);
  if (c >= 0x1E00 && c <= 0x1EFF && c != 0x1E9B && (c < 0x1E96 || c > 0x1E9F)) return (c & 1) ? WCHAR(c - 1) : c;
  if (c >= 0x2170 && c <= 0x217F) return WCHAR(c - 0x10);
  if (c >= 0x24D0 && c <= 0x24E9) return WCHAR(c - 0x1A);
  if (c >= 0xFF41 && c <= 0xFF5A) return WCHAR(c - 0x20);
  return c;
}

int parse_drive(const TCHAR** path) {
  const TCHAR* p = *path;
  if (!p) return -1;
  const TCHAR* q = p;
  while (*q && *q != ':' && *q != '/' && *q != '\\') q++;
  if (*q != ':') return 0;
  if (q == p) return -1;
  int v = 0;
  for (const TCHAR* s = p; s < q; s++) {
    if (*s < '0' || *s > '9') return -1;
    v = v * 10 + (*s - '0');
    if (v >= FF_VOLUMES) return -1;
  }
  *path = q + 1;
  return v;
}

void forget_volume(int vol) {
  if (vol < 0 || vol >= FF_VOLUMES || !volumes[vol]) return;
  volumes[vol]->fs_type = 0;
  cache_drop(volumes[vol]);
  drop_upcase(volumes[vol]);
}

void forget_drive(BYTE pdrv) {
  for (int v = 0; v < FF_VOLUMES; v++)
    if (VolToPart[v].pd == pdrv) forget_volume(v);
}

BootKind boot_kind(const BYTE* b) {
  if (ld16(b + 510) != 0xAA55) return BootInvalid;
  if (!memcmp(b + 3, "EXFAT   ", 8)) return BootExfat;
  if ((b[0] == 0xEB || b[0] == 0xE9 || b[0] == 0xE8) && ld16(b + 11) == FF_MAX_SS && b[13] && !(b[13] & (b[13] - 1)) &&
      ld16(b + 14) && (b[16] == 1 || b[16] == 2))
    return BootFat;
  return BootOther;
}

}  // namespace ff

using namespace ff;

// ---- public calls ----

extern "C" FRESULT f_mount(FATFS* fs, const TCHAR* path, BYTE opt) {
  const TCHAR* p = path ? path : "";
  int vol = parse_drive(&p);
  if (vol < 0) return FR_INVALID_DRIVE;
  if (FATFS* cur = volumes[vol]) {
    if (cur->fs_type && cache_flush(cur, SlotDirtyAlloc) == FR_OK) cache_flush(cur, SlotDirtyDir);
    cur->fs_type = 0;
    cache_drop(cur);
    drop_upcase(cur);
  }
  volumes[vol] = fs;
  if (!fs) return FR_OK;
  fs->fs_type = 0;
  fs->ldrv = BYTE(vol);
  fs->upcase = nullptr;  // a new object: nothing of it is ours to free
  fs->n_upcase = 0;
  cache_drop(fs);
  return opt == 1 ? mount_volume(fs, false) : FR_OK;
}

extern "C" FRESULT f_open(FIL* fp, const TCHAR* path, BYTE mode) {
  if (!fp) return FR_INVALID_OBJECT;
  fp->obj.fs = nullptr;
  mode &= FA_READ | FA_WRITE | FA_CREATE_ALWAYS | FA_OPEN_ALWAYS | FA_CREATE_NEW | kAppendBit;
  FATFS* fs;
  FRESULT r = find_volume(&path, &fs, (mode & ~FA_READ) != 0);
  if (r != FR_OK) return r;
  Walk w;
  r = follow_path(fs, path, w);
  if (r == FR_OK && w.root) r = FR_INVALID_NAME;
  FFOBJID o{};
  if (mode & (FA_CREATE_ALWAYS | FA_OPEN_ALWAYS | FA_CREATE_NEW)) {
    if (r == FR_NO_FILE) {
      Ent& e = w.e;
      e.attr = AM_ARC;
      e.stat = 0;
      e.sclust = 0;
      e.size = e.vdl = 0;
      e.mtime = e.ctime = get_fattime();
      r = dir_register(fs, w.dir, w.seg, w.slen, e);
      if (r == FR_OK) r = sync_fs(fs);
      if (r != FR_OK) return r;
      o = obj_of(w.dir, e);
    } else if (r == FR_OK) {
      if (w.e.attr & (AM_RDO | AM_DIR)) return FR_DENIED;
      if (mode & FA_CREATE_NEW) return FR_EXIST;
      o = obj_of(w.dir, w.e);
      if (mode & FA_CREATE_ALWAYS) {
        FFOBJID old = o;
        o.sclust = 0;
        o.objsize = o.vdl = 0;
        o.stat = 0;
        // The emptied entry reaches the card before the chain is freed, also
        // when freeing a long chain evicts the entry's sector.
        if ((r = update_entry(fs, o, true)) != FR_OK) return r;
        if ((r = sync_fs(fs)) != FR_OK) return r;
        if (old.sclust && (r = remove_chain(fs, old, old.sclust, 0)) != FR_OK) return r;
        if ((r = sync_fs(fs)) != FR_OK) return r;
      }
    } else {
      return r;
    }
  } else {
    if (r != FR_OK) return r;
    if (w.e.attr & AM_DIR) return FR_NO_FILE;
    if ((mode & FA_WRITE) && (w.e.attr & AM_RDO)) return FR_DENIED;
    o = obj_of(w.dir, w.e);
  }
  // A file that claims more than the volume holds is damage: its cluster
  // index would run past every cluster, or wrap.
  if (o.objsize > QWORD(fs->n_fatent - 2) * cluster_bytes(fs)) return FR_INT_ERR;
  fp->obj = o;
  fp->flag = mode & (FA_READ | FA_WRITE);
  fp->err = 0;
  fp->fptr = 0;
  fp->clust = 0;
  fp->cidx = 0;
  fp->sect = 0;
  if (mode & kAppendBit) fp->fptr = fp->obj.objsize;
  return FR_OK;
}

extern "C" FRESULT f_read(FIL* fp, void* buff, UINT btr, UINT* br) {
  FATFS* fs;
  *br = 0;
  FRESULT r = validate(fp ? &fp->obj : nullptr, &fs);
  if (r != FR_OK) return r;
  if (fp->err) return FRESULT(fp->err);
  if (!(fp->flag & FA_READ)) return FR_DENIED;
  FSIZE_t remain = fp->obj.objsize - fp->fptr;
  if (fp->fptr > fp->obj.objsize) remain = 0;
  if (btr > remain) btr = UINT(remain);
  BYTE* dst = static_cast<BYTE*>(buff);
  DWORD csz = cluster_bytes(fs);
  while (btr) {
    UINT n;
    FSIZE_t valid = fp->obj.vdl;
    if (is_exfat(fs) && fp->fptr >= valid) {
      memset(dst, 0, btr);
      n = btr;
    } else {
      UINT lim = btr;
      if (is_exfat(fs) && valid - fp->fptr < lim) lim = UINT(valid - fp->fptr);
      DWORD ci = DWORD(fp->fptr / csz);
      DWORD off = DWORD(fp->fptr % csz);
      DWORD c;
      if ((r = file_clust(fp, ci, false, c)) != FR_OK) break;
      LBA_t sect = clust2sect(fs, c) + off / FF_MAX_SS;
      UINT soff = UINT(fp->fptr % FF_MAX_SS);
      if (soff == 0 && lim >= FF_MAX_SS) {
        UINT ns = contiguous_sectors(fp, c, off, lim / FF_MAX_SS, false);
        if ((r = dread(fs, dst, sect, ns)) != FR_OK) break;
        if ((fp->flag & kFileDirty) && fp->sect >= sect && fp->sect < sect + ns)
          memcpy(dst + (fp->sect - sect) * FF_MAX_SS, fp->buf, FF_MAX_SS);
        n = ns * FF_MAX_SS;
      } else {
        if ((r = load_buf(fp, sect, fp->fptr)) != FR_OK) break;
        n = FF_MAX_SS - soff;
        if (n > lim) n = lim;
        memcpy(dst, fp->buf + soff, n);
      }
    }
    fp->fptr += n;
    dst += n;
    btr -= n;
    *br += n;
  }
  if (r != FR_OK) fp->err = BYTE(r);
  return r;
}

extern "C" FRESULT f_write(FIL* fp, const void* buff, UINT btw, UINT* bw) {
  FATFS* fs;
  *bw = 0;
  FRESULT r = validate(fp ? &fp->obj : nullptr, &fs);
  if (r != FR_OK) return r;
  if (fp->err) return FRESULT(fp->err);
  if (!(fp->flag & FA_WRITE)) return FR_DENIED;
  if (!is_exfat(fs) && fp->fptr + btw > 0xFFFFFFFFull) btw = UINT(0xFFFFFFFFull - fp->fptr);
  if (is_exfat(fs) && fp->fptr > fp->obj.vdl) {
    // The data between the valid length and the write must read as zeros.
    FSIZE_t target = fp->fptr;
    fp->fptr = fp->obj.vdl;
    while (fp->fptr < target && r == FR_OK) {
      FSIZE_t gap = target - fp->fptr;
      UINT k = gap < sizeof zeros ? UINT(gap) : UINT(sizeof zeros), done = 0;
      r = write_core(fp, zeros, k, &done);
    }
    if (r != FR_OK) {
      fp->fptr = target;
      return r;
    }
  }
  r = write_core(fp, static_cast<const BYTE*>(buff), btw, bw);
  if (r != FR_OK && r != FR_DENIED) fp->err = BYTE(r);
  return r;
}

extern "C" FRESULT f_lseek(FIL* fp, FSIZE_t ofs) {
  FATFS* fs;
  FRESULT r = validate(fp ? &fp->obj : nullptr, &fs);
  if (r != FR_OK) return r;
  if (fp->err) return FRESULT(fp->err);
  if (!is_exfat(fs) && ofs > 0xFFFFFFFFull) ofs = 0xFFFFFFFFull;
  if (ofs > fp->obj.objsize) {
    if (!(fp->flag & FA_WRITE)) {
      ofs = fp->obj.objsize;
    } else {
      // Growing by seek allocates the clusters; their contents are not cleared.
      DWORD csz = cluster_bytes(fs);
      DWORD c;
      r = file_clust(fp, DWORD((ofs - 1) / csz), true, c);
      FSIZE_t reach = ofs;
      if (r != FR_OK) {
        FSIZE_t have = fp->clust ? FSIZE_t(fp->cidx + 1) * csz : 0;
        reach = have < ofs ? have : ofs;
        if (reach < fp->obj.objsize) reach = fp->obj.objsize;
      }
      if (fp->obj.vdl == fp->obj.objsize) fp->obj.vdl = reach;
      fp->obj.objsize = reach;
      fp->flag |= kFileModified;
      fp->fptr = reach;
      if (r != FR_OK && r != FR_DENIED) fp->err = BYTE(r);
      return r;
    }
  }
  fp->fptr = ofs;
  return FR_OK;
}

extern "C" FRESULT f_truncate(FIL* fp) {
  FATFS* fs;
  FRESULT r = validate(fp ? &fp->obj : nullptr, &fs);
  if (r != FR_OK) return r;
  if (fp->err) return FRESULT(fp->err);
  if (!(fp->flag & FA_WRITE)) return FR_DENIED;
  if (fp->fptr >= fp->obj.objsize) return FR_OK;
  if ((r = flush_buf(fp)) != FR_OK) return r;
  fp->sect = 0;
  if ((r = make_chain(fs, fp->obj)) != FR_OK) return r;
  // The shorter size reaches the card before any cluster is freed, so the
  // entry never claims clusters that are free.
  FFOBJID cut = fp->obj;
  cut.objsize = fp->fptr;
  if (cut.vdl > fp->fptr) cut.vdl = fp->fptr;
  if (fp->fptr == 0) cut.sclust = 0;
  if ((r = cache_flush(fs, SlotDirtyAlloc)) == FR_OK && (r = update_entry(fs, cut, true)) == FR_OK) r = sync_fs(fs);
  if (r == FR_OK) {
    if (fp->fptr == 0) {
      r = remove_chain(fs, fp->obj, fp->obj.sclust, 0);
    } else {
      DWORD c, nx;
      r = file_clust(fp, DWORD((fp->fptr - 1) / cluster_bytes(fs)), false, c);
      if (r == FR_OK) r = next_clust(fs, fp->obj, c, nx);
      if (r == FR_OK && nx) r = remove_chain(fs, fp->obj, nx, c);
    }
  }
  fp->clust = 0;
  fp->cidx = 0;
  fp->obj = cut;
  fp->flag |= kFileModified;
  if (r != FR_OK) fp->err = BYTE(r);
  return r;
}

extern "C" FRESULT f_sync(FIL* fp) {
  FATFS* fs;
  FRESULT r = validate(fp ? &fp->obj : nullptr, &fs);
  if (r != FR_OK) return r;
  if (fp->err) return FRESULT(fp->err);
  return file_sync(fp);
}

extern "C" FRESULT f_close(FIL* fp) {
  FATFS* fs;
  FRESULT r = validate(fp ? &fp->obj : nullptr, &fs);
  if (r != FR_OK) return r;
  if (fp->err) return FRESULT(fp->err);
  if ((fp->flag & FA_WRITE) && (r = file_sync(fp)) != FR_OK) return r;
  fp->obj.fs = nullptr;
  return FR_OK;
}

extern "C" FRESULT f_opendir(DIR* dp, const TCHAR* path) {
  if (!dp) return FR_INVALID_OBJECT;
  dp->obj.fs = nullptr;
  FATFS* fs;
  FRESULT r = find_volume(&path, &fs, false);
  if (r != FR_OK) return r;
  Walk w;
  r = follow_path(fs, path, w);
  if (r == FR_NO_FILE) return FR_NO_PATH;
  if (r != FR_OK) return r;
  if (w.root) {
    dp->obj = w.dir;
  } else {
    if (!(w.e.attr & AM_DIR)) return FR_NO_PATH;
    dp->obj = obj_of(w.dir, w.e);
  }
  dp->dptr = 0;
  dp->clust = 0;
  dp->cidx = 0;
  dp->mark = 0;
  return FR_OK;
}

extern "C" FRESULT f_closedir(DIR* dp) {
  FATFS* fs;
  FRESULT r = validate(dp ? &dp->obj : nullptr, &fs);
  if (r != FR_OK) return r;
  dp->obj.fs = nullptr;
  return FR_OK;
}

extern "C" FRESULT f_readdir(DIR* dp, FILINFO* fno) {
  FATFS* fs;
  FRESULT r = validate(dp ? &dp->obj : nullptr, &fs);
  if (r != FR_OK) return r;
  if (!fno) {
    dp->dptr = 0;
    dp->clust = 0;
    dp->cidx = 0;
    dp->mark = 0;
    return FR_OK;
  }
  DirPos p{dp->clust, dp->cidx, dp->mark};
  DWORD index = dp->dptr;
  Ent e;
  r = dir_read(fs, dp->obj, p, index, e, false);
  dp->dptr = index;
  dp->clust = p.clust;
  dp->cidx = p.cidx;
  dp->mark = p.mark;
  if (r == FR_NO_FILE) {
    fno->fname[0] = 0;
    fno->altname[0] = 0;
    fno->fsize = 0;
    fno->fattrib = 0;
    return FR_OK;
  }
  if (r != FR_OK) return r;
  fill_info(fs, e, fno);
  return FR_OK;
}

extern "C" FRESULT f_stat(const TCHAR* path, FILINFO* fno) {
  FATFS* fs;
  FRESULT r = find_volume(&path, &fs, false);
  if (r != FR_OK) return r;
  Walk w;
  r = follow_path(fs, path, w);
  if (r != FR_OK) return r;
  if (w.root) return FR_INVALID_NAME;
  if (fno) fill_info(fs, w.e, fno);
  return FR_OK;
}

extern "C" FRESULT f_unlink(const TCHAR* path) {
  FATFS* fs;
  FRESULT r = find_volume(&path, &fs, true);
  if (r != FR_OK) return r;
  Walk w;
  r = follow_path(fs, path, w);
  if (r != FR_OK) return r;
  if (w.root) return FR_INVALID_NAME;
  if (w.e.attr & AM_RDO) return FR_DENIED;
  FFOBJID o = obj_of(w.dir, w.e);
  DWORD first = w.e.first;
  UINT nent = w.e.nent;
  if (w.e.attr & AM_DIR) {
    DirPos p;
    DWORD idx = 0;
    r = dir_read(fs, o, p, idx, w.e, false);
    if (r == FR_OK) return FR_DENIED;
    if (r != FR_NO_FILE) return r;
  }
  if ((r = dir_remove(fs, w.dir, first, nent)) != FR_OK) return r;
  if ((r = cache_flush(fs, SlotDirtyDir)) != FR_OK) return r;
  if (o.sclust && (r = remove_chain(fs, o, o.sclust, 0)) != FR_OK) return r;
  return sync_fs(fs, true);
}

extern "C" FRESULT f_mkdir(const TCHAR* path) {
  FATFS* fs;
  FRESULT r = find_volume(&path, &fs, true);
  if (r != FR_OK) return r;
  Walk w;
  r = follow_path(fs, path, w);
  if (r == FR_OK) return FR_EXIST;
  if (r != FR_NO_FILE) return r;
  DWORD tm = get_fattime();
  DWORD c;
  if ((r = alloc_clust(fs, 0, c)) != FR_OK) return r;
  LBA_t s = clust2sect(fs, c);
  if ((r = write_zeros(fs, s, fs->csize)) != FR_OK) return r;
  if (!is_exfat(fs)) {
    BYTE b[FF_MAX_SS] = {};
    for (int i = 0; i < 2; i++) {
      BYTE* q = b + 32 * i;
      memset(q, ' ', 11);
      q[0] = '.';
      if (i) q[1] = '.';
      q[11] = AM_DIR;
      DWORD cl = i == 0 ? c : (w.dir.sclust == DWORD(fs->dirbase) && fs->fs_type == FS_FAT32) ? 0 : w.dir.sclust;
      st32(q + 14, tm);
      st16(q + 18, WORD(tm >> 16));
      st16(q + 20, fs->fs_type == FS_FAT32 ? WORD(cl >> 16) : 0);
      st32(q + 22, tm);
      st16(q + 26, WORD(cl));
    }
    if ((r = dwrite(fs, b, s, 1)) != FR_OK) return r;
  }
  if ((r = cache_flush(fs, SlotDirtyAlloc)) != FR_OK) return r;
  Ent& e = w.e;
  e.attr = AM_DIR;
  e.stat = 0;
  e.sclust = c;
  e.size = e.vdl = is_exfat(fs) ? cluster_bytes(fs) : 0;
  e.mtime = e.ctime = tm;
  r = dir_register(fs, w.dir, w.seg, w.slen, e);
  if (r != FR_OK) {
    FFOBJID o{};
    o.sclust = c;
    remove_chain(fs, o, c, 0);
    sync_fs(fs);
    return r;
  }
  return sync_fs(fs);
}

extern "C" FRESULT f_rename(const TCHAR* path_old, const TCHAR* path_new) {
  FATFS* fs;
  const TCHAR* pn = path_new;
  int vn = parse_drive(&pn);
  const TCHAR* po = path_old;
  int vo = parse_drive(&po);
  if (vn < 0 || vo < 0) return FR_INVALID_DRIVE;
  if (pn != path_new && vn != vo) return FR_INVALID_DRIVE;
  FRESULT r = find_volume(&path_old, &fs, true);
  if (r != FR_OK) return r;
  Walk* wo = new Walk;
  Walk* wn = new Walk;
  struct Free {
    Walk *a, *b;
    ~Free() {
      delete a;
      delete b;
    }
  } guard{wo, wn};
  r = follow_path(fs, path_old, *wo);
  if (r != FR_OK) return r;
  if (wo->root) return FR_INVALID_NAME;
  bool is_dir = (wo->e.attr & AM_DIR) != 0;
  bool watched = false;
  r = follow_path(fs, pn, *wn, is_dir ? wo->e.sclust : 0, &watched);
  if (r == FR_OK && wn->root) return FR_INVALID_NAME;
  if (r == FR_OK) {
    bool same = wn->dir.sclust == wo->dir.sclust && wn->e.idx == wo->e.idx;
    if (!same) return FR_EXIST;
  } else if (r != FR_NO_FILE) {
    return r;
  }
  if (watched) return FR_INVALID_NAME;
  Ent e = wo->e;
  if (!is_dir) e.attr |= AM_ARC;
  // The old entry leaves the card before the new one reaches it: a cut in
  // between loses the name (its clusters are space a checker reclaims), but
  // never leaves two entries claiming one chain, of which a later removal
  // would free the clusters the other still uses.
  if ((r = dir_remove(fs, wo->dir, wo->e.first, wo->e.nent)) != FR_OK) return r;
  if ((r = cache_flush(fs, SlotDirtyDir)) != FR_OK) return r;
  if ((r = dir_register(fs, wn->dir, wn->seg, wn->slen, e)) != FR_OK) {
    // No room under the new name: the entry goes back under its own.
    Ent back = wo->e;
    if (dir_register(fs, wo->dir, wo->e.name, wo->e.nlen, back) == FR_OK) sync_fs(fs);
    return r;
  }
  if (is_dir && !is_exfat(fs) && wn->dir.sclust != wo->dir.sclust && e.sclust) {
    // The moved folder's ".." names its new parent.
    DirPos p;
    FFOBJID o = obj_of(wn->dir, e);
    BYTE* q = dir_entry(fs, o, p, 1, true, r);
    if (!q) return r;
    if (q[0] == '.' && q[1] == '.') {
      DWORD cl = (fs->fs_type == FS_FAT32 && wn->dir.sclust == DWORD(fs->dirbase)) ? 0 : wn->dir.sclust;
      st16(q + 20, fs->fs_type == FS_FAT32 ? WORD(cl >> 16) : 0);
      st16(q + 26, WORD(cl));
    }
  }
  return sync_fs(fs);
}

extern "C" FRESULT f_getfree(const TCHAR* path, DWORD* nclst, FATFS** fatfs) {
  FATFS* fs;
  FRESULT r = find_volume(&path, &fs, false);
  if (r != FR_OK) return r;
  if (fatfs) *fatfs = fs;
  if (fs->free_clst > fs->n_fatent - 2) {
    DWORD n = 0;
    if (is_exfat(fs)) {
      DWORD bits = fs->n_fatent - 2;
      for (DWORD s = 0; s * FF_MAX_SS * 8 < bits; s++) {
        const BYTE* p = cache_get(fs, fs->bitbase + s, 0, r);
        if (!p) return r;
        for (DWORD i = 0; i < FF_MAX_SS && (s * FF_MAX_SS + i) * 8 < bits; i++) {
          DWORD left = bits - (s * FF_MAX_SS + i) * 8;
          BYTE b = p[i];
          for (DWORD k = 0; k < 8 && k < left; k++)
            if (!(b & (1u << k))) n++;
        }
      }
    } else {
      for (DWORD c = 2; c < fs->n_fatent; c++) {
        DWORD v;
        if ((r = get_fat(fs, c, v)) != FR_OK) return r;
        if (v == 0) n++;
      }
    }
    fs->free_clst = n;
    fs->fsi_flag = 1;
  }
  if (nclst) *nclst = fs->free_clst;
  return FR_OK;
}

extern "C" FRESULT f_getlabel(const TCHAR* path, TCHAR* label, DWORD* vsn) {
  FATFS* fs;
  FRESULT r = find_volume(&path, &fs, false);
  if (r != FR_OK) return r;
  if (label) {
    FFOBJID root = root_obj(fs);
    DirPos p;
    DWORD idx = 0;
    Ent e;
    r = dir_read(fs, root, p, idx, e, true);
    if (r == FR_NO_FILE) {
      label[0] = 0;
    } else if (r != FR_OK) {
      return r;
    } else {
      to_utf8(e.name, e.nlen, label, 34);
    }
  }
  if (vsn) {
    const BYTE* b = cache_get(fs, fs->volbase, 0, r);
    if (!b) return r;
    *vsn = ld32(b + (is_exfat(fs) ? 100 : fs->fs_type == FS_FAT32 ? 67 : 39));
  }
  return FR_OK;
}

extern "C" FRESULT f_setlabel(const TCHAR* label) {
  FATFS* fs;
  FRESULT r = find_volume(&label, &fs, true);
  if (r != FR_OK) return r;
  while (*label == '/' || *label == '\\') label++;
  WCHAR name[256];
  UINT n = 0;
  if (*label) {
    const TCHAR* l = label;
    if ((r = parse_segment(l, name, n)) != FR_OK) return FR_INVALID_NAME;
    if (*l) return FR_INVALID_NAME;
  }
  BYTE ent[32] = {};
  if (is_exfat(fs)) {
    if (n > 11) return FR_INVALID_NAME;
    ent[0] = 0x83;
    ent[1] = BYTE(n);
    for (UINT i = 0; i < n; i++) st16(ent + 2 + 2 * i, name[i]);
  } else {
    if (n > 11) return FR_INVALID_NAME;
    memset(ent, ' ', 11);
    for (UINT i = 0; i < n; i++) {
      WCHAR c = sfn_char_upper(name[i]);
      if (c >= 0x80 || strchr("+,.;=[]", int(c))) return FR_INVALID_NAME;
      ent[i] = BYTE(c);
    }
    ent[11] = 0x08;
    DWORD tm = get_fattime();
    st32(ent + 22, tm);
    st16(ent + 18, WORD(tm >> 16));
  }
  FFOBJID root = root_obj(fs);
  DirPos p;
  DWORD idx = 0;
  Ent e;
  r = dir_read(fs, root, p, idx, e, true);
  if (r != FR_OK && r != FR_NO_FILE) return r;
  bool found = r == FR_OK;
  if (found) {
    if (n == 0 && !is_exfat(fs)) {
      ent[0] = 0xE5;
      memset(ent + 1, 0, 31);
      ent[11] = 0;
    }
    r = write_entries(fs, root, e.idx, ent, 1);
  } else if (n) {
    DWORD at;
    if ((r = find_free_run(fs, root, 1, at)) == FR_OK) r = write_entries(fs, root, at, ent, 1);
  }
  if (r != FR_OK) return r;
  if (!is_exfat(fs)) {
    // Keep the boot sector's copy of the label in step.
    BYTE* b = cache_get(fs, fs->volbase, SlotDirtyDir, r);
    if (!b) return r;
    BYTE* l = b + (fs->fs_type == FS_FAT32 ? 71 : 43);
    const BYTE* text = n ? ent : reinterpret_cast<const BYTE*>("NO NAME    ");
    memcpy(l, text, 11);
    if (fs->fs_type == FS_FAT32) {
      BYTE* bk = cache_get(fs, fs->volbase + 6, SlotDirtyDir, r);
      if (!bk) return r;
      if (boot_kind(bk) == BootFat) memcpy(bk + 71, text, 11);
    }
  }
  return sync_fs(fs);
}

extern "C" FRESULT f_checkpath(const TCHAR* path) {
  if (!path) return FR_INVALID_PARAMETER;
  while (*path == '/' || *path == '\\') path++;
  WCHAR seg[256];
  while (*path) {
    UINT n;
    if (FRESULT r = parse_segment(path, seg, n); r != FR_OK) return r;
  }
  return FR_OK;
}

extern "C" FRESULT f_canonical(const TCHAR* path, TCHAR* out, UINT len) {
  if (!path || !out || len == 0) return FR_INVALID_PARAMETER;
  FATFS* fs;
  FRESULT r = find_volume(&path, &fs, false);
  if (r != FR_OK) return r;
  if (len < 3) return FR_NOT_ENOUGH_CORE;
  out[0] = TCHAR('0' + fs->ldrv);
  out[1] = ':';
  UINT at = 2;
  while (*path == '/' || *path == '\\') path++;
  WCHAR seg[256];
  char text[255 * 3 + 1];
  while (*path) {
    UINT n;
    if ((r = parse_segment(path, seg, n)) != FR_OK) return r;
    for (UINT i = 0; i < n; i++) seg[i] = vol_upper(fs, seg[i]);
    to_utf8(seg, n, text, sizeof text);
    UINT tl = UINT(strlen(text));
    if (at + 1 + tl + 1 > len) return FR_NOT_ENOUGH_CORE;
    out[at++] = '/';
    memcpy(out + at, text, tl);
    at += tl;
  }
  out[at] = 0;
  return FR_OK;
}
