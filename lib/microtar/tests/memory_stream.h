// An archive in memory behind microtar's hooks. With `forward_only` it
// refuses every seek backwards except to 0, as a decompressing stream does.
#pragma once

#include <microtar.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

struct MemoryStream {
    std::vector<uint8_t> data;
    size_t pos = 0;
    bool forward_only = false;
    // Counts backward seeks in both modes, refused or not; a seek to 0 is not counted.
    int backward_seeks = 0;

    static MemoryStream* of(mtar_t* tar) { return static_cast<MemoryStream*>(tar->stream); }
    static int read(mtar_t* tar, void* out, unsigned size) {
        MemoryStream* s = of(tar);
        // A seek may leave pos beyond the end, so that is tested first; otherwise the unsigned
        // subtraction would wrap to a huge count. A short read copies nothing and leaves pos
        // alone.
        if(s->pos > s->data.size() || s->data.size() - s->pos < size) return MTAR_EREADFAIL;
        std::memcpy(out, s->data.data() + s->pos, size);
        s->pos += size;
        return static_cast<int>(size);
    }
    static int write(mtar_t* tar, const void* in, unsigned size) {
        MemoryStream* s = of(tar);
        // Writing past the end grows the vector, and a gap left by a forward seek becomes zeros.
        if(s->data.size() < s->pos + size) s->data.resize(s->pos + size);
        std::memcpy(s->data.data() + s->pos, in, size);
        s->pos += size;
        return static_cast<int>(size);
    }
    static int seek(mtar_t* tar, unsigned pos) {
        MemoryStream* s = of(tar);
        if(pos < s->pos && pos != 0) {
            s->backward_seeks++;
            if(s->forward_only) return MTAR_ESEEKFAIL;
        }
        s->pos = pos;
        return 0;
    }
    static int close(mtar_t*) { return 0; }
    static constexpr mtar_ops ops{read, write, seek, close};
};
