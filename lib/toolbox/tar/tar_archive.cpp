// microtar does the tar format; this file gives it storage files and
// decompressing streams to work on, and walks folders for packing.
#include "tar_archive.h"

#include <cstdlib>
#include <cstring>

#include <microtar.h>
#include <toolbox/path.h>
#include <toolbox/path_storage.h>
#include <zelk/core/check.h>
#include <zelk/core/kernel.h>
#include <zelk/core/log.h>

#include "compress.h"
#include "tar_unpack_i.h"

#define TAG "TarArch"

namespace {

// Size of the heap buffer used both for packing a file and for unpacking entries.
constexpr size_t kCopyChunk = 16384;
// Must fit the 16-bit input_buffer_sz of the decoder configuration. It sizes both the decoder's
// input buffer and the one that the read callback fills.
constexpr size_t kHeatshrinkInputBuffer = 16384;
// Counts the first attempt too. There is no wait after the last one, so a card that stays not
// ready costs 9 waits of 25 ms, 225 ms, plus the attempts themselves.
constexpr int kOpenTries = 10;
constexpr uint32_t kOpenRetryMs = 25;
constexpr uint16_t kDirNameMax = 255;  // names of up to 254 characters

constexpr uint8_t kHeatshrinkMagic[4] = {'H', 'S', 'D', 'S'};
// The magic takes bytes 0 to 3, and bytes 5 and 6 hold the window and lookahead bits. Compressed
// data starts at byte 7.
constexpr size_t kHeatshrinkHeaderSize = 7;
constexpr uint8_t kGzipMagic[3] = {0x1F, 0x8B, 0x08};
constexpr size_t kUstarMagicOffset = 257;
constexpr uint8_t kUstarMagic[8] = {'u', 's', 't', 'a', 'r', 0, '0', '0'};

}  // namespace

// Holds one archive at a time, open either for reading or for writing. The stream handle lives as
// long as the object and is opened and closed within it, while `tar` is open only between a
// successful open and the free.
struct TarArchive {
    Storage* storage;
    File* stream;
    mtar_t tar;
    // May stay null, in which case unpacking takes every entry without asking.
    tar_unpack_file_cb unpack_cb;
    void* unpack_cb_context;
    // Where a written archive lives, so that packing can refuse its folder.
    ZelkString* path;
    bool writing;
};

