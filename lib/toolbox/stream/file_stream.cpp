// The in-place edit goes through a scratch file in "/ext": the head, the
// inserted bytes and the tail are written there and then copied back over
// the source. The source is untouched until that last copy, so a failing
// callback or a failed read of the source leaves it as it was.
#include "file_stream.h"

#include <cstdlib>

#include <zelk/core/check.h>
#include <zelk/core/zelk_string.h>

// The stream base must stay the first member: callers hold a Stream pointer to it, and
// as_file_stream casts that pointer back to the whole object.
struct FileStream {
    Stream stream_base;
    Storage* storage;
    File* file;
};

namespace {

void file_stream_free(Stream* stream);
bool file_stream_eof(Stream* stream);
void file_stream_clean(Stream* stream);
bool file_stream_seek(Stream* stream, int32_t offset, StreamOffset offset_type);
size_t file_stream_tell(Stream* stream);
size_t file_stream_size(Stream* stream);
size_t file_stream_write(Stream* stream, const uint8_t* data, size_t size);
size_t file_stream_read(Stream* stream, uint8_t* data, size_t size);
bool file_stream_delete_and_insert(Stream* stream, size_t delete_size, StreamWriteCB write_callback,
                                   const void* context);

const StreamVTable file_stream_vtable = {
    .free = file_stream_free,
    .eof = file_stream_eof,
    .clean = file_stream_clean,
    .seek = file_stream_seek,
    .tell = file_stream_tell,
    .size = file_stream_size,
    .write = file_stream_write,
    .read = file_stream_read,
    .delete_and_insert = file_stream_delete_and_insert,
};

// Each operation in the table comes through here before touching the file. Comparing the table's
// address tells a file stream from another kind, so a wrong pointer halts instead of being read as
// a FileStream.
FileStream* as_file_stream(Stream* stream) {
    zelk_check(stream);
    zelk_check(stream->vtable == &file_stream_vtable);
    return reinterpret_cast<FileStream*>(stream);
}

void file_stream_free(Stream* stream) {
    FileStream* fs = as_file_stream(stream);
    storage_file_free(fs->file);
    free(fs);
}

bool file_stream_eof(Stream* stream) { return storage_file_eof(as_file_stream(stream)->file); }

// Truncation cuts at the current position, so the seek to 0 has to come first. It also leaves the
// position at the start for the next write.
void file_stream_clean(Stream* stream) {
    File* file = as_file_stream(stream)->file;
    storage_file_seek(file, 0, true);
    storage_file_truncate(file);
}

// Turns the three offset kinds into one absolute target, then clamps it to 0..size. A clamped move
// still happens but reports false: in a 100-byte file at position 95, an offset of 10 gives 105,
// so the position becomes 100 and the result is false.
bool file_stream_seek(Stream* stream, int32_t offset, StreamOffset offset_type) {
    File* file = as_file_stream(stream)->file;
    // Sizes and positions are widened to signed 64 bits, so adding a negative or large offset
    // cannot wrap and the comparisons with 0 and size hold.
    int64_t size = int64_t(uint32_t(storage_file_size(file)));
    int64_t target;
    switch(offset_type) {
    case StreamOffsetFromStart: target = offset; break;
    case StreamOffsetFromEnd: target = size + offset; break;
    case StreamOffsetFromCurrent: target = int64_t(uint32_t(storage_file_tell(file))) + offset; break;
    // An unknown kind gets a negative target and so shares the path for moves before the start:
    // position 0, result false.
    default: target = -1; break;
    }
    // Every move is an absolute seek: the storage seek only goes forward when
    // it is relative.
    if(target < 0) {
        storage_file_seek(file, 0, true);
        return false;
    }
    if(target > size) {
        storage_file_seek(file, uint32_t(size), true);
        return false;
    }
    // The target lies within 0..size here and size came from 32 bits, so the cast loses nothing.
    return storage_file_seek(file, uint32_t(target), true);
}

size_t file_stream_tell(Stream* stream) { return uint32_t(storage_file_tell(as_file_stream(stream)->file)); }

size_t file_stream_size(Stream* stream) { return uint32_t(storage_file_size(as_file_stream(stream)->file)); }

size_t file_stream_write(Stream* stream, const uint8_t* data, size_t size) {
    return storage_file_write(as_file_stream(stream)->file, data, size);
}

size_t file_stream_read(Stream* stream, uint8_t* data, size_t size) {
    return storage_file_read(as_file_stream(stream)->file, data, size);
}

// Builds the edited content in the scratch file as head, inserted bytes and tail, then copies it
// back. For "hello cruel world" at position 6, deleting 5 and inserting "kind", the head is 6
// bytes, the tail starts at 11 and the 17 bytes become 16.
bool file_stream_delete_and_insert(Stream* stream, size_t delete_size, StreamWriteCB write_callback,
                                   const void* context) {
    FileStream* fs = as_file_stream(stream);
    ZelkString* name = zelk_string_alloc();
    storage_get_next_filename(fs->storage, "/ext", ".scratch", ".pad", name, 255);
    ZelkString* scratch_path = zelk_string_alloc_printf("/ext/%s.pad", zelk_string_get_cstr(name));
    Stream* scratch = file_stream_alloc(fs->storage);

    bool result = false;
    // Creating a new file fails if the name has appeared since it was chosen, so another file is
    // never overwritten.
    bool created = file_stream_open(scratch, zelk_string_get_cstr(scratch_path), FSAM_READ_WRITE, FSOM_CREATE_NEW);
    do {
        if(!created) break;

        size_t position = stream_tell(stream);
        size_t size = stream_size(stream);
        // Comparing with the bytes left, rather than adding first, keeps a huge delete_size from
        // wrapping. With 12 bytes, position 10 and delete_size 5, 5 is not below 2, so the tail
        // starts at 12 and is empty.
        size_t tail_start = delete_size < size - position ? position + delete_size : size;

        if(!stream_rewind(stream)) break;
        if(stream_copy(stream, scratch, position) != position) break;
        if(write_callback && !write_callback(scratch, context)) break;
        // Taken before the tail is appended, this is the head plus whatever the callback wrote,
        // and so the position the caller gets at the end.
        size_t new_position = stream_tell(scratch);

        // The source stands right after the head now; this seek skips the deleted bytes.
        if(!stream_seek(stream, int32_t(tail_start), StreamOffsetFromStart)) break;
        if(stream_copy(stream, scratch, size - tail_start) != size - tail_start) break;

        // Only now is the source rewritten.
        if(!stream_rewind(scratch) || !stream_rewind(stream)) break;
        size_t total = stream_size(scratch);
        if(stream_copy(scratch, stream, total) != total) break;
        // The source position equals total after the copy, so truncating here drops the old bytes
        // left over when the edit made the file shorter.
        if(!storage_file_truncate(fs->file)) break;
        result = stream_seek(stream, int32_t(new_position), StreamOffsetFromStart);
    } while(false);

    // The scratch stream is freed on success and failure alike, and before the removal, so its
    // file is closed by then.
    stream_free(scratch);
    // A name taken by someone else in the meantime is not ours to remove.
    if(created) storage_simply_remove(fs->storage, zelk_string_get_cstr(scratch_path));
    zelk_string_free(scratch_path);
    zelk_string_free(name);
    return result;
}

}  // namespace

// The zeroed object gets its table here, which is what as_file_stream later recognises. The
// storage pointer is kept because an edit needs it to create and remove the scratch file.
Stream* file_stream_alloc(Storage* storage) {
    zelk_check(storage);
    auto* fs = static_cast<FileStream*>(calloc(1, sizeof(FileStream)));
    fs->stream_base.vtable = &file_stream_vtable;
    fs->storage = storage;
    fs->file = storage_file_alloc(storage);
    return &fs->stream_base;
}

bool file_stream_open(Stream* stream, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode) {
    return storage_file_open(as_file_stream(stream)->file, path, access_mode, open_mode);
}

FS_Error file_stream_get_error(Stream* stream) { return storage_file_get_error(as_file_stream(stream)->file); }
