/* Disk layer under the file system: one block device per physical drive.
 *
 * The file system calls disk_initialize .. disk_ioctl; they forward to the
 * driver linked for that drive with ff_disk_link, so the platform's card
 * glue and the host's image files plug in the same way. */
#ifndef FF_DISKIO_H
#define FF_DISKIO_H

#include "ff.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef BYTE DSTATUS;

typedef enum { RES_OK = 0, RES_ERROR, RES_WRPRT, RES_NOTRDY, RES_PARERR } DRESULT;

#define STA_NOINIT 0x01
#define STA_NODISK 0x02
#define STA_PROTECT 0x04

/* ioctl commands */
#define CTRL_SYNC 0        /* finish pending writes */
#define GET_SECTOR_COUNT 1 /* LBA_t */
#define GET_SECTOR_SIZE 2  /* WORD */
#define GET_BLOCK_SIZE 3   /* DWORD, erase block in sectors */

#define FF_DRIVES 4 /* physical drives that can be linked */

/* A block device. ctx is the value given to ff_disk_link. */
typedef struct {
  DSTATUS (*initialize)(void* ctx);
  DSTATUS (*status)(void* ctx);
  DRESULT (*read)(void* ctx, BYTE* buff, LBA_t sector, UINT count);
  DRESULT (*write)(void* ctx, const BYTE* buff, LBA_t sector, UINT count);
  DRESULT (*ioctl)(void* ctx, BYTE cmd, void* buff);
} FfDiskDriver;

/* Links (or with driver NULL unlinks) the driver of physical drive pdrv.
 * Returns 0, or -1 for a drive number out of range. */
int ff_disk_link(BYTE pdrv, const FfDiskDriver* driver, void* ctx);

DSTATUS disk_initialize(BYTE pdrv);
DSTATUS disk_status(BYTE pdrv);
DRESULT disk_read(BYTE pdrv, BYTE* buff, LBA_t sector, UINT count);
DRESULT disk_write(BYTE pdrv, const BYTE* buff, LBA_t sector, UINT count);
DRESULT disk_ioctl(BYTE pdrv, BYTE cmd, void* buff);

#ifdef __cplusplus
}
#endif

#endif
