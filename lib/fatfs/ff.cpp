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

#include "ff_core.h"

PARTITION VolToPart[FF_VOLUMES] = {{0, 1}, {0, 2}};

extern "C" __attribute__((weak)) DWORD get_fattime(void) {
  return DWORD(2026 - 1980) << 25 | DWORD(1) << 21 | DWORD(1) << 16;
}

namespace ff {

FATFS* volumes[FF_VOLUMES];
WORD mount_id;

// ---- disk and cache ----

FRESULT dread(FATFS* fs, BYTE* buf, LBA_t s, UINT n) {
  return disk_read(fs->pdrv, buf, s, n) == RES_OK ? FR_OK : FR_DISK_ERR;
}

namespace {

void cache_invalidate(FATFS* fs, LBA_t s, UINT n) {
  for (int i = 0; i < FF_CACHE_SLOTS; i++)
    if (fs->c_state[i] != SlotEmpty && fs->c_sect[i] >= s && fs->c_sect[i] - s < n) fs->c_state[i] = SlotEmpty;
}

}  // namespace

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

namespace {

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

}  // namespace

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

namespace {

// Writes sector s back now if the cache holds it changed: a change about to
// be made elsewhere must not reach the card before it.
FRESULT write_now(FATFS* fs, LBA_t s) {
  for (int i = 0; i < FF_CACHE_SLOTS; i++)
    if (fs->c_state[i] >= SlotDirtyAlloc && fs->c_sect[i] == s) return slot_write(fs, i);
  return FR_OK;
}

}  // namespace

// Writes back the metadata: allocation first, then directories (or the other
// way round when entries were removed), then the FSInfo hints (once the FAT
// on the card matches them), then a disk sync.
FRESULT sync_fs(FATFS* fs, bool dir_first) {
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

namespace {

DWORD eoc(const FATFS* fs) {
  switch (fs->fs_type) {
    case FS_FAT12: return 0xFFF;
    case FS_FAT16: return 0xFFFF;
    case FS_FAT32: return 0x0FFFFFFF;
    default: return 0xFFFFFFFF;
  }
}

}  // namespace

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

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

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

// ---- volumes ----

void drop_upcase(FATFS* fs) {
  free(fs->upcase);
  fs->upcase = nullptr;
  fs->n_upcase = 0;
}

namespace {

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

}  // namespace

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

FRESULT follow_path(FATFS* fs, const TCHAR* path, Walk& w, DWORD watch, bool* watched) {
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
