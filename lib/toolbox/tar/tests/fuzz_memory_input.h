// Fuzz input as a compressed-input callback and as microtar hooks over a
// decoder or over plain memory (forward only, as the archive streams are).
#pragma once

#include <microtar.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "compress.h"

struct FuzzInput {
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
    // Bytes handed out per callback, so that input arrives in odd pieces.
    size_t piece = 4096;

    static int32_t read(void* context, uint8_t* buffer, size_t size) {
        auto* in = static_cast<FuzzInput*>(context);
        size_t n = in->size - in->pos;
        if(n > size) n = size;
        if(n > in->piece) n = in->piece;
        memcpy(buffer, in->data + in->pos, n);
        in->pos += n;
        return int32_t(n);
    }
};

struct FuzzTarStream {
    FuzzInput input;
    CompressStreamDecoder* decoder = nullptr;  // NULL: plain tar in memory

    static FuzzTarStream* of(mtar_t* tar) { return static_cast<FuzzTarStream*>(tar->stream); }
    static int read(mtar_t* tar, void* out, unsigned size) {
        FuzzTarStream* s = of(tar);
        if(s->decoder) {
            return compress_stream_decoder_read(s->decoder, static_cast<uint8_t*>(out), size) ? int(size)
                                                                                              : MTAR_EREADFAIL;
        }
        if(s->input.size - s->input.pos < size) return MTAR_EREADFAIL;
        memcpy(out, s->input.data + s->input.pos, size);
        s->input.pos += size;
        return int(size);
    }
    static int seek(mtar_t* tar, unsigned pos) {
        FuzzTarStream* s = of(tar);
        if(s->decoder) {
            if(pos == 0) {
                s->input.pos = 0;
                return compress_stream_decoder_reset(s->decoder) ? 0 : MTAR_ESEEKFAIL;
            }
            return compress_stream_decoder_seek(s->decoder, pos) ? 0 : MTAR_ESEEKFAIL;
        }
        // Backward seeks other than to 0 would be a fault of the walk.
        if(pos != 0 && pos < s->input.pos) __builtin_trap();
        if(pos > s->input.size) return MTAR_ESEEKFAIL;
        s->input.pos = pos;
        return 0;
    }
    static int close(mtar_t*) { return 0; }
    static constexpr mtar_ops ops{read, nullptr, seek, close};
};