namespace {

// What microtar's stream pointer refers to for a compressed archive. It owns the decoder but only
// borrows the file, which the archive frees.
struct CompressStream {
    File* stream;
    CompressStreamDecoder* decoder;
    // Offset in the file where compressed data begins: 7 for heatshrink, 0 for gzip, whose own
    // header zlib reads.
    size_t header_skip;
};

// I/O of microtar over a storage file.
int filesystem_read(mtar_t* tar, void* data, unsigned size) {
    // A short read counts as a failure, so microtar never works on a partly filled record.
    return storage_file_read(static_cast<File*>(tar->stream), data, size) == size ? int(size) : MTAR_EREADFAIL;
}
int filesystem_write(mtar_t* tar, const void* data, unsigned size) {
    return storage_file_write(static_cast<File*>(tar->stream), data, size) == size ? int(size) : MTAR_EWRITEFAIL;
}
int filesystem_seek(mtar_t* tar, unsigned pos) {
    return storage_file_seek(static_cast<File*>(tar->stream), pos, true) ? MTAR_ESUCCESS : MTAR_ESEEKFAIL;
}
int filesystem_close(mtar_t* tar) {
    storage_file_close(static_cast<File*>(tar->stream));
    return MTAR_ESUCCESS;
}
constexpr mtar_ops filesystem_ops = {filesystem_read, filesystem_write, filesystem_seek, filesystem_close};

// I/O of microtar over a decompressing stream: read only, forward only but
// for the seek to 0 that starts a walk.
int compress_read(mtar_t* tar, void* data, unsigned size) {
    auto* cs = static_cast<CompressStream*>(tar->stream);
    // Success means exactly `size` decompressed bytes, which is why the requested size can be
    // returned as the count.
    return compress_stream_decoder_read(cs->decoder, static_cast<uint8_t*>(data), size) ? int(size) : MTAR_EREADFAIL;
}
// `pos` counts decompressed bytes, so it cannot be passed to the file. Position 0 puts the file
// back at the start of the compressed data and restarts the decoder; the two must go together, or
// the decoder would begin in the middle of its input. Other positions are reached by decoding
// forward, and one behind the current position halts in the decoder's check.
int compress_seek(mtar_t* tar, unsigned pos) {
    auto* cs = static_cast<CompressStream*>(tar->stream);
    bool ok;
    if(pos == 0) {
        ok = storage_file_seek(cs->stream, uint32_t(cs->header_skip), true) &&
             compress_stream_decoder_reset(cs->decoder);
    } else {
        ok = compress_stream_decoder_seek(cs->decoder, pos);
    }
    return ok ? MTAR_ESUCCESS : MTAR_ESEEKFAIL;
}
int compress_close(mtar_t* tar) {
    auto* cs = static_cast<CompressStream*>(tar->stream);
    // The decoder's callback context is the file, so the decoder goes first. The file is closed
    // but not freed, as tar_archive_free still does that.
    compress_stream_decoder_free(cs->decoder);
    storage_file_close(cs->stream);
    free(cs);
    return MTAR_ESUCCESS;
}
constexpr mtar_ops compress_ops = {compress_read, nullptr, compress_seek, compress_close};

// Adapts a storage read to the decoder's callback. Storage gives 0 both at the end of the file and
// on an error, and the decoder must tell them apart, so the handle's error is looked at when
// nothing was read. If some bytes did arrive they are passed on.
int32_t read_archive_file(void* context, uint8_t* buffer, size_t size) {
    File* file = static_cast<File*>(context);
    size_t n = storage_file_read(file, buffer, size);
    if(n == 0 && storage_file_get_error(file) != FSE_OK) return -1;
    return int32_t(n);
}

// Looks at the first 265 bytes, enough to reach the end of the ustar magic at offset 257, and
// closes the file again; the caller reopens it from the start in the mode found. `ok` reports only
// whether the file could be opened: an unknown content still gives plain tar.
TarOpenMode detect_format(TarArchive* archive, const char* path, bool* ok) {
    File* file = archive->stream;
    *ok = storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING);
    if(!*ok) {
        ZELK_LOG_E(TAG, "Cannot open file: %s", path);
        storage_file_close(file);
        return TarOpenModeRead;
    }
    uint8_t head[kUstarMagicOffset + sizeof kUstarMagic] = {};
    size_t got = storage_file_read(file, head, sizeof head);
    storage_file_close(file);
    // Each magic is compared only if enough bytes arrived for it, so a compressed archive shorter
    // than 265 bytes is still recognized.
    if(got >= sizeof kHeatshrinkMagic && memcmp(head, kHeatshrinkMagic, sizeof kHeatshrinkMagic) == 0) {
        ZELK_LOG_D(TAG, "Heatshrink detected");
        return TarOpenModeReadHeatshrink;
    }
    if(got >= sizeof kGzipMagic && memcmp(head, kGzipMagic, sizeof kGzipMagic) == 0) {
        ZELK_LOG_D(TAG, "Gzip detected");
        return TarOpenModeReadGzip;
    }
    if(got == sizeof head && memcmp(head + kUstarMagicOffset, kUstarMagic, sizeof kUstarMagic) == 0) {
        ZELK_LOG_D(TAG, "Tarball detected");
        return TarOpenModeRead;
    }
    ZELK_LOG_W(TAG, "File format cannot be recognized, assuming TAR");
    return TarOpenModeRead;
}

