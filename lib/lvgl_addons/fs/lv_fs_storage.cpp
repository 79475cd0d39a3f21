#include "lv_fs_storage.h"

#include <storage.h>
#include <zelk/core/record.h>

#include <algorithm>

lv_fs_drv_t lv_storage_fs_driver;

namespace {

Storage* storage_of(lv_fs_drv_t* drv) { return static_cast<Storage*>(drv->user_data); }
File* file_of(void* handle) { return static_cast<File*>(handle); }
lv_fs_res_t result(bool ok) { return ok ? LV_FS_RES_OK : LV_FS_RES_HW_ERR; }

// A File whose open failed still holds its path until it is freed, so every failure frees it.
void* open(lv_fs_drv_t* drv, const char* path, lv_fs_mode_t mode) {
    File* file = storage_file_alloc(storage_of(drv));
    FS_AccessMode access = mode == LV_FS_MODE_RD ? FSAM_READ : FSAM_READ_WRITE;
    if (!storage_file_open(file, path, access, FSOM_OPEN_EXISTING)) {
        storage_file_free(file);
        return nullptr;
    }
    return file;
}

lv_fs_res_t close(lv_fs_drv_t*, void* handle) {
    bool ok = storage_file_close(file_of(handle));
    storage_file_free(file_of(handle));
    return result(ok);
}

lv_fs_res_t read(lv_fs_drv_t*, void* handle, void* buf, uint32_t btr, uint32_t* br) {
    *br = uint32_t(storage_file_read(file_of(handle), buf, btr));
    return LV_FS_RES_OK;
}

lv_fs_res_t write(lv_fs_drv_t*, void* handle, const void* buf, uint32_t btw, uint32_t* bw) {
    *bw = uint32_t(storage_file_write(file_of(handle), buf, btw));
    return LV_FS_RES_OK;
}

// The storage seek is absolute: positions from the current one and from the end are worked out
// here, one from the end that reaches before the start being the start.
lv_fs_res_t seek(lv_fs_drv_t*, void* handle, uint32_t pos, lv_fs_whence_t whence) {
    File* file = file_of(handle);
    uint64_t target = pos;
    if (whence == LV_FS_SEEK_CUR) {
        target = storage_file_tell(file) + pos;
    } else if (whence == LV_FS_SEEK_END) {
        uint64_t size = storage_file_size(file);
        target = pos > size ? 0 : size - pos;
    }
    return result(storage_file_seek(file, uint32_t(std::min<uint64_t>(target, UINT32_MAX)), true));
}

lv_fs_res_t tell(lv_fs_drv_t*, void* handle, uint32_t* pos) {
    *pos = uint32_t(std::min<uint64_t>(storage_file_tell(file_of(handle)), UINT32_MAX));
    return LV_FS_RES_OK;
}

void* dir_open(lv_fs_drv_t* drv, const char* path) {
    File* dir = storage_file_alloc(storage_of(drv));
    if (!storage_dir_open(dir, path)) {
        storage_file_free(dir);
        return nullptr;
    }
    return dir;
}

// The next entry's bare name, cut to what fits; "" once there is none (the library clears the
// name before the call).
lv_fs_res_t dir_read(lv_fs_drv_t*, void* handle, char* fn, uint32_t fn_len) {
    bool ok = storage_dir_read(file_of(handle), nullptr, fn, uint16_t(std::min<uint32_t>(fn_len, UINT16_MAX)));
    if (!ok && fn_len) fn[0] = '\0';
    return result(ok);
}

lv_fs_res_t dir_close(lv_fs_drv_t*, void* handle) {
    bool ok = storage_dir_close(file_of(handle));
    storage_file_free(file_of(handle));
    return result(ok);
}

}  // namespace

void lv_storage_driver_init() {
    lv_fs_drv_t* drv = &lv_storage_fs_driver;
    lv_fs_drv_init(drv);
    drv->letter = LV_FS_DEFAULT_DRIVE_LETTER;
    drv->cache_size = 0;
    drv->ready_cb = nullptr;
    drv->open_cb = open;
    drv->close_cb = close;
    drv->read_cb = read;
    drv->write_cb = write;
    drv->seek_cb = seek;
    drv->tell_cb = tell;
    drv->dir_open_cb = dir_open;
    drv->dir_read_cb = dir_read;
    drv->dir_close_cb = dir_close;
    drv->user_data = zelk_record_open(RECORD_STORAGE);
    lv_fs_drv_register(drv);
}
