/*
 * Implements the storage service's file system table for the card's volumes on top of FatFs. An
 * open hangs a zeroed FatFs object on the open-list entry, later calls fetch it from there, and
 * the close frees it. File and directory calls leave their outcome in the File, while path and
 * volume calls return a translated error directly. storage_ext_init has to run before a volume is
 * used, because it allocates the FatFs work area and ties the drive number to a partition. The
 * board hooks are shared by both volumes and are optional, so they are tested before use.
 */
#include "storage_ext.h"

#include "../storage_i.h"

#include <datetime.h>
#include <diskio.h>

#include <zelk/core/kernel.h>
#include <zelk/core/log.h>

#include <cstdlib>
#include <cstdio>
#include <cstring>

#define TAG "StorageExt"

namespace {

// 256 MiB of 512-byte sectors: the "/bkp" partition of a re-partitioned card.
constexpr LBA_t kBackupSectors = 0x80000;
constexpr uint8_t kCardDrive = 0;
constexpr const char* kLabel = "Varnock SD";

// Null until storage_ext_set_bsp is called. The pointer is kept, not a copy, so the caller's
// struct has to outlive its use here.
const StorageExtBsp* s_bsp;
// Number of volumes now linked, which also serves as the next drive number.
uint8_t s_linked;

SDData* sd(void* ctx) { return static_cast<StorageData*>(ctx)->data; }

// Keeps the exact FatFs code beside the coarser service error. Returning the raw result lets
// callers record it and compare it with FR_OK in one expression.
FRESULT set_error(File* file, FRESULT result) {
    file->internal_error_id = result;
    file->error_id = storage_ext_parse_error(result);
    return result;
}

// The type is not checked: T must be FIL for an entry opened as a file and DIR for one opened as a
// directory. The pointer is good from open to close, which sets it to null.
template <class T>
T* handle(File* file) {
    return static_cast<T*>(reinterpret_cast<StorageFile*>(file->file_id)->file_data);
}
// Storage files are addressed through their open-list entry; the backend's
// object hangs off it.
StorageFile* entry(File* file) { return reinterpret_cast<StorageFile*>(file->file_id); }

// FAT date and time words: year since 1980, month, day; hour, minute,
// seconds / 2. A date without month or day is no time at all.
uint32_t fat_time(WORD date, WORD time) {
    // For example, the time word 0x7BCF splits into 15, 30 and 15, which is 15:30:30 after
    // doubling the seconds. Odd seconds cannot be stored.
    DateTime datetime{};
    datetime.year = uint16_t(1980 + (date >> 9));
    datetime.month = uint8_t((date >> 5) & 0x0F);
    datetime.day = uint8_t(date & 0x1F);
    datetime.hour = uint8_t(time >> 11);
    datetime.minute = uint8_t((time >> 5) & 0x3F);
    datetime.second = uint8_t((time & 0x1F) * 2);
    // The month has four bits and can read 13 to 15, so it needs an upper bound; the day has five
    // bits and cannot exceed 31.
    if(datetime.month < 1 || datetime.month > 12 || datetime.day < 1) return 0;
    return uint32_t(datetime_datetime_to_timestamp(&datetime));
}

void fill_info(FileInfo* info, const FILINFO& fno) {
    if(!info) return;
    info->flags = (fno.fattrib & AM_DIR) ? FSF_DIRECTORY : 0;
    info->size = fno.fsize;
    info->mtime = fat_time(fno.fdate, fno.ftime);
}

// File ------------------------------------------------------------------------

bool file_open(void*, File* file, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode) {
    // The object is attached before f_open runs, so a failed open still leaves it for file_close
    // to free. Being zeroed, its obj.fs is null until FatFs accepts the file, and file_close
    // relies on that.
    FIL* fil = static_cast<FIL*>(calloc(1, sizeof(FIL)));
    entry(file)->file_data = fil;
    // The access bits go to FatFs as they are, so FSAM_READ and FSAM_WRITE have to keep the same
    // values as FA_READ and FA_WRITE.
    BYTE mode = access_mode & (FA_READ | FA_WRITE);
    if(open_mode & FSOM_OPEN_APPEND)
        mode |= FA_OPEN_APPEND;
    else if(open_mode & FSOM_OPEN_ALWAYS)
        mode |= FA_OPEN_ALWAYS;
    // An open mode that matches none of these tests adds no flag, and FatFs then opens only a file
    // that already exists.
    if(open_mode & FSOM_CREATE_NEW) mode |= FA_CREATE_NEW;
    if(open_mode & FSOM_CREATE_ALWAYS) mode |= FA_CREATE_ALWAYS;
    return set_error(file, f_open(fil, path, mode)) == FR_OK;
}

bool file_close(void*, File* file) {
    FIL* fil = handle<FIL>(file);
    // A file whose open failed has nothing to close on the volume.
    FRESULT result = fil->obj.fs ? f_close(fil) : FR_OK;
    set_error(file, result);
    // Freed even when f_close reports an error, so a failed close cannot be tried again.
    free(fil);
    entry(file)->file_data = nullptr;
    return result == FR_OK;
}

uint32_t file_read(void*, File* file, void* buff, uint32_t size) {
    UINT moved = 0;
    // An error gives 0 even if some bytes had been moved, so callers tell it from the end of the
    // file by the File's error. A short count with no error means the file ended.
    if(set_error(file, f_read(handle<FIL>(file), buff, size, &moved)) != FR_OK) return 0;
    return moved;
}

uint32_t file_write(void*, File* file, const void* buff, uint32_t size) {
    UINT moved = 0;
    // FatFs reports a full volume as FR_OK with a short count, so callers must compare the count
    // with the size they asked for.
    if(set_error(file, f_write(handle<FIL>(file), buff, size, &moved)) != FR_OK) return 0;
    return moved;
}

bool file_seek(void*, File* file, uint32_t offset, bool from_start) {
    FIL* fil = handle<FIL>(file);
    // The offset is unsigned, so a relative seek goes forward only. In a file open for writing,
    // FatFs extends the file when the position lies past its end; otherwise it stops at the end.
    FSIZE_t position = from_start ? FSIZE_t(offset) : f_tell(fil) + offset;
    return set_error(file, f_lseek(fil, position)) == FR_OK;
}

uint64_t file_tell(void*, File* file) {
    // Reading the position cannot fail, so the error of an earlier call is cleared.
    set_error(file, FR_OK);
    return f_tell(handle<FIL>(file));
}

// FatFs cuts the file at the current position, so seek first to choose the new length; right after
// a plain open this empties the file.
bool file_truncate(void*, File* file) { return set_error(file, f_truncate(handle<FIL>(file))) == FR_OK; }

uint64_t file_size(void*, File* file) {
    set_error(file, FR_OK);
    return f_size(handle<FIL>(file));
}

bool file_sync(void*, File* file) { return set_error(file, f_sync(handle<FIL>(file))) == FR_OK; }

bool file_eof(void*, File* file) {
    set_error(file, FR_OK);
    return f_eof(handle<FIL>(file));
}

// Directory -------------------------------------------------------------------

bool dir_open(void*, File* file, const char* path) {
    // Attached and zeroed before the open for the same reason as in file_open: dir_close tests
    // obj.fs and frees the object either way.
    DIR* dir = static_cast<DIR*>(calloc(1, sizeof(DIR)));
    entry(file)->file_data = dir;
    return set_error(file, f_opendir(dir, path)) == FR_OK;
}

bool dir_close(void*, File* file) {
    DIR* dir = handle<DIR>(file);
    FRESULT result = dir->obj.fs ? f_closedir(dir) : FR_OK;
    set_error(file, result);
    free(dir);
    entry(file)->file_data = nullptr;
    return result == FR_OK;
}

bool dir_read(void*, File* file, FileInfo* fileinfo, char* name, uint16_t name_length) {
    FILINFO fno;
    if(set_error(file, f_readdir(handle<DIR>(file), &fno)) != FR_OK) return false;
    // FatFs signals the end of a directory with FR_OK and an empty name. It becomes FSE_NOT_EXIST
    // here while internal_error_id stays FR_OK, which separates the end from a missing path.
    if(fno.fname[0] == 0) {
        file->error_id = FSE_NOT_EXIST;
        return false;
    }
    if(name && name_length) {
        // A name that does not fit is cut, not refused: with a name_length of 8, "notes.txt"
        // becomes "notes.t" plus the terminator.
        size_t length = strnlen(fno.fname, name_length - 1u);
        memcpy(name, fno.fname, length);
        name[length] = 0;
    }
    fill_info(fileinfo, fno);
    return true;
}

// A null FILINFO tells f_readdir to go back to the first entry.
bool dir_rewind(void*, File* file) { return set_error(file, f_readdir(handle<DIR>(file), nullptr)) == FR_OK; }

// Common ----------------------------------------------------------------------

FS_Error common_stat(void*, const char* path, FileInfo* fileinfo) {
    FILINFO fno;
    FRESULT result = f_stat(path, &fno);
    // On an error the caller's fileinfo is left untouched.
    if(result == FR_OK) fill_info(fileinfo, fno);
    return storage_ext_parse_error(result);
}

FS_Error common_own_name(void*, const char* path, char* name, uint16_t name_length) {
    FILINFO fno;
    FRESULT result = f_stat(path, &fno);
    if(result != FR_OK) return storage_ext_parse_error(result);
    size_t length = strlen(fno.fname);
    // Unlike dir_read, a name that does not fit is refused, as a cut one would name something
    // else. The terminator counts too: 12 characters need a name_length of 13.
    if(length >= name_length) return FSE_INTERNAL;
    memcpy(name, fno.fname, length + 1);
    return FSE_OK;
}

// FatFs refuses a directory that still has entries with FR_DENIED, so callers must empty it first.
FS_Error common_remove(void*, const char* path) { return storage_ext_parse_error(f_unlink(path)); }

FS_Error common_mkdir(void*, const char* path) { return storage_ext_parse_error(f_mkdir(path)); }

FS_Error common_fs_info(void*, const char* fs_path, uint64_t* total_space, uint64_t* free_space) {
    DWORD free_clusters = 0;
    FATFS* fs = nullptr;
    FRESULT result = f_getfree(fs_path, &free_clusters, &fs);
    if(result == FR_OK) {
        // n_fatent counts two reserved entries that are not clusters. With 1002 entries and 64
        // sectors per cluster, the total is 1000 * 64 * 512 = 32768000 bytes. The cast comes first
        // so that the product is computed in 64 bits.
        if(total_space) *total_space = uint64_t(fs->n_fatent - 2) * fs->csize * 512;
        if(free_space) *free_space = uint64_t(free_clusters) * fs->csize * 512;
    }
    return storage_ext_parse_error(result);
}

// Both paths must lie on one volume, since FatFs renames within a drive and does not copy data.
FS_Error common_rename(void*, const char* old_path, const char* new_path) {
    return storage_ext_parse_error(f_rename(old_path, new_path));
}

bool common_equivalent_path(const char* path1, const char* path2) {
    return storage_ext_path_key(path1) == storage_ext_path_key(path2);
}

// Volume ----------------------------------------------------------------------

FS_Error volume_mount(void* ctx) { return storage_ext_mount(static_cast<StorageData*>(ctx)); }

FS_Error volume_unmount(void* ctx) { return storage_ext_unmount(static_cast<StorageData*>(ctx)); }

// The status moves forward one step at a time, so after a failure it tells how far the format got:
// NotAccessible if f_mkfs failed, NoFS if the label failed, NotMounted if the mount failed.
FS_Error sd_format_card(void* ctx) {
    StorageData* storage = static_cast<StorageData*>(ctx);
    SDData* data = sd(ctx);
    BYTE work[FF_MAX_SS];
    // The zeros leave the cluster size and layout to FatFs, and FM_ANY lets it pick the FAT type
    // by volume size.
    MKFS_PARM parm = {FM_ANY, 0, 0, 0, 0};
    storage->status = StorageStatusNotAccessible;
    FRESULT result = f_mkfs(data->path, &parm, work, sizeof(work));
    if(result != FR_OK) return storage_ext_parse_error(result);
    storage->status = StorageStatusNoFS;
    char label[16];
    // The drive prefix directs the label to this volume. It takes 2 characters, the label 10 and
    // the terminator 1, so 13 of the 16 bytes are used; FAT allows labels of up to 11 characters.
    snprintf(label, sizeof(label), "%c:%s", data->path[0], kLabel);
    result = f_setlabel(label);
    if(result != FR_OK) return storage_ext_parse_error(result);
    storage->status = StorageStatusNotMounted;
    // The last argument makes FatFs mount now, so a bad volume shows up here and not at the first
    // file access.
    result = f_mount(data->fs, data->path, 1);
    if(result != FR_OK) return storage_ext_parse_error(result);
    storage->status = StorageStatusOK;
    return FSE_OK;
}

FS_Error sd_card_info(void* ctx, SDInfo* info) {
    SDData* data = sd(ctx);
    memset(info, 0, sizeof(*info));
    FRESULT result = f_getlabel(data->path, info->label, nullptr);
    if(result == FR_OK) {
        DWORD free_clusters = 0;
        FATFS* fs = nullptr;
        result = f_getfree(data->path, &free_clusters, &fs);
        if(result == FR_OK) {
            // The cast needs SDFsType to number FAT12 through exFAT as FatFs does.
            info->fs_type = (fs->fs_type >= FS_FAT12 && fs->fs_type <= FS_EXFAT) ? SDFsType(fs->fs_type) : FST_UNKNOWN;
            // Bytes first, then KiB: sectors / 1024 * 512 would drop up to
            // 511 KiB of every figure.
            info->kb_total = uint32_t(uint64_t(fs->n_fatent - 2) * fs->csize * 512 / 1024);
            // In KiB a uint32_t reaches 4 TiB, where a byte count would wrap at 4 GiB.
            info->kb_free = uint32_t(uint64_t(free_clusters) * fs->csize * 512 / 1024);
            info->cluster_size = fs->csize;
            info->sector_size = 512;
        }
    }
    StorageExtCardId id{};
    // Runs even when the volume could not be read, so an unformatted card can still be identified.
    // Without the hook, or if it fails, these fields keep the zeros from the memset; the returned
    // error speaks for the file system alone.
    if(s_bsp && s_bsp->get_card_id && s_bsp->get_card_id(s_bsp->context, &id)) {
        info->manufacturer_id = id.manufacturer_id;
        // The lengths are those of the source arrays, so the arrays in SDInfo must be at least as
        // large.
        memcpy(info->oem_id, id.oem_id, sizeof(id.oem_id));
        memcpy(info->product_name, id.product_name, sizeof(id.product_name));
        info->product_revision_major = id.product_revision_major;
        info->product_revision_minor = id.product_revision_minor;
        info->product_serial_number = id.product_serial_number;
        info->manufacturing_month = id.manufacturing_month;
        info->manufacturing_year = id.manufacturing_year;
    }
    return storage_ext_parse_error(result);
}

// The text belongs to SDData and is gone after storage_ext_deinit.
const char* volume_prefix(void* ctx) { return sd(ctx)->path; }

}  // namespace