// Puts a decoder between the open file and microtar. The file must stand at the first compressed
// byte, as the decoder reads on from wherever it is. On success closing the tar also closes the
// file; on failure nothing is kept and the caller closes it.
bool open_compressed(TarArchive* archive, CompressType type, const CompressConfigHeatshrink* config,
                     size_t header_skip) {
    CompressStreamDecoder* decoder = compress_stream_decoder_alloc(type, config, read_archive_file, archive->stream);
    if(!decoder) return false;
    auto* cs = static_cast<CompressStream*>(calloc(1, sizeof(CompressStream)));
    cs->stream = archive->stream;
    cs->decoder = decoder;
    cs->header_skip = header_skip;
    mtar_init(&archive->tar, 'r', &compress_ops, cs);
    return true;
}

bool open_heatshrink(TarArchive* archive) {
    uint8_t header[kHeatshrinkHeaderSize];
    // Reading the header also moves the file to the first compressed byte. The magic is checked
    // again because a caller may ask for this mode directly, without detection.
    if(storage_file_read(archive->stream, header, sizeof header) != sizeof header ||
       memcmp(header, kHeatshrinkMagic, sizeof kHeatshrinkMagic) != 0) {
        return false;
    }
    // Byte 5 is the window and byte 6 the lookahead, both in bits.
    CompressConfigHeatshrink config{header[5], header[6], uint16_t(kHeatshrinkInputBuffer)};
    // The header is outside input: the decoder takes 4 to 15 window bits and
    // 3 lookahead bits up to one less than the window.
    if(!open_compressed(archive, CompressTypeHeatshrink, &config, kHeatshrinkHeaderSize)) {
        ZELK_LOG_E(TAG, "Unsupported heatshrink parameters: window %u, lookahead %u", header[5], header[6]);
        return false;
    }
    return true;
}

// Opens `path`. A failure the card may get over (not ready, a transfer
// that failed) is tried again, kOpenRetryMs apart, kOpenTries times in all;
// a refusal (a name the card cannot hold, a folder in the way, a full
// folder) is final at once. Returns the last try's error.
FS_Error open_with_retries(File* file, const char* path, FS_AccessMode access, FS_OpenMode mode) {
    for(int tries = 1;; tries++) {
        if(storage_file_open(file, path, access, mode)) return FSE_OK;
        // The close resets the handle's error: taken first.
        const FS_Error error = storage_file_get_error(file);
        storage_file_close(file);
        // The last try returns before the wait, so no time is spent on a retry that will not come.
        if((error != FSE_NOT_READY && error != FSE_INTERNAL) || tries == kOpenTries) return error;
        ZELK_LOG_W(TAG, "Failed to open '%s': %s, retries left: %d", path, storage_error_get_desc(error),
                   kOpenTries - tries);
        zelk_delay_ms(kOpenRetryMs);
    }
}

// One unpack run: where the entries go and the file being written.
struct TarArchiveDirectoryOpParams {
    TarArchive* archive;
    const char* work_dir;
    TarArchiveNameConverter converter;
    File* out;
    ZelkString* target;
    ZelkString* source;
};

bool unpack_filter(void* context, const char* name, bool is_directory) {
    auto* op = static_cast<TarArchiveDirectoryOpParams*>(context);
    return op->archive->unpack_cb(name, is_directory, op->archive->unpack_cb_context);
}

void unpack_rename(void* context, std::string* name) {
    auto* op = static_cast<TarArchiveDirectoryOpParams*>(context);
    // The converter edits a ZelkString while the unpacker holds a std::string, so the name is
    // copied over and back. It may change length freely.
    ZelkString* converted = zelk_string_alloc_set_str(name->c_str());
    op->converter(converted);
    name->assign(zelk_string_get_cstr(converted));
    zelk_string_free(converted);
}

bool make_folder(TarArchive* archive, const char* path) {
    FS_Error error = path_recursive_create_dir(archive->storage, path);
    if(error == FSE_OK) return true;
    ZELK_LOG_E(TAG, "Cannot create folder '%s': %s", path, storage_error_get_desc(error));
    return false;
}

// Archives need not list the folders of their files.
bool make_parent_folder(TarArchive* archive, const char* path) {
    ZelkString* parent = zelk_string_alloc();
    path_extract_dirname(path, parent);
    bool made = make_folder(archive, zelk_string_get_cstr(parent));
    zelk_string_free(parent);
    return made;
}

