// One decoder over arbitrary input, read in chunks whose sizes come from the
// input too, with forward seeks and resets in between. FUZZ_GZIP picks
// gzip; otherwise heatshrink with window and lookahead from the input.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_memory_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if(size < 4) return 0;
    FuzzInput input{data + 4, size - 4};
    input.piece = 1 + data[0] % 64 * 37;
#ifdef FUZZ_GZIP
    CompressStreamDecoder* decoder = compress_stream_decoder_alloc(CompressTypeGzip, nullptr, FuzzInput::read, &input);
#else
    // Out-of-range settings must be refused, never crash.
    CompressConfigHeatshrink config{uint16_t(data[1] % 18), uint16_t(data[2] % 18), uint16_t(1 + data[3] * 8)};
    CompressStreamDecoder* decoder =
        compress_stream_decoder_alloc(CompressTypeHeatshrink, &config, FuzzInput::read, &input);
    if(!decoder) return 0;
#endif
    if(!decoder) abort();
    std::vector<uint8_t> out(4096);
    size_t chunk = 1 + data[1] % 16 * 211;
    for(int round = 0; round < 2; round++) {
        for(int i = 0; i < 64; i++) {
            size_t before = compress_stream_decoder_tell(decoder);
            bool ok = (i % 5 == 4) ? compress_stream_decoder_seek(decoder, before + chunk)
                                   : compress_stream_decoder_read(decoder, out.data(), chunk % out.size());
            if(!ok) break;
            if(compress_stream_decoder_tell(decoder) < before) abort();
        }
        input.pos = 0;
        if(!compress_stream_decoder_reset(decoder)) break;
        if(compress_stream_decoder_tell(decoder) != 0) abort();
    }
    compress_stream_decoder_free(decoder);
    return 0;
}
