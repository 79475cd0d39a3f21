/*
 * Serves file system sectors from ordinary host files, one slot per drive number. Attaching opens
 * the file, records its size in whole sectors and links the driver table with the slot as context.
 * Reads and writes then reach one shared transfer loop through that pointer. Detaching unlinks the
 * driver and resets the slot.
 */
#include "ff_image.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Image {
  int fd = -1;
  uint64_t sectors = 0;
  bool failing = false;
};

Image images[FF_DRIVES];

DSTATUS img_status(void* ctx) { return static_cast<Image*>(ctx)->fd >= 0 ? 0 : STA_NOINIT; }

// Moves `count` sectors from `sector` on with pread or pwrite, resuming after
// short transfers and interrupted calls.
template <typename Buffer, typename Transfer>
DRESULT img_transfer(void* ctx, Buffer* buff, LBA_t sector, UINT count, Transfer transfer) {
  auto* im = static_cast<Image*>(ctx);
  if (im->failing) return RES_ERROR;
  // Summed in 64 bits so the end cannot wrap at 32. With 8 sectors, sector 6 count 2 passes and
  // count 3 is refused.
  if (uint64_t(sector) + count > im->sectors) return RES_PARERR;
  size_t len = size_t(count) * FF_MAX_SS;
  off_t off = off_t(sector) * FF_MAX_SS;
  while (len) {
    ssize_t n = transfer(im->fd, buff, len, off);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes means end of file, as when the image was shortened after attaching; retrying
    // would loop for ever.
    if (n <= 0) return RES_ERROR;
    buff += n;
    off += n;
    len -= size_t(n);
  }
  return RES_OK;
}

DRESULT img_read(void* ctx, BYTE* buff, LBA_t sector, UINT count) {
  return img_transfer(ctx, buff, sector, count, pread);
}

DRESULT img_write(void* ctx, const BYTE* buff, LBA_t sector, UINT count) {
  return img_transfer(ctx, buff, sector, count, pwrite);
}

DRESULT img_ioctl(void* ctx, BYTE cmd, void* buff) {
  auto* im = static_cast<Image*>(ctx);
  switch (cmd) {
    case CTRL_SYNC:
      // Written data is in the host's page cache, which outlives this process.
      return RES_OK;
    // A larger count is capped, since a 32-bit LBA_t would keep only its low bits.
    case GET_SECTOR_COUNT:
      *static_cast<LBA_t*>(buff) = LBA_t(im->sectors > 0xFFFFFFFFu ? 0xFFFFFFFFu : im->sectors);
      return RES_OK;
    case GET_SECTOR_SIZE: *static_cast<WORD*>(buff) = FF_MAX_SS; return RES_OK;
    case GET_BLOCK_SIZE: *static_cast<DWORD*>(buff) = 1; return RES_OK;
    default: return RES_PARERR;
  }
}

const FfDiskDriver image_driver = {img_status, img_status, img_read, img_write, img_ioctl};

}  // namespace

extern "C" int ff_image_attach(BYTE pdrv, const char* path, uint64_t create_size) {
  if (pdrv >= FF_DRIVES) {
    errno = EINVAL;
    return -1;
  }
  // Also clears the failing flag; if opening then fails, the drive stays detached.
  ff_image_detach(pdrv);
  int fd = create_size ? open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  if (create_size && ftruncate(fd, off_t(create_size)) != 0) {
    // close() may overwrite errno, which the caller reads.
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  Image& im = images[pdrv];
  im.fd = fd;
  // A partial last sector is dropped: at 512 bytes per sector, 1300 bytes give 2.
  im.sectors = uint64_t(st.st_size) / FF_MAX_SS;
  im.failing = false;
  ff_disk_link(pdrv, &image_driver, &im);
  return 0;
}

extern "C" void ff_image_detach(BYTE pdrv) {
  if (pdrv >= FF_DRIVES) return;
  Image& im = images[pdrv];
  if (im.fd >= 0) {
    // Unlinked first, so the driver is never linked to a closed descriptor.
    ff_disk_link(pdrv, nullptr, nullptr);
    close(im.fd);
  }
  im = Image{};
}

extern "C" void ff_image_set_failing(BYTE pdrv, int failing) {
  if (pdrv < FF_DRIVES) images[pdrv].failing = failing != 0;
}