bool unpack_make_dir(void* context, const char* name) {
    auto* op = static_cast<TarArchiveDirectoryOpParams*>(context);
    path_concat(op->work_dir, name, op->target);
    return make_folder(op->archive, zelk_string_get_cstr(op->target));
}

// The full path stays in op->target after the return; a later write error names the file from
// there.
bool unpack_open_file(void* context, const char* name) {
    auto* op = static_cast<TarArchiveDirectoryOpParams*>(context);
    path_concat(op->work_dir, name, op->target);
    const char* target = zelk_string_get_cstr(op->target);
    if(!make_parent_folder(op->archive, target)) return false;
    // An existing file of that name is replaced.
    const FS_Error error = open_with_retries(op->out, target, FSAM_WRITE, FSOM_CREATE_ALWAYS);
    if(error == FSE_OK) return true;
    ZELK_LOG_E(TAG, "Cannot open '%s' for writing: %s", target, storage_error_get_desc(error));
    return false;
}

bool unpack_write_file(void* context, const uint8_t* data, size_t size) {
    auto* op = static_cast<TarArchiveDirectoryOpParams*>(context);
    // A short write is a failure too, as happens when the volume fills up.
    if(storage_file_write(op->out, data, size) == size) return true;
    ZELK_LOG_E(TAG, "Cannot write '%s': %s", zelk_string_get_cstr(op->target), storage_file_get_error_desc(op->out));
    return false;
}

// The volume has no links: a hard link becomes a copy of its target, which
// the archive holds before it.
bool unpack_copy_file(void* context, const char* name, const char* target_name) {
    auto* op = static_cast<TarArchiveDirectoryOpParams*>(context);
    Storage* storage = op->archive->storage;
    // Both paths are built before either pointer is taken, since changing a string may move its
    // characters.
    path_concat(op->work_dir, name, op->target);
    path_concat(op->work_dir, target_name, op->source);
    const char* target = zelk_string_get_cstr(op->target);
    const char* source = zelk_string_get_cstr(op->source);
    // One name to the volume: copying would remove the only copy first.
    if(storage_common_equivalent_path(storage, source, target)) return true;
    if(!storage_file_exists(storage, source)) {
        ZELK_LOG_E(TAG, "Cannot make '%s': its link target '%s' was not unpacked", target, source);
        return false;
    }
    if(!make_parent_folder(op->archive, target)) return false;
    // Clears the name for the copy. The result is not looked at; the error of the copy below
    // decides.
    storage_simply_remove(storage, target);
    FS_Error error = storage_common_copy(storage, source, target);
    if(error == FSE_OK) return true;
    ZELK_LOG_E(TAG, "Cannot copy '%s' to '%s': %s", source, target, storage_error_get_desc(error));
    return false;
}

void unpack_close_file(void* context) { storage_file_close(static_cast<TarArchiveDirectoryOpParams*>(context)->out); }

// True when the archive being written lies in `folder` or below it.
bool archive_is_inside(TarArchive* archive, const char* folder) {
    if(!archive->writing || zelk_string_empty(archive->path)) return false;
    ZelkString* parent = zelk_string_alloc();
    ZelkString* next = zelk_string_alloc();
    path_extract_dirname(zelk_string_get_cstr(archive->path), parent);
    bool inside = false;
    while(!zelk_string_empty(parent) && !inside) {
        inside = storage_common_equivalent_path(archive->storage, zelk_string_get_cstr(parent), folder);
        // Goes into a second string, so that the old and the new parent can be compared to see
        // whether the climb has stopped.
        path_extract_dirname(zelk_string_get_cstr(parent), next);
        // A path without '/' is its own dirname.
        if(zelk_string_equal(next, parent)) break;
        zelk_string_set(parent, next);
    }
    zelk_string_free(next);
    zelk_string_free(parent);
    return inside;
}

