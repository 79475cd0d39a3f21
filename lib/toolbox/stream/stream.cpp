/*
 * Forwards each basic stream call to the operation in the stream's own table, after checking that
 * both the stream and its table exist. The helpers at the end are built on those calls alone, so
 * they work between any two kinds of stream. Copying moves data through a small stack buffer and
 * advances both positions.
 */
#include "stream.h"

#include <array>

#include <zelk/core/check.h>

namespace {

constexpr size_t kCopyChunk = 512;

const StreamVTable* table_of(Stream* stream) {
    zelk_check(stream);
    zelk_check(stream->vtable);
    return stream->vtable;
}

}  // namespace

void stream_free(Stream* stream) { table_of(stream)->free(stream); }

bool stream_eof(Stream* stream) { return table_of(stream)->eof(stream); }

void stream_clean(Stream* stream) { table_of(stream)->clean(stream); }

bool stream_seek(Stream* stream, int32_t offset, StreamOffset offset_type) {
    return table_of(stream)->seek(stream, offset, offset_type);
}

size_t stream_tell(Stream* stream) { return table_of(stream)->tell(stream); }

size_t stream_size(Stream* stream) { return table_of(stream)->size(stream); }

size_t stream_write(Stream* stream, const uint8_t* data, size_t size) {
    return table_of(stream)->write(stream, data, size);
}

size_t stream_read(Stream* stream, uint8_t* data, size_t size) { return table_of(stream)->read(stream, data, size); }

bool stream_delete_and_insert(Stream* stream, size_t delete_size, StreamWriteCB write_callback, const void* context) {
    return table_of(stream)->delete_and_insert(stream, delete_size, write_callback, context);
}

bool stream_rewind(Stream* stream) { return stream_seek(stream, 0, StreamOffsetFromStart); }

size_t stream_copy(Stream* from, Stream* to, size_t size) {
    std::array<uint8_t, kCopyChunk> buffer;
    size_t copied = 0;
    while(copied < size) {
        // The last chunk is whatever remains: 1300 bytes go as 512, 512 and 276.
        size_t chunk = size - copied < kCopyChunk ? size - copied : kCopyChunk;
        // A short read has already advanced the source, although its bytes are dropped and not
        // counted.
        if(stream_read(from, buffer.data(), chunk) != chunk) break;
        if(stream_write(to, buffer.data(), chunk) != chunk) break;
        copied += chunk;
    }
    return copied;
}

size_t stream_copy_full(Stream* from, Stream* to) {
    // Both positions are at 0 before the copy, so the size of the source is exactly the number of
    // bytes left to read.
    if(!stream_rewind(from) || !stream_rewind(to)) return 0;
    return stream_copy(from, to, stream_size(from));
}
