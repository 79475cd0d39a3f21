// The unpack walk over arbitrary archives: plain, or inside a gzip or a
// heatshrink stream (first byte). Whatever the input, the walk must end,
// and every name it hands on must stay inside the destination.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_memory_input.h"
#include "tar_unpack_i.h"

namespace {

struct Sink {
    bool open = false;
    size_t written = 0;
};

// Independent of tar_entry_name_normalize: the joined path, resolved
// segment by segment, never climbs above the destination.
void require_inside(const char* name) {
    std::string_view rest(name);
    if(!rest.empty() && (rest[0] == '/' || rest[0] == '\\')) abort();
    int depth = 0;
    while(!rest.empty()) {
        size_t end = rest.find_first_of("/\\");
        std::string_view segment = rest.substr(0, end);
        if(segment == "..")
            depth--;
        else if(!segment.empty() && segment != ".")
            depth++;
        if(depth < 0) abort();
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
}

bool filter(void*, const char* name, bool) { return name[0] != 'x'; }
bool make_dir(void*, const char* name) {
    require_inside(name);
    return true;
}
bool open_file(void* context, const char* name) {
    require_inside(name);
    auto* sink = static_cast<Sink*>(context);
    if(sink->open) abort();
    sink->open = true;
    return true;
}
bool write_file(void* context, const uint8_t*, size_t size) {
    auto* sink = static_cast<Sink*>(context);
    if(!sink->open) abort();
    sink->written += size;
    return true;
}
void close_file(void* context) {
    auto* sink = static_cast<Sink*>(context);
    if(!sink->open) abort();
    sink->open = false;
}
bool copy_file(void* context, const char* name, const char* target_name) {
    require_inside(name);
    require_inside(target_name);
    if(static_cast<Sink*>(context)->open) abort();
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if(size < 3) return 0;
    FuzzTarStream stream;
    stream.input = FuzzInput{data + 3, size - 3};
    CompressConfigHeatshrink config{uint16_t(4 + data[1] % 12), uint16_t(3 + data[2] % 12), 512};
    switch(data[0] % 3) {
    case 1:
        stream.decoder = compress_stream_decoder_alloc(CompressTypeGzip, nullptr, FuzzInput::read, &stream.input);
        break;
    case 2:
        stream.decoder = compress_stream_decoder_alloc(CompressTypeHeatshrink, &config, FuzzInput::read, &stream.input);
        if(!stream.decoder) return 0;  // lookahead not below the window
        break;
    default: break;
    }
    mtar_t tar;
    mtar_init(&tar, 'r', &FuzzTarStream::ops, &stream);
    Sink sink;
    uint8_t buffer[700];
    TarUnpackTarget target{
        (data[0] & 4) ? filter : nullptr, nullptr, make_dir, open_file, write_file, close_file, copy_file, &sink};
    tar_unpack_entries(&tar, &target, buffer, sizeof buffer);
    if(sink.open) abort();
    if(stream.decoder) compress_stream_decoder_free(stream.decoder);
    return 0;
}
