// Making file systems (f_mkfs) and partition tables (f_fdisk).

#include <string.h>

#include "ff_internal.h"
#include "ff_upcase_table.h"

namespace ff {
namespace {

// Lays down empty FAT12, FAT16, FAT32 or exFAT volumes and writes four-entry partition tables.
// f_mkfs checks drive and options, settles the sector range, picks a type and cluster size, hands
// over to write_fat or write_exfat, and only then records the type in the partition table. The
// caller's work buffer serves every step in turn, so whatever one step leaves there is lost in the
// next. Both writers put the main boot sector on the drive last.
constexpr LBA_t kAlignedStart = 2048;  // partitions start on 1 MiB boundaries

struct Disk {
  BYTE pdrv;
  BYTE* buf;  // work buffer
  // Must be at least 1, or zero() would never advance; f_mkfs ensures it by refusing a shorter
  // work buffer.
  UINT nsec;  // its size in sectors

  FRESULT write(const BYTE* b, LBA_t s, UINT n) const {
    return disk_write(pdrv, b, s, n) == RES_OK ? FR_OK : FR_DISK_ERR;
  }
  FRESULT read(BYTE* b, LBA_t s) const { return disk_read(pdrv, b, s, 1) == RES_OK ? FR_OK : FR_DISK_ERR; }
  // Overwrites the whole work buffer, so nothing kept there survives the call. With a 4-sector
  // buffer, n = 10 goes out as 4, 4 and 2 sectors; n = 0 writes nothing.
  FRESULT zero(LBA_t s, QWORD n) const {
    memset(buf, 0, nsec * FF_MAX_SS);
    while (n) {
      UINT k = n < nsec ? UINT(n) : nsec;
      FRESULT r = write(buf, s, k);
      if (r != FR_OK) return r;
      s += k;
      n -= k;
    }
    return FR_OK;
  }
};

bool pow2(DWORD v) { return v && !(v & (v - 1)); }
// Divides rather than masks, so the step need not be a power of two: 24 with step 16 gives 32. A
// step of 0 leaves v as it is.
QWORD align_up(QWORD v, QWORD a) { return a ? (v + a - 1) / a * a : v; }

// Packs a sector number for 255 heads and 63 sectors per track. LBA 2048 is cylinder 0, head 32,
// sector 33, stored as 20 21 00. A cylinder above 1023 does not fit ten bits and gets the fixed
// maximum.
void chs(BYTE* p, LBA_t lba) {
  DWORD cyl = lba / (255 * 63);
  if (cyl > 1023) {
    p[0] = 0xFE;
    p[1] = 0xFF;
    p[2] = 0xFF;
    return;
  }
  DWORD head = (lba / 63) % 255, sec = lba % 63 + 1;
  p[0] = BYTE(head);
  // Sectors count from 1 and take the low six bits; cylinder bits 8 and 9 go into the top two.
  p[1] = BYTE(sec | ((cyl >> 2) & 0xC0));
  p[2] = BYTE(cyl);
}

// The slot i runs from 0 to 3. The size must not be 0, since the end address is that of the last
// sector, start + size - 1.
void put_partition(BYTE* mbr, int i, BYTE type, LBA_t start, LBA_t size) {
  BYTE* e = mbr + 446 + 16 * i;
  memset(e, 0, 16);
  e[4] = type;
  chs(e + 1, start);
  chs(e + 5, start + size - 1);
  st32(e + 8, start);
  st32(e + 12, size);
}

// Emits the compressed up-case table, the recommended one (made at build
// time): a run of letters that map to themselves as 0xFFFF and its length.
template <class F>
void upcase_table(F emit) {
  // write_exfat runs this twice, first to measure and sum, then to write, so both runs must emit
  // the same units.
  for (uint16_t w : kUpcaseTable) emit(WCHAR(w));
}

// Start and size are mixed in so that volumes made at the same clock reading still tend to differ.
DWORD volume_serial(LBA_t base, LBA_t size) { return get_fattime() ^ (base * 2654435761u) ^ (size << 7); }

BYTE partition_type(BYTE fs_type, LBA_t size) {
  switch (fs_type) {
    case FS_FAT12: return 0x01;
    case FS_FAT16: return size < 0x10000 ? 0x04 : 0x06;
    case FS_FAT32: return 0x0C;
    default: return 0x07;
  }
}

struct FatLayout {
  BYTE type;
  DWORD au;  // sectors per cluster
  DWORD rsv;
  // Sectors in one FAT copy, not in all of them.
  DWORD fsz;
  DWORD rootsecs;
  // Data clusters only; the two reserved FAT entries are not counted.
  DWORD ncl;
};

// Lays out a FAT volume of the given type and cluster size; false when the
// cluster count does not suit the type.
bool fat_layout(BYTE type, DWORD au, LBA_t base, LBA_t sz, DWORD nf, DWORD nroot, DWORD align, FatLayout& l) {
  l.type = type;
  l.au = au;
  // FAT32 needs room for the boot sector, the FSInfo sector and their copies at 6 and 7.
  l.rsv = type == FS_FAT32 ? 32 : 1;
  // Exact because f_mkfs rounds nroot up to a multiple of 16: 512 entries take 32 sectors.
  l.rootsecs = type == FS_FAT32 ? 0 : nroot * 32 / FF_MAX_SS;
  l.fsz = 1;
  // FAT size and cluster count depend on each other. FAT16 with 65536 sectors, 4 per cluster, one
  // FAT and 512 root entries: a 1-sector FAT leaves 16375 clusters, which need 64 sectors; with 64
  // there are 16359 clusters, still needing 64, so it settles.
  for (int i = 0; i < 64; i++) {
    QWORD used = QWORD(l.rsv) + QWORD(nf) * l.fsz + l.rootsecs;
    if (used >= sz) return false;
    QWORD ncl = (sz - used) / au;
    // Entries 0 and 1 need space too, hence the + 2. FAT12 entries take 1.5 bytes, and the extra
    // byte covers an odd count.
    QWORD bytes = type == FS_FAT12 ? (ncl + 2) * 3 / 2 + 1 : (ncl + 2) * (type == FS_FAT16 ? 2 : 4);
    DWORD need = DWORD((bytes + FF_MAX_SS - 1) / FF_MAX_SS);
    if (need <= l.fsz) break;
    l.fsz = need;
  }
  if (align > 1) {
    // Start the data area on an erase-block boundary of the drive; the extra
    // reserved sectors only shrink the cluster count, so the FAT still fits.
    QWORD data = QWORD(l.rsv) + QWORD(nf) * l.fsz + l.rootsecs;
    // Alignment counts from the start of the drive, not of the volume: base 2048 and data 97 with
    // align 64 give 2145, so 31 sectors of padding reach 2176.
    QWORD pad = align_up(base + data, align) - (base + data);
    // The reserved count must fit its 16-bit boot field and at least 16 clusters must remain;
    // otherwise the volume is simply left unaligned.
    if (l.rsv + pad <= 0xFFFF && data + pad + QWORD(au) * 16 < sz) l.rsv += DWORD(pad);
  }
  QWORD data = QWORD(l.rsv) + QWORD(nf) * l.fsz + l.rootsecs;
  if (data >= sz) return false;
  QWORD ncl = (sz - data) / au;
  if (ncl > 0x0FFFFFF5) return false;
  l.ncl = DWORD(ncl);
  // Readers tell the FAT type from the cluster count alone, so a count outside the range would be
  // read as another type.
  switch (type) {
    case FS_FAT12: return l.ncl >= 1 && l.ncl <= 4084;
    case FS_FAT16: return l.ncl >= 4085 && l.ncl <= 65524;
    default: return l.ncl >= 65525;
  }
}

FRESULT write_fat(const Disk& d, LBA_t base, LBA_t sz, DWORD nf, DWORD nroot, const FatLayout& l) {
  FRESULT r;
  BYTE* b = d.buf;
  QWORD data = QWORD(l.rsv) + QWORD(nf) * l.fsz + l.rootsecs;
  // Clear the boot sector first so that a half-made volume is not taken for one.
  if ((r = d.zero(base, l.rsv)) != FR_OK) return r;
  if ((r = d.zero(base + l.rsv, QWORD(nf) * l.fsz + l.rootsecs)) != FR_OK) return r;
  // The FAT32 root directory is an ordinary cluster, the first of the data area, and must be zero
  // to read as empty.
  if (l.type == FS_FAT32 && (r = d.zero(base + data, l.au)) != FR_OK) return r;
  for (DWORD i = 0; i < nf; i++) {
    memset(b, 0, FF_MAX_SS);
    if (l.type == FS_FAT12) {
      // Two 12-bit entries fill three bytes, F8 FF FF; the low byte repeats the media byte of the
      // boot sector.
      st32(b, 0x00FFFFF8);
      b[3] = 0;
    } else if (l.type == FS_FAT16) {
      st32(b, 0xFFFFFFF8);
    } else {
      st32(b, 0x0FFFFFF8);
      st32(b + 4, 0x0FFFFFFF);
      // Ends the chain of cluster 2, which holds the root directory.
      st32(b + 8, 0x0FFFFFFF);
    }
    if ((r = d.write(b, base + l.rsv + QWORD(i) * l.fsz, 1)) != FR_OK) return r;
  }
  DWORD vsn = volume_serial(base, sz);
  memset(b, 0, FF_MAX_SS);
  b[0] = 0xEB;
  b[1] = l.type == FS_FAT32 ? 0x58 : 0x3C;
  b[2] = 0x90;
  memcpy(b + 3, "MSWIN4.1", 8);
  st16(b + 11, FF_MAX_SS);
  b[13] = BYTE(l.au);
  st16(b + 14, WORD(l.rsv));
  b[16] = BYTE(nf);
  st16(b + 17, WORD(l.type == FS_FAT32 ? 0 : nroot));
  // Only one of the two total-size fields is set; the other stays 0, which sends readers to the
  // one in use.
  if (sz < 0x10000)
    st16(b + 19, WORD(sz));
  else
    st32(b + 32, sz);
  b[21] = 0xF8;
  st16(b + 24, 63);
  st16(b + 26, 255);
  st32(b + 28, base);
  // FAT32 puts its own fields at offset 36, so the serial, label and type name lie further back
  // than on FAT12 and FAT16.
  if (l.type == FS_FAT32) {
    st32(b + 36, l.fsz);
    st32(b + 44, 2);
    st16(b + 48, 1);
    st16(b + 50, 6);
    b[64] = 0x80;
    b[66] = 0x29;
    st32(b + 67, vsn);
    memcpy(b + 71, "NO NAME    ", 11);
    memcpy(b + 82, "FAT32   ", 8);
  } else {
    st16(b + 22, WORD(l.fsz));
    b[36] = 0x80;
    b[38] = 0x29;
    st32(b + 39, vsn);
    memcpy(b + 43, "NO NAME    ", 11);
    memcpy(b + 54, l.type == FS_FAT12 ? "FAT12   " : "FAT16   ", 8);
  }
  st16(b + 510, 0xAA55);
  if (l.type == FS_FAT32) {
    if ((r = d.write(b, base + 6, 1)) != FR_OK) return r;
    // A separate buffer, because b still holds the boot sector for the final write.
    BYTE fsi[FF_MAX_SS] = {};
    st32(fsi, 0x41615252);
    st32(fsi + 484, 0x61417272);
    // One cluster is taken by the root directory, so the search for free ones starts at 3.
    st32(fsi + 488, l.ncl - 1);
    st32(fsi + 492, 3);
    st32(fsi + 508, 0xAA550000);
    if ((r = d.write(fsi, base + 1, 1)) != FR_OK) return r;
    if ((r = d.write(fsi, base + 7, 1)) != FR_OK) return r;
  }
  return d.write(b, base, 1);
}

FRESULT write_exfat(const Disk& d, LBA_t base, LBA_t sz, DWORD au, DWORD align, BYTE& type_out) {
  FRESULT r;
  BYTE* b = d.buf;
  DWORD al = align > 1 ? align : 1;
  // Two boot regions of 12 sectors come before the FAT.
  DWORD fatoff = DWORD(align_up(24, al));
  if (QWORD(fatoff) >= sz) return FR_MKFS_ABORTED;
  // Ignores the space the FAT itself takes, so the FAT is sized for slightly too many clusters and
  // no repeated fitting is needed.
  QWORD ncl_max = (sz - fatoff) / au;
  DWORD fatlen = DWORD(align_up(((ncl_max + 2) * 4 + FF_MAX_SS - 1) / FF_MAX_SS, al));
  // Both values are powers of two, so a multiple of the larger suits both.
  QWORD heap = align_up(QWORD(fatoff) + fatlen, au > al ? au : al);
  if (heap >= sz) return FR_MKFS_ABORTED;
  QWORD ncl = (sz - heap) / au;
  if (ncl < 16 || ncl > 0x7FFFFFFD) return FR_MKFS_ABORTED;
  DWORD cbytes = au * FF_MAX_SS;
  QWORD bm_bytes = (ncl + 7) / 8;
  DWORD bm_cl = DWORD((bm_bytes + cbytes - 1) / cbytes);
  DWORD up_bytes = 0, up_sum = 0;
  upcase_table([&](WCHAR w) {
    up_sum = sum32(up_sum, BYTE(w));
    up_sum = sum32(up_sum, BYTE(w >> 8));
    up_bytes += 2;
  });
  DWORD up_cl = (up_bytes + cbytes - 1) / cbytes;
  // Clusters are numbered from 2 and the three system items follow each other: a 4-cluster bitmap
  // and a 2-cluster table put the table at 6, the root at 8 and used at 7.
  DWORD up_first = 2 + bm_cl, root = up_first + up_cl;
  DWORD used = bm_cl + up_cl + 1;
  if (used + 2 > ncl) return FR_MKFS_ABORTED;

  // Clear the boot regions first so that a half-made volume is not taken for one.
  if ((r = d.zero(base, 24)) != FR_OK) return r;
  if ((r = d.zero(base + fatoff, fatlen)) != FR_OK) return r;
  // FAT: media entries, then one chain each for bitmap, up-case table, root.
  {
    DWORD chains[3][2] = {{2, bm_cl}, {up_first, up_cl}, {root, 1}};
    // Number of the FAT sector held in b, or kNone before the first. A sector starts from zeros
    // and is not read back, so put() must get clusters in rising order, as these adjoining chains
    // do.
    DWORD lastsec = kNone;
    auto flush = [&]() -> FRESULT { return lastsec == kNone ? FR_OK : d.write(b, base + fatoff + lastsec, 1); };
    auto put = [&](DWORD c, DWORD v) -> FRESULT {
      // A 512-byte sector holds 128 entries: cluster 300 is entry 44 of sector 2.
      DWORD s = c / 128;
      if (s != lastsec) {
        if (FRESULT e = flush(); e != FR_OK) return e;
        memset(b, 0, FF_MAX_SS);
        lastsec = s;
      }
      st32(b + (c % 128) * 4, v);
      return FR_OK;
    };
    if ((r = put(0, 0xFFFFFFF8)) != FR_OK || (r = put(1, 0xFFFFFFFF)) != FR_OK) return r;
    for (auto& ch : chains)
      for (DWORD i = 0; i < ch[1]; i++)
        if ((r = put(ch[0] + i, i + 1 < ch[1] ? ch[0] + i + 1 : 0xFFFFFFFF)) != FR_OK) return r;
    // The last sector is still only in the buffer here.
    if ((r = flush()) != FR_OK) return r;
  }
  LBA_t heap_s = base + heap;
  // Allocation bitmap.
  if ((r = d.zero(heap_s, QWORD(bm_cl) * au)) != FR_OK) return r;
  // Bit 0 stands for cluster 2, and the used clusters are the first ones, so used = 7 gives a
  // first byte of 0x7F.
  for (DWORD bit = 0; bit < used;) {
    memset(b, 0, FF_MAX_SS);
    DWORD s = bit / (FF_MAX_SS * 8);
    for (; bit < used && bit / (FF_MAX_SS * 8) == s; bit++) b[(bit / 8) % FF_MAX_SS] |= BYTE(1u << (bit % 8));
    if ((r = d.write(b, heap_s + s, 1)) != FR_OK) return r;
  }
  // Up-case table.
  {
    LBA_t s = heap_s + QWORD(up_first - 2) * au;
    UINT pos = 0;
    FRESULT er = FR_OK;
    memset(b, 0, FF_MAX_SS);
    upcase_table([&](WCHAR w) {
      st16(b + pos, w);
      pos += 2;
      if (pos == FF_MAX_SS) {
        // The emitter cannot be stopped midway, so the first error is kept and later writes are
        // skipped.
        if (er == FR_OK) er = d.write(b, s++, 1);
        pos = 0;
        memset(b, 0, FF_MAX_SS);
      }
    });
    // Stores the part-filled last sector and moves s past it, so the zeroing below covers just the
    // rest of the table's clusters.
    if (er == FR_OK && pos) er = d.write(b, s++, 1);
    if (er != FR_OK) return er;
    LBA_t end = heap_s + QWORD(up_first - 2 + up_cl) * au;
    if ((r = d.zero(s, end - s)) != FR_OK) return r;
  }
  // Root directory: bitmap and up-case entries.
  {
    LBA_t s = heap_s + QWORD(root - 2) * au;
    if ((r = d.zero(s, au)) != FR_OK) return r;
    memset(b, 0, FF_MAX_SS);
    b[0] = 0x83;  // an empty volume label
    // Entries are 32 bytes long, with first cluster at offset 20 and length at 24, hence 52 and 56
    // here and 84 and 88 for the table.
    b[32] = 0x81;
    st32(b + 52, 2);
    st64(b + 56, bm_bytes);
    b[64] = 0x82;
    st32(b + 68, up_sum);
    st32(b + 84, up_first);
    st64(b + 88, up_bytes);
    if ((r = d.write(b, s, 1)) != FR_OK) return r;
  }
  // Boot region, then its backup.
  DWORD sum = 0;
  for (int copy = 0; copy < 2; copy++) {
    LBA_t s0 = base + (copy ? 12 : 0);
    for (int i = 0; i < 12; i++) {
      memset(b, 0, FF_MAX_SS);
      if (i == 0) {
        b[0] = 0xEB;
        b[1] = 0x76;
        b[2] = 0x90;
        memcpy(b + 3, "EXFAT   ", 8);
        st64(b + 64, base);
        st64(b + 72, sz);
        st32(b + 80, fatoff);
        st32(b + 84, fatlen);
        st32(b + 88, DWORD(heap));
        st32(b + 92, DWORD(ncl));
        st32(b + 96, root);
        st32(b + 100, volume_serial(base, sz));
        st16(b + 104, 0x0100);
        b[108] = 9;
        // Stored as a power of two: 8 sectors per cluster give 3.
        BYTE sh = 0;
        while ((1u << sh) < au) sh++;
        b[109] = sh;
        b[110] = 1;
        b[111] = 0x80;
        b[112] = BYTE(used * 100 / ncl);
        memset(b + 120, 0xF4, 390);
        st16(b + 510, 0xAA55);
      } else if (i <= 8) {
        // Only sectors 1 to 8 carry this signature; 9 and 10 stay zero.
        st32(b + 508, 0xAA550000);
      }
      if (i == 11) {
        // The sum is gathered over sectors 0 to 10 on the first pass, and fills the whole of
        // sector 11 in both copies.
        for (UINT k = 0; k < FF_MAX_SS; k += 4) st32(b + k, sum);
      } else if (copy == 0) {
        // The volume flags and the percentage in use change while the volume is in service, so the
        // checksum leaves them out.
        for (UINT k = 0; k < FF_MAX_SS; k++)
          if (!(i == 0 && (k == 106 || k == 107 || k == 112))) sum = sum32(sum, b[k]);
      }
      if (i != 0 || copy == 1) {
        if ((r = d.write(b, s0 + i, 1)) != FR_OK) return r;
      } else {
        // The main boot sector goes last, once everything it describes is there.
      }
    }
  }
  // Rebuild and write the main boot sector.
  memset(b, 0, FF_MAX_SS);
  // The buffer has since been used for other sectors, so the boot sector comes back from the
  // backup copy.
  if ((r = d.read(b, base + 12)) != FR_OK) return r;
  if ((r = d.write(b, base, 1)) != FR_OK) return r;
  type_out = FS_EXFAT;
  return FR_OK;
}

}  // namespace
}  // namespace ff

