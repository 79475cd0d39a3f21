// The card's disk driver: status from the card host's liveness, block
// transfers with a 10 s timeout, the card's geometry for ioctl, and the
// card brought up again on a mount after a failed transfer.
#include "sd_diskio.h"

#include <zelk_hal_sdmmc.h>

namespace {

// A live card is left alone. A transfer failure marks the card not alive,
// and the next mount comes here: the card is brought up again, so that one
// failed transfer does not leave the volumes unusable until a restart.
DSTATUS sd_initialize(void*) {
    if(zelk_hal_sd_alive() || zelk_hal_sdmmc_init_card()) return 0;
    return STA_NOINIT;
}

DSTATUS sd_status(void*) { return zelk_hal_sd_alive() ? 0 : STA_NOINIT; }

DRESULT sd_read(void*, BYTE* buff, LBA_t sector, UINT count) {
    if(sector > 0xFFFFFFFFu) return RES_PARERR;
    return zelk_hal_sdmmc_read_blocks(buff, (uint32_t)sector, count, kSdFatfsTimeoutMs) ? RES_OK : RES_ERROR;
}

DRESULT sd_write(void*, const BYTE* buff, LBA_t sector, UINT count) {
    if(sector > 0xFFFFFFFFu) return RES_PARERR;
    return zelk_hal_sdmmc_write_blocks(buff, (uint32_t)sector, count, kSdFatfsTimeoutMs) ? RES_OK : RES_ERROR;
}

DRESULT sd_ioctl(void* ctx, BYTE cmd, void* buff) {
    if(sd_status(ctx) != 0) return RES_NOTRDY;
    ZelkHalSdInfo info;
    zelk_hal_sdmmc_get_card_info(&info);
    switch(cmd) {
    case CTRL_SYNC: return RES_OK;
    case GET_SECTOR_COUNT: *(LBA_t*)buff = info.logical_block_count; return RES_OK;
    case GET_SECTOR_SIZE: *(WORD*)buff = (WORD)info.logical_block_size; return RES_OK;
    case GET_BLOCK_SIZE: *(DWORD*)buff = info.logical_block_size; return RES_OK;
    default: return RES_PARERR;
    }
}

}  // namespace

const FfDiskDriver sd_fatfs_driver = {sd_initialize, sd_status, sd_read, sd_write, sd_ioctl};

void fatfs_init(char* path, size_t logical_unit_number) {
    (void)path;
    (void)logical_unit_number;
    ff_disk_link(0, &sd_fatfs_driver, nullptr);
}