// Headers carry the entry's modification time, so that an unpacked tree
// keeps its times wherever it is unpacked.
bool write_header(TarArchive* archive, const char* name, unsigned type, size_t size, uint32_t mtime) {
    // Sizes and positions of the archive are 32-bit.
    if(size > UINT32_MAX) {
        ZELK_LOG_E(TAG, "Cannot store '%s' in the archive: 4 GiB or larger", name);
        return false;
    }
    mtar_header_t header{};
    // Set beforehand as the error to report when the name does not fit and no header is written.
    int err = MTAR_ENAMETOOLONG;
    // Strictly less, which leaves room for the terminating zero that strcpy adds.
    if(strlen(name) < sizeof header.name) {
        strcpy(header.name, name);
        header.type = type;
        // Octal permissions: folders need the execute bits to be entered on systems that honour
        // them.
        header.mode = type == MTAR_TDIR ? 0775 : 0664;
        header.size = unsigned(size);
        header.mtime = mtime;
        err = mtar_write_header(&archive->tar, &header);
    }
    if(err == MTAR_ESUCCESS) return true;
    ZELK_LOG_E(TAG, "Cannot store '%s' in the archive: %s", name, mtar_strerror(err));
    return false;
}

// Writes header, data and end of entry. `file_size` goes into the header before a byte is read, so
// the data must match it; the count of copied bytes proves that afterwards.
bool add_file(TarArchive* archive, const char* fs_file_path, const char* archive_fname, size_t file_size,
              uint32_t mtime) {
    File* src = storage_file_alloc(archive->storage);
    // The source is opened before the header is written, so a file that cannot be opened leaves no
    // entry behind.
    const FS_Error error = open_with_retries(src, fs_file_path, FSAM_READ, FSOM_OPEN_EXISTING);
    bool result = error == FSE_OK;
    if(!result) ZELK_LOG_E(TAG, "Cannot store '%s' in the archive: %s", fs_file_path, storage_error_get_desc(error));
    result = result && write_header(archive, archive_fname, MTAR_TREG, file_size, mtime);
    if(result) {
        auto* buffer = static_cast<uint8_t*>(malloc(kCopyChunk));
        // 64 bits wide, so the count cannot wrap where size_t has 32.
        uint64_t copied = 0;
        for(;;) {
            size_t n = storage_file_read(src, buffer, kCopyChunk);
            // Zero stands for the end of the file and for a read error alike; comparing the count
            // with the listed size tells them apart.
            if(n == 0) break;
            if(!tar_archive_file_add_data_block(archive, buffer, n)) {
                result = false;
                break;
            }
            copied += n;
        }
        free(buffer);
        // A file that changed size since it was listed, or a read that failed,
        // leaves the entry short (filled with zeros) or stops it.
        if(copied != file_size) {
            ZELK_LOG_E(TAG,
                       "Cannot store '%s' in the archive: it changed size or could not be read (%llu of %llu bytes)",
                       fs_file_path, (unsigned long long)copied, (unsigned long long)file_size);
            result = false;
        }
        // The call stands first so that it runs even after a failure: once a header is written its
        // entry has to be ended. An earlier failure still makes the result false.
        result = tar_archive_file_finalize(archive) && result;
    }
    storage_file_free(src);
    return result;
}

// Calls itself for each subfolder, so every level of depth holds an open folder handle, two
// strings and a name buffer on the stack. The first entry that fails ends the whole walk.
bool add_dir_entries(TarArchive* archive, const char* fs_full_path, const char* path_prefix) {
    File* dir = storage_file_alloc(archive->storage);
    bool result = storage_dir_open(dir, fs_full_path);
    if(!result) ZELK_LOG_E(TAG, "Cannot open folder '%s': %s", fs_full_path, storage_file_get_error_desc(dir));
    if(result) {
        ZelkString* full = zelk_string_alloc();
        ZelkString* name_in_archive = zelk_string_alloc();
        char name[kDirNameMax];
        FileInfo info;
        while(result && storage_dir_read(dir, &info, name, sizeof name)) {
            path_concat(fs_full_path, name, full);
            // With an empty prefix the names stay bare, so the content lands at the top of the
            // archive. With prefix "b" a file "x" is stored as "b/x".
            if(path_prefix[0] == '\0') {
                zelk_string_set_str(name_in_archive, name);
            } else {
                path_concat(path_prefix, name, name_in_archive);
            }
            if(file_info_is_dir(&info)) {
                // A folder's entry goes in before its content, and the content is skipped if that
                // entry cannot be written. The archive name becomes the prefix one level down.
                result = write_header(archive, zelk_string_get_cstr(name_in_archive), MTAR_TDIR, 0, info.mtime) &&
                         add_dir_entries(archive, zelk_string_get_cstr(full), zelk_string_get_cstr(name_in_archive));
            } else {
                result = add_file(archive, zelk_string_get_cstr(full), zelk_string_get_cstr(name_in_archive),
                                  size_t(info.size), info.mtime);
            }
        }
        zelk_string_free(name_in_archive);
        zelk_string_free(full);
    }
    storage_file_free(dir);
    return result;
}

}  // namespace

