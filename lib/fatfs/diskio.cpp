/*
 * Keeps a table of drivers indexed by physical drive number and forwards each disk call to the
 * linked driver with its ctx; an unlinked drive answers as absent or not ready.
 */
#include "diskio.h"

namespace {

struct Link {
  const FfDiskDriver* driver = nullptr;
  void* ctx = nullptr;
};

Link links[FF_DRIVES];

// The range test comes first because it guards the array index.
const Link* link_of(BYTE pdrv) {
  if (pdrv >= FF_DRIVES || !links[pdrv].driver) return nullptr;
  return &links[pdrv];
}

}  // namespace

extern "C" int ff_disk_link(BYTE pdrv, const FfDiskDriver* driver, void* ctx) {
  if (pdrv >= FF_DRIVES) return -1;
  links[pdrv].driver = driver;
  links[pdrv].ctx = driver ? ctx : nullptr;
  return 0;
}

extern "C" DSTATUS disk_initialize(BYTE pdrv) {
  const Link* l = link_of(pdrv);
  // STA_NOINIT is the bit mount_volume turns into FR_NOT_READY.
  if (!l) return STA_NOINIT | STA_NODISK;
  return l->driver->initialize(l->ctx);
}

extern "C" DSTATUS disk_status(BYTE pdrv) {
  const Link* l = link_of(pdrv);
  if (!l) return STA_NOINIT | STA_NODISK;
  return l->driver->status(l->ctx);
}

extern "C" DRESULT disk_read(BYTE pdrv, BYTE* buff, LBA_t sector, UINT count) {
  const Link* l = link_of(pdrv);
  if (!l) return RES_NOTRDY;
  // Checked after the link, so an empty transfer on an unlinked drive still fails.
  if (count == 0) return RES_OK;
  return l->driver->read(l->ctx, buff, sector, count);
}

extern "C" DRESULT disk_write(BYTE pdrv, const BYTE* buff, LBA_t sector, UINT count) {
  const Link* l = link_of(pdrv);
  if (!l) return RES_NOTRDY;
  if (count == 0) return RES_OK;
  return l->driver->write(l->ctx, buff, sector, count);
}

extern "C" DRESULT disk_ioctl(BYTE pdrv, BYTE cmd, void* buff) {
  const Link* l = link_of(pdrv);
  if (!l) return RES_NOTRDY;
  // What buff points to depends on cmd; sync_fs passes null with CTRL_SYNC.
  return l->driver->ioctl(l->ctx, cmd, buff);
}
