// File data (clusters of a file, its sector buffer, writes and sync) and the
// public calls of the file system core.

#include <stdlib.h>
#include <string.h>

#include "ff_core.h"

namespace ff {

// ---- file data ----

namespace {

// Cluster number of cluster index ci of the file, allocating on the way
// when alloc. fp->clust/cidx follow the walk, also when it stops early.
FRESULT file_clust(FIL* fp, DWORD ci, bool alloc, DWORD& out) {
  // The walk resumes from fp->clust when ci is at or past fp->cidx. A backward move restarts at
  // the first cluster, because the links run forward. Without alloc, running out of clusters is
  // FR_INT_ERR, since callers then ask for indexes that the file's size should cover.
  FATFS* fs = fp->obj.fs;
  FRESULT r;
  // A kNoChain file is taken as one contiguous run. A cluster added to it may lie elsewhere, so
  // its chain is made before the walk can extend it, even if cluster ci turns out to exist
  // already.
  if (alloc && (fp->obj.stat & kNoChain)) {
    if ((r = make_chain(fs, fp->obj)) != FR_OK) return r;
    fp->flag |= kFileModified;
  }
  if (!fp->clust || fp->cidx > ci) {
    // An empty file has no first cluster. The new one is kept in obj.sclust, and kFileModified
    // makes file_sync carry it to the directory entry.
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
      // If this fails, clust and cidx still describe the last cluster reached; f_lseek uses them
      // to work out how far the file could grow.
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
  // Must follow a file_clust call that returned c, because the loop goes on from fp->cidx. With 8
  // sectors per cluster, off 1024 and want 20, it takes the 6 sectors left in c, then 8 and then 6
  // more if the next two clusters are adjacent.
  FATFS* fs = fp->obj.fs;
  UINT ns = fs->csize - off / FF_MAX_SS;
  if (ns > want) ns = want;
  DWORD last = c;
  while (ns < want) {
    DWORD nc;
    // A cluster that is not adjacent ends the run, but the walk already stands on it, which is
    // where the next transfer begins. An error is not passed on: the sectors found so far still
    // move, and the caller's next round asks for that cluster again.
    if (file_clust(fp, fp->cidx + 1, alloc, nc) != FR_OK || nc != last + 1) break;
    last = nc;
    ns += want - ns < fs->csize ? want - ns : fs->csize;
  }
  return ns;
}

FRESULT flush_buf(FIL* fp) {
  // The dirty flag is cleared after a successful write, so a failed one leaves the data in the
  // buffer still marked as unwritten.
  if (fp->flag & kFileDirty) {
    FRESULT r = dwrite(fp->obj.fs, fp->buf, fp->sect, 1);
    if (r != FR_OK) return r;
    fp->flag &= BYTE(~kFileDirty);
  }
  return FR_OK;
}

// Loads sector sect (holding file offset pos) into the file's buffer.
FRESULT load_buf(FIL* fp, LBA_t sect, FSIZE_t pos) {
  // A hit must not read the disk again, as the buffer may hold newer bytes. On a miss, the old
  // sector is flushed before its buffer is reused.
  if (fp->sect == sect) return FR_OK;
  FRESULT r = flush_buf(fp);
  if (r != FR_OK) return r;
  FSIZE_t start = pos - pos % FF_MAX_SS;
  FSIZE_t valid = is_exfat(fp->obj.fs) ? fp->obj.vdl : fp->obj.objsize;
  // A sector that starts at or past the valid data is presented as zeros instead of whatever the
  // disk holds. With 1000 valid bytes, the sector at offset 512 is read and the one at 1024 is
  // cleared.
  if (start >= valid) {
    memset(fp->buf, 0, FF_MAX_SS);
  } else if ((r = dread(fp->obj.fs, fp->buf, sect, 1)) != FR_OK) {
    // The failed read may have spoilt the buffer, so sect goes back to 0, which stands for no
    // sector loaded.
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
    // Each round moves either a run of whole sectors straight from src or a partial sector through
    // the buffer. With 4096-byte clusters, 3000 bytes at offset 5000 become 120 bytes through the
    // buffer, 5 sectors directly if they are contiguous, and 320 bytes through the buffer.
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
      // The run replaces the buffered sector completely. Keeping the buffer would let a later
      // flush put old bytes over the new ones, so it is dropped even when dirty.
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
    // Position, count and lengths advance after every piece, so an error part way leaves *bw and
    // the file size in step with the bytes already taken.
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
  // The order matters: file data first, then the allocation sectors, then the directory entry. The
  // entry therefore does not reach the disk ahead of the clusters it refers to. kFileModified is
  // cleared after the entry is updated, so a failure before that leaves the work for the next
  // sync.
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

}  // namespace ff

using namespace ff;

// ---- public calls ----

extern "C" FRESULT f_mount(FATFS* fs, const TCHAR* path, BYTE opt) {
  const TCHAR* p = path ? path : "";
  int vol = parse_drive(&p);
  if (vol < 0) return FR_INVALID_DRIVE;
  // Mounting the same object again passes through here first as cur: its pending sectors are
  // written and its table is released before the fields are reset below.
  if (FATFS* cur = volumes[vol]) {
    // Allocation sectors go out before directory sectors, and the latter are skipped if the former
    // fail. An error does not stop the replacement of the volume.
    if (cur->fs_type && cache_flush(cur, SlotDirtyAlloc) == FR_OK) cache_flush(cur, SlotDirtyDir);
    cur->fs_type = 0;
    cache_drop(cur);
    drop_upcase(cur);
  }
  volumes[vol] = fs;
  // A null fs ends here, which is how a volume is unregistered.
  if (!fs) return FR_OK;
  fs->fs_type = 0;
  fs->ldrv = BYTE(vol);
  fs->upcase = nullptr;  // a new object: nothing of it is ours to free
  fs->n_upcase = 0;
  cache_drop(fs);
  // With opt 1 the volume is mounted now and the result returned. With other values fs_type stays
  // 0 and FR_OK says nothing about the disk.
  return opt == 1 ? mount_volume(fs, false) : FR_OK;
}

extern "C" FRESULT f_open(FIL* fp, const TCHAR* path, BYTE mode) {
  if (!fp) return FR_INVALID_OBJECT;
  // The handle is detached first, so an open that fails leaves it without a volume; obj is filled
  // in after the last check has passed.
  fp->obj.fs = nullptr;
  mode &= FA_READ | FA_WRITE | FA_CREATE_ALWAYS | FA_OPEN_ALWAYS | FA_CREATE_NEW | kAppendBit;
  FATFS* fs;
  // A bit other than FA_READ, including the create and append bits, asks for the volume with write
  // access.
  FRESULT r = find_volume(&path, &fs, (mode & ~FA_READ) != 0);
  if (r != FR_OK) return r;
  Walk w;
  r = follow_path(fs, path, w);
  if (r == FR_OK && w.root) r = FR_INVALID_NAME;
  FFOBJID o{};
  if (mode & (FA_CREATE_ALWAYS | FA_OPEN_ALWAYS | FA_CREATE_NEW)) {
    if (r == FR_NO_FILE) {
      // With FR_NO_FILE the walk has still found the parent directory and the last segment. Its
      // unused entry is filled with the new file's properties: no cluster and zero length until
      // the first write.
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
      // An existing directory or read-only file is refused before FA_CREATE_NEW is looked at, so
      // the caller gets FR_DENIED rather than FR_EXIST.
      if (w.e.attr & (AM_RDO | AM_DIR)) return FR_DENIED;
      if (mode & FA_CREATE_NEW) return FR_EXIST;
      o = obj_of(w.dir, w.e);
      if (mode & FA_CREATE_ALWAYS) {
        // The copy keeps the start cluster and the kNoChain state, which remove_chain needs after
        // o has been emptied.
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
  // A clust of 0 makes file_clust begin at the file's first cluster, and a sect of 0 marks the
  // buffer as empty.
  fp->clust = 0;
  fp->cidx = 0;
  fp->sect = 0;
  // The append bit sets the starting position once. It is not kept in fp->flag, so a later seek
  // can move writes elsewhere.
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
  // The request is cut to what is left of the file. The subtraction would wrap for a position past
  // the end, so the next line sets it to 0. Reading at the end returns FR_OK with *br at 0.
  FSIZE_t remain = fp->obj.objsize - fp->fptr;
  if (fp->fptr > fp->obj.objsize) remain = 0;
  if (btr > remain) btr = UINT(remain);
  BYTE* dst = static_cast<BYTE*>(buff);
  DWORD csz = cluster_bytes(fs);
  while (btr) {
    UINT n;
    FSIZE_t valid = fp->obj.vdl;
    // On exFAT the bytes between the valid length and the file size read as zeros without touching
    // the disk. With vdl 600 and size 1024, a full read gives 512 bytes directly, 88 through the
    // buffer and 424 zeros.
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
        // The disk does not yet have the bytes in a dirty buffer, so that sector is laid over the
        // data just read.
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
  // The error sticks to the handle and later calls return it. *br still counts the bytes delivered
  // before it.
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
  // A FAT file's size is a 32-bit field, so the write is shortened, not refused. At 0xFFFFFF00, a
  // request for 512 bytes becomes 255, and the caller sees this in *bw.
  if (!is_exfat(fs) && fp->fptr + btw > 0xFFFFFFFFull) btw = UINT(0xFFFFFFFFull - fp->fptr);
  if (is_exfat(fs) && fp->fptr > fp->obj.vdl) {
    // The data between the valid length and the write must read as zeros.
    FSIZE_t target = fp->fptr;
    // The position is moved back to the valid length and write_core fills the gap in pieces of up
    // to 4096 bytes. They are counted in done, so *bw covers the caller's data alone.
    fp->fptr = fp->obj.vdl;
    while (fp->fptr < target && r == FR_OK) {
      FSIZE_t gap = target - fp->fptr;
      UINT k = gap < sizeof zeros ? UINT(gap) : UINT(sizeof zeros), done = 0;
      r = write_core(fp, zeros, k, &done);
    }
    if (r != FR_OK) {
      // The caller's position is restored. vdl keeps the progress made, so another attempt goes on
      // from there.
      fp->fptr = target;
      return r;
    }
  }
  r = write_core(fp, static_cast<const BYTE*>(buff), btw, bw);
  // FR_DENIED is returned without being recorded, so the handle stays usable; other errors stick
  // to it.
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
    // A handle without write access cannot grow the file, so the position stops at its end.
    if (!(fp->flag & FA_WRITE)) {
      ofs = fp->obj.objsize;
    } else {
      // Growing by seek allocates the clusters; their contents are not cleared.
      DWORD csz = cluster_bytes(fs);
      DWORD c;
      // Subtracting 1 gives the cluster of the last byte. With 4096-byte clusters, a seek to 4096
      // needs index 0 and one to 4097 needs index 1. ofs is at least 1 here, as it exceeds the
      // size.
      r = file_clust(fp, DWORD((ofs - 1) / csz), true, c);
      FSIZE_t reach = ofs;
      if (r != FR_OK) {
        // After a failure the file grows as far as the clusters reached and does not shrink. With
        // cidx 2 and 4096-byte clusters, a seek to 20000 ends at 12288, or at the old size if that
        // is larger.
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
  // The buffered sector may belong to a cluster about to be freed, so the buffer is emptied once
  // its data is written.
  fp->sect = 0;
  // Cutting the tail works on the links between clusters, so a kNoChain file gets its chain first.
  // The flush below puts those links on the disk ahead of the entry.
  if ((r = make_chain(fs, fp->obj)) != FR_OK) return r;
  // The shorter size reaches the card before any cluster is freed, so the
  // entry never claims clusters that are free.
  FFOBJID cut = fp->obj;
  cut.objsize = fp->fptr;
  if (cut.vdl > fp->fptr) cut.vdl = fp->fptr;
  if (fp->fptr == 0) cut.sclust = 0;
  // fp->obj keeps the old start until the chain is freed, while cut carries the new values to the
  // entry.
  if ((r = cache_flush(fs, SlotDirtyAlloc)) == FR_OK && (r = update_entry(fs, cut, true)) == FR_OK) r = sync_fs(fs);
  if (r == FR_OK) {
    if (fp->fptr == 0) {
      r = remove_chain(fs, fp->obj, fp->obj.sclust, 0);
    } else {
      DWORD c, nx;
      // This finds the last cluster to keep. With 4096-byte clusters, cutting at 4096 keeps index
      // 0 and frees from index 1 on; c is passed along as the new end of the chain.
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
  // A handle opened for reading has nothing to write back. If the sync fails, the handle stays
  // attached to its volume.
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
  // A missing last segment is reported as a missing path, since the whole path must name a
  // directory.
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
  // A null fno rewinds the directory to its first entry.
  if (!fno) {
    dp->dptr = 0;
    dp->clust = 0;
    dp->cidx = 0;
    dp->mark = 0;
    return FR_OK;
  }
  // The walk's place is carried in dp between calls, so each call continues where the last one
  // stopped. mark goes along with it, or the check for a looping chain would start afresh each
  // time.
  DirPos p{dp->clust, dp->cidx, dp->mark};
  DWORD index = dp->dptr;
  Ent e;
  r = dir_read(fs, dp->obj, p, index, e, false);
  dp->dptr = index;
  dp->clust = p.clust;
  dp->cidx = p.cidx;
  dp->mark = p.mark;
  // The end of the directory is not an error: the caller gets FR_OK with an empty name.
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
  // The root has no entry of its own to describe. For other paths fno may be null, which makes the
  // call a test for existence.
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
  // The object and the entry's position are saved now because the emptiness check below reads into
  // w.e.
  FFOBJID o = obj_of(w.dir, w.e);
  DWORD first = w.e.first;
  UINT nent = w.e.nent;
  if (w.e.attr & AM_DIR) {
    DirPos p;
    DWORD idx = 0;
    // dir_read passes over the dot entries, so FR_NO_FILE means that the folder is empty, and one
    // entry found is enough to refuse.
    r = dir_read(fs, o, p, idx, w.e, false);
    if (r == FR_OK) return FR_DENIED;
    if (r != FR_NO_FILE) return r;
  }
  if ((r = dir_remove(fs, w.dir, first, nent)) != FR_OK) return r;
  // The removal is written out before the chain is freed. Otherwise a power cut could leave an
  // entry pointing at clusters that are already free for reuse.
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
  // The whole cluster is cleared because a zero first byte marks the end of a directory; old data
  // would be read as entries.
  if ((r = write_zeros(fs, s, fs->csize)) != FR_OK) return r;
  if (!is_exfat(fs)) {
    BYTE b[FF_MAX_SS] = {};
    for (int i = 0; i < 2; i++) {
      BYTE* q = b + 32 * i;
      memset(q, ' ', 11);
      q[0] = '.';
      if (i) q[1] = '.';
      q[11] = AM_DIR;
      // "." points to the new folder and ".." to its parent. A parent that is the root is stored
      // as 0: the FAT32 root's real cluster is replaced here, and the fixed root already has 0.
      DWORD cl = i == 0 ? c : (w.dir.sclust == DWORD(fs->dirbase) && fs->fs_type == FS_FAT32) ? 0 : w.dir.sclust;
      st32(q + 14, tm);
      st16(q + 18, WORD(tm >> 16));
      st16(q + 20, fs->fs_type == FS_FAT32 ? WORD(cl >> 16) : 0);
      st32(q + 22, tm);
      st16(q + 26, WORD(cl));
    }
    if ((r = dwrite(fs, b, s, 1)) != FR_OK) return r;
  }
  // The new cluster's allocation reaches the disk before an entry refers to it.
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
    // Without an entry nothing would refer to the cluster, so it is given back. The results of the
    // clean-up are ignored, and the caller gets the error from dir_register.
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
  // A new path without a drive prefix is taken on the old path's volume, so the drives are
  // compared just when it has one.
  if (pn != path_new && vn != vo) return FR_INVALID_DRIVE;
  FRESULT r = find_volume(&path_old, &fs, true);
  if (r != FR_OK) return r;
  // Each Walk holds two 256-unit names, over 1 KB, so the pair lives on the heap; guard frees both
  // on the returns that follow.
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
  // For a folder, the walk also watches for its first cluster. Meeting it means the new path leads
  // through the folder itself, which would cut it off from the tree, and this is refused below.
  r = follow_path(fs, pn, *wn, is_dir ? wo->e.sclust : 0, &watched);
  if (r == FR_OK && wn->root) return FR_INVALID_NAME;
  if (r == FR_OK) {
    // Finding the old entry itself is allowed, so a change of case such as "a.txt" to "A.TXT" goes
    // through.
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
    // The entry may land in another place of the directory. Whatever happens here, the caller gets
    // the first error.
    if (dir_register(fs, wo->dir, wo->e.name, wo->e.nlen, back) == FR_OK) sync_fs(fs);
    return r;
  }
  if (is_dir && !is_exfat(fs) && wn->dir.sclust != wo->dir.sclust && e.sclust) {
    // The moved folder's ".." names its new parent.
    DirPos p;
    FFOBJID o = obj_of(wn->dir, e);
    // Entry 1 is "..", as f_mkdir lays it out; its name is checked before it is changed.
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
  // A count above the number of clusters cannot be real and stands for unknown. Counting then
  // reads the whole bitmap or FAT, and the result is kept for later calls.
  if (fs->free_clst > fs->n_fatent - 2) {
    DWORD n = 0;
    if (is_exfat(fs)) {
      DWORD bits = fs->n_fatent - 2;
      for (DWORD s = 0; s * FF_MAX_SS * 8 < bits; s++) {
        const BYTE* p = cache_get(fs, fs->bitbase + s, 0, r);
        if (!p) return r;
        for (DWORD i = 0; i < FF_MAX_SS && (s * FF_MAX_SS + i) * 8 < bits; i++) {
          // Bits past the last cluster must not count as free. With 4099 clusters and 512-byte
          // sectors, the second sector's first byte has 3 bits that count.
          DWORD left = bits - (s * FF_MAX_SS + i) * 8;
          BYTE b = p[i];
          for (DWORD k = 0; k < 8 && k < left; k++)
            if (!(b & (1u << k))) n++;
        }
      }
    } else {
      // Cluster numbers start at 2 and end at n_fatent - 1; a FAT value of 0 marks a free one.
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
      // The label has at most 11 units of up to 3 UTF-8 bytes each, so with the terminator it
      // needs up to 34 bytes, which the caller's buffer must hold.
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
    // Text left after the segment means that the label had a separator inside it.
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
      // These characters are accepted by parse_segment for long names but refused in a FAT label,
      // as is everything outside ASCII.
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
    // An empty label on FAT turns the entry into a deleted one. On exFAT the entry stays, with a
    // length of 0.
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
      // The backup copy is changed just when that sector is recognised as a FAT boot sector.
      if (boot_kind(bk) == BootFat) memcpy(bk + 71, text, 11);
    }
  }
  return sync_fs(fs);
}

extern "C" FRESULT f_checkpath(const TCHAR* path) {
  // This checks the form of the names without using a volume. A drive prefix is refused, because
  // parse_segment does not accept ':', while an empty path passes.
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
  // A UTF-16 unit takes at most 3 bytes, and a surrogate pair takes 4 for its two, so the longest
  // segment fits and the result of to_utf8 needs no check.
  char text[255 * 3 + 1];
  while (*path) {
    UINT n;
    if ((r = parse_segment(path, seg, n)) != FR_OK) return r;
    // Upper case gives spellings that differ just in case the same result: "docs/a.txt" on drive 0
    // becomes "0:/DOCS/A.TXT". The path is not looked up, so it need not exist.
    for (UINT i = 0; i < n; i++) seg[i] = vol_upper(fs, seg[i]);
    to_utf8(seg, n, text, sizeof text);
    UINT tl = UINT(strlen(text));
    // Room is needed for the separator, the text and the terminator. With at 2 and a 4-byte
    // segment, a len of 8 is just enough.
    if (at + 1 + tl + 1 > len) return FR_NOT_ENOUGH_CORE;
    out[at++] = '/';
    memcpy(out + at, text, tl);
    at += tl;
  }
  out[at] = 0;
  return FR_OK;
}