using namespace ff;

extern "C" FRESULT f_mkfs(const TCHAR* path, const MKFS_PARM* opt, void* work, UINT len) {
  const TCHAR* p = path ? path : "";
  int vol = parse_drive(&p);
  if (vol < 0) return FR_INVALID_DRIVE;
  if (!work || len < FF_MAX_SS) return FR_NOT_ENOUGH_CORE;
  // Drops cached sectors before the drive changes beneath them; the call near the end drops them
  // again.
  forget_volume(vol);
  BYTE pdrv = VolToPart[vol].pd, part = VolToPart[vol].pt;
  DSTATUS st = disk_initialize(pdrv);
  if (st & STA_NOINIT) return FR_NOT_READY;
  if (st & STA_PROTECT) return FR_WRITE_PROTECTED;
  WORD ss = FF_MAX_SS;
  // A driver that cannot report its sector size is taken to use FF_MAX_SS.
  if (disk_ioctl(pdrv, GET_SECTOR_SIZE, &ss) == RES_OK && ss != FF_MAX_SS) return FR_DISK_ERR;
  DWORD blk = 1;
  if (disk_ioctl(pdrv, GET_BLOCK_SIZE, &blk) != RES_OK || !pow2(blk) || blk > 32768) blk = 1;

  BYTE fmt = opt ? opt->fmt : FM_ANY;
  if (!(fmt & FM_ANY)) return FR_INVALID_PARAMETER;
  DWORD nf = opt && opt->n_fat == 2 ? 2 : 1;
  DWORD align = opt && opt->align ? opt->align : blk;
  // An unusable alignment is dropped without an error, unlike a bad cluster size.
  if (!pow2(align) || align > 32768) align = 1;
  DWORD nroot = opt && opt->n_root ? opt->n_root : 512;
  nroot = DWORD(align_up(nroot, 16));
  if (nroot > 0xFFF0) return FR_INVALID_PARAMETER;
  DWORD au_bytes = opt ? opt->au_size : 0;
  if (au_bytes && (!pow2(au_bytes) || au_bytes < FF_MAX_SS || au_bytes > 0x2000000)) return FR_INVALID_PARAMETER;
  // Stays 0 when the caller leaves the choice of cluster size to the code below.
  DWORD au = au_bytes / FF_MAX_SS;

  Disk d{pdrv, static_cast<BYTE*>(work), len / FF_MAX_SS};
  BYTE* b = d.buf;
  LBA_t base, sz;
  bool new_mbr = false;
  if (part) {
    if (d.read(b, 0) != FR_OK) return FR_DISK_ERR;
    // Sector 0 must hold a partition table, not a volume of its own, and a table has four slots.
    if (boot_kind(b) != BootOther || part > 4) return FR_MKFS_ABORTED;
    const BYTE* e = b + 446 + 16 * (part - 1);
    if (!e[4] || !ld32(e + 8) || !ld32(e + 12)) return FR_MKFS_ABORTED;
    base = ld32(e + 8);
    sz = ld32(e + 12);
  } else {
    LBA_t n = 0;
    if (disk_ioctl(pdrv, GET_SECTOR_COUNT, &n) != RES_OK || n < 128) return FR_DISK_ERR;
    if (fmt & FM_SFD) {
      base = 0;
      sz = n;
    } else {
      base = n >= 0x10000 ? kAlignedStart : 63;
      sz = n - base;
      // The table is written only after the file system, so a failed format leaves the old sector
      // 0 in place.
      new_mbr = true;
    }
  }

  BYTE type = 0;
  FRESULT r;
  // exFAT is taken at once if it is the only type allowed, from 0x4000000 sectors up, or for
  // clusters over 128 sectors, which the FAT branches do not offer.
  bool want_exfat = (fmt & FM_EXFAT) && ((fmt & FM_ANY) == FM_EXFAT || sz >= 0x4000000 || au > 128);
  if (!want_exfat) {
    FatLayout l{};
    bool ok = false;
    if (fmt & FM_FAT) {
      DWORD a = au;
      if (!a) {
        // Small volumes get FAT12 with clusters of up to 4 KiB, others FAT16.
        a = 1;
        // For 20000 sectors a doubles to 8, since 4 * 4084 = 16336 is too few. That leaves under
        // 2500 clusters, so the FAT16 attempt fails and FAT12 is used.
        if (sz <= 0x8000)
          while (QWORD(a) * 4084 < sz) a <<= 1;
        else
          while (QWORD(a) * 32768 < sz) a <<= 1;
      }
      if (a <= 128)
        ok = fat_layout(FS_FAT16, a, base, sz, nf, nroot, align, l) ||
             fat_layout(FS_FAT12, a, base, sz, nf, nroot, align, l);
    }
    if (!ok && (fmt & FM_FAT32)) {
      DWORD a = au;
      if (!a) a = sz <= 0x82000 ? 1 : sz <= 0x1000000 ? 8 : sz <= 0x2000000 ? 16 : sz <= 0x4000000 ? 32 : 64;
      // Smaller clusters raise the count towards the FAT32 minimum. A size set by the caller gets
      // one try only.
      for (; a >= 1 && !ok; a >>= 1) {
        ok = fat_layout(FS_FAT32, a, base, sz, nf, nroot, align, l);
        if (au) break;
      }
    }
    if (ok) {
      if ((r = write_fat(d, base, sz, nf, nroot, l)) != FR_OK) return r;
      type = l.type;
    } else if (!(fmt & FM_EXFAT)) {
      return FR_MKFS_ABORTED;
    } else {
      // No FAT layout fits, but the caller also allows exFAT.
      want_exfat = true;
    }
  }
  if (want_exfat) {
    DWORD a = au ? au : sz < 0x80000 ? 8 : sz < 0x4000000 ? 64 : 256;
    if ((r = write_exfat(d, base, sz, a, align, type)) != FR_OK) return r;
  }

  // Record the file system in the partition table.
  if (part || new_mbr) {
    if (new_mbr) {
      memset(b, 0, FF_MAX_SS);
      put_partition(b, 0, partition_type(type, sz), base, sz);
      st16(b + 510, 0xAA55);
    } else {
      // The writers have reused the buffer, so the table is read again; changing one byte keeps
      // the other partitions and any boot code.
      if (d.read(b, 0) != FR_OK) return FR_DISK_ERR;
      b[446 + 16 * (part - 1) + 4] = partition_type(type, sz);
    }
    if ((r = d.write(b, 0, 1)) != FR_OK) return r;
  }
  forget_volume(vol);
  return disk_ioctl(pdrv, CTRL_SYNC, nullptr) == RES_OK ? FR_OK : FR_DISK_ERR;
}

