// The storage service: one thread that owns both volumes and performs every
// file and directory request of the system in queue order.
#include "storage_i.h"
#include "storage_posix.h"

#include <zelk/core/check.h>
#include <zelk/core/log.h>
#include <zelk/core/record.h>
#include <zelk/core/thread.h>

#include <cstring>
#include <string>

#define TAG "Storage"

namespace {

constexpr size_t kPathReserve = 256;
// Past this the "/bkp" partition is from an old partition table.
constexpr uint64_t kBackupMaxBytes = 0x200FFFFFull;

// ".." would let a path leave the folder it names (and slip past the alias
// and the open rules), so such paths are refused.
bool has_parent_segment(const char* path) {
    // Compares whole segments, so "/ext/a..b" passes, while "/ext//../x" is caught despite the
    // doubled slash.
    for(const char* p = path; *p;) {
        while(*p == '/') p++;
        const char* start = p;
        while(*p && *p != '/') p++;
        if(p - start == 2 && start[0] == '.' && start[1] == '.') return true;
    }
    return false;
}

// Returns the mounted volume of a resolved path, or nullptr with the reason in `error`. The name
// is judged before the mount state, so FSE_NOT_READY implies a valid volume type and valid names;
// path_command relies on that when it formats an unmounted volume.
StorageData* volume_of(Storage* app, const char* path, FS_Error* error) {
    StorageType type = storage_get_type_by_path(path);
    if(type == ST_MAX || has_parent_segment(path) || !storage_path_names_valid(path)) {
        *error = FSE_INVALID_NAME;
        return nullptr;
    }
    StorageData* storage = &app->storage[type];
    if(storage->status != StorageStatusOK) {
        *error = FSE_NOT_READY;
        return nullptr;
    }
    *error = FSE_OK;
    return storage;
}

// Most callers do this before the backend call, so the timestamp also moves when the change then
// fails. A client comparing timestamps may see a change that did not happen, but does not miss
// one.
void touch(StorageData* storage) { storage->timestamp = storage_ext_get_timestamp(); }

// Swaps the four characters of "/ext" or "/bkp" for the volume's prefix: "/ext/a.txt" becomes the
// prefix plus "/a.txt", and "/ext" alone the bare prefix. The result points into the shared
// path_storage and lasts only until the next call, so a caller that needs two paths at once must
// copy them.
const char* backend_path(Storage* app, StorageData* storage, const char* path) {
    zelk_string_set_str(app->path_storage, storage->fs_api->storage.prefix(storage));
    zelk_string_cat_str(app->path_storage, strlen(path) > 4 ? path + 4 : "");
    return zelk_string_get_cstr(app->path_storage);
}

// The volume's key of a resolved path on it: every rule that compares paths
// (the open rules, equivalence, the copy and rename guards) compares these,
// so that two spellings the volume takes for one name are one name here too.
std::string path_key(StorageData* storage, const char* path) {
    // Built in a string of its own rather than with backend_path, so taking a key does not
    // overwrite a path in path_storage that is still in use.
    std::string on_volume = storage->fs_api->storage.prefix(storage);
    on_volume += strlen(path) > 4 ? path + 4 : "";
    return storage_ext_path_key(on_volume.c_str());
}

// Rewrites the string in place: for the appid "foo", "/data/x" becomes "/ext/apps_data/foo/x" and
// "/assets/x" becomes "/ext/apps_assets/foo/x". Other paths stay as they are. The appid is that of
// the requesting thread, not of the service thread, which is why requests carry a thread id.
void process_alias(Storage* app, ZelkString* path, ZelkThreadId thread_id, bool create_folders) {
    const char* appid = zelk_thread_get_appid(thread_id);
    if(zelk_string_start_with_str(path, "/data")) {
        ZelkString* folder = zelk_string_alloc_printf("/ext/apps_data/%s", appid);
        zelk_string_replace_at(path, 0, 5, zelk_string_get_cstr(folder));
        StorageData* ext = &app->storage[ST_EXT];
        // Without a mounted card the path is still rewritten; volume_of then reports the volume as
        // not ready.
        if(create_folders && ext->status == StorageStatusOK) {
            FileInfo info;
            const char* folder_path = backend_path(app, ext, zelk_string_get_cstr(folder));
            if(ext->fs_api->common.stat(ext, folder_path, &info) != FSE_OK) {
                // The parent has to exist before the application's folder. Neither result is
                // checked: the parent is often there already, and a real failure shows up in the
                // request that follows. Each path is built anew because every backend_path call
                // overwrites the last one, including the one folder_path points to.
                ext->fs_api->common.mkdir(ext, backend_path(app, ext, "/ext/apps_data"));
                ext->fs_api->common.mkdir(ext, backend_path(app, ext, zelk_string_get_cstr(folder)));
                touch(ext);
            }
            zelk_string_reset(app->path_storage);
        }
        zelk_string_free(folder);
    } else if(zelk_string_start_with_str(path, "/assets")) {
        // Assets get no folder made for them, whatever create_folders says.
        ZelkString* folder = zelk_string_alloc_printf("/ext/apps_assets/%s", appid);
        zelk_string_replace_at(path, 0, 7, zelk_string_get_cstr(folder));
        zelk_string_free(folder);
    }
}

// The result lies in path_aliased, apart from path_storage, so it can be handed to backend_path.
// It lasts until the next call or until process resets the string.
const char* alias(Storage* app, const char* path, ZelkThreadId thread_id, bool create_folders) {
    zelk_string_set_str(app->path_aliased, path);
    process_alias(app, app->path_aliased, thread_id, create_folders);
    return zelk_string_get_cstr(app->path_aliased);
}

// Two entries conflict unless both are plain reads. Callers pass 0 to conflict with every entry on
// the path, readers included, as removing and moving do. Directories are entered with 0 as well,
// so a second open of the same directory conflicts too.
bool path_already_open(StorageData* storage, const char* path, uint8_t access_mode) {
    std::string key;
    for(const StorageFile& entry : storage->files) {
        if(entry.access_mode == FSAM_READ && access_mode == FSAM_READ) continue;
        // Worked out only once an entry could conflict, so a volume with nothing but readers costs
        // a further reader no key at all.
        if(key.empty()) key = path_key(storage, path);
        if(path_key(storage, zelk_string_get_cstr(entry.path)) == key) return true;
    }
    return false;
}

// Looks the handle up by comparison only; file_id is never followed as a pointer. Both parts must
// match, because the id left from an earlier open can equal the address of a newer entry that
// belongs to another File.
StorageData* volume_holding(Storage* app, File* file) {
    for(StorageData& storage : app->storage) {
        for(StorageFile& entry : storage.files) {
            if(entry.file == file && reinterpret_cast<uintptr_t>(&entry) == file->file_id) return &storage;
        }
    }
    return nullptr;
}

// Pushes the open-list entry first: the path counts as open from here on,
// whether or not the backend open works.
bool open_entry(Storage* app, File* file, const char* path, ZelkThreadId thread_id, uint8_t access_mode,
                uint8_t open_mode, bool is_dir) {
    // Opening creates the application's data folder if needed, so a first file under "/data" finds
    // its parent.
    const char* resolved = alias(app, path, thread_id, true);
    FS_Error error;
    StorageData* storage = volume_of(app, resolved, &error);
    if(!storage) {
        file->error_id = error;
        return false;
    }
    // Refused before an entry is pushed, so the client can retry with the same File after a close
    // event without leaving a second entry behind.
    if(path_already_open(storage, resolved, access_mode)) {
        file->error_id = FSE_ALREADY_OPEN;
        return false;
    }
    // FSAM_READ_WRITE is 3 and includes the write bit, so it is refused on a read-only volume like
    // FSAM_WRITE. The open mode plays no part in this test.
    if(!is_dir && (access_mode & FSAM_WRITE)) {
        if(storage->read_only) {
            file->error_id = FSE_DENIED;
            return false;
        }
        touch(storage);
    }
    storage->files.push_front({file, nullptr, zelk_string_alloc_set_str(resolved), access_mode});
    // The entry's address serves as the handle's id, so the container must keep its elements in
    // place while others come and go. volume_holding and close_entry depend on this.
    file->file_id = reinterpret_cast<uintptr_t>(&storage->files.front());
    const char* on_volume = backend_path(app, storage, resolved);
    if(is_dir) return storage->fs_api->dir.open(storage, file, on_volume);
    return storage->fs_api->file.open(storage, file, on_volume, FS_AccessMode(access_mode), FS_OpenMode(open_mode));
}

// The entry goes even when the backend fails to close, so a failed close does not keep the path
// blocked; the caller still gets the backend's result. A File whose open was refused before its
// entry was pushed ends in FSE_INVALID_PARAMETER here.
bool close_entry(Storage* app, File* file, bool is_dir) {
    StorageData* storage = volume_holding(app, file);
    if(!storage) {
        file->error_id = FSE_INVALID_PARAMETER;
        return false;
    }
    bool result = is_dir ? storage->fs_api->dir.close(storage, file) : storage->fs_api->file.close(storage, file);
    for(auto it = storage->files.begin(); it != storage->files.end(); ++it) {
        if(reinterpret_cast<uintptr_t>(&*it) == file->file_id) {
            zelk_string_free(it->path);
            storage->files.erase(it);
            break;
        }
    }
    // Published after the entry is gone: a client that waits for this event and retries its open
    // must find the path free.
    StorageEvent event = {is_dir ? StorageEventTypeDirClose : StorageEventTypeFileClose};
    zelk_pubsub_publish(app->pubsub, &event);
    return result;
}

// Finds the volume of an open File; false (and FSE_INVALID_PARAMETER) for a
// File that no volume holds.
StorageData* held(Storage* app, File* file) {
    StorageData* storage = volume_holding(app, file);
    if(!storage) file->error_id = FSE_INVALID_PARAMETER;
    return storage;
}

// A path of a request that names two, without trailing slashes and with its
// alias resolved, and its volume (NULL, with the reason in `error`, when it
// has none).
std::string resolve_path_of_two(Storage* app, const char* path, ZelkThreadId thread_id, StorageData*& storage,
                                FS_Error* error) {
    // "/ext/a//" becomes "/ext/a", while a lone "/" is kept so the text never becomes empty this
    // way.
    std::string text = path;
    while(text.size() > 1 && text.back() == '/') text.pop_back();
    // A string of its own instead of path_aliased, since two paths are resolved in one request. No
    // folder is created either: comparing or moving should not leave an empty data folder behind.
    ZelkString* string = zelk_string_alloc_set_str(text.c_str());
    process_alias(app, string, thread_id, false);
    storage = volume_of(app, zelk_string_get_cstr(string), error);
    text = zelk_string_get_cstr(string);
    zelk_string_free(string);
    return text;
}

// Both paths resolved, then compared by their keys; with check_subdir the
// second is cut to the length of the first plus a separator, so that the
// test is whether path2 lies in or at path1. Cutting keys rather than the
// given texts keeps "/ext/src./inner" inside "/ext/src".
bool equivalent_path(Storage* app, const SAData& data) {
    auto resolve = [&](const char* path, StorageData*& storage) {
        // The reason is dropped: a path without a usable volume just makes the answer false.
        FS_Error error;
        const std::string resolved = resolve_path_of_two(app, path, data.cequivpath.thread_id, storage, &error);
        return storage ? path_key(storage, resolved.c_str()) : "";
    };
    StorageData *storage1, *storage2;
    std::string key1 = resolve(data.cequivpath.path1, storage1);
    std::string key2 = resolve(data.cequivpath.path2, storage2);
    // The first test also covers two unresolved paths, whose volumes would both be null and so
    // equal.
    if(!storage1 || storage1 != storage2) return false;
    if(data.cequivpath.check_subdir) {
        // With keys ending in "/src" and "/src/inner", the second is cut to "/src/" and matches.
        // "/src2" becomes "/src2/", is cut to "/src2" and differs from "/src/", which is what the
        // added separator is for. A shorter second key is left alone, so a parent does not count
        // as lying inside.
        key1.push_back('/');
        key2.push_back('/');
        if(key2.size() > key1.size()) key2.resize(key1.size());
    }
    return storage1->fs_api->common.equivalent_path(key1.c_str(), key2.c_str());
}

// A closed file takes a free name on its own volume in one step of the
// volume's file system: no copy of its content.
FS_Error move_file(Storage* app, const SAData& data) {
    FS_Error error;
    StorageData *storage, *target_volume;
    const std::string from = resolve_path_of_two(app, data.cmove.old_path, data.cmove.thread_id, storage, &error);
    if(!storage) return error;
    const std::string to = resolve_path_of_two(app, data.cmove.new_path, data.cmove.thread_id, target_volume, &error);
    if(!target_volume) return error;
    if(storage != target_volume) return FSE_INVALID_PARAMETER;
    // Mode 0 makes readers count too: neither name may be in use by anyone while it changes.
    if(path_already_open(storage, from.c_str(), 0) || path_already_open(storage, to.c_str(), 0)) {
        return FSE_ALREADY_OPEN;
    }
    if(storage->read_only) return FSE_DENIED;
    // Copied into strings because both calls write to the same path_storage; two plain pointers
    // would show the same path.
    const std::string on_volume_from = backend_path(app, storage, from.c_str());
    const std::string on_volume_to = backend_path(app, storage, to.c_str());
    FileInfo info;
    // The source is checked before the timestamp moves, so a missing file or a folder leaves it
    // alone. Whether the new name is free is left to the volume's rename.
    if((error = storage->fs_api->common.stat(storage, on_volume_from.c_str(), &info)) != FSE_OK) return error;
    if(file_info_is_dir(&info)) return FSE_INVALID_PARAMETER;
    touch(storage);
    return storage->fs_api->common.rename(storage, on_volume_from.c_str(), on_volume_to.c_str());
}

// Repartitioning replaces both volumes, so one read-only volume is enough to refuse it. As "/bkp"
// is made read-only once it has mounted at startup, a client has to lift that with
// StorageCommandBackupReadOnly first.
FS_Error make_partitions(Storage* app, const char* path) {
    if(strcmp(path, "/") != 0) return FSE_INVALID_NAME;
    for(StorageData& storage : app->storage) {
        if(storage.read_only) return FSE_DENIED;
    }
    FS_Error error = storage_ext_mk_partititons();
    for(StorageData& storage : app->storage) {
        // Both timestamps move even on failure, as a run that stopped halfway may already have
        // changed the card.
        touch(&storage);
        // A volume that was not mounted (a card with an old layout) comes up
        // on its new file system; mounted ones are remounted by the file
        // system on their next access.
        if(error == FSE_OK && storage.status != StorageStatusOK) storage_ext_mount(&storage);
    }
    return error;
}

FS_Error path_command(Storage* app, StorageCommand command, SAData& data) {
    // Every member of these commands starts with the path.
    const char* path = data.path.path;
    // In the commands listed below, the thread id is read from their own member of the union, not
    // from the plain path one. A new command with further arguments needs its case here, or its
    // alias could be resolved for the wrong thread.
    ZelkThreadId thread_id = data.path.thread_id;
    switch(command) {
    case StorageCommandCommonTimestamp: thread_id = data.ctimestamp.thread_id; break;
    case StorageCommandCommonStat: thread_id = data.cstat.thread_id; break;
    case StorageCommandCommonOwnName: thread_id = data.cownname.thread_id; break;
    case StorageCommandCommonFSInfo: thread_id = data.cfsinfo.thread_id; break;
    case StorageCommandSDInfo: thread_id = data.sdinfo.thread_id; break;
    default: break;
    }
    // Only making a directory also creates the application's data folder; a stat or remove under
    // "/data" must not bring it into being.
    const char* resolved = alias(app, path, thread_id, command == StorageCommandCommonMkDir);
    FS_Error error;
    StorageData* storage = volume_of(app, resolved, &error);
    // Formatting is how a volume that does not mount is mended, so it alone takes a volume in
    // any state (a card without a file system, or with a damaged one, gets one).
    if(!storage && error == FSE_NOT_READY && command == StorageCommandSDFormat) {
        // The index is in range, because volume_of gives FSE_NOT_READY only after it has accepted
        // the type.
        storage = &app->storage[storage_get_type_by_path(resolved)];
    }
    if(!storage) return error;
    const char* on_volume = backend_path(app, storage, resolved);
    switch(command) {
    case StorageCommandCommonTimestamp: *data.ctimestamp.timestamp = storage->timestamp; return FSE_OK;
    case StorageCommandCommonStat: return storage->fs_api->common.stat(storage, on_volume, data.cstat.fileinfo);
    case StorageCommandCommonOwnName:
        return storage->fs_api->common.own_name(storage, on_volume, data.cownname.name, data.cownname.name_length);
    case StorageCommandCommonRemove:
        // Mode 0 refuses removal while anyone has the path open, even just for reading.
        if(path_already_open(storage, resolved, 0)) return FSE_ALREADY_OPEN;
        if(storage->read_only) return FSE_DENIED;
        touch(storage);
        return storage->fs_api->common.remove(storage, on_volume);
    case StorageCommandCommonMkDir:
        if(storage->read_only) return FSE_DENIED;
        touch(storage);
        return storage->fs_api->common.mkdir(storage, on_volume);
    case StorageCommandCommonFSInfo:
        // Optional for the caller, and filled in even if the space query after it fails.
        if(data.cfsinfo.is_read_only) *data.cfsinfo.is_read_only = storage->read_only;
        return storage->fs_api->common.fs_info(storage, on_volume, data.cfsinfo.total_space, data.cfsinfo.free_space);
    case StorageCommandSDFormat: {
        if(storage->read_only) return FSE_DENIED;
        FS_Error result = storage->fs_api->storage.format(storage);
        touch(storage);
        return result;
    }
    case StorageCommandSDUnmount: {
        if(storage->read_only) return FSE_DENIED;
        FS_Error result = storage->fs_api->storage.unmount(storage);
        touch(storage);
        return result;
    }
    case StorageCommandSDMount: {
        if(storage->read_only) return FSE_DENIED;
        FS_Error result = storage->fs_api->storage.mount(storage);
        touch(storage);
        return result;
    }
    case StorageCommandSDInfo: {
        FS_Error result = storage->fs_api->storage.info(storage, data.sdinfo.info);
        touch(storage);
        return result;
    }
    // volume_of has already done the work: reaching this point means the volume is mounted, and
    // any other state returned its error above.
    case StorageCommandSDStatus: return FSE_OK;
    default: return FSE_NOT_IMPLEMENTED;
    }
}

// Carries out one request and writes its answer straight into the memory the message points to,
// which the waiting client owns. Commands with a File find their volume through its open-list
// entry, path commands through the path itself. Each case has to end in a break rather than a
// return, or the client would never be released.
void process(Storage* app, StorageMessage& message) {
    SAData& data = *message.data;
    SAReturn& ret = *message.return_data;
    StorageData* storage;
    switch(message.command) {
    case StorageCommandFileOpen:
        ret.bool_value = open_entry(app, data.fopen.file, data.fopen.path, data.fopen.thread_id, data.fopen.access_mode,
                                    data.fopen.open_mode, false);
        break;
    case StorageCommandFileClose: ret.bool_value = close_entry(app, data.file.file, false); break;
    case StorageCommandFileRead:
        storage = held(app, data.fread.file);
        // The cast loses nothing, as clients split their transfers into requests of at most 65535
        // bytes.
        ret.uint16_value = storage ? uint16_t(storage->fs_api->file.read(storage, data.fread.file, data.fread.buff,
                                                                         data.fread.bytes_to_read))
                                   : 0;
        break;
    case StorageCommandFileWrite:
        ret.uint16_value = 0;
        if(!(storage = held(app, data.fwrite.file))) break;
        // Checked again although opening for writing was checked, because
        // StorageCommandBackupReadOnly can set the flag while a file is open.
        if(storage->read_only) {
            data.fwrite.file->error_id = FSE_DENIED;
            break;
        }
        touch(storage);
        ret.uint16_value = uint16_t(
            storage->fs_api->file.write(storage, data.fwrite.file, data.fwrite.buff, data.fwrite.bytes_to_write));
        break;
    case StorageCommandFileSeek:
        storage = held(app, data.fseek.file);
        ret.bool_value =
            storage && storage->fs_api->file.seek(storage, data.fseek.file, data.fseek.offset, data.fseek.from_start);
        break;
    case StorageCommandFileTell:
        storage = held(app, data.file.file);
        ret.uint64_value = storage ? storage->fs_api->file.tell(storage, data.file.file) : 0;
        break;
    case StorageCommandFileSize:
        storage = held(app, data.file.file);
        ret.uint64_value = storage ? storage->fs_api->file.size(storage, data.file.file) : 0;
        break;
    case StorageCommandFileEof:
        storage = held(app, data.file.file);
        ret.bool_value = storage && storage->fs_api->file.eof(storage, data.file.file);
        break;
    case StorageCommandFileTruncate:
    case StorageCommandFileSync:
        // Set first, so that an unknown File and a read-only volume both leave the loop-free path
        // below with false as the answer.
        ret.bool_value = false;
        if(!(storage = held(app, data.file.file))) break;
        if(storage->read_only) {
            data.file.file->error_id = FSE_DENIED;
            break;
        }
        touch(storage);
        ret.bool_value = message.command == StorageCommandFileTruncate
                             ? storage->fs_api->file.truncate(storage, data.file.file)
                             : storage->fs_api->file.sync(storage, data.file.file);
        break;
    case StorageCommandDirOpen:
        ret.bool_value = open_entry(app, data.dopen.file, data.dopen.path, data.dopen.thread_id, 0, 0, true);
        break;
    case StorageCommandDirClose: ret.bool_value = close_entry(app, data.file.file, true); break;
    case StorageCommandDirRead:
        storage = held(app, data.dread.file);
        ret.bool_value = storage && storage->fs_api->dir.read(storage, data.dread.file, data.dread.fileinfo,
                                                              data.dread.name, data.dread.name_length);
        break;
    case StorageCommandDirRewind:
        storage = held(app, data.file.file);
        ret.bool_value = storage && storage->fs_api->dir.rewind(storage, data.file.file);
        break;
    case StorageCommandSDMakePartitions: ret.error_value = make_partitions(app, data.path.path); break;
    case StorageCommandCommonResolvePath:
        // The caller's own string is rewritten in place, so there is no return value to set. The
        // application's data folder is created here, as for an open.
        process_alias(app, data.cresolvepath.path, data.cresolvepath.thread_id, true);
        break;
    case StorageCommandCommonEquivalentPath: ret.bool_value = equivalent_path(app, data); break;
    case StorageCommandCommonMove: ret.error_value = move_file(app, data); break;
    case StorageCommandBackupReadOnly:
        // Changes only the flag that the write checks read; the mount and files already open are
        // not touched.
        app->storage[ST_BKP].read_only = data.readonly.readonly;
        ret.bool_value = true;
        break;
    default: ret.error_value = path_command(app, message.command, data); break;
    }
    zelk_string_reset(app->path_aliased);
    zelk_string_reset(app->path_storage);
    // Has to stay last. Once released, the client may reuse or drop the memory behind data and
    // return_data, so nothing may use them after this.
    zelk_api_lock_unlock(message.lock);
}

}  // namespace

