#include "crc32_calc.h"

#include <array>

namespace {

// One entry per half byte: a 64-byte table instead of 1 KiB, for two lookups per byte.
constexpr std::array<uint32_t, 16> make_table() {
    std::array<uint32_t, 16> table{};
    for(uint32_t i = 0; i < 16; i++) {
        uint32_t c = i;
        for(int k = 0; k < 4; k++) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        table[i] = c;
    }
    return table;
}
constexpr std::array<uint32_t, 16> kTable = make_table();

}  // namespace

uint32_t crc32_calc_buffer(uint32_t crc, const void* buffer, size_t size) {
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    crc = ~crc;
    for(size_t i = 0; i < size; i++) {
        crc ^= p[i];
        crc = (crc >> 4) ^ kTable[crc & 0x0F];
        crc = (crc >> 4) ^ kTable[crc & 0x0F];
    }
    return ~crc;
}
