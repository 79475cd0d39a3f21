/*
 * Turns compressed input pulled through a callback into a forward-only stream of plain bytes, with
 * zlib or heatshrink doing the decoding. The public functions check their arguments and dispatch
 * through a table of functions chosen once, at allocation. Both back ends share one heap buffer
 * for compressed bytes and the flag that the input has ended. Seeking is reading into a scratch
 * buffer, so it costs as much as decoding the skipped part. A reset clears decoder state only; the
 * input behind the callback must be put back to its start before the next read.
 */
#include "compress.h"

#include <cstdlib>
#include <cstring>

#include <zlib.h>
// The decoder's header is plain C without linkage markers.
extern "C" {
#include <heatshrink_decoder.h>
}

#include <zelk/core/check.h>
#include <zelk/core/log.h>

#define TAG "Compress"

namespace {

constexpr size_t kGzipInputBufferSize = 8192;
constexpr size_t kGzipDiscardChunk = 1024;
// zlib's window bits for "gzip wrapper only".
constexpr int kGzipWindowBits = 31;

// One table per format; it also tells which member of the decoder's union is live, so a function
// of one table must not be given a decoder of the other.
struct CompressStreamDecoderOps {
    void (*free)(CompressStreamDecoder* decoder);
    bool (*read)(CompressStreamDecoder* decoder, uint8_t* out, size_t size);
    bool (*seek)(CompressStreamDecoder* decoder, size_t position);
    size_t (*tell)(CompressStreamDecoder* decoder);
    bool (*reset)(CompressStreamDecoder* decoder);
};

}  // namespace

struct CompressStreamDecoder {
    const CompressStreamDecoderOps* ops;
    union {
        struct {
            heatshrink_decoder* decoder;
            // Counted by hand, as the tell function has no total from the library to report; zlib
            // keeps its own in total_out.
            size_t produced;
        } heatshrink;
        struct {
            z_stream stream;
            bool stream_ended;
        } gzip;
    };
    size_t decode_buffer_size;
    // For heatshrink this is how many bytes at the front of decode_buffer still wait to be sunk,
    // not a read offset. For gzip it records zlib's avail_in.
    size_t decode_buffer_position;
    // The callback has returned 0; it is not asked again until a reset.
    bool input_ended;
    uint8_t* decode_buffer;
    CompressIoCallback read_cb;
    void* read_context;
};