// clang-format off
const FS_Api fs_api = {
    {file_open, file_close, file_read, file_write, file_seek, file_tell, file_truncate, file_size, file_sync,
     file_eof},
    {dir_open, dir_close, dir_read, dir_rewind},
    {common_stat, common_own_name, common_remove, common_mkdir, common_fs_info, common_equivalent_path,
     common_rename},
    {volume_mount, volume_unmount, sd_format_card, sd_card_info, volume_prefix},
};
// clang-format on

std::string storage_ext_path_key(const char* path) {
    // Folding letters can make a UTF-8 sequence longer by half at most.
    std::string key(strlen(path) * 2 + 8, '\0');
    // A path FatFs cannot canonicalise serves as its own key, so such paths match only when
    // spelled identically.
    if(f_canonical(path, key.data(), UINT(key.size())) != FR_OK) return path;
    // Drops the unused tail. std::string compares its full length, so leftover zeros from a longer
    // spelling would make equal names differ.
    key.resize(strlen(key.c_str()));
    return key;
}

bool storage_ext_names_valid(const char* path) { return f_checkpath(path) == FR_OK; }

FS_Error storage_ext_parse_error(FRESULT result) {
    switch(result) {
    case FR_OK: return FSE_OK;
    case FR_NOT_READY: return FSE_NOT_READY;
    // A volume without a file system looks like a missing path to callers; for a File,
    // internal_error_id still tells them apart.
    case FR_NO_FILE:
    case FR_NO_PATH:
    case FR_NO_FILESYSTEM: return FSE_NOT_EXIST;
    case FR_INVALID_NAME: return FSE_INVALID_NAME;
    case FR_DENIED: return FSE_DENIED;
    case FR_EXIST: return FSE_EXIST;
    case FR_INVALID_OBJECT:
    case FR_INVALID_PARAMETER: return FSE_INVALID_PARAMETER;
    // Disk errors, timeouts and write protection all end up here.
    default: return FSE_INTERNAL;
    }
}

