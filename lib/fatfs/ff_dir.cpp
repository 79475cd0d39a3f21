// Names (the long and short forms, their case and checks) and directories
// (walking, finding, adding and removing entries, and writing an object's
// entry back) of the file system core.

#include <string.h>

#include "ff_core.h"

namespace ff {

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

namespace {

bool names_equal(const FATFS* fs, const WCHAR* a, UINT na, const WCHAR* b, UINT nb) {
  if (na != nb) return false;
  for (UINT i = 0; i < na; i++)
    if (a[i] != b[i] && vol_upper(fs, a[i]) != vol_upper(fs, b[i])) return false;
  return true;
}

}  // namespace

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

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

// ---- directories ----

namespace {

bool fixed_root(const FATFS* fs, const FFOBJID& d) { return fs->fs_type < FS_FAT32 && d.sclust == 0; }

}  // namespace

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

namespace {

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

}  // namespace

BYTE* dir_entry(FATFS* fs, const FFOBJID& d, DirPos& p, DWORD index, bool write, FRESULT& r) {
  LBA_t s;
  if ((r = dir_sect(fs, d, p, index, s)) != FR_OK) return nullptr;
  BYTE* b = cache_get(fs, s, write ? SlotDirtyDir : 0, r);
  return b ? b + (index % 16) * 32 : nullptr;
}

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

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

}  // namespace ff