namespace {

// Discards decoded bytes up to `position` through `read`, `chunk` at a time.
bool skip_forward(CompressStreamDecoder* d, size_t position, size_t chunk) {
    size_t now = d->ops->tell(d);
    // Neither format can run backwards, so going back takes a reset first.
    zelk_check(position >= now);
    if(position == now) return true;
    auto* scratch = static_cast<uint8_t*>(malloc(chunk));
    bool ok = true;
    while(ok && now < position) {
        // The last piece is cut to land exactly on `position`: from 0 to 2500 with a chunk of 1024
        // the reads are 1024, 1024 and 452.
        size_t n = position - now < chunk ? position - now : chunk;
        ok = d->ops->read(d, scratch, n);
        now += n;
    }
    free(scratch);
    return ok;
}

// gzip through zlib ----------------------------------------------------------

void gzip_free(CompressStreamDecoder* d) { inflateEnd(&d->gzip.stream); }

// Runs inflate until `out` is full, the stream ends or the input does. A stream that ends early
// still leaves its last bytes in `out` and counts them in total_out, although the result is false.
bool gzip_read(CompressStreamDecoder* d, uint8_t* out, size_t size) {
    z_stream& z = d->gzip.stream;
    z.next_out = out;
    z.avail_out = uInt(size);
    while(z.avail_out > 0 && !d->gzip.stream_ended) {
        // Refilled only once zlib has used every byte, so the buffer can be overwritten from its
        // start.
        if(z.avail_in == 0 && !d->input_ended) {
            int32_t n = d->read_cb(d->read_context, d->decode_buffer, d->decode_buffer_size);
            if(n < 0) return false;
            if(n == 0) d->input_ended = true;
            z.next_in = d->decode_buffer;
            z.avail_in = uInt(n);
        }
        // The input ended before the stream did: truncated.
        if(z.avail_in == 0 && d->input_ended) break;
        int ret = inflate(&z, Z_NO_FLUSH);
        if(ret == Z_STREAM_END) {
            d->gzip.stream_ended = true;
        } else if(ret != Z_OK) {
            ZELK_LOG_E(TAG, "gz_read: inflate returned %d (%s)", ret, z.msg ? z.msg : "");
            return false;
        }
    }
    d->decode_buffer_position = z.avail_in;
    return z.avail_out == 0;
}

size_t gzip_tell(CompressStreamDecoder* d) { return d->gzip.stream.total_out; }

bool gzip_seek(CompressStreamDecoder* d, size_t position) {
    if(skip_forward(d, position, kGzipDiscardChunk)) return true;
    ZELK_LOG_E(TAG, "gz_read error");
    return false;
}

bool gzip_reset(CompressStreamDecoder* d) {
    z_stream& z = d->gzip.stream;
    // Keeps zlib's allocated state but sets total_out to zero, which brings the told position back
    // to 0.
    int ret = inflateReset2(&z, kGzipWindowBits);
    z.next_in = d->decode_buffer;
    // Compressed bytes left over from before the reset belong to the old position; with none
    // available the next read asks the callback first.
    z.avail_in = 0;
    d->decode_buffer_position = 0;
    d->input_ended = false;
    d->gzip.stream_ended = false;
    if(ret != Z_OK) {
        ZELK_LOG_E(TAG, "inflateInit2 returned %d", ret);
        return false;
    }
    return true;
}

constexpr CompressStreamDecoderOps gzip_ops = {gzip_free, gzip_read, gzip_seek, gzip_tell, gzip_reset};

// heatshrink -----------------------------------------------------------------

void heatshrink_free(CompressStreamDecoder* d) { heatshrink_decoder_free(d->heatshrink.decoder); }

// Alternates between draining the decoder and feeding it until `size` bytes are out. Polling comes
// first because an earlier call may have stopped with output still held inside the decoder.
bool heatshrink_read(CompressStreamDecoder* d, uint8_t* out, size_t size) {
    heatshrink_decoder* hsd = d->heatshrink.decoder;
    size_t produced = 0;
    while(produced < size) {
        size_t polled = 0;
        HSD_poll_res poll = heatshrink_decoder_poll(hsd, out + produced, size - produced, &polled);
        if(poll < 0) return false;
        produced += polled;
        if(produced == size) break;
        // More output is ready without new input, so feeding is put off until the decoder runs
        // dry.
        if(poll == HSDR_POLL_MORE) continue;

        // The decoder has used up what it was given.
        bool read_more = false;
        // New input is appended behind bytes the decoder has not taken yet, and only while there
        // is room: a callback asked for 0 bytes would return 0 and look like the end of the input.
        if(!d->input_ended && d->decode_buffer_position < d->decode_buffer_size) {
            int32_t n = d->read_cb(d->read_context, d->decode_buffer + d->decode_buffer_position,
                                   d->decode_buffer_size - d->decode_buffer_position);
            if(n < 0) return false;
            if(n == 0) d->input_ended = true;
            d->decode_buffer_position += size_t(n);
            read_more = n > 0;
        }
        size_t sunk = 0;
        if(d->decode_buffer_position > 0) {
            if(heatshrink_decoder_sink(hsd, d->decode_buffer, d->decode_buffer_position, &sunk) < 0) return false;
            // The decoder may take only part. With 10 bytes waiting and 6 sunk, 4 move to the
            // front and the next callback writes at offset 4. The ranges can overlap, hence
            // memmove.
            d->decode_buffer_position -= sunk;
            memmove(d->decode_buffer, d->decode_buffer + sunk, d->decode_buffer_position);
        }
        // Input exhausted and nothing more to give: the stream is short.
        if(polled == 0 && sunk == 0 && !read_more) return false;
    }
    // Reached only when the whole request was met, so a failed read leaves the told position where
    // it was.
    d->heatshrink.produced += size;
    return true;
}

size_t heatshrink_tell(CompressStreamDecoder* d) { return d->heatshrink.produced; }

bool heatshrink_seek(CompressStreamDecoder* d, size_t position) {
    // The configuration check refuses an input buffer of size 0, so the chunk is at least 1 and
    // the skip makes progress.
    return skip_forward(d, position, d->decode_buffer_size);
}

bool heatshrink_reset(CompressStreamDecoder* d) {
    heatshrink_decoder_reset(d->heatshrink.decoder);
    d->heatshrink.produced = 0;
    d->decode_buffer_position = 0;
    d->input_ended = false;
    return true;
}

constexpr CompressStreamDecoderOps heatshrink_ops = {heatshrink_free, heatshrink_read, heatshrink_seek, heatshrink_tell,
                                                     heatshrink_reset};

bool heatshrink_config_valid(const CompressConfigHeatshrink& c) {
    return c.window_sz2 >= HEATSHRINK_MIN_WINDOW_BITS && c.window_sz2 <= HEATSHRINK_MAX_WINDOW_BITS &&
           c.lookahead_sz2 >= HEATSHRINK_MIN_LOOKAHEAD_BITS && c.lookahead_sz2 < c.window_sz2 && c.input_buffer_sz > 0;
}

}  // namespace