const char* sd_api_get_fs_type_text(SDFsType fs_type) {
    switch(fs_type) {
    case FST_FAT12: return "FAT12";
    case FST_FAT16: return "FAT16";
    case FST_FAT32: return "FAT32";
    case FST_EXFAT: return "EXFAT";
    default: return "UNKNOWN";
    }
}

void storage_ext_set_bsp(const StorageExtBsp* bsp) { s_bsp = bsp; }

uint32_t storage_ext_get_timestamp() {
    if(s_bsp && s_bsp->get_timestamp) return s_bsp->get_timestamp(s_bsp->context);
    // Without a board clock this is the time since start-up in whole seconds: 5500 ticks at 1000
    // per second give 5. Such values restart at each boot.
    return zelk_get_tick() / zelk_kernel_get_tick_frequency();
}

void storage_ext_init(StorageData* storage, uint8_t logical_unit_number) {
    // Volumes take the drive numbers in the order they are linked: the
    // service links "/bkp" first, so it is "0:" on partition 1.
    uint8_t volume = s_linked++ % FF_VOLUMES;
    SDData* data = static_cast<SDData*>(calloc(1, sizeof(SDData)));
    data->fs = static_cast<FATFS*>(calloc(1, sizeof(FATFS)));
    // Room for "0:/" and its terminator, which calloc has already written.
    data->path = static_cast<char*>(calloc(1, 4));
    data->path[0] = char('0' + volume);
    data->path[1] = ':';
    data->path[2] = '/';
    // Both drive numbers can share one card: volume 0 maps to partition 1 and volume 1 to
    // partition 2. FatFs reads this table when it mounts or formats, so it must be set before
    // either.
    VolToPart[volume] = {logical_unit_number, BYTE(volume + 1)};
    if(s_bsp && s_bsp->link_disk) s_bsp->link_disk(s_bsp->context, logical_unit_number);
    storage->data = data;
    storage->fs_api = &fs_api;
}