TarArchive* tar_archive_alloc(Storage* storage) {
    zelk_check(storage);
    // Zeroing makes the tar count as not open, the callback absent and the mode not writing.
    auto* archive = static_cast<TarArchive*>(calloc(1, sizeof(TarArchive)));
    archive->storage = storage;
    archive->stream = storage_file_alloc(storage);
    archive->path = zelk_string_alloc();
    return archive;
}

void tar_archive_free(TarArchive* archive) {
    zelk_check(archive);
    // Closing goes through the stream handle, so it must come before that handle is freed. For a
    // compressed archive it also frees the decoder.
    if(mtar_is_open(&archive->tar)) mtar_close(&archive->tar);
    storage_file_free(archive->stream);
    zelk_string_free(archive->path);
    free(archive);
}

// Opens the file, then sets up microtar with the matching I/O functions. Every failure leaves the
// file closed and the tar not open, so another open can be tried on the same object.
bool tar_archive_open(TarArchive* archive, const char* path, TarOpenMode mode) {
    zelk_check(archive && path);
    // One archive per object until it is freed; opening over a live one would lose its decoder and
    // its file position.
    if(mtar_is_open(&archive->tar)) return false;
    if(mode == TarOpenModeReadAuto) {
        bool opened;
        // Replaces the automatic mode by a definite one, so the switches below never meet it.
        mode = detect_format(archive, path, &opened);
        if(!opened) return false;
    }
    FS_AccessMode access;
    FS_OpenMode open_mode;
    switch(mode) {
    case TarOpenModeRead:
    case TarOpenModeReadHeatshrink:
    case TarOpenModeReadGzip:
        access = FSAM_READ;
        open_mode = FSOM_OPEN_EXISTING;
        break;
    case TarOpenModeWrite:
        access = FSAM_WRITE;
        open_mode = FSOM_CREATE_ALWAYS;
        break;
    default: return false;
    }
    if(!storage_file_open(archive->stream, path, access, open_mode)) {
        storage_file_close(archive->stream);
        return false;
    }

    bool ok = true;
    switch(mode) {
    case TarOpenModeRead: mtar_init(&archive->tar, 'r', &filesystem_ops, archive->stream); break;
    case TarOpenModeWrite: mtar_init(&archive->tar, 'w', &filesystem_ops, archive->stream); break;
    case TarOpenModeReadGzip: ok = open_compressed(archive, CompressTypeGzip, nullptr, 0); break;
    // Only heatshrink is left here, since the first switch has turned away unknown modes.
    default: ok = open_heatshrink(archive); break;
    }
    if(!ok) {
        storage_file_close(archive->stream);
        return false;
    }
    // Set only after success. Unpacking is refused while it is true, and the check for a folder
    // holding the archive applies only then.
    archive->writing = mode == TarOpenModeWrite;
    zelk_string_set_str(archive->path, path);
    return true;
}

void tar_archive_set_file_callback(TarArchive* archive, tar_unpack_file_cb callback, void* context) {
    zelk_check(archive);
    archive->unpack_cb = callback;
    archive->unpack_cb_context = context;
}