CompressStreamDecoder* compress_stream_decoder_alloc(CompressType type, const void* config, CompressIoCallback read_cb,
                                                     void* read_context) {
    zelk_check(read_cb);
    CompressStreamDecoder* d = nullptr;
    if(type == CompressTypeGzip) {
        // Zeroed memory matters to zlib: null zalloc and zfree select its default allocators, and
        // they must be set before inflateInit2.
        d = static_cast<CompressStreamDecoder*>(calloc(1, sizeof(CompressStreamDecoder)));
        d->ops = &gzip_ops;
        d->decode_buffer_size = kGzipInputBufferSize;
        int ret = inflateInit2(&d->gzip.stream, kGzipWindowBits);
        if(ret != Z_OK) {
            ZELK_LOG_E(TAG, "inflateInit2 returned %d", ret);
            free(d);
            return nullptr;
        }
    } else if(type == CompressTypeHeatshrink) {
        zelk_check(config);
        const auto& c = *static_cast<const CompressConfigHeatshrink*>(config);
        // The decoder library refuses these too, but its refusal would leave
        // us with nothing to decode with.
        if(!heatshrink_config_valid(c)) return nullptr;
        // The casts to 8 bits come after the range check on the 16-bit values; otherwise a window
        // of 260 would pass as 4.
        heatshrink_decoder* hsd =
            heatshrink_decoder_alloc(c.input_buffer_sz, uint8_t(c.window_sz2), uint8_t(c.lookahead_sz2));
        if(!hsd) return nullptr;
        d = static_cast<CompressStreamDecoder*>(calloc(1, sizeof(CompressStreamDecoder)));
        d->ops = &heatshrink_ops;
        d->heatshrink.decoder = hsd;
        d->decode_buffer_size = c.input_buffer_sz;
    } else {
        zelk_crash("unknown compression type");
    }
    d->decode_buffer = static_cast<uint8_t*>(malloc(d->decode_buffer_size));
    d->read_cb = read_cb;
    d->read_context = read_context;
    // The gzip stream was set up before the buffer existed, so its input pointer is filled in
    // here.
    if(type == CompressTypeGzip) {
        d->gzip.stream.next_in = d->decode_buffer;
        d->gzip.stream.avail_in = 0;
    }
    return d;
}

void compress_stream_decoder_free(CompressStreamDecoder* decoder) {
    zelk_check(decoder);
    // The back end's state is reached through the decoder, so it goes before the decoder's own
    // memory.
    decoder->ops->free(decoder);
    free(decoder->decode_buffer);
    free(decoder);
}

bool compress_stream_decoder_read(CompressStreamDecoder* decoder, uint8_t* out, size_t size) {
    zelk_check(decoder);
    // An empty read succeeds without touching the back end, even after the stream has ended or
    // failed.
    if(size == 0) return true;
    return decoder->ops->read(decoder, out, size);
}

bool compress_stream_decoder_seek(CompressStreamDecoder* decoder, size_t position) {
    zelk_check(decoder);
    return decoder->ops->seek(decoder, position);
}

size_t compress_stream_decoder_tell(CompressStreamDecoder* decoder) {
    zelk_check(decoder);
    return decoder->ops->tell(decoder);
}

bool compress_stream_decoder_reset(CompressStreamDecoder* decoder) {
    zelk_check(decoder);
    return decoder->ops->reset(decoder);
}
