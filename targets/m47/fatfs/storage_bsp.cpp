// The StorageExtBsp record of the device, over the card host, the card's
// disk driver and the RTC; and the file system's clock.
#include "storage_bsp.h"

#include "sd_diskio.h"

#include <ff.h>

#include <storages/storage_ext.h>
#include <zelk_hal_rtc.h>
#include <zelk_hal_sdmmc.h>

#include <cstring>

namespace {

bool init_card(void*) { return zelk_hal_sdmmc_init_card(); }

void link_disk(void*, uint8_t pdrv) {
    static char paths[2][4] = {"0:/", "1:/"};
    fatfs_init(paths[pdrv & 1], pdrv);
}

bool get_card_id(void*, StorageExtCardId* id) {
    if(!zelk_hal_sd_alive()) return false;
    ZelkHalSdInfo info;
    zelk_hal_sdmmc_get_card_info(&info);
    id->manufacturer_id = info.manufacturer_id;
    memcpy(id->oem_id, info.oem_id, sizeof id->oem_id);
    memcpy(id->product_name, info.product_name, sizeof id->product_name);
    id->product_revision_major = info.product_revision_major;
    id->product_revision_minor = info.product_revision_minor;
    id->product_serial_number = info.product_serial_number;
    id->manufacturing_month = info.manufacturing_month;
    id->manufacturing_year = info.manufacturing_year;
    return true;
}

uint32_t get_timestamp(void*) { return (uint32_t)zelk_hal_rtc_get_timestamp(); }

const StorageExtBsp s_bsp = {init_card, link_disk, get_card_id, get_timestamp, nullptr};

}  // namespace

// Files and folders on the card are stamped with the device clock (UTC, as
// the RTC keeps it), in place of the library's fixed date.
extern "C" DWORD get_fattime(void) {
    DateTime t{};
    zelk_hal_rtc_get_datetime(&t);
    return DWORD(t.year - 1980) << 25 | DWORD(t.month) << 21 | DWORD(t.day) << 16 | DWORD(t.hour) << 11 |
           DWORD(t.minute) << 5 | DWORD(t.second / 2);
}

void storage_bsp_install() {
    zelk_hal_sdmmc_init(false);
    storage_ext_set_bsp(&s_bsp);
}