// Wires this run's folder, output file and strings to the unpacker and lets it walk the entries.
// False for an archive that is not open or is open for writing.
bool tar_archive_unpack_to(TarArchive* archive, const char* destination, TarArchiveNameConverter converter) {
    zelk_check(archive && destination);
    if(!mtar_is_open(&archive->tar) || archive->writing) return false;
    ZELK_LOG_I(TAG, "Restoring '%s'", destination);
    TarArchiveDirectoryOpParams op{archive,
                                   destination,
                                   converter,
                                   storage_file_alloc(archive->storage),
                                   zelk_string_alloc(),
                                   zelk_string_alloc()};
    // The members are filled by position, so their order must follow the declaration of
    // TarUnpackTarget. The filter and the renaming are null when the caller gave none, as both
    // functions call their callback unchecked.
    TarUnpackTarget target{archive->unpack_cb ? unpack_filter : nullptr,
                           converter ? unpack_rename : nullptr,
                           unpack_make_dir,
                           unpack_open_file,
                           unpack_write_file,
                           unpack_close_file,
                           unpack_copy_file,
                           &op};
    auto* buffer = static_cast<uint8_t*>(malloc(kCopyChunk));
    bool result = tar_unpack_entries(&archive->tar, &target, buffer, kCopyChunk);
    free(buffer);
    zelk_string_free(op.source);
    zelk_string_free(op.target);
    storage_file_free(op.out);
    return result;
}

// Packs what is in the folder, not the folder itself: no entry is written for `fs_full_path` or
// for the prefix.
bool tar_archive_add_dir(TarArchive* archive, const char* fs_full_path, const char* path_prefix) {
    zelk_check(archive && fs_full_path && path_prefix);
    ZELK_LOG_I(TAG, "Backing up '%s', '%s'", fs_full_path, path_prefix);
    // The archive would take in its own growing content without end.
    if(archive_is_inside(archive, fs_full_path)) {
        ZELK_LOG_E(TAG, "Cannot pack '%s' into an archive inside it: '%s'", fs_full_path,
                   zelk_string_get_cstr(archive->path));
        return false;
    }
    return add_dir_entries(archive, fs_full_path, path_prefix);
}

bool tar_archive_add_file(TarArchive* archive, const char* fs_file_path, const char* archive_fname, size_t file_size) {
    zelk_check(archive && fs_file_path && archive_fname);
    // Zeroed first, because the result of the stat is not looked at and the modification time is
    // used either way.
    FileInfo info{};
    storage_common_stat(archive->storage, fs_file_path, &info);
    // The size is the caller's word, not the one from the stat; if it differs from what is read,
    // the call fails.
    return add_file(archive, fs_file_path, archive_fname, file_size, info.mtime);
}

bool tar_archive_dir_add_element(TarArchive* archive, const char* dirpath) {
    zelk_check(archive && dirpath);
    return write_header(archive, dirpath, MTAR_TDIR, 0, 0);
}

// First of three steps for data that is not in a file: this header, then blocks adding up to
// `data_len`, then tar_archive_file_finalize. The modification time is stored as 0.
bool tar_archive_file_add_header(TarArchive* archive, const char* path, size_t data_len) {
    zelk_check(archive && path);
    return write_header(archive, path, MTAR_TREG, data_len, 0);
}

bool tar_archive_file_add_data_block(TarArchive* archive, const uint8_t* data, size_t len) {
    zelk_check(archive && data);
    // microtar takes an unsigned length; a larger one would be cut silently by the cast.
    if(len > UINT32_MAX) return false;
    return mtar_write_data(&archive->tar, data, unsigned(len)) == MTAR_ESUCCESS;
}

// Ends one entry, not the archive; needed after the last block of each file and before the next
// header.
bool tar_archive_file_finalize(TarArchive* archive) {
    zelk_check(archive);
    return mtar_end_data(&archive->tar) == MTAR_ESUCCESS;
}

// Ends the whole archive and belongs after the last entry. tar_archive_free does not call it, so a
// writer has to.
bool tar_archive_finalize(TarArchive* archive) {
    zelk_check(archive);
    return mtar_finalize(&archive->tar) == MTAR_ESUCCESS;
}
