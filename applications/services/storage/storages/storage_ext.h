// The FatFs backend of the storage service: one operation table for both
// volumes of the card, the card-level operations (mount, unmount, format,
// card information, re-partitioning) and the plug for the board's card glue.
//
// Runs on the storage service thread only.
#pragma once

#include <cstdint>
#include <string>

#include "../storage.h"

#include <ff.h>

struct StorageData;

typedef enum {
    StorageStatusOK = 0,
    StorageStatusNotReady = 1,
    StorageStatusNotMounted = 2,
    StorageStatusNoFS = 3,
    StorageStatusNotAccessible = 4,
    StorageStatusErrorInternal = 5,
} StorageStatus;

typedef struct {
    FATFS* fs;
    char* path;  // "0:/" or "1:/"
} SDData;

typedef struct {
    bool (*open)(void* ctx, File* file, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode);
    bool (*close)(void* ctx, File* file);
    uint32_t (*read)(void* ctx, File* file, void* buff, uint32_t size);
    uint32_t (*write)(void* ctx, File* file, const void* buff, uint32_t size);
    bool (*seek)(void* ctx, File* file, uint32_t offset, bool from_start);
    uint64_t (*tell)(void* ctx, File* file);
    bool (*truncate)(void* ctx, File* file);
    uint64_t (*size)(void* ctx, File* file);
    bool (*sync)(void* ctx, File* file);
    bool (*eof)(void* ctx, File* file);
} FS_File_Api;

typedef struct {
    bool (*open)(void* ctx, File* file, const char* path);
    bool (*close)(void* ctx, File* file);
    bool (*read)(void* ctx, File* file, FileInfo* fileinfo, char* name, uint16_t name_length);
    bool (*rewind)(void* ctx, File* file);
} FS_Dir_Api;

typedef struct {
    FS_Error (*stat)(void* ctx, const char* path, FileInfo* fileinfo);
    // The name the entry at `path` has on the volume (its long name where it
    // has one), however `path` spells it.
    FS_Error (*own_name)(void* ctx, const char* path, char* name, uint16_t name_length);
    FS_Error (*remove)(void* ctx, const char* path);
    FS_Error (*mkdir)(void* ctx, const char* path);
    FS_Error (*fs_info)(void* ctx, const char* fs_path, uint64_t* total_space, uint64_t* free_space);
    bool (*equivalent_path)(const char* path1, const char* path2);
    // Gives the entry at `old_path` the name `new_path` on the same volume
    // (FSE_EXIST when that name is taken).
    FS_Error (*rename)(void* ctx, const char* old_path, const char* new_path);
} FS_Common_Api;

typedef struct {
    FS_Error (*mount)(void* ctx);
    FS_Error (*unmount)(void* ctx);
    FS_Error (*format)(void* ctx);
    FS_Error (*info)(void* ctx, SDInfo* info);
    const char* (*prefix)(void* ctx);
} FS_Storage_Api;

typedef struct {
    FS_File_Api file;
    FS_Dir_Api dir;
    FS_Common_Api common;
    FS_Storage_Api storage;
} FS_Api;

extern const FS_Api fs_api;

// The card's identity as the card host reads it from CID.
typedef struct {
    uint8_t manufacturer_id;
    char oem_id[3];
    char product_name[6];
    uint8_t product_revision_major;
    uint8_t product_revision_minor;
    uint32_t product_serial_number;
    uint8_t manufacturing_month;
    uint16_t manufacturing_year;
} StorageExtCardId;

// What the board supplies under the backend: the card host and its disk
// driver on the device, an image file or RAM disk in host tests. Any
// callback may be NULL (no card, nothing to link, identity unknown, no
// real-time clock: seconds since start then stand in).
typedef struct {
    // Brings up the card; false when there is none or it does not answer.
    bool (*init_card)(void* context);
    // Links the block driver to the file system as physical drive `pdrv`.
    void (*link_disk)(void* context, uint8_t pdrv);
    bool (*get_card_id)(void* context, StorageExtCardId* id);
    // Real-time clock, seconds.
    uint32_t (*get_timestamp)(void* context);
    void* context;
} StorageExtBsp;

// Installs the board's card glue; before the storage service starts. The
// record is the caller's and must outlive the service.
void storage_ext_set_bsp(const StorageExtBsp* bsp);

// The real-time clock of the installed glue (seconds since start without one).
uint32_t storage_ext_get_timestamp();

void storage_ext_init(StorageData* storage, uint8_t logical_unit_number);
// Frees what storage_ext_init allocated (bench and test set-ups).
void storage_ext_deinit(StorageData* storage);
// 0 on success, 1 when the card did not come up.
int storage_ext_init_bsp();
FS_Error storage_ext_mount(StorageData* storage);
FS_Error storage_ext_unmount(StorageData* storage);
FS_Error storage_ext_mk_partititons();
FS_Error storage_ext_parse_error(FRESULT result);

// The key under which the volume knows a backend path ("N:/..."): two
// spellings that the volume takes for one name (letter case by the volume's
// own rule, trailing dots and spaces, a backslash or repeated separators) give one
// key; the root is "N:". A path the volume refuses is its own key. The one
// rule by which the storage service compares paths.
std::string storage_ext_path_key(const char* path);
// Whether every name of a path within a volume ("/a/b.txt") is one the
// volume takes (f_checkpath); needs no volume.
bool storage_ext_names_valid(const char* path);