// work has no length argument and must hold at least one sector.
extern "C" FRESULT f_fdisk(BYTE pdrv, const LBA_t ptbl[], void* work) {
  if (!ptbl || !work) return FR_INVALID_PARAMETER;
  DSTATUS st = disk_initialize(pdrv);
  if (st & STA_NOINIT) return FR_NOT_READY;
  if (st & STA_PROTECT) return FR_WRITE_PROTECTED;
  LBA_t n = 0;
  if (disk_ioctl(pdrv, GET_SECTOR_COUNT, &n) != RES_OK || n < 128) return FR_DISK_ERR;
  forget_drive(pdrv);
  BYTE* b = static_cast<BYTE*>(work);
  memset(b, 0, FF_MAX_SS);
  bool aligned = n >= 0x10000;
  QWORD start = aligned ? kAlignedStart : 63;
  int count = 0;
  // A zero entry ends the list, so a list of fewer than four sizes needs one.
  for (int i = 0; i < 4 && ptbl[i] && start < n; i++) {
    QWORD size = ptbl[i];
    // Up to 100 is a share of the drive in percent; past the end is clipped.
    if (size <= 100) size = size == 100 ? n : QWORD(n) / 100 * size;
    // With n = 1000000 and two entries of 50, the first covers 2048 to 502047, the second starts
    // at 503808 and is cut from 500000 to 496192 sectors.
    if (start + size > n) size = n - start;
    if (!size) break;
    // A nonzero type is needed for f_mkfs to accept the slot later; it then stores the type that
    // matches the file system.
    put_partition(b, i, 0x07, LBA_t(start), LBA_t(size));
    count++;
    start = aligned ? align_up(start + size, kAlignedStart) : start + size;
  }
  // Returns before the write, so the existing table stays on the drive.
  if (!count) return FR_INVALID_PARAMETER;
  st16(b + 510, 0xAA55);
  if (disk_write(pdrv, b, 0, 1) != RES_OK) return FR_DISK_ERR;
  return disk_ioctl(pdrv, CTRL_SYNC, nullptr) == RES_OK ? FR_OK : FR_DISK_ERR;
}
