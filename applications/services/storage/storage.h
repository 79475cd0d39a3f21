// Storage client API: the only way the rest of the system touches files.
//
// Every call turns into one or more requests to the storage service thread
// ("StorageSrv") and blocks its caller until they are done. Call from any
// thread except the service's own. Paths start with "/ext" or "/bkp";
// "/data" and "/assets" lead to the calling application's own folders under
// "/ext/apps_data/" and "/ext/apps_assets/".
//
// Open rules: any number of read-only opens of one path coexist; any other
// second open of a path waits (without limit) for a close event on the
// storage hub and then retries. A File whose open failed still holds its
// path until it is closed or freed, so free every File you allocate.
#pragma once

#include <cstddef>
#include <cstdint>

#include <zelk/core/pubsub.h>
#include <zelk/core/record.h>
#include <zelk/core/zelk_string.h>

typedef struct Storage Storage;
typedef struct File File;

typedef enum : uint8_t {
    FSE_OK = 0,
    FSE_NOT_READY = 1,
    FSE_EXIST = 2,
    FSE_NOT_EXIST = 3,
    FSE_INVALID_PARAMETER = 4,
    FSE_DENIED = 5,
    FSE_INVALID_NAME = 6,
    FSE_INTERNAL = 7,
    FSE_NOT_IMPLEMENTED = 8,
    FSE_ALREADY_OPEN = 9,
} FS_Error;

typedef enum : uint8_t {
    FSAM_READ = 1,
    FSAM_WRITE = 2,
    FSAM_READ_WRITE = 3,
} FS_AccessMode;

typedef enum : uint8_t {
    FSOM_OPEN_EXISTING = 1,   // fail if missing
    FSOM_OPEN_ALWAYS = 2,     // open, create if missing
    FSOM_OPEN_APPEND = 4,     // open or create, position at the end
    FSOM_CREATE_NEW = 8,      // create, FSE_EXIST if present
    FSOM_CREATE_ALWAYS = 16,  // create or truncate
} FS_OpenMode;

typedef enum {
    FileTypeClosed = 0,
    FileTypeOpenDir = 1,
    FileTypeOpenFile = 2,
} FileType;

typedef enum : uint8_t {
    FSF_DIRECTORY = 1,
} FS_Flags;

typedef struct {
    uint8_t flags;
    uint64_t size;  // bytes
    // Last modification, seconds since 1970 as the volume keeps it (the
    // device's clock is UTC); 0 when the entry carries no time.
    uint32_t mtime;
} FileInfo;

typedef enum {
    FST_UNKNOWN = 0,
    FST_FAT12 = 1,
    FST_FAT16 = 2,
    FST_FAT32 = 3,
    FST_EXFAT = 4,
} SDFsType;

// The card's text fields carry their full length plus a terminator (the
// eMMC product name has six characters).
typedef struct {
    SDFsType fs_type;
    uint32_t kb_total;
    uint32_t kb_free;
    uint16_t cluster_size;  // sectors per cluster
    uint16_t sector_size;
    char label[34];
    uint8_t manufacturer_id;
    char oem_id[4];
    char product_name[7];
    uint8_t product_revision_major;
    uint8_t product_revision_minor;
    uint32_t product_serial_number;
    uint8_t manufacturing_month;
    uint16_t manufacturing_year;
} SDInfo;

typedef enum {
    StorageEventTypeCardMount = 0,
    StorageEventTypeCardUnmount = 1,
    StorageEventTypeCardMountError = 2,
    StorageEventTypeFileClose = 3,
    StorageEventTypeDirClose = 4,
} StorageEventType;

typedef struct {
    StorageEventType type;
} StorageEvent;

#define RECORD_STORAGE "storage"

// The record "storage", opened on construction and closed on destruction:
// a holder for the length of one scope.
class StorageRecord {
public:
    StorageRecord() : storage_(static_cast<Storage*>(zelk_record_open(RECORD_STORAGE))) {}
    ~StorageRecord() { zelk_record_close(RECORD_STORAGE); }
    StorageRecord(const StorageRecord&) = delete;
    StorageRecord& operator=(const StorageRecord&) = delete;
    Storage* get() const { return storage_; }

private:
    Storage* storage_;
};

// Texts of errors; any other value gives "unknown error".
const char* filesystem_api_error_get_desc(FS_Error error_id);
const char* storage_error_get_desc(FS_Error error_id);
const char* sd_api_get_fs_type_text(SDFsType fs_type);

bool file_info_is_dir(const FileInfo* file_info);

