// Decompressing read streams: a forward-only stream of the decompressed
// bytes of a gzip or heatshrink stream, fed through a read callback.
//
// The decoder works on memory only and calls nothing of the runtime beyond
// allocation, log lines (tag "Compress") and checks, so it runs anywhere
// its read callback does. One thread at a time per decoder.
//
// Bad or truncated input is a false result, never a wait for more input.
// A seek to a position before the current one is misuse and halts.
#pragma once

#include <cstddef>
#include <cstdint>

typedef enum {
    CompressTypeHeatshrink = 0,
    CompressTypeGzip = 1,
} CompressType;

typedef struct {
    uint16_t window_sz2;
    uint16_t lookahead_sz2;
    uint16_t input_buffer_sz;
} CompressConfigHeatshrink;

// Reads up to `size` bytes of compressed input into `buffer`: the count, 0
// at the end of the input, negative on error.
typedef int32_t (*CompressIoCallback)(void* context, uint8_t* buffer, size_t size);

typedef struct CompressStreamDecoder CompressStreamDecoder;

// `config` (a CompressConfigHeatshrink) is used for heatshrink only. NULL
// when the decoder cannot be set up (zlib refuses, or window and lookahead
// outside 4 <= window <= 15, 3 <= lookahead < window).
CompressStreamDecoder* compress_stream_decoder_alloc(CompressType type, const void* config, CompressIoCallback read_cb,
                                                     void* read_context);
void compress_stream_decoder_free(CompressStreamDecoder* decoder);
// Fills `out` with exactly `size` decompressed bytes; false when the stream
// is bad or ends first (a short chunk is never reported as complete).
bool compress_stream_decoder_read(CompressStreamDecoder* decoder, uint8_t* out, size_t size);
// Moves forward to the absolute decompressed `position` by decoding and
// discarding.
bool compress_stream_decoder_seek(CompressStreamDecoder* decoder, size_t position);
// Decompressed bytes delivered so far.
size_t compress_stream_decoder_tell(CompressStreamDecoder* decoder);
// Starts decoding afresh; the caller rewinds the input to match.
bool compress_stream_decoder_reset(CompressStreamDecoder* decoder);