const char* storage_data_status_text(StorageStatus status) {
    switch(status) {
    case StorageStatusOK: return "ok";
    case StorageStatusNotReady: return "not ready";
    case StorageStatusNotMounted: return "not mounted";
    case StorageStatusNoFS: return "no filesystem";
    case StorageStatusNotAccessible: return "not accessible";
    case StorageStatusErrorInternal: return "internal";
    default: return "unknown";
    }
}

// The fifth character must be a slash or the end, so "/ext" and "/ext/a" match and "/extra" does
// not. Paths shorter than four characters fail both comparisons and give ST_MAX.
StorageType storage_get_type_by_path(const char* path) {
    if(strlen(path) > 4 && path[4] != '/') return ST_MAX;
    if(strncmp(path, "/ext", 4) == 0) return ST_EXT;
    if(strncmp(path, "/bkp", 4) == 0) return ST_BKP;
    return ST_MAX;
}

// Returns a working object even when the card does not come up. The trouble stays in each volume's
// status, requests are answered with FSE_NOT_READY, and formatting or repartitioning can still be
// asked for.
Storage* storage_app_alloc() {
    Storage* app = new Storage;
    app->message_queue = zelk_message_queue_alloc(8, sizeof(StorageMessage));
    app->pubsub = zelk_pubsub_alloc();
    app->path_aliased = zelk_string_alloc();
    app->path_storage = zelk_string_alloc();
    zelk_string_reserve(app->path_aliased, kPathReserve);
    zelk_string_reserve(app->path_storage, kPathReserve);
    // Both volumes are set up before the first early return below, so later requests do not meet a
    // half-prepared one.
    for(uint8_t type = 0; type < ST_MAX; type++) {
        StorageData& storage = app->storage[type];
        storage.status = StorageStatusNotReady;
        storage.timestamp = storage_ext_get_timestamp();
        storage.read_only = false;
        storage_ext_init(&storage, 0);
    }
    StorageData& bkp = app->storage[ST_BKP];
    StorageData& ext = app->storage[ST_EXT];

    if(storage_ext_init_bsp() != 0) {
        ZELK_LOG_E(TAG, "Storage bsp init failed: %d", 1);
        return app;
    }
    // The backup volume goes first and decides about the other: if it fails here or in the checks
    // below, "/ext" is not mounted at all.
    if(storage_ext_mount(&bkp) != FSE_OK) {
        ZELK_LOG_E(TAG, "Backup mount failed: %s", storage_data_status_text(bkp.status));
        return app;
    }
    uint64_t total = 0;
    if(bkp.fs_api->common.fs_info(&bkp, bkp.data->path, &total, nullptr) != FSE_OK) {
        ZELK_LOG_E(TAG, "Backup check failed: %s", storage_data_status_text(bkp.status));
        storage_ext_unmount(&bkp);
        return app;
    }
    // The limit is one byte short of 513 MiB, so a total of exactly 513 MiB is the first to be
    // refused.
    if(total > kBackupMaxBytes) {
        ZELK_LOG_E(TAG, "Backup partition is too big, probably old partition table, size: %lluMiB",
                   (unsigned long long)(total >> 20));
        storage_ext_unmount(&bkp);
        return app;
    }
    // Set only after the size check has passed. On the early returns the flag stays false, which
    // leaves formatting and make_partitions open as ways to mend the card.
    bkp.read_only = true;
    if(storage_ext_mount(&ext) != FSE_OK) {
        ZELK_LOG_E(TAG, "External mount failed: %s", storage_data_status_text(ext.status));
    }
    return app;
}

