// The file-system interface: drivers by drive letter and the calls the image decoders use.
//
// "X:rest" goes to driver X with "rest"; any other path goes whole (leading "/" included) to the
// default letter, so plain storage paths reach the storage driver.
#include "lv_private.h"

namespace {

constexpr int kLetters = 26;
// A slot holds the caller's own pointer, not a copy, so a driver must outlive its registration. An
// empty slot is null, and the open calls report it as LV_FS_RES_NOT_EX.
lv_fs_drv_t* drivers[kLetters];

lv_fs_drv_t* drv_of(char letter) {
    if (letter < 'A' || letter > 'Z') return nullptr;
    return drivers[letter - 'A'];
}

// The driver and the path it gets.
lv_fs_drv_t* route(const char* path, const char** rest) {
    // "A:/x.bin" gives driver A the rest "/x.bin", while "/x.bin" goes whole to the default
    // letter. An empty path fails the first test, so path[1] is not read past its end.
    if (path[0] >= 'A' && path[0] <= 'Z' && path[1] == ':') {
        *rest = path + 2;
        return drv_of(path[0]);
    }
    *rest = path;
    return drv_of(LV_FS_DEFAULT_DRIVE_LETTER);
}

// A driver without ready_cb counts as ready.
bool ready(lv_fs_drv_t* drv) { return !drv->ready_cb || drv->ready_cb(drv); }

}  // namespace

extern "C" {

void lv_fs_drv_init(lv_fs_drv_t* drv) { *drv = lv_fs_drv_t{}; }

void lv_fs_drv_register(lv_fs_drv_t* drv) {
    LV_ASSERT_NULL(drv);
    LV_ASSERT_MSG(drv->letter >= 'A' && drv->letter <= 'Z', "Drive letter A-Z");
    // A second driver with the same letter replaces the first.
    drivers[drv->letter - 'A'] = drv;
}

lv_fs_drv_t* lv_fs_get_drv(char letter) { return drv_of(letter); }

// The file is cleared first and gets its drv only once open_cb has returned a handle. A null drv
// therefore marks a file that is not open, and the later calls test it before they use file_d.
lv_fs_res_t lv_fs_open(lv_fs_file_t* f, const char* path, lv_fs_mode_t mode) {
    *f = lv_fs_file_t{};
    if (!path) return LV_FS_RES_INV_PARAM;
    const char* rest;
    lv_fs_drv_t* drv = route(path, &rest);
    if (!drv) return LV_FS_RES_NOT_EX;
    if (!ready(drv)) return LV_FS_RES_HW_ERR;
    if (!drv->open_cb) return LV_FS_RES_NOT_IMP;
    void* d = drv->open_cb(drv, rest, mode);
    if (!d) return LV_FS_RES_UNKNOWN;
    f->file_d = d;
    f->drv = drv;
    return LV_FS_RES_OK;
}

lv_fs_res_t lv_fs_close(lv_fs_file_t* f) {
    if (!f->drv) return LV_FS_RES_INV_PARAM;
    // The result is kept before the file is cleared. The file counts as closed even when the
    // driver fails, so a second close returns LV_FS_RES_INV_PARAM.
    lv_fs_res_t res = f->drv->close_cb ? f->drv->close_cb(f->drv, f->file_d) : LV_FS_RES_NOT_IMP;
    *f = lv_fs_file_t{};
    return res;
}

lv_fs_res_t lv_fs_read(lv_fs_file_t* f, void* buf, uint32_t btr, uint32_t* br) {
    uint32_t dummy;
    // Callers may pass null for the count; the driver still gets a valid pointer, already set to
    // 0.
    if (!br) br = &dummy;
    *br = 0;
    if (!f->drv) return LV_FS_RES_INV_PARAM;
    if (!f->drv->read_cb) return LV_FS_RES_NOT_IMP;
    return f->drv->read_cb(f->drv, f->file_d, buf, btr, br);
}

lv_fs_res_t lv_fs_write(lv_fs_file_t* f, const void* buf, uint32_t btw, uint32_t* bw) {
    uint32_t dummy;
    if (!bw) bw = &dummy;
    *bw = 0;
    if (!f->drv) return LV_FS_RES_INV_PARAM;
    if (!f->drv->write_cb) return LV_FS_RES_NOT_IMP;
    return f->drv->write_cb(f->drv, f->file_d, buf, btw, bw);
}

lv_fs_res_t lv_fs_seek(lv_fs_file_t* f, uint32_t pos, lv_fs_whence_t whence) {
    if (!f->drv) return LV_FS_RES_INV_PARAM;
    if (!f->drv->seek_cb) return LV_FS_RES_NOT_IMP;
    return f->drv->seek_cb(f->drv, f->file_d, pos, whence);
}

lv_fs_res_t lv_fs_tell(lv_fs_file_t* f, uint32_t* pos) {
    *pos = 0;
    if (!f->drv) return LV_FS_RES_INV_PARAM;
    if (!f->drv->tell_cb) return LV_FS_RES_NOT_IMP;
    return f->drv->tell_cb(f->drv, f->file_d, pos);
}

// Follows the same steps as lv_fs_open, with dir_d and drv set only on success.
lv_fs_res_t lv_fs_dir_open(lv_fs_dir_t* d, const char* path) {
    *d = lv_fs_dir_t{};
    if (!path) return LV_FS_RES_INV_PARAM;
    const char* rest;
    lv_fs_drv_t* drv = route(path, &rest);
    if (!drv) return LV_FS_RES_NOT_EX;
    if (!ready(drv)) return LV_FS_RES_HW_ERR;
    if (!drv->dir_open_cb) return LV_FS_RES_NOT_IMP;
    void* h = drv->dir_open_cb(drv, rest);
    if (!h) return LV_FS_RES_UNKNOWN;
    d->dir_d = h;
    d->drv = drv;
    return LV_FS_RES_OK;
}

lv_fs_res_t lv_fs_dir_read(lv_fs_dir_t* d, char* fn, uint32_t fn_len) {
    // The name is emptied before the checks, so a call refused here leaves an empty string rather
    // than old text.
    if (fn_len) fn[0] = '\0';
    if (!d->drv) return LV_FS_RES_INV_PARAM;
    if (!d->drv->dir_read_cb) return LV_FS_RES_NOT_IMP;
    return d->drv->dir_read_cb(d->drv, d->dir_d, fn, fn_len);
}

lv_fs_res_t lv_fs_dir_close(lv_fs_dir_t* d) {
    if (!d->drv) return LV_FS_RES_INV_PARAM;
    lv_fs_res_t res = d->drv->dir_close_cb ? d->drv->dir_close_cb(d->drv, d->dir_d) : LV_FS_RES_NOT_IMP;
    *d = lv_fs_dir_t{};
    return res;
}

}  // extern "C"
