/* An image file as a physical drive of the file system, for host programs
 * and tests. */
#ifndef FF_IMAGE_H
#define FF_IMAGE_H

#include <stdint.h>

#include "diskio.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Opens (create_size 0) or creates a sparse image of create_size bytes and
 * links it as drive pdrv. Returns 0, or -1 with errno set. */
int ff_image_attach(BYTE pdrv, const char* path, uint64_t create_size);

/* Unlinks drive pdrv and closes its image. */
void ff_image_detach(BYTE pdrv);

/* Makes the image of drive pdrv fail every read and write (for tests of
 * error paths), or work again. */
void ff_image_set_failing(BYTE pdrv, int failing);

#ifdef __cplusplus
}
#endif

#endif
