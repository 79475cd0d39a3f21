// Inside the storage service: the record, the volumes, the open lists and
// the request protocol between the client API and the service thread.
#pragma once

#include "storage.h"
#include "storages/storage_ext.h"

#include <zelk/core/api_lock.h>
#include <zelk/core/event_flag.h>
#include <zelk/core/message_queue.h>
#include <zelk/core/mutex.h>

#include <list>

typedef enum {
    ST_BKP = 0,
    ST_EXT = 1,
    ST_MAX = 2,
} StorageType;

struct File {
    // The open-list entry while open (a 32-bit address on the device).
    uintptr_t file_id;
    FileType type;
    FS_Error error_id;
    int32_t internal_error_id;
    Storage* storage;
};

struct StorageFile {
    File* file;
    void* file_data;      // the backend's handle, owned by the backend
    ZelkString* path;     // after alias resolution, as the client gave it
    uint8_t access_mode;  // 0 for a directory
};

struct StorageData {
    const FS_Api* fs_api;
    SDData* data;
    StorageStatus status;
    std::list<StorageFile> files;  // newest first
    uint32_t timestamp;
    bool read_only;
};

typedef enum {
    StorageCommandFileOpen = 0,
    StorageCommandFileClose = 1,
    StorageCommandFileRead = 2,
    StorageCommandFileWrite = 3,
    StorageCommandFileSeek = 4,
    StorageCommandFileTell = 5,
    StorageCommandFileTruncate = 6,
    StorageCommandFileSize = 7,
    StorageCommandFileSync = 8,
    StorageCommandFileEof = 9,
    StorageCommandDirOpen = 10,
    StorageCommandDirClose = 11,
    StorageCommandDirRead = 12,
    StorageCommandDirRewind = 13,
    StorageCommandCommonTimestamp = 14,
    StorageCommandCommonStat = 15,
    StorageCommandCommonRemove = 16,
    StorageCommandCommonMkDir = 17,
    StorageCommandCommonFSInfo = 18,
    StorageCommandSDFormat = 19,
    StorageCommandSDMakePartitions = 20,
    StorageCommandSDUnmount = 21,
    StorageCommandSDInfo = 22,
    StorageCommandSDStatus = 23,
    StorageCommandCommonResolvePath = 24,
    StorageCommandSDMount = 25,
    StorageCommandCommonEquivalentPath = 26,
    StorageCommandBackupReadOnly = 27,
    StorageCommandCommonOwnName = 28,
    StorageCommandCommonMove = 29,
} StorageCommand;

typedef union {
    struct {
        File* file;
        const char* path;
        uint8_t access_mode;
        uint8_t open_mode;
        ZelkThreadId thread_id;
    } fopen;
    struct {
        File* file;
        void* buff;
        uint16_t bytes_to_read;
    } fread;
    struct {
        File* file;
        const void* buff;
        uint16_t bytes_to_write;
    } fwrite;
    struct {
        File* file;
        uint32_t offset;
        bool from_start;
    } fseek;
    struct {
        File* file;
        const char* path;
        ZelkThreadId thread_id;
    } dopen;
    struct {
        File* file;
        FileInfo* fileinfo;
        char* name;
        uint16_t name_length;
    } dread;
    struct {
        const char* path;
        uint32_t* timestamp;
        ZelkThreadId thread_id;
    } ctimestamp;
    struct {
        const char* path;
        FileInfo* fileinfo;
        ZelkThreadId thread_id;
    } cstat;
    struct {
        const char* path;
        char* name;
        uint16_t name_length;
        ZelkThreadId thread_id;
    } cownname;
    struct {
        const char* fs_path;
        uint64_t* total_space;
        uint64_t* free_space;
        bool* is_read_only;
        ZelkThreadId thread_id;
    } cfsinfo;
    struct {
        ZelkString* path;
        ZelkThreadId thread_id;
    } cresolvepath;
    struct {
        const char* path1;
        const char* path2;
        bool check_subdir;
        ZelkThreadId thread_id;
    } cequivpath;
    struct {
        const char* old_path;
        const char* new_path;
        ZelkThreadId thread_id;
    } cmove;
    struct {
        File* file;
    } file;
    struct {
        const char* path;
        ZelkThreadId thread_id;
    } path;
    struct {
        const char* path;
        SDInfo* info;
        ZelkThreadId thread_id;
    } sdinfo;
    struct {
        bool readonly;
    } readonly;
} SAData;

typedef union {
    bool bool_value;
    uint16_t uint16_value;
    uint64_t uint64_value;
    FS_Error error_value;
    const char* cstring_value;
} SAReturn;

typedef struct {
    ZelkApiLock lock;
    StorageCommand command;
    SAData* data;
    SAReturn* return_data;
} StorageMessage;

struct Storage {
    ZelkMessageQueue* message_queue;
    StorageData storage[ST_MAX];
    ZelkPubSub* pubsub;
    ZelkString* path_aliased;
    ZelkString* path_storage;
};

const char* storage_data_status_text(StorageStatus status);
StorageType storage_get_type_by_path(const char* path);

// The service's start-up steps, on the thread that will serve the requests
// (before the record exists).
Storage* storage_app_alloc();
// Takes one request (waiting up to `timeout` ticks) and handles it; false
// when none came.
bool storage_app_process(Storage* app, uint32_t timeout);
// Unmounts both volumes and frees the instance; for bench and test set-ups
// only (the device's service never ends). Every File must be freed first.
void storage_app_free(Storage* app);

// The subfolder form of CommonEquivalentPath: true when path2 lies in or at
// path1.
bool storage_internal_equivalent_path(Storage* storage, const char* path1, const char* path2, bool check_subdir);

// Drops the standard-library layer's instance (bench and test set-ups).
void storage_posix_api_deinit();
