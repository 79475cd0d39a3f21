// The graphics library's file-system driver on the storage service: drive 'C', the library's
// default drive, so that a plain storage path ("/ext/apps_assets/...") reaches it without a drive
// prefix. No read cache, no ready check; the storage record is its user data.
//
// The operations run on the thread the library runs on (the GUI thread) and block on the storage
// service. A storage result of true is LV_FS_RES_OK, false LV_FS_RES_HW_ERR; reads and writes
// report the bytes moved and are always OK.
#pragma once

#include <lvgl.h>

extern lv_fs_drv_t lv_storage_fs_driver;

// Opens the record "storage" (waiting for it), keeps it as the driver's user data and registers
// the driver. Once, after lv_init.
void lv_storage_driver_init();
