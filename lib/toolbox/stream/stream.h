// Streams: a seekable byte stream reached through a table of operations.
//
// Concrete streams start with a `Stream`, so a pointer to one is a pointer to
// the other; the generic calls below dispatch through its table. The only
// kind is the file stream (file_stream.h) over a storage File.
//
// Threading: a stream belongs to one thread at a time. Calls block while the
// storage service does the work, so never call them from the storage thread
// or from an interrupt. A NULL stream is a check failure.
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct Stream Stream;
typedef struct StreamVTable StreamVTable;

typedef enum {
    StreamOffsetFromCurrent = 0,
    StreamOffsetFromStart = 1,
    StreamOffsetFromEnd = 2,
} StreamOffset;

// Writes the inserted bytes of an edit into `stream` (the scratch stream);
// false abandons the edit.
typedef bool (*StreamWriteCB)(Stream* stream, const void* context);

struct StreamVTable {
    void (*const free)(Stream* stream);
    bool (*const eof)(Stream* stream);
    void (*const clean)(Stream* stream);
    bool (*const seek)(Stream* stream, int32_t offset, StreamOffset offset_type);
    size_t (*const tell)(Stream* stream);
    size_t (*const size)(Stream* stream);
    size_t (*const write)(Stream* stream, const uint8_t* data, size_t size);
    size_t (*const read)(Stream* stream, uint8_t* data, size_t size);
    bool (*const delete_and_insert)(Stream* stream, size_t delete_size, StreamWriteCB write_callback,
                                    const void* context);
};

struct Stream {
    const StreamVTable* vtable;
};

// Frees the stream and whatever it holds (a file stream closes its file).
void stream_free(Stream* stream);
bool stream_eof(Stream* stream);
// Empties the stream.
void stream_clean(Stream* stream);
// A target before the start moves to the start, one past the end to the
// end; both return false, as does an unknown offset kind.
bool stream_seek(Stream* stream, int32_t offset, StreamOffset offset_type);
size_t stream_tell(Stream* stream);
size_t stream_size(Stream* stream);
// Byte counts actually moved.
size_t stream_write(Stream* stream, const uint8_t* data, size_t size);
size_t stream_read(Stream* stream, uint8_t* data, size_t size);
// Replaces `delete_size` bytes at the current position (fewer when the
// stream ends first) by what `write_callback` writes (nothing when NULL);
// the position ends after the inserted bytes.
bool stream_delete_and_insert(Stream* stream, size_t delete_size, StreamWriteCB write_callback, const void* context);

// Seek to 0 from the start.
bool stream_rewind(Stream* stream);
// Copies up to `size` bytes from the current position of `from` to that of
// `to` in chunks of at most 512 bytes. Stops at the first short read or
// short write; the result counts the complete chunks only, and the bytes of
// a short read are not written.
size_t stream_copy(Stream* from, Stream* to, size_t size);
// Rewinds both and copies the whole of `from` over the start of `to`; `to`
// is not truncated, so a longer target keeps its tail. 0 when a rewind fails.
size_t stream_copy_full(Stream* from, Stream* to);
