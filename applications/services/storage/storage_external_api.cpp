// The client side: each call builds a request on the caller's stack, hands
// it to the service thread and waits for its event flag.
#include "storage_i.h"

#include <zelk/core/check.h>
#include <zelk/core/log.h>
#include <zelk/core/thread.h>

#include <cstring>
#include <string>

// Offers blocking calls for files, directories, paths and the card on top of the service's message
// queue. A call fills an SAData; send queues it, sleeps until the answer is there and returns it,
// while errors of file and directory calls are left in the File handle. Opens go through
// while_held, which waits for close events as long as the path is in use. Copy, rename and
// recursive removal are put together here from many single requests, so other threads can get in
// between their steps.
#define TAG "StorageApi"

namespace {

// Requests carry their length in a uint16_t, and 65535 is the largest value that fits.
constexpr size_t kMaxChunk = 65535;

// The service's answer to one request.
SAReturn send(Storage* storage, StorageCommand command, SAData* data) {
    zelk_check(storage);
    // Each request has a lock of its own, so several threads can have requests queued at the same
    // time.
    ZelkApiLock lock = zelk_api_lock_alloc();
    // Starts zeroed. The caller has to read the member that belongs to its command, such as
    // bool_value for an open or error_value for a path request.
    SAReturn ret{};
    StorageMessage message = {lock, command, data, &ret};
    // A full queue makes the caller wait instead of failing. Any other refusal stops at the check,
    // because the wait below would then never end.
    zelk_check(zelk_message_queue_put(storage->message_queue, &message, ZelkWaitForever) == ZelkStatusOk);
    zelk_api_lock_wait_and_free(lock);
    return ret;
}

// Some callers drop the result and use this just for its two checks on the handle.
Storage* storage_of(File* file) {
    zelk_check(file);
    zelk_check(file->storage);
    return file->storage;
}

// A request on an open file that needs nothing but the file.
SAReturn file_request(File* file, StorageCommand command) {
    SAData data;
    data.file.file = file;
    return send(storage_of(file), command, &data);
}

bool file_command(File* file, StorageCommand command) { return file_request(file, command).bool_value; }

uint64_t file_command_u64(File* file, StorageCommand command) { return file_request(file, command).uint64_value; }

// A read or write in requests of at most kMaxChunk bytes, `fill` setting
// each one's part (from byte `at`, `chunk` bytes); it ends at an error or a
// part that moved less. The bytes moved.
template <typename Fill>
size_t in_chunks(File* file, StorageCommand command, size_t bytes, Fill fill) {
    Storage* storage = storage_of(file);
    size_t total = 0;
    while(total < bytes) {
        // For 100000 bytes the parts are 65535 and 34465. If a file being read ends after 70000,
        // the second part moves 4465, less than asked, and the total is 70000. A request for zero
        // bytes sends nothing and leaves error_id as it was.
        uint16_t chunk = uint16_t(bytes - total < kMaxChunk ? bytes - total : kMaxChunk);
        SAData data;
        fill(data, total, chunk);
        const uint16_t moved = send(storage, command, &data).uint16_value;
        // Added before the error test, so bytes moved by a part that then failed still count in
        // the result.
        total += moved;
        if(file->error_id != FSE_OK || moved < chunk) break;
    }
    return total;
}

FS_Error path_command(Storage* storage, StorageCommand command, const char* path) {
    SAData data;
    data.path.path = path;
    // Has to be taken here, on the caller's thread; the service thread would get its own id.
    data.path.thread_id = zelk_thread_get_current_id();
    return send(storage, command, &data).error_value;
}

void on_close_event(const void* message, void* context) {
    const StorageEvent* event = static_cast<const StorageEvent*>(message);
    // The path is not compared, so a close elsewhere wakes the waiter too; while_held then tries
    // again and may be refused once more.
    if(event->type == StorageEventTypeFileClose || event->type == StorageEventTypeDirClose) {
        zelk_event_flag_set(static_cast<ZelkEventFlag*>(context), 0x1);
    }
}

// Runs `attempt` (which gives FSE_ALREADY_OPEN while someone else holds its
// path) and, while it is refused so, waits for any close and tries again.
// The subscription is made before the first attempt so that a close between
// a refusal and the wait is not lost.
template <typename Attempt>
FS_Error while_held(Storage* storage, Attempt attempt) {
    ZelkEventFlag* closed = zelk_event_flag_alloc();
    ZelkPubSubSubscription* subscription = zelk_pubsub_subscribe(storage->pubsub, on_close_event, closed);
    FS_Error error;
    while((error = attempt()) == FSE_ALREADY_OPEN) {
        // There is no timeout: a caller that holds the path open itself would wait for its own
        // close and never return.
        zelk_event_flag_wait(closed, 0x1, ZelkFlagWaitAny, ZelkWaitForever);
    }
    // Has to come before the flag is freed, or a later close event would set a flag that no longer
    // exists.
    zelk_pubsub_unsubscribe(storage->pubsub, subscription);
    zelk_event_flag_free(closed);
    return error;
}

// The result of while_held is dropped because the reason for a refusal stays in the handle, where
// callers read it. The same data is sent again on each attempt, so its pointers must stay valid
// until this returns.
bool open_waiting(File* file, StorageCommand command, SAData* data) {
    Storage* storage = storage_of(file);
    bool opened = false;
    while_held(storage, [&] {
        opened = send(storage, command, data).bool_value;
        return opened ? FSE_OK : file->error_id;
    });
    return opened;
}

// "/ext/a//" becomes "/ext/a". A lone "/" and an empty text stay as they are, since the size is
// tested before the last character is looked at.
std::string strip_trailing_slashes(const char* path) {
    std::string text = path;
    while(text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// Goes through the ordinary opens, so a source or target held by someone else is waited for.
// FSOM_CREATE_NEW does not overwrite: a taken name comes back as an error, which
// storage_common_rename builds on.
FS_Error copy_file(Storage* storage, const char* old_path, const char* new_path) {
    File* source = storage_file_alloc(storage);
    File* target = storage_file_alloc(storage);
    FS_Error error = FSE_OK;
    // The source is opened first, so a missing one does not leave an empty target behind.
    if(!storage_file_open(source, old_path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        error = storage_file_get_error(source);
    } else if(!storage_file_open(target, new_path, FSAM_WRITE, FSOM_CREATE_NEW)) {
        error = storage_file_get_error(target);
    } else {
        constexpr size_t kBuffer = 4096;
        uint8_t* buffer = new uint8_t[kBuffer];
        for(;;) {
            size_t got = storage_file_read(source, buffer, kBuffer);
            // Tested before the count, because a failed read can also return 0 and would then pass
            // for the end of the file.
            if(storage_file_get_error(source) != FSE_OK) {
                error = storage_file_get_error(source);
                break;
            }
            if(got == 0) break;
            if(storage_file_write(target, buffer, got) != got) {
                // A short write is a failure even when the handle shows no error; without
                // FSE_INTERNAL here the cut-off copy would be reported as FSE_OK.
                error = storage_file_get_error(target) != FSE_OK ? storage_file_get_error(target) : FSE_INTERNAL;
                break;
            }
        }
        delete[] buffer;
    }
    storage_file_free(source);
    storage_file_free(target);
    return error;
}

// Creating the target comes first, so an existing folder ends the copy with an error and two trees
// are not merged. The recursion goes as deep as the folders do, and each level keeps its name
// buffer and lists until its subfolders are done.
FS_Error copy_recursive(Storage* storage, const std::string& old_path, const std::string& new_path) {
    FS_Error error = storage_common_mkdir(storage, new_path.c_str());
    if(error != FSE_OK) return error;
    File* dir = storage_file_alloc(storage);
    if(!storage_dir_open(dir, old_path.c_str())) {
        error = storage_file_get_error(dir);
        storage_file_free(dir);
        return error;
    }
    // Names of this level first, then the copies, so that only one folder
    // is held open at a time.
    std::string names;
    std::string dirs;
    char name[257];
    FileInfo info;
    while(storage_dir_read(dir, &info, name, sizeof(name))) {
        (file_info_is_dir(&info) ? dirs : names).append(name).push_back('\0');
    }
    // storage_dir_read gives false at the end and on failure alike. FSE_NOT_EXIST is the normal
    // end of a listing; any other error means that the lists are incomplete and nothing should be
    // copied from them.
    error = storage_file_get_error(dir) == FSE_NOT_EXIST ? FSE_OK : storage_file_get_error(dir);
    storage_file_free(dir);
    // Names are packed one after another, each closed by a zero byte. With "a.txt" and "b" the
    // text is 8 bytes long: at goes from 0 to 6, then to 8, where the loop ends.
    for(size_t at = 0; error == FSE_OK && at < names.size(); at += strlen(names.c_str() + at) + 1) {
        const char* entry = names.c_str() + at;
        error = copy_file(storage, (old_path + "/" + entry).c_str(), (new_path + "/" + entry).c_str());
    }
    // The error test in the condition skips this loop when a file failed, and the returned error
    // stops the levels above in the same way.
    for(size_t at = 0; error == FSE_OK && at < dirs.size(); at += strlen(dirs.c_str() + at) + 1) {
        const char* entry = dirs.c_str() + at;
        error = copy_recursive(storage, old_path + "/" + entry, new_path + "/" + entry);
    }
    return error;
}

}  // namespace

// Returns string constants, which the caller must not free. A value outside the listed cases
// reaches the last line.
const char* filesystem_api_error_get_desc(FS_Error error_id) {
    switch(error_id) {
    case FSE_OK: return "OK";
    case FSE_NOT_READY: return "filesystem not ready";
    case FSE_EXIST: return "file/dir already exist";
    case FSE_NOT_EXIST: return "file/dir not exist";
    case FSE_INVALID_PARAMETER: return "invalid parameter";
    case FSE_DENIED: return "access denied";
    case FSE_INVALID_NAME: return "invalid name/path";
    case FSE_INTERNAL: return "internal error";
    case FSE_NOT_IMPLEMENTED: return "function not implemented";
    case FSE_ALREADY_OPEN: return "file is already open";
    }
    return "unknown error";
}

const char* storage_error_get_desc(FS_Error error_id) { return filesystem_api_error_get_desc(error_id); }

// Tests a single bit, so other flags may be set beside it.
bool file_info_is_dir(const FileInfo* file_info) { return file_info->flags & FSF_DIRECTORY; }

// Handles ---------------------------------------------------------------------

File* storage_file_alloc(Storage* storage) {
    zelk_check(storage);
    // Starts closed and without an error. The storage pointer is kept for the later calls on this
    // handle, so the storage record has to stay open until storage_file_free.
    File* file = new File{0, FileTypeClosed, FSE_OK, 0, storage};
    ZELK_LOG_T(TAG, "File/Dir %p alloc", file);
    return file;
}

// Closes by type whatever is still marked open, so callers can free a handle without closing it
// first. The error is gone with the handle and has to be read before.
void storage_file_free(File* file) {
    storage_of(file);
    if(file->type == FileTypeOpenDir)
        storage_dir_close(file);
    else if(file->type == FileTypeOpenFile)
        storage_file_close(file);
    ZELK_LOG_T(TAG, "File/Dir %p free", file);
    delete file;
}

bool storage_file_is_open(File* file) {
    storage_of(file);
    return file->type != FileTypeClosed;
}

bool storage_file_is_dir(File* file) {
    storage_of(file);
    return file->type == FileTypeOpenDir;
}

FS_Error storage_file_get_error(File* file) {
    storage_of(file);
    return file->error_id;
}

const char* storage_file_get_error_desc(File* file) {
    return filesystem_api_error_get_desc(storage_file_get_error(file));
}

int32_t storage_file_get_internal_error(File* file) {
    storage_of(file);
    return file->internal_error_id;
}

// Files -----------------------------------------------------------------------

bool storage_file_open(File* file, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode) {
    storage_of(file);
    file->type = FileTypeOpenFile;
    SAData data;
    data.fopen = {file, path, access_mode, open_mode, zelk_thread_get_current_id()};
    bool result = open_waiting(file, StorageCommandFileOpen, &data);
    ZELK_LOG_T(TAG, "File %p - %p open (%s)", file, (void*)file->file_id, path);
    return result;
}

bool storage_file_close(File* file) {
    bool result = file_command(file, StorageCommandFileClose);
    ZELK_LOG_T(TAG, "File %p - %p closed", file, (void*)file->file_id);
    // Set whatever the service answered, so a later storage_file_free does not send a second
    // close.
    file->type = FileTypeClosed;
    return result;
}

// A count below the request means the end of the file or a failure; storage_file_get_error tells
// which.
size_t storage_file_read(File* file, void* buff, size_t bytes_to_read) {
    return in_chunks(file, StorageCommandFileRead, bytes_to_read, [&](SAData& data, size_t at, uint16_t chunk) {
        data.fread = {file, static_cast<uint8_t*>(buff) + at, chunk};
    });
}

// A count below the request is a failed write, so callers compare the two instead of testing for
// zero.
size_t storage_file_write(File* file, const void* buff, size_t bytes_to_write) {
    return in_chunks(file, StorageCommandFileWrite, bytes_to_write, [&](SAData& data, size_t at, uint16_t chunk) {
        data.fwrite = {file, static_cast<const uint8_t*>(buff) + at, chunk};
    });
}

bool storage_file_seek(File* file, uint32_t offset, bool from_start) {
    SAData data;
    data.fseek = {file, offset, from_start};
    return send(storage_of(file), StorageCommandFileSeek, &data).bool_value;
}

uint64_t storage_file_tell(File* file) { return file_command_u64(file, StorageCommandFileTell); }
bool storage_file_truncate(File* file) { return file_command(file, StorageCommandFileTruncate); }
uint64_t storage_file_size(File* file) { return file_command_u64(file, StorageCommandFileSize); }
bool storage_file_sync(File* file) { return file_command(file, StorageCommandFileSync); }
bool storage_file_eof(File* file) { return file_command(file, StorageCommandFileEof); }

// Directories -----------------------------------------------------------------

bool storage_dir_open(File* file, const char* path) {
    storage_of(file);
    file->type = FileTypeOpenDir;
    SAData data;
    data.dopen = {file, path, zelk_thread_get_current_id()};
    bool result = open_waiting(file, StorageCommandDirOpen, &data);
    ZELK_LOG_T(TAG, "Dir %p - %p open (%s)", file, (void*)file->file_id, path);
    return result;
}

bool storage_dir_close(File* file) {
    bool result = file_command(file, StorageCommandDirClose);
    ZELK_LOG_T(TAG, "Dir %p - %p closed", file, (void*)file->file_id);
    file->type = FileTypeClosed;
    return result;
}

// False stands for the end of the listing as well as for a failure; copy_recursive shows how the
// handle's error tells them apart.
bool storage_dir_read(File* file, FileInfo* fileinfo, char* name, uint16_t name_length) {
    SAData data;
    data.dread = {file, fileinfo, name, name_length};
    return send(storage_of(file), StorageCommandDirRead, &data).bool_value;
}

bool storage_dir_rewind(File* file) { return file_command(file, StorageCommandDirRewind); }

// Paths -----------------------------------------------------------------------

FS_Error storage_common_timestamp(Storage* storage, const char* path, uint32_t* timestamp) {
    SAData data;
    data.ctimestamp = {path, timestamp, zelk_thread_get_current_id()};
    return send(storage, StorageCommandCommonTimestamp, &data).error_value;
}

FS_Error storage_common_stat(Storage* storage, const char* path, FileInfo* fileinfo) {
    SAData data;
    data.cstat = {path, fileinfo, zelk_thread_get_current_id()};
    return send(storage, StorageCommandCommonStat, &data).error_value;
}

FS_Error storage_common_own_path(Storage* storage, const char* path, ZelkString* own_path) {
    // One byte more than FF_LFN_BUF leaves room for the closing zero. The service fills this
    // buffer while send waits.
    std::string name(FF_LFN_BUF + 1, '\0');
    SAData data;
    data.cownname = {path, name.data(), uint16_t(name.size()), zelk_thread_get_current_id()};
    FS_Error error = send(storage, StorageCommandCommonOwnName, &data).error_value;
    if(error != FSE_OK) return error;
    std::string folder = strip_trailing_slashes(path);
    // Keeps the folder part with its slash. For "/ext/DOC/readme.TXT" the last slash is at index
    // 8, so 9 characters, "/ext/DOC/", remain. The folder is taken as the caller spelled it; only
    // the last name is replaced by the stored one.
    folder.resize(folder.rfind('/') + 1);
    // c_str() ends at the first zero and so drops the unused rest of the buffer. After an error
    // this line is not reached, and own_path keeps its old text.
    zelk_string_set_str(own_path, (folder + name.c_str()).c_str());
    return FSE_OK;
}

FS_Error storage_common_remove(Storage* storage, const char* path) {
    return path_command(storage, StorageCommandCommonRemove, path);
}

FS_Error storage_common_mkdir(Storage* storage, const char* path) {
    return path_command(storage, StorageCommandCommonMkDir, path);
}

FS_Error storage_common_fs_info(Storage* storage, const char* fs_path, uint64_t* total_space, uint64_t* free_space,
                                bool* is_read_only) {
    SAData data;
    data.cfsinfo = {fs_path, total_space, free_space, is_read_only, zelk_thread_get_current_id()};
    return send(storage, StorageCommandCommonFSInfo, &data).error_value;
}

// With check_subdir, path2 lying inside path1 counts as a match too; copy and rename use this to
// refuse a folder going into itself.
bool storage_internal_equivalent_path(Storage* storage, const char* path1, const char* path2, bool check_subdir) {
    SAData data;
    data.cequivpath = {path1, path2, check_subdir, zelk_thread_get_current_id()};
    return send(storage, StorageCommandCommonEquivalentPath, &data).bool_value;
}

bool storage_common_equivalent_path(Storage* storage, const char* path1, const char* path2) {
    return storage_internal_equivalent_path(storage, path1, path2, false);
}

// Any failure of the stat gives false, so false does not prove that the name is free.
bool storage_common_exists(Storage* storage, const char* path) {
    FileInfo info;
    return storage_common_stat(storage, path, &info) == FSE_OK;
}

// For "/ext/a/b" the search starts behind the first slash and finds "/a/b" to check. "/ext" has no
// further slash, so there are no names to judge and the answer is true, as it is for an empty
// path.
bool storage_path_names_valid(const char* path) {
    zelk_check(path);
    // The volume's own part ("/ext", "/data", "/assets") is the service's
    // to judge; the names below it are the card's.
    const char* names = strchr(path + (path[0] == '/'), '/');
    return names == nullptr || storage_ext_names_valid(names);
}

bool storage_file_exists(Storage* storage, const char* path) {
    FileInfo info;
    return storage_common_stat(storage, path, &info) == FSE_OK && !file_info_is_dir(&info);
}

bool storage_dir_exists(Storage* storage, const char* path) {
    FileInfo info;
    return storage_common_stat(storage, path, &info) == FSE_OK && file_info_is_dir(&info);
}

FS_Error storage_common_copy(Storage* storage, const char* old_path, const char* new_path) {
    FileInfo info;
    // Tells a file from a folder, and returns the error of a missing source before anything is
    // created at the target.
    FS_Error error = storage_common_stat(storage, old_path, &info);
    if(error != FSE_OK) return error;
    if(!file_info_is_dir(&info)) return copy_file(storage, old_path, new_path);
    // A folder copied into itself would copy its own copy without end.
    if(storage_internal_equivalent_path(storage, old_path, new_path, true)) return FSE_INVALID_NAME;
    // Child paths are joined with a slash of their own, so "/ext/a/" left as it is would give
    // "/ext/a//b".
    return copy_recursive(storage, strip_trailing_slashes(old_path), strip_trailing_slashes(new_path));
}

// Copies and then deletes the source, so it takes time and space in proportion to the data.
// storage_common_move leaves the work to a single service request instead.
FS_Error storage_common_rename(Storage* storage, const char* old_path, const char* new_path) {
    FileInfo info;
    if(storage_common_stat(storage, old_path, &info) != FSE_OK) return FSE_INVALID_NAME;
    if(file_info_is_dir(&info)) {
        // A folder does not replace a file. A folder already at the new path is refused later,
        // when copy_recursive tries to create it.
        if(storage_file_exists(storage, new_path)) return FSE_INVALID_NAME;
        // Into itself, or onto itself.
        if(storage_internal_equivalent_path(storage, old_path, new_path, true)) return FSE_INVALID_NAME;
    } else {
        // Has to come before the removal below: with both names meaning the same file, clearing
        // the target would delete the source.
        if(storage_common_equivalent_path(storage, old_path, new_path)) return FSE_OK;
    }
    FS_Error error;
    // Another pass follows only if this one really removed a file and the copy still found the
    // name taken. With a folder in the way nothing is removed, so FSE_EXIST ends the loop and is
    // returned.
    for(;;) {
        // A file in the way is replaced once its holders have closed it, as
        // an open waits for them.
        const FS_Error removed = storage_file_exists(storage, new_path)
                                     ? while_held(storage, [&] { return storage_common_remove(storage, new_path); })
                                     : FSE_NOT_EXIST;
        error = storage_common_copy(storage, old_path, new_path);
        // Made again between the removal and the copy (an open that creates
        // it): removed again.
        if(error != FSE_EXIST || removed != FSE_OK) break;
    }
    if(error != FSE_OK) return error;
    // The source goes only after the copy is complete. If it cannot be removed entirely,
    // FSE_INTERNAL is returned and the finished copy stays at the new path.
    return storage_simply_remove_recursive(storage, old_path) ? FSE_OK : FSE_INTERNAL;
}

FS_Error storage_common_move(Storage* storage, const char* old_path, const char* new_path) {
    SAData data;
    data.cmove = {old_path, new_path, zelk_thread_get_current_id()};
    return send(storage, StorageCommandCommonMove, &data).error_value;
}

// A path that is already missing counts as success, so removing twice does no harm.
bool storage_simply_remove(Storage* storage, const char* path) {
    FS_Error error = storage_common_remove(storage, path);
    return error == FSE_OK || error == FSE_NOT_EXIST;
}

// A name that already exists counts as success, so this can be called before each use of a folder.
bool storage_simply_mkdir(Storage* storage, const char* path) {
    FS_Error error = storage_common_mkdir(storage, path);
    return error == FSE_OK || error == FSE_EXIST;
}

// Depth first with one directory handle: a folder is left for its first
// subfolder and read again from the start once that one is gone. An entry
// that cannot be removed ends the walk with false, so a folder held open by
// someone else cannot make it loop.
bool storage_simply_remove_recursive(Storage* storage, const char* path) {
    // Enough for a file, an empty folder or a missing path; the walk below starts only when this
    // is refused.
    if(storage_simply_remove(storage, path)) return true;
    std::string root = strip_trailing_slashes(path);
    std::string current = root;
    File* dir = storage_file_alloc(storage);
    char name[257];
    FileInfo info;
    bool result = false;
    // For /ext/a holding b/c.txt: the first pass finds b and moves into it, the second removes
    // c.txt and then b and goes back up, and the third finds /ext/a empty, removes it and ends
    // with true.
    for(;;) {
        if(!storage_dir_open(dir, current.c_str())) break;
        bool descended = false;
        bool failed = false;
        while(storage_dir_read(dir, &info, name, sizeof(name))) {
            std::string child = current + "/" + name;
            if(file_info_is_dir(&info)) {
                current = child;
                descended = true;
                // Entries behind the subfolder are not lost: they are met when this folder is read
                // again.
                break;
            }
            if(storage_common_remove(storage, child.c_str()) != FSE_OK) {
                failed = true;
                break;
            }
        }
        // The same handle opens the next folder, and the current one must not be held open by this
        // walk when it is removed.
        storage_dir_close(dir);
        if(failed) break;
        if(descended) continue;
        if(storage_common_remove(storage, current.c_str()) != FSE_OK) break;
        if(current == root) {
            result = true;
            break;
        }
        // Cuts off the last name to return to the parent. The root test comes first, so the walk
        // cannot climb above the given path.
        current.resize(current.rfind('/'));
    }
    storage_file_free(dir);
    return result;
}

// nextfilename gets the bare name, without folder or extension. With log.txt and log1.txt present,
// n ends at 2 and the result is "log2" for a max_len above 3. The name is not reserved, so another
// thread can still take it before the caller creates the file.
void storage_get_next_filename(Storage* storage, const char* dirname, const char* filename, const char* fileextension,
                               ZelkString* nextfilename, uint8_t max_len) {
    ZelkString* candidate = zelk_string_alloc_printf("%s/%s%s", dirname, filename, fileextension);
    uint16_t n = 0;
    // Passes no FileInfo, as only the existence counts. The search stops at the first path whose
    // stat is not FSE_OK, whatever the error.
    while(storage_common_stat(storage, zelk_string_get_cstr(candidate), nullptr) == FSE_OK) {
        n++;
        zelk_string_printf(candidate, "%s/%s%u%s", dirname, filename, unsigned(n), fileextension);
    }
    if(n > 0 && max_len > strlen(filename))
        zelk_string_printf(nextfilename, "%s%u", filename, unsigned(n));
    else
        zelk_string_set_str(nextfilename, filename);
    zelk_string_free(candidate);
}

// Card ------------------------------------------------------------------------

FS_Error storage_sd_format(Storage* storage, const char* path) {
    return path_command(storage, StorageCommandSDFormat, path);
}

FS_Error storage_sd_make_filesystem(Storage* storage, const char* path) {
    return path_command(storage, StorageCommandSDMakePartitions, path);
}

FS_Error storage_sd_info(Storage* storage, const char* path, SDInfo* info) {
    SAData data;
    data.sdinfo = {path, info, zelk_thread_get_current_id()};
    return send(storage, StorageCommandSDInfo, &data).error_value;
}

FS_Error storage_sd_status(Storage* storage, const char* path) {
    return path_command(storage, StorageCommandSDStatus, path);
}

// There is no result to check, but send has waited for the answer, so the service has handled the
// request by the time this returns.
void storage_backup_set_readonly(Storage* storage, bool readonly) {
    SAData data;
    data.readonly.readonly = readonly;
    send(storage, StorageCommandBackupReadOnly, &data);
}