// Handles. NULL handles (or a handle without storage) halt the device.
File* storage_file_alloc(Storage* storage);
// Closes the handle first when it is open.
void storage_file_free(File* file);
bool storage_file_is_open(File* file);
bool storage_file_is_dir(File* file);
FS_Error storage_file_get_error(File* file);
const char* storage_file_get_error_desc(File* file);
int32_t storage_file_get_internal_error(File* file);

// Waits while another user holds the path (see the open rules above).
bool storage_file_open(File* file, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode);
bool storage_file_close(File* file);
// Chunked into requests of at most 65535 bytes; returns the bytes moved.
size_t storage_file_read(File* file, void* buff, size_t bytes_to_read);
size_t storage_file_write(File* file, const void* buff, size_t bytes_to_write);
// From the start, or forward from the current position.
bool storage_file_seek(File* file, uint32_t offset, bool from_start);
uint64_t storage_file_tell(File* file);
// Cuts the file at the current position.
bool storage_file_truncate(File* file);
uint64_t storage_file_size(File* file);
bool storage_file_sync(File* file);
bool storage_file_eof(File* file);

bool storage_dir_open(File* file, const char* path);
bool storage_dir_close(File* file);
// The next entry; false at the end (FSE_NOT_EXIST) or on error. `fileinfo`
// and `name` may be NULL.
bool storage_dir_read(File* file, FileInfo* fileinfo, char* name, uint16_t name_length);
bool storage_dir_rewind(File* file);

// Path calls.
FS_Error storage_common_timestamp(Storage* storage, const char* path, uint32_t* timestamp);
FS_Error storage_common_stat(Storage* storage, const char* path, FileInfo* fileinfo);
// `path` with its last name spelled as the entry it names is on the card:
// a short name or another case of the letters gives way to the entry's own
// name. `own_path` is left as it was unless FSE_OK.
FS_Error storage_common_own_path(Storage* storage, const char* path, ZelkString* own_path);
FS_Error storage_common_remove(Storage* storage, const char* path);
FS_Error storage_common_mkdir(Storage* storage, const char* path);
FS_Error storage_common_fs_info(Storage* storage, const char* fs_path, uint64_t* total_space, uint64_t* free_space,
                                bool* is_read_only);
bool storage_common_equivalent_path(Storage* storage, const char* path1, const char* path2);
bool storage_common_exists(Storage* storage, const char* path);
bool storage_file_exists(Storage* storage, const char* path);
bool storage_dir_exists(Storage* storage, const char* path);
// Whether every name of `path` (on "/ext" or "/bkp", or an alias) is one
// the card takes: not "." or "..", none of the characters " * : < > ? |
// or control characters, well-formed UTF-8. The one rule by which the
// service refuses a name (FSE_INVALID_NAME) before anything is opened, and
// by which a client that takes names from outside tells a name the card
// refuses from a failure of the card. Any thread; asks no service.
bool storage_path_names_valid(const char* path);
// Copies a file or a whole folder; the target must not exist.
FS_Error storage_common_copy(Storage* storage, const char* old_path, const char* new_path);
// Moves a file or folder (a copy, then the removal of the old path). A file
// at `new_path` is replaced, after waiting (like an open) while someone
// else holds it.
FS_Error storage_common_rename(Storage* storage, const char* old_path, const char* new_path);
// Gives a closed file a new name on its own volume, without copying it:
// FSE_EXIST when the name is taken, FSE_ALREADY_OPEN while either path is
// open, FSE_INVALID_PARAMETER for a folder or a name on another volume. A
// power cut during the move leaves the file under one name or, at worst,
// under none (its space is lost), never under both.
FS_Error storage_common_move(Storage* storage, const char* old_path, const char* new_path);
// True for removed or missing.
bool storage_simply_remove(Storage* storage, const char* path);
bool storage_simply_remove_recursive(Storage* storage, const char* path);
// True for made or already there.
bool storage_simply_mkdir(Storage* storage, const char* path);
void storage_get_next_filename(Storage* storage, const char* dirname, const char* filename, const char* fileextension,
                               ZelkString* nextfilename, uint8_t max_len);

FS_Error storage_sd_format(Storage* storage, const char* path);
// Re-partitions the whole card ("/" only) into "/bkp" and "/ext".
FS_Error storage_sd_make_filesystem(Storage* storage, const char* path);
FS_Error storage_sd_info(Storage* storage, const char* path, SDInfo* info);
FS_Error storage_sd_status(Storage* storage, const char* path);
void storage_backup_set_readonly(Storage* storage, bool readonly);

// The hub of StorageEvent: FileClose and DirClose, published on the service
// thread (callbacks only hand the event on).
ZelkPubSub* storage_get_pubsub(Storage* storage);

// The service thread ("StorageSrv"): brings up the card and the volumes,
// creates the record "storage" and serves requests for ever.
int32_t storage_srv(void* context);