void storage_ext_deinit(StorageData* storage) {
    SDData* data = storage->data;
    if(!data) return;
    // FatFs holds a pointer to data->fs while the volume is registered, so it has to let go before
    // the memory is freed.
    f_mount(nullptr, data->path, 0);
    free(data->path);
    free(data->fs);
    free(data);
    storage->data = nullptr;
    // The count is back at 0 once both volumes are gone, and linking then starts again at "0:".
    s_linked--;
}

// Zero means success, the reverse of the hook's own result; a missing hook counts as failure.
int storage_ext_init_bsp() {
    if(!s_bsp || !s_bsp->init_card) return 1;
    return s_bsp->init_card(s_bsp->context) ? 0 : 1;
}

FS_Error storage_ext_mount(StorageData* storage) {
    FRESULT result = f_mount(storage->data->fs, storage->data->path, 1);
    // A failed mount leaves the status as it was, so the caller has to set one that fits the
    // error.
    if(result == FR_OK) storage->status = StorageStatusOK;
    return storage_ext_parse_error(result);
}

// Files and directories still open on the volume become invalid to FatFs, so they have to be
// closed first.
FS_Error storage_ext_unmount(StorageData* storage) {
    FRESULT result = f_mount(nullptr, storage->data->path, 0);
    if(result == FR_OK) storage->status = StorageStatusNotReady;
    return storage_ext_parse_error(result);
}

