// Feeds arbitrary bytes to the header reader and the entry walk. When the
// first byte is odd, every record gets a valid checksum first, so the
// fuzzer reaches the field parsing and data skipping behind the checksum.
#include <microtar.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "memory_stream.h"

namespace {

void fix_checksums(std::vector<uint8_t>& data) {
    for(size_t at = 0; at + 512 <= data.size(); at += 512) {
        uint8_t* r = data.data() + at;
        std::memset(r + 148, ' ', 8);
        unsigned sum = 0;
        for(int i = 0; i < 512; i++) sum += r[i];
        char digits[8];
        std::snprintf(digits, sizeof digits, "%06o", sum & 0777777);
        std::memcpy(r + 148, digits, 7);
    }
}

int read_some(mtar_t* tar, const mtar_header_t* h, void*) {
    uint8_t buffer[700];
    unsigned left = h->size < 5000 ? h->size : 5000;
    while(left > 0) {
        unsigned n = left < sizeof buffer ? left : sizeof buffer;
        if(int err = mtar_read_data(tar, buffer, n)) return err;
        left -= n;
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if(size == 0) return 0;
    MemoryStream stream;
    stream.data.assign(data + 1, data + size);
    if(data[0] & 1) fix_checksums(stream.data);
    stream.forward_only = (data[0] & 2) != 0;
    mtar_t tar;
    mtar_init(&tar, 'r', &MemoryStream::ops, &stream);
    mtar_foreach(&tar, read_some, nullptr);
    mtar_header_t h;
    mtar_find(&tar, "a", &h);
    mtar_close(&tar);
    return 0;
}