// Handles at most one request, on the calling thread; false means that none came within the
// timeout. Only one thread may run this for an app, since the open lists and the two path strings
// are used without a lock.
bool storage_app_process(Storage* app, uint32_t timeout) {
    StorageMessage message;
    if(zelk_message_queue_get(app->message_queue, &message, timeout) != ZelkStatusOk) return false;
    process(app, message);
    return true;
}

void storage_app_free(Storage* app) {
    for(StorageData& storage : app->storage) {
        // Every File must be closed beforehand: an entry still listed halts here instead of
        // leaving a handle that points to freed memory.
        zelk_check(storage.files.empty());
        storage_ext_deinit(&storage);
    }
    zelk_string_free(app->path_aliased);
    zelk_string_free(app->path_storage);
    zelk_pubsub_free(app->pubsub);
    zelk_message_queue_free(app->message_queue);
    delete app;
}

ZelkPubSub* storage_get_pubsub(Storage* storage) {
    zelk_check(storage);
    return storage->pubsub;
}

int32_t storage_srv(void*) {
    Storage* app = storage_app_alloc();
    storage_posix_api_init(app);
    // The record comes last because clients can send requests as soon as they have it. By then the
    // queue exists, mounting has been tried and the POSIX layer is set up.
    zelk_record_create(RECORD_STORAGE, app);
    for(;;) storage_app_process(app, ZelkWaitForever);
    return 0;
}