// Erases the whole card and builds both volumes anew. It neither mounts them nor touches their
// status, so the caller must unmount before and mount after.
FS_Error storage_ext_mk_partititons() {
    LBA_t sectors = 0;
    DRESULT disk_result = disk_ioctl(kCardDrive, GET_SECTOR_COUNT, &sectors);
    if(disk_result != RES_OK) {
        ZELK_LOG_E(TAG, "disk_ioctl failed: %d", int(disk_result));
        return FSE_INTERNAL;
    }
    BYTE work[FF_MAX_SS];
    // The second partition takes what is left after the first.
    const LBA_t table[4] = {kBackupSectors, sectors, 0, 0};
    // FatFs reads sizes above 100 as sectors and trims one that runs past the end, so passing the
    // full count for the second partition is enough. On a card of 0x1000000 sectors (8 GiB), it
    // gets a little under 7.75 GiB.
    FRESULT result = f_fdisk(kCardDrive, table, work);
    if(result != FR_OK) {
        ZELK_LOG_E(TAG, "f_fdisk failed: %d", int(result));
        return storage_ext_parse_error(result);
    }
    MKFS_PARM parm = {FM_EXFAT, 0, 0, 0, 0};
    // The drive numbers lead to the new partitions through VolToPart, so both volumes must have
    // been through storage_ext_init.
    result = f_mkfs("0:/", &parm, work, sizeof(work));
    if(result != FR_OK) {
        ZELK_LOG_E(TAG, "f_mkfs \"0:/\" failed: %d", int(result));
        return storage_ext_parse_error(result);
    }
    // If this one fails, the first volume has already been formatted and the old contents are
    // gone.
    result = f_mkfs("1:/", &parm, work, sizeof(work));
    if(result != FR_OK) {
        ZELK_LOG_E(TAG, "f_mkfs \"1:/\" failed: %d", int(result));
        return storage_ext_parse_error(result);
    }
    return FSE_OK;
}
